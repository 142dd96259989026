// The audio-input chooser: "System Sound" stands for the empty stored value, the flags pick
// the option or the voice-call device, and nothing is drawn for an empty list.
#include <QComboBox>

#include <gtest/gtest.h>

#include "common/widgets/audio_input.hpp"
#include "instance_context_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Each test scripts the machine's sound state through with(), drives the asynchronous audio_input
// calls to their end through run(), and then compares both the returned values and the recorded
// backend calls.
class AudioInputTest : public ContextTest {
 protected:
  // The scenario goes in before the context is bound, so the context is made with the sound inputs
  // and the loopback flag already in place.
  InstanceContext& with(json system) {
    standin::scenario({{"system", system}, {"ui", {{"option_synced", false}}}});
    return boundContext({DesktopType::main});
  }
  // Turns a task with a result into a plain value. The wrapping coroutine writes to locals through
  // references, so it must finish inside driveTask. If it does not, the expectation fails and the
  // caller gets a default-made T, which T must therefore allow.
  template <typename T>
  static T run(QCoro::Task<T> t) {
    std::optional<T> out;
    EXPECT_TRUE(driveTask([&]() -> QCoro::Task<> { out = co_await t; }(), [] {}));
    return out.value_or(T{});
  }
  static void run(QCoro::Task<> t) { EXPECT_TRUE(driveTask(std::move(t), [] {})); }
};

TEST_F(AudioInputTest, WithoutLoopbackTheDefaultIsEmpty) {
  auto& ctx = with({{"sound_inputs", {"Built-in Microphone", "USB Mic"}}, {"audio_loopback", false}});
  EXPECT_EQ(audio_input::getDefault(ctx), "");
  // With both flags false the calls work on the stored "audio-input" option, not on a voice-call
  // device.
  AudioDevicesInfo info = run(audio_input::getDevicesInfo(ctx, false, false));
  EXPECT_EQ(info.devices, (QStringList{"Built-in Microphone", "USB Mic"}));
  EXPECT_EQ(info.current, "");
  // An empty current value matches no entry, so without loopback no device counts as chosen until
  // one is set.
  EXPECT_FALSE(info.devices.contains(info.current));
  run(audio_input::setDevice(ctx, "USB Mic", false, false));
  EXPECT_EQ(run(audio_input::getValue(ctx, false, false)), "USB Mic");
  EXPECT_EQ(calls("main_set_option").back(), (json{{"key", "audio-input"}, {"value", "USB Mic"}}));
}

TEST_F(AudioInputTest, SystemSoundStandsForTheEmptyValue) {
  auto& ctx = with({{"sound_inputs", {"Built-in Microphone"}}, {"audio_loopback", true}});
  EXPECT_EQ(audio_input::getDefault(ctx), "System Sound");
  AudioDevicesInfo info = run(audio_input::getDevicesInfo(ctx, false, false));
  // Loopback puts "System Sound" ahead of the real devices.
  EXPECT_EQ(info.devices, (QStringList{"System Sound", "Built-in Microphone"}));
  EXPECT_EQ(info.current, "System Sound");
  // A real device is stored first, so that the later return to "System Sound" has a non-empty
  // value to overwrite. The display name is never stored: it goes out as "" and is read back as
  // "System Sound".
  run(audio_input::setDevice(ctx, "Built-in Microphone", false, false));
  EXPECT_EQ(run(audio_input::getValue(ctx, false, false)), "Built-in Microphone");
  run(audio_input::setDevice(ctx, "System Sound", false, false));
  EXPECT_EQ(calls("main_set_option").back(), (json{{"key", "audio-input"}, {"value", ""}}));
  EXPECT_EQ(run(audio_input::getValue(ctx, false, false)), "System Sound");
}

TEST_F(AudioInputTest, TheFlagsPickTheVoiceCallDevice) {
  auto& ctx = with({{"sound_inputs", {"Built-in Microphone"}}, {"audio_loopback", true}});
  // The last flag selects the voice call, and cm only travels along as isCm, so both of its values
  // must give the same round trip.
  for (bool cm : {false, true}) {
    run(audio_input::setDevice(ctx, "Built-in Microphone", cm, true));
    EXPECT_EQ(calls("set_voice_call_input_device").back(), (json{{"isCm", cm}, {"device", "Built-in Microphone"}}));
    EXPECT_EQ(run(audio_input::getValue(ctx, cm, true)), "Built-in Microphone");
    EXPECT_EQ(calls("get_voice_call_input_device").back(), (json{{"isCm", cm}}));
    run(audio_input::setDevice(ctx, "System Sound", cm, true));
    EXPECT_EQ(calls("set_voice_call_input_device").back()["device"], "");
  }
  // The option of remote sessions is untouched.
  for (auto& c : calls("main_set_option")) EXPECT_NE(c["key"], "audio-input");
}

TEST_F(AudioInputTest, TheChooserDrawsThroughItsBuilderOnlyForAList) {
  {
    // Loopback must be off here, since "System Sound" alone would already make the list non-empty.
    auto& ctx = with({{"sound_inputs", json::array()}, {"audio_loopback", false}});
    int built = 0;
    AudioInput empty(ctx, [&](const QStringList&, const QString&, std::function<void(QString)>) -> QWidget* {
      ++built;
      return new QWidget;
    }, false, false);
    // Loading is asynchronous. Without this wait the two checks below would hold merely because
    // nothing had happened yet.
    ASSERT_TRUE(pumpUntil([&] { return empty.loaded(); }));
    EXPECT_EQ(built, 0);
    EXPECT_EQ(empty.content(), nullptr);
  }
  // The inner scope has already destroyed the first chooser, so its context can go before the
  // second scenario is set up.
  contexts_.clear();
  auto& ctx = with({{"sound_inputs", {"Built-in Microphone", "USB Mic"}}, {"audio_loopback", true}});
  QStringList shown;
  QString current;
  QWidget window;
  // The builder writes to shown and current by reference. Both are declared before window, which
  // owns the chooser, so they outlive it.
  auto* chooser = new AudioInput(ctx, [&](const QStringList& devices, const QString& cur,
                                         std::function<void(QString)> onChanged) -> QWidget* {
    shown = devices;
    current = cur;
    auto* box = new QComboBox;
    box->addItems(devices);
    box->setCurrentText(cur);
    // Connected only after the box is filled and preset. Otherwise addItems and setCurrentText
    // would report a choice that the user did not make.
    QObject::connect(box, &QComboBox::currentTextChanged, box, [onChanged](const QString& t) { onChanged(t); });
    return box;
  }, true, true, &window);
  ASSERT_TRUE(pumpUntil([&] { return chooser->content() != nullptr; }));
  EXPECT_EQ(shown, (QStringList{"System Sound", "Built-in Microphone", "USB Mic"}));
  EXPECT_EQ(current, "System Sound");
  window.resize(300, 60);
  window.show();
  saveShot(&window, "audio-input-chooser");
  // Selecting the entry fires currentTextChanged, which passes through onChanged to the voice-call
  // setter. That call arrives later, hence the wait that follows.
  static_cast<QComboBox*>(chooser->content())->setCurrentText("USB Mic");
  ASSERT_TRUE(pumpUntil([] { return !calls("set_voice_call_input_device").empty(); }));
  EXPECT_EQ(calls("set_voice_call_input_device").back(), (json{{"isCm", true}, {"device", "USB Mic"}}));
}

}  // namespace
}  // namespace korvane::testing
