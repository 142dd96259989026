// Real keys typed with xdotool into a real window on an X server reach the stand-in core
// with the usages the kernel's key codes map to. The outer test runs this program again
// under xvfb-run, where the inner one opens the window and types.
#include <QFileInfo>
#include <QKeyEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>

#include "geometry_fixture.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/key_usage.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

constexpr const char* kInsideX = "KORVANE_TEST_INSIDE_X";

// A window that hands its key events to the input model, as the remote page does.
class KeyWindow : public QWidget {
 public:
  explicit KeyWindow(InputModel& input) : input_(input) {
    setWindowTitle("korvane-x-typing");
    resize(320, 200);
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override { input_.handleKeyEvent(keyEventFromQt(*e)); }
  void keyReleaseEvent(QKeyEvent* e) override { input_.handleKeyEvent(keyEventFromQt(*e)); }

 private:
  InputModel& input_;
};

std::map<std::string, uint32_t> kernelKeyCodes() {
  QProcess py;
  py.start(KORVANE_SYSTEM_PYTHON,
           {"-c", "import re\n"
                  "for m in re.finditer(r'^#define\\s+(KEY_\\w+)\\s+(\\d+)\\b', "
                  "open('/usr/include/linux/input-event-codes.h').read(), re.M):\n"
                  "    print(m.group(1), m.group(2))\n"});
  py.waitForFinished(60000);
  std::map<std::string, uint32_t> codes;
  for (const QByteArray& line : py.readAllStandardOutput().split('\n')) {
    auto parts = line.split(' ');
    if (parts.size() == 2) codes[parts[0].toStdString()] = parts[1].toUInt();
  }
  return codes;
}

TEST(XTypingTest, RealKeysTypedIntoAWindowReachTheCore) {
  if (qEnvironmentVariableIsSet(kInsideX)) GTEST_SKIP() << "the inner run";
  for (const char* tool : {"xvfb-run", "Xvfb", "xdotool", "xauth"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is not installed (scripts/deps)";
  QProcess inner;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kInsideX, "1");
  env.insert("QT_QPA_PLATFORM", "xcb");
  // The inner run is the two cases its filter names, whatever shard of the program this is.
  env.remove("GTEST_TOTAL_SHARDS");
  env.remove("GTEST_SHARD_INDEX");
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  inner.start("xvfb-run", {"-a", "-s", "-screen 0 800x600x24 -nolisten tcp", QFileInfo("/proc/self/exe").symLinkTarget(),
                           "--gtest_filter=XTypingInside.*"});
  ASSERT_TRUE(inner.waitForFinished(240000));
  QString out = QString::fromUtf8(inner.readAll());
  EXPECT_EQ(inner.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 2 tests")) << out.toStdString();
}

class XTypingInside : public GeometryTest {};

TEST_F(XTypingInside, TypesKeys) {
  if (!qEnvironmentVariableIsSet(kInsideX)) GTEST_SKIP() << "runs inside the outer test's X server";
  auto codes = kernelKeyCodes();
  ASSERT_GT(codes.size(), 200u);
  standin::scenario({{"session", {{"displays", json::array()}}}});
  QUuid sid = QUuid::createUuid();
  core->ffiBind().sessionAddSync(sid, "peer", false, false, false, false, false, "", false, "", false, std::nullopt);
  InputEnv env;
  env.core = core;
  env.log = &log;
  env.inputSource = [] { return QString("Input source 2"); };
  InputModel input(parent, sid, std::move(env));
  KeyWindow keys(input);
  keys.show();
  ASSERT_TRUE(pumpUntil([&] { return keys.windowHandle() && keys.windowHandle()->isExposed(); }));

  // The xdotool commands, each with the kernel key it presses and the character the peer
  // gets with the down event (none: not checked).
  struct Key {
    const char* command;  // "key", "keydown" or "keyup"
    const char* keysym;
    const char* kernel;
    const char* character;
  };
  // xdotool reaches Shift_R through the shift level of Xvfb's keymap, so it presses and
  // releases Shift_L just before it.
  const Key leftShift{"", "Shift_L", "KEY_LEFTSHIFT", nullptr};
  const Key typed[] = {
      {"key", "a", "KEY_A", "a"},
      {"keydown", "Shift_L", "KEY_LEFTSHIFT", nullptr},
      {"key", "b", "KEY_B", "B"},
      {"keyup", "Shift_L", "KEY_LEFTSHIFT", nullptr},
      {"keydown", "Shift_R", "KEY_RIGHTSHIFT", nullptr},
      {"key", "c", "KEY_C", "C"},
      {"keyup", "Shift_R", "KEY_RIGHTSHIFT", nullptr},
      {"key", "Caps_Lock", "KEY_CAPSLOCK", nullptr},
      {"key", "d", "KEY_D", "D"},
      {"key", "Caps_Lock", "KEY_CAPSLOCK", nullptr},
      {"key", "F5", "KEY_F5", ""},
      {"key", "KP_Enter", "KEY_KPENTER", nullptr},
      {"key", "Super_L", "KEY_LEFTMETA", nullptr},
  };
  QStringList args = {"search", "--sync", "--name", "korvane-x-typing", "windowfocus", "--sync"};
  std::vector<std::pair<const Key*, bool>> expected;  // key, down
  for (const Key& k : typed) {
    args << k.command << "--delay" << "30" << k.keysym;
    std::string c = k.command;
    bool companion = std::string(k.keysym) == "Shift_R";
    if (c != "keyup") {
      if (companion) expected.push_back({&leftShift, true});
      expected.push_back({&k, true});
    }
    if (c != "keydown") {
      if (companion) expected.push_back({&leftShift, false});
      expected.push_back({&k, false});
    }
  }
  QProcess xdotool;
  xdotool.start("xdotool", args);
  ASSERT_TRUE(pumpUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 30000));
  ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
  json got;
  std::string session = sid.toString(QUuid::WithoutBraces).toStdString();
  ASSERT_TRUE(pumpUntil([&] { return (got = standin::input(session)).size() >= expected.size(); }, 10000))
      << got.dump();
  saveShot(&keys, "x_typing_window");
  ASSERT_EQ(got.size(), expected.size()) << got.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [k, down] = expected[i];
    SCOPED_TRACE(std::string(k->keysym) + (down ? " down" : " up"));
    const json& a = got[i]["args"];
    EXPECT_EQ(got[i]["call"], "session_handle_vantile_key_event");
    ASSERT_TRUE(codes.count(k->kernel));
    EXPECT_EQ(a["usbHid"], *hidUsageOfEvdev(codes[k->kernel]));
    EXPECT_EQ(a["downOrUp"], down);
    if (!down) {
      EXPECT_EQ(a["character"], "");
    } else if (k->character) {
      EXPECT_EQ(a["character"], k->character);
    }
  }
  EXPECT_FALSE(input.shift);
  EXPECT_FALSE(input.command);
}

TEST_F(XTypingInside, LockKeysAreReadFromTheServer) {
  if (!qEnvironmentVariableIsSet(kInsideX)) GTEST_SKIP() << "runs inside the outer test's X server";
  standin::scenario({{"session", {{"displays", json::array()}}}});
  QUuid sid = QUuid::createUuid();
  core->ffiBind().sessionAddSync(sid, "peer", false, false, false, false, false, "", false, "", false, std::nullopt);
  InputEnv env;
  env.core = core;
  env.log = &log;
  env.inputSource = [] { return QString("Input source 2"); };
  env.lockModes = x11LockModes;
  InputModel input(parent, sid, std::move(env));
  KeyWindow keys(input);
  keys.show();
  ASSERT_TRUE(pumpUntil([&] { return keys.windowHandle() && keys.windowHandle()->isExposed(); }));
  auto type = [](const QStringList& keysyms) {
    QStringList args = {"search", "--sync", "--name", "korvane-x-typing", "windowfocus", "--sync", "key"};
    QProcess xdotool;
    xdotool.start("xdotool", args + keysyms);
    EXPECT_TRUE(pumpUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
  };
  std::string session = sid.toString(QUuid::WithoutBraces).toStdString();
  // Each lock key is toggled on its own, so the state is settled before the letter is typed.
  struct Step {
    const char* lock;  // toggled first (none: nothing)
    int bits;          // the server's state afterwards, and the bits the letter carries
  } steps[] = {{nullptr, 0}, {"Caps_Lock", kCapsLockBit}, {"Num_Lock", kCapsLockBit | kNumLockBit},
               {"Caps_Lock", kNumLockBit}, {"Num_Lock", 0}};
  std::size_t seen = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.lock ? st.lock : "none");
    if (st.lock) type({st.lock});
    EXPECT_TRUE(pumpUntil([&] { return x11LockModes() == st.bits; }, 5000)) << x11LockModes();
    json got;
    // The lock key's own down and up, then the letter's.
    seen += st.lock ? 2 : 0;
    ASSERT_TRUE(pumpUntil([&] { return (got = standin::input(session)).size() >= seen; }, 10000));
    type({"x"});
    seen += 2;
    ASSERT_TRUE(pumpUntil([&] { return (got = standin::input(session)).size() >= seen; }, 10000)) << got.dump();
    EXPECT_EQ(got[seen - 2]["args"]["lockModes"], st.bits);
    EXPECT_EQ(got[seen - 2]["args"]["downOrUp"], true);
  }
  saveShot(&keys, "x_lock_keys_window");
}

}  // namespace
}  // namespace korvane::testing
