/*
 * Checks who may switch privacy mode: an implementation object records one owning connection id
 * and passes real changes on to the blackout module. Most cases run a list of steps on one object,
 * where each step starts from the state the previous one left, and compare the result, the owner
 * and whether the displays were touched. Others end the mode behind the owner's back, by a native
 * shutdown or a failed restore. The last cases leave the fixture for the process-wide registry,
 * its key choice and its current implementation.
 */
#include "fixture.hpp"

#include "privacy_mode/privacy_mode.hpp"

namespace {

using privacy_mode::MacosPrivacyMode;
using privacy_mode::testing::BlackoutTest;
using privacy_mode::testing::display;

class RegistryTest : public BlackoutTest {
 protected:
  // One display is needed for a native call to leave a trace: without any, turning on would load
  // no gamma table, and the steps could not tell it from a call that returned at once.
  RegistryTest() { displays.add(display(1, "UUID-1")); }
  // Uses the fixture's module. As a member of the derived class it is destroyed before that
  // module, which its destructor still needs to end the mode.
  MacosPrivacyMode mode{"privacy_mode_impl_macos", *module};
};

// One step on the implementation: the call, its outcome, the owner after it and
// whether the displays were touched.
struct Step {
  enum Call { On, Off, CheckOn, CheckOff } call;
  std::int32_t conn;
  std::string error;  // empty: success
  bool value;         // the boolean of On and CheckOn
  std::int32_t owner;
  // True when the step must change the count of gamma loads or of ColorSync restores, so it also
  // catches a native call that failed halfway.
  bool native_call;
};

// Plays the steps in order on the same object and checks each one. The trace numbers them from 1.
void run(MacosPrivacyMode& mode, platform::desktop::SimDisplays& displays, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    // The counters only grow, so they are read before the call and compared afterwards.
    const int loads = displays.set_transfers();
    const int restores = displays.colorsync_restores();
    std::string error;
    // Stays empty for the two Off calls and after an error, so in those rows the step's boolean is
    // a mere filler and is not compared.
    std::optional<bool> value;
    switch (s.call) {
      case Step::On: {
        auto r = mode.turn_on(s.conn);
        if (r) value = *r; else error = r.error();
        break;
      }
      case Step::CheckOn: {
        auto r = mode.check_on(s.conn);
        if (r) value = *r; else error = r.error();
        break;
      }
      case Step::Off: {
        auto r = mode.turn_off(s.conn, ipc::PrivacyModeState::OffByPeer);
        if (!r) error = r.error();
        break;
      }
      case Step::CheckOff: {
        auto r = mode.check_off(s.conn);
        if (!r) error = r.error();
        break;
      }
    }
    EXPECT_EQ(error, s.error);
    if (value) {
      EXPECT_EQ(*value, s.value);
    }
    EXPECT_EQ(mode.owner_conn_id(), s.owner);
    // Both counters are needed: turning on loads tables, while a turn-off can fall back on the
    // ColorSync settings.
    const bool touched = displays.set_transfers() != loads || displays.colorsync_restores() != restores;
    EXPECT_EQ(touched, s.native_call);
  }
}

const std::string kOccupied(privacy_mode::kOccupied);
const std::string kNotOwner(privacy_mode::kNotOwner);

TEST_F(RegistryTest, OneConnectionOwnsThePrivacyMode) {
  // While 7 owns the mode, 8 is told it is occupied when it wants it on and that it is not the
  // owner when it wants it off, and neither answer changes the owner. The two check calls predict
  // the outcome without touching a display. After id 0 has freed the mode, 8 can take it.
  run(mode, displays,
      {
          {Step::CheckOn, 7, "", false, 0, false},
          {Step::On, 7, "", true, 7, true},
          {Step::On, 7, "", true, 7, false},  // at once, no native call
          {Step::On, 8, kOccupied, false, 7, false},
          {Step::CheckOn, 8, kOccupied, false, 7, false},
          {Step::CheckOn, 7, "", true, 7, false},
          {Step::CheckOff, 8, kNotOwner, false, 7, false},
          {Step::Off, 8, kNotOwner, false, 7, false},
          {Step::CheckOff, 0, "", false, 7, false},
          {Step::Off, 0, "", false, 0, true},  // id 0 turns it off whoever owns it
          {Step::Off, 5, "", false, 0, false},  // free: any connection may; native is off already
          {Step::On, 8, "", true, 8, true},
          {Step::Off, 8, "", false, 0, true},
      });
  EXPECT_TRUE(displays.lit(1));
}

TEST_F(RegistryTest, ConnectionIdZeroCannotOwnThePrivacyMode) {
  // Zero is the value that means "no owner". Accepting it would turn the mode on with nobody
  // recorded as holding it, and a bare comparison with the owner would report it as on while it is
  // off.
  run(mode, displays,
      {
          {Step::On, 0, std::string(privacy_mode::kNoConnection), false, 0, false},
          {Step::CheckOn, 0, "", false, 0, false},  // never "on" while it is off
      });
  EXPECT_FALSE(module->active());
}

TEST_F(RegistryTest, AnOwnerWhosePrivacyModeEndedNativelyIsForgotten) {
  ASSERT_TRUE(mode.turn_on(7));
  auto bad = display(5, "UUID-5");
  bad.get_error = 1001;
  displays.plug(bad);  // cannot be blacked out: the native module ends the mode
  // Runs the queued shutdown, so the native mode is really over before the registry is asked about
  // it.
  queue.run_pending();
  ASSERT_TRUE(displays.lit(1));
  // Connection 8 is not told that 7 occupies the mode, but that turning on failed. Its attempt did
  // reach the displays and was undone.
  run(mode, displays,
      {
          {Step::CheckOn, 7, "", false, 0, false},
          // The display is still there and would stay lit.
          {Step::On, 8, std::string(privacy_mode::kTurnOnFailed), false, 0, true},
      });
  EXPECT_TRUE(displays.lit(1));
  displays.unplug(5);
  run(mode, displays, {{Step::On, 8, "", true, 8, true}});
  EXPECT_FALSE(displays.lit(1));
}

TEST_F(RegistryTest, TheOwnerIsForgottenAsSoonAsTheShutdownIsPending) {
  ASSERT_TRUE(mode.turn_on(7));
  displays.plug(display(5, std::nullopt));
  // The shutdown is queued, not run, and the mode already counts as off.
  EXPECT_EQ(mode.check_on(7).value(), false);
  // The check above is what notices the pending shutdown; the queue has not run and no turn-off
  // was called.
  EXPECT_EQ(mode.owner_conn_id(), 0);
}

TEST_F(RegistryTest, AFailedTurnOffKeepsTheOwnerForARetry) {
  ASSERT_TRUE(mode.turn_on(7));
  // Makes loading the saved table fail, so the native turn-off reports false although it ends the
  // mode.
  displays.set_errors(1, 0, 1004);
  auto off = mode.turn_off(7, std::nullopt);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), privacy_mode::kTurnOffFailed);
  EXPECT_EQ(mode.owner_conn_id(), 7);
  // The retry succeeds with the error still in place, because the native mode is already off and
  // turning it off again does nothing. Keeping the owner until now is what lets 7 make this second
  // call.
  EXPECT_TRUE(mode.turn_off(7, std::nullopt));
  EXPECT_EQ(mode.owner_conn_id(), 0);
}

TEST_F(RegistryTest, ForceOffAndDestructionEndThePrivacyMode) {
  ASSERT_TRUE(mode.turn_on(7));
  mode.force_off();
  EXPECT_EQ(mode.owner_conn_id(), 0);
  EXPECT_TRUE(displays.lit(1));
  {
    // A second object on the same module. Leaving the block destroys it while 3 still owns the
    // mode, and the destructor has to light the display again.
    MacosPrivacyMode other("privacy_mode_impl_macos", *module);
    ASSERT_TRUE(other.turn_on(3));
    EXPECT_FALSE(displays.lit(1));
  }
  EXPECT_TRUE(displays.lit(1));
  EXPECT_FALSE(mode.reserved_flag());
  EXPECT_TRUE(mode.prepare());
  EXPECT_EQ(mode.impl_key(), "privacy_mode_impl_macos");
}

TEST(PrivacyModeRegistry, TheOptionPicksTheSupportedKeyOrTheDefault) {
  // Keys are compared exactly: another letter case, a trailing space or an unknown name is no
  // match and falls back to the default. With a single supported key, all rows end in the same
  // result.
  const std::pair<std::string, std::string> cases[] = {
      {"", "privacy_mode_impl_macos"},
      {"privacy_mode_impl_macos", "privacy_mode_impl_macos"},
      {"privacy_mode_impl_MACOS", "privacy_mode_impl_macos"},
      {"privacy_mode_impl_macos ", "privacy_mode_impl_macos"},
      {"privacy_mode_impl_windows", "privacy_mode_impl_macos"},
  };
  for (const auto& [option, key] : cases) EXPECT_EQ(privacy_mode::initial_impl_key(option), key) << option;
  EXPECT_EQ(privacy_mode::default_privacy_mode_impl(), "privacy_mode_impl_macos");
  auto& creators = privacy_mode::privacy_mode_creators();
  // The map is shared by the whole process and is read only under its own mutex.
  std::lock_guard lock(creators.mutex);
  ASSERT_EQ(creators.map.size(), 1u);
  EXPECT_EQ(creators.map.begin()->first, "privacy_mode_impl_macos");
}

TEST(PrivacyModeRegistry, OptionsWithoutTheKeyNameNoImplementation) {
  std::map<std::string, std::string> options{{"enable-udp-punch", "Y"}};
  // Null means that the option is absent; unrelated options do not count. A caller must test for
  // it before reading the text.
  EXPECT_EQ(privacy_mode::impl_key_from_options(options), nullptr);
  options["privacy-mode-impl-key"] = "privacy_mode_impl_macos";
  ASSERT_NE(privacy_mode::impl_key_from_options(options), nullptr);
  EXPECT_EQ(*privacy_mode::impl_key_from_options(options), "privacy_mode_impl_macos");
}

// The process's current implementation, on the process's (display-less) stand-ins.
TEST(PrivacyModeRegistry, SwitchingToTheCurrentOrAnUnknownKeyChangesNothing) {
  auto& current = privacy_mode::current_privacy_mode_impl();
  const privacy_mode::PrivacyMode* before = nullptr;
  {
    std::lock_guard lock(current.mutex);
    ASSERT_NE(current.impl, nullptr);
    EXPECT_EQ(current.impl->impl_key(), "privacy_mode_impl_macos");
    // Works without a display, since then only input is blocked. The owner 4 serves as a mark to
    // recognise below.
    ASSERT_TRUE(current.impl->turn_on(4));
    before = current.impl.get();
  }
  for (const char* key : {"privacy_mode_impl_macos", "privacy_mode_impl_other", ""}) {
    privacy_mode::switch_impl(key);
    std::lock_guard lock(current.mutex);
    // The address is compared and not just the key, because a new object made for the same key
    // would look alike. An owner still equal to 4 also shows that the mode was not turned off on
    // the way.
    EXPECT_EQ(current.impl.get(), before) << key;
    EXPECT_EQ(current.impl->owner_conn_id(), 4) << key;
  }
  EXPECT_TRUE(privacy_mode::MacPrivacyModeActive());
  // Id 0 turns the mode off although 4 owns it, and so leaves the process-wide object off for
  // whatever test runs next.
  auto off = privacy_mode::turn_off_privacy(0, ipc::PrivacyModeState::OffByPeer);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(*off);
  EXPECT_FALSE(privacy_mode::MacPrivacyModeActive());
}

}  // namespace
