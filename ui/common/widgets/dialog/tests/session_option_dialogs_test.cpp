// The dialogs that change one setting of a running session: what each shows from the
// core's stored values, the limits it applies, and the calls the stand-in core receives.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include "common/widgets/dialog/session_handle.hpp"
#include "common/widgets/dialog/session_option_dialogs.hpp"
#include "common/widgets/setting_widgets.hpp"
#include "dialog_fixture.hpp"
#include "main/dialogs/toast.hpp"
#include "main/shared_state/shared_state.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane::testing {
namespace {

// A list of 32-bit integers as the core sends it; null stays null.
json i32(const json& list) { return list.is_null() ? list : json{{"$i32", list}}; }

// Each test gets its own window and its own session for the peer "t3". The tests set what the core
// will answer, show one dialog, act on it, and then look in the journal for the calls it caused.
// Because calls may arrive after the dialog has gone, a test waits for an expected call with
// pumpUntil, and pumps once more before it claims that a call did not come.
class SessionOptionTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
    // Empties the journal of what opening the window called, so the counts in the tests start near
    // zero.
    standin::reset();
    ffi = sessionFfi("t3");
  }
  // The session goes before the instance whose core it leans on.
  void TearDown() override {
    ffi.reset();
    DialogTest::TearDown();
  }
  // Returns the arguments of the calls with this name in the order they were made, so [0] is the
  // oldest since the last reset. The result is a copy: a wait has to ask again on each turn, as
  // the lambdas given to pumpUntil do.
  std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  // Without a toast this is the empty text, so a comparison with an expected message fails cleanly
  // instead of using a null label.
  QString toastText() {
    auto* t = window->findChild<QLabel*>("Toast");
    return t ? t->text() : QString();
  }
  // Moves the clock 10 ms past the toast's life and lets it go. A loop that expects the same text
  // in each round needs this, or the toast of the round before would satisfy the next check.
  void dropToasts() {
    clock().advance(kToastMs + 10);
    pump();
  }
  // Waits for a dialog task; a failure is reported instead of hanging the wait.
  void runCaught(QCoro::Task<> task) {
    // The lambda captures nothing and takes the task as a parameter. Parameters are moved into the
    // coroutine frame and live as long as it does, while captures would belong to the temporary
    // lambda object.
    run([](QCoro::Task<> t) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (const std::exception& e) {
        // The task's exception ends here as a test failure with its text. An exception not derived
        // from std::exception would still pass through.
        ADD_FAILURE() << e.what();
      }
    }(std::move(task)));
  }
  std::unique_ptr<FFI> ffi;
};

// Goes through the table row by row: sets the core's answers and the peer's version, opens the
// dialog, compares the controls and their first values, then closes it and checks that these same
// values are sent.
TEST_F(SessionOptionTest, ImageQualityShowsWhatThePeerAndTheServerAllow) {
  struct Row {
    const char* version;
    bool publicServer;
    std::optional<bool> direct;  // none: no connection state for the peer
    json storedQuality;          // the core's list, or null
    json fps;                    // "custom-fps", or null
    bool fpsShown, moreShown;
    // The value each slider starts with, which is also the one sent on Close. shownFps is read
    // only where fpsShown is true, so the rows without that slider carry 0.
    int quality, shownFps;
  };
  // The frame rate slider appears from version 1.2.0 and the box for the extended range from
  // 1.2.2. Both are absent on a public server unless the connection is known to be direct. A
  // quality outside the range becomes 50 rather than the nearest limit: 9 and 2001 do, 10 and 2000
  // stay, and 1500 falls back to 50 where the extended range is not offered. A frame rate of 4,
  // 121 or no number becomes 30, and "5.9" is cut to 5.
  const Row rows[] = {
      {"1.1.9", false, true, json::array({70}), "60", false, false, 70, 0},
      {"1.2.0", false, true, json::array({70}), "60", true, false, 70, 60},
      {"1.2.1", false, true, json::array({1500}), "60", true, false, 50, 60},
      {"1.2.2", false, true, json::array({1500}), "60", true, true, 1500, 60},
      {"1.2.2", true, false, json::array({1500}), "60", false, false, 50, 0},
      {"1.2.2", true, std::nullopt, json::array({90}), "60", false, false, 90, 0},
      {"1.2.2", true, true, json::array({2000}), "abc", true, true, 2000, 30},
      {"1.3.0", false, true, json::array({9}), "4", true, true, 50, 30},
      {"1.3.0", false, true, json::array({2001}), "121", true, true, 50, 30},
      {"1.3.0", false, true, json::array(), "nan", true, true, 50, 30},
      {"1.3.0", false, true, nullptr, nullptr, true, true, 50, 30},
      {"1.3.0", false, true, json::array({10}), "5.9", true, true, 10, 5},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.version) + " public " + std::to_string(r.publicServer) + " q " + r.storedQuality.dump() +
                 " fps " + r.fps.dump());
    // Clears the calls of the row before. The checks below count exactly one call per row.
    standin::reset();
    // The answer for session_get_option is the same whatever option is asked for, which is enough
    // here because the frame rate is the option under test.
    standin::scenario({{"calls",
                        {{"main_is_using_public_server", {{"value", r.publicServer}}},
                         {"session_get_custom_image_quality", {{"value", i32(r.storedQuality)}}},
                         {"session_get_option", {{"value", r.fps}}}}}});
    // Removed first, since the state of the previous row would otherwise remain and the rows
    // without a value would not test an unknown connection.
    ConnectionTypeState::remove(ctx->registry(), "t3");
    if (r.direct) {
      ConnectionTypeState::init(ctx->registry(), "t3");
      ConnectionTypeState::find(ctx->registry(), "t3")->setDirect(*r.direct);
    }
    // Set directly on the model, with no peer event, because the dialog takes its version limits
    // from here when it is built.
    ffi->ffiModel().pi.version = r.version;
    runCaught(customImageQualityDialog(session, "t3", *ffi));
    pump();
    CustomAlertDialog* f = topFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Custom Image Quality");
    auto* view = f->findChild<CustomImageQualityWidget*>();
    ASSERT_NE(view, nullptr);
    // The widget returns null for a control that the peer or the server does not allow, so
    // presence is tested by the pointer and not by visibility.
    EXPECT_EQ(view->fpsSlider() != nullptr, r.fpsShown);
    EXPECT_EQ(view->moreBox() != nullptr, r.moreShown);
    EXPECT_EQ(view->qualitySlider()->value(), r.quality);
    if (view->fpsSlider()) {
      EXPECT_EQ(view->fpsSlider()->value(), r.shownFps);
    }
    EXPECT_EQ(buttonNames(f), std::vector<QString>{"Close"});
    saveShot(window, "session-quality-" + QString::number(n++));
    // Close at once sends the initial values, once each.
    click(button(f, "Close"));
    EXPECT_EQ(openDialogs(), 0);
    // The dialog is already gone at this point, but its calls can still be on their way, hence the
    // wait.
    ASSERT_TRUE(pumpUntil([&] { return calls("session_set_custom_image_quality").size() == 1; }));
    if (r.fpsShown) {
      ASSERT_TRUE(pumpUntil([&] { return calls("session_set_custom_fps").size() == 1; }));
      EXPECT_EQ(calls("session_set_custom_fps")[0]["fps"], r.shownFps);
    }
    EXPECT_EQ(calls("session_set_custom_image_quality")[0]["value"], r.quality);
    // Gives a second, unwanted report the chance to arrive before the count is checked again.
    pump();
    EXPECT_EQ(calls("session_set_custom_image_quality").size(), 1u);
    // Checked last, after the quality call has come and the loop has been pumped, so that a late
    // frame rate call would be seen.
    if (!r.fpsShown) {
      EXPECT_TRUE(calls("session_set_custom_fps").empty());
    }
  }
}

// Slider changes are gathered for 1000 ms and then reported with their latest value. The first
// report of one slider also brings the stored value of the other.
TEST_F(SessionOptionTest, ASliderReportSendsItsValueAndTheUntouchedOneOnce) {
  standin::scenario({{"calls",
                      {{"main_is_using_public_server", {{"value", false}}},
                       {"session_get_custom_image_quality", {{"value", i32(json::array({60}))}}},
                       {"session_get_option", {{"value", "25"}}}}}});
  // A known direct connection, and no public server in the scenario, so both sliders and the
  // extended range are available.
  ConnectionTypeState::init(ctx->registry(), "t3");
  ConnectionTypeState::find(ctx->registry(), "t3")->setDirect(true);
  ffi->ffiModel().pi.version = "1.3.0";
  runCaught(customImageQualityDialog(session, "t3", *ffi));
  pump();
  auto* view = topFrame()->findChild<CustomImageQualityWidget*>();
  // Two changes at the same moment of the clock: 80 must not be sent, only the later 85.
  view->qualitySlider()->setValue(80);
  view->qualitySlider()->setValue(85);
  // One millisecond short of the delay. The single step below completes it, which pins the delay
  // to exactly 1000 ms.
  clock().advance(999);
  pump();
  EXPECT_TRUE(calls("session_set_custom_image_quality").empty());
  clock().advance(1);
  ASSERT_TRUE(pumpUntil([&] { return calls("session_set_custom_fps").size() == 1; }));
  EXPECT_EQ(calls("session_set_custom_image_quality").size(), 1u);
  EXPECT_EQ(calls("session_set_custom_image_quality")[0]["value"], 85);
  // The frame rate slider was not touched; 25 is the value read from the core when the dialog
  // opened.
  EXPECT_EQ(calls("session_set_custom_fps")[0]["fps"], 25);
  // The extended range lets the slider past 100.
  view->moreBox()->setChecked(true);
  // 1800 is accepted because the box has just been checked.
  view->qualitySlider()->setValue(1800);
  view->fpsSlider()->setValue(90);
  clock().advance(1000);
  // Each call is waited for by itself, as the test assumes no order between the two.
  ASSERT_TRUE(pumpUntil([&] { return calls("session_set_custom_fps").size() == 2; }));
  ASSERT_TRUE(pumpUntil([&] { return calls("session_set_custom_image_quality").size() == 2; }));
  EXPECT_EQ(calls("session_set_custom_image_quality")[1]["value"], 1800);
  EXPECT_EQ(calls("session_set_custom_fps")[1]["fps"], 90);
  // Escape closes without a call.
  key(Qt::Key_Escape);
  EXPECT_EQ(openDialogs(), 0);
  // With both reports already made, closing has nothing left to send; the counts stay at two.
  pump();
  EXPECT_EQ(calls("session_set_custom_image_quality").size(), 2u);
  EXPECT_EQ(calls("session_set_custom_fps").size(), 2u);
}

// The field accepts whole numbers from 10 to 1000. Anything else gives a toast on Enter, keeps the
// dialog open and sends nothing.
TEST_F(SessionOptionTest, TrackpadSpeedRefusesTextsOutsideItsRange) {
  ffi->inputModel().trackpadSpeed = 150;
  runCaught(trackpadSpeedDialog(session, *ffi));
  pump();
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Trackpad speed");
  auto* view = f->findChild<TrackpadSpeedWidget*>();
  EXPECT_EQ(view->field()->text(), "150");
  EXPECT_EQ(view->slider()->value(), 150);
  saveShot(window, "session-trackpad-speed");
  // Just below and just above the range, a letter, nothing, a sign and an exponent. "1e2" would be
  // 100 if it were read as a floating point number, and "-10" would pass if the sign were dropped,
  // so both show that the text is taken strictly.
  for (const char* text : {"9", "1001", "12a", "", "-10", "1e2"}) {
    SCOPED_TRACE(text);
    view->field()->setFocus();
    view->field()->selectAll();
    type(text);
    // Typing an empty text presses no key and would leave the selected old value in place, so the
    // selection is deleted with Backspace.
    if (QString(text).isEmpty()) QTest::keyClick(view->field(), Qt::Key_Backspace);
    pump();
    key(Qt::Key_Return);
    EXPECT_EQ(toastText(), "Invalid format: 10-1000");
    // The same frame is still on top: the refusal neither closed the dialog nor opened another.
    EXPECT_EQ(topFrame(), f);
    if (QString(text) == "9") saveShot(window, "session-trackpad-invalid");
    dropToasts();
  }
  EXPECT_TRUE(calls("session_set_trackpad_speed").empty());
  // The unchanged value closes the dialog without a call.
  view->field()->selectAll();
  // 150 is the speed the dialog was opened with. OK then skips both the saving and the reading
  // back, as the last two checks show.
  type("150");
  click(button(f, "OK"));
  EXPECT_EQ(openDialogs(), 0);
  pump();
  EXPECT_TRUE(calls("session_set_trackpad_speed").empty());
  EXPECT_TRUE(calls("session_get_trackpad_speed").empty());
}

// After saving, the dialog asks the core for the speed and the input model takes that answer, not
// the number that was sent.
TEST_F(SessionOptionTest, TrackpadSpeedSavesTheLimitsAndReadsTheSpeedBack) {
  struct Row {
    int value;
    json readBack;
    int percent;
  };
  // Where the core answers null or 5000, which is out of range, the model falls back to 100
  // although 500 or 400 was saved. The factor is the percentage divided by 100, so 1000 gives
  // 10.0.
  const Row rows[] = {{10, 10, 10}, {1000, 1000, 1000}, {500, nullptr, 100}, {400, 5000, 100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    standin::reset();
    standin::scenario({{"calls", {{"session_get_trackpad_speed", {{"value", r.readBack}}}}}});
    // Puts the starting speed back, so that each row saves a changed value; an unchanged one would
    // make no call.
    ffi->inputModel().trackpadSpeed = 150;
    runCaught(trackpadSpeedDialog(session, *ffi));
    pump();
    auto* view = topFrame()->findChild<TrackpadSpeedWidget*>();
    // Moving the slider writes the field; Enter in the field submits it.
    view->slider()->setValue(r.value);
    EXPECT_EQ(view->field()->text(), QString::number(r.value));
    QTest::keyClick(view->field(), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return openDialogs() == 0; }));
    ASSERT_EQ(calls("session_set_trackpad_speed").size(), 1u);
    EXPECT_EQ(calls("session_set_trackpad_speed")[0]["value"], r.value);
    EXPECT_EQ(ffi->inputModel().trackpadSpeed, r.percent);
    EXPECT_DOUBLE_EQ(ffi->inputModel().trackpadSpeedFactor, r.percent / 100.0);
  }
}

// When the core refuses the new speed, the user sees "Failed" and keeps the dialog with both
// buttons usable, so the value can be tried again or given up with Escape.
TEST_F(SessionOptionTest, AFailedTrackpadSaveLeavesTheDialogOpen) {
  standin::scenario({{"calls", {{"session_set_trackpad_speed", {{"error", json::array({"refused"})}}}}}});
  runCaught(trackpadSpeedDialog(session, *ffi));
  pump();
  CustomAlertDialog* f = topFrame();
  auto* view = f->findChild<TrackpadSpeedWidget*>();
  view->slider()->setValue(300);
  click(button(f, "OK"));
  ASSERT_TRUE(pumpUntil([&] { return toastText() == "Failed"; }));
  EXPECT_EQ(topFrame(), f);
  EXPECT_TRUE(button(f, "OK")->isEnabled());
  EXPECT_TRUE(button(f, "Cancel")->isEnabled());
  key(Qt::Key_Escape);
  EXPECT_EQ(openDialogs(), 0);
}

// The dialog stores two options, the password first and then the automatic login, and types the
// password into the remote side only if it was opened for logging in and the trimmed text is not
// empty.
TEST_F(SessionOptionTest, TheOsPasswordIsStoredTrimmedAndTypedOnlyWhenLoggingIn) {
  struct Row {
    bool login;
    const char* typed;
    bool autoLogin;
    const char* stored;
    bool inputs;
  };
  // In the last row the password is only blanks: it is stored as the empty text and nothing is
  // typed, even though the dialog was opened for logging in.
  const Row rows[] = {
      {true, "  secret ", false, "secret", true},
      {false, "secret", true, "secret", false},
      {true, "   ", true, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    standin::reset();
    // The answers are handed out in the order of the questions: "old" for the password, then "Y"
    // for the automatic login. Asking in the other order would swap them.
    standin::scenario({{"calls", {{"session_get_option", {{"sequence", json::array({{{"value", "old"}}, {{"value", "Y"}}})}}}}}});
    int closedCalls = 0;
    runCaught(showSetOSPassword(session, r.login, *manager, std::nullopt, [&] { ++closedCalls; }));
    pump();
    CustomAlertDialog* f = topFrame();
    ASSERT_NE(f, nullptr);
    auto* field = f->findChild<QLineEdit*>("OsPassword");
    auto* box = f->findChild<QCheckBox*>("Auto Login");
    EXPECT_EQ(field->text(), "old");
    EXPECT_TRUE(box->isChecked());
    if (r.login) saveShot(window, "session-os-password");
    field->setText(r.typed);
    box->setChecked(r.autoLogin);
    key(Qt::Key_Return);
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(closedCalls, 1);
    ASSERT_TRUE(pumpUntil([&] { return calls("session_peer_option").size() == 2; }));
    auto options = calls("session_peer_option");
    EXPECT_EQ(options[0]["name"], "os-password");
    EXPECT_EQ(options[0]["value"], r.stored);
    EXPECT_EQ(options[1]["name"], "auto-login");
    // Switched off is stored as the empty text, not as "N".
    EXPECT_EQ(options[1]["value"], r.autoLogin ? "Y" : "");
    if (r.inputs) {
      ASSERT_TRUE(pumpUntil([&] { return calls("session_input_os_password").size() == 1; }));
      EXPECT_EQ(calls("session_input_os_password")[0]["value"], r.stored);
    } else {
      // Both options are stored by now, so a wrongly sent password would show up after this pump.
      pump();
      EXPECT_TRUE(calls("session_input_os_password").empty());
    }
  }
  // A given password is shown without asking; an empty "auto-login" is off; Cancel stores nothing.
  standin::reset();
  standin::scenario({{"calls", {{"session_get_option", {{"value", ""}}}}}});
  int closedCalls = 0;
  runCaught(showSetOSPassword(session, true, *manager, QString("given"), [&] { ++closedCalls; }));
  pump();
  EXPECT_EQ(topFrame()->findChild<QLineEdit*>("OsPassword")->text(), "given");
  EXPECT_FALSE(topFrame()->findChild<QCheckBox*>("Auto Login")->isChecked());
  // The one question is for the automatic login; with a password given, the stored one is not
  // read.
  EXPECT_EQ(calls("session_get_option").size(), 1u);
  key(Qt::Key_Escape);
  // The closing callback also runs when the dialog is cancelled.
  EXPECT_EQ(closedCalls, 1);
  pump();
  EXPECT_TRUE(calls("session_peer_option").empty());
}

TEST_F(SessionOptionTest, RestartAsksAndSendsOnlyOnOk) {
  PeerInfo pi;
  pi.username = "alice";
  pi.hostname = "box";
  for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Return}) {
    SCOPED_TRACE(k);
    standin::reset();
    // A QCoro task begins to run when it is created, so the dialog is already up after the pump.
    // Awaiting it here would block, because it ends only after a key has answered the dialog; it
    // is awaited below.
    auto task = showRestartRemoteDevice(pi, "123", session, *manager);
    pump();
    CustomAlertDialog* f = topFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Restart remote device");
    // The peer is written as user@host(id), with the id taken from the argument and the rest from
    // the peer information.
    EXPECT_EQ(f->findChild<QLabel*>("DialogContent")->text(), "Are you sure you want to restart \nalice@box(123) ?");
    EXPECT_EQ(f->findChild<QLabel*>("DialogTitleIcon")->property("iconColor").toUInt(), 0xFFF44336u);
    if (k == Qt::Key_Escape) saveShot(window, "session-restart");
    key(k);
    runCaught(std::move(task));
    pump();
    EXPECT_EQ(calls("session_restart_remote_device").size(), k == Qt::Key_Return ? 1u : 0u);
  }
}

// Escape must leave the session as it is. OK asks the core to switch and, once the core has
// answered, closes the tab of the peer that was passed in.
TEST_F(SessionOptionTest, SwitchSidesAwaitsTheCoreThenClosesThePeersTab) {
  showConfirmSwitchSidesDialog(session, "t3", *manager);
  pump();
  CustomAlertDialog* f = topFrame();
  EXPECT_EQ(f->findChild<QLabel*>("DialogContent")->text(), "Please confirm if you want to share your desktop?");
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel", "OK"}));
  saveShot(window, "session-switch-sides");
  key(Qt::Key_Escape);
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_TRUE(calls("session_switch_sides").empty());
  // The core answers late: the tab closes only after it has.
  standin::scenario({{"calls", {{"session_switch_sides", {{"delay_ms", 200}}}}}});
  showConfirmSwitchSidesDialog(session, "t3", *manager);
  pump();
  key(Qt::Key_Return);
  // The call is in the journal as soon as Enter has been handled. The closing of the tab depends
  // on the delayed answer and has to be waited for.
  EXPECT_EQ(calls("session_switch_sides").size(), 1u);
  ASSERT_TRUE(pumpUntil([&] { return !closed.empty(); }));
  EXPECT_EQ(closed, std::vector<QString>{"t3"});
}

// The box shows the names, but what is sent is the "sid" text belonging to the chosen entry: the
// second entry, "RDP alice", sends "7". The first entry is chosen at the start.
TEST_F(SessionOptionTest, TheSessionChooserSendsTheChosenSid) {
  const QString list = R"([{"sid":"1","name":"Console"},{"sid":"7","name":"RDP alice"}])";
  showWindowsSessionsDialog("Multiple Windows sessions found", "Please select the session you want to connect to",
                            *manager, session, list);
  pump();
  CustomAlertDialog* f = topFrame();
  auto* box = f->findChild<QComboBox*>("SessionChoice");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->count(), 2);
  EXPECT_EQ(box->currentText(), "Console");
  EXPECT_EQ(buttonNames(f), std::vector<QString>{"Connect"});
  saveShot(window, "session-chooser");
  // No cancel, no keys.
  key(Qt::Key_Escape);
  key(Qt::Key_Return);
  EXPECT_EQ(topFrame(), f);
  box->setCurrentIndex(1);
  click(button(f, "Connect"));
  EXPECT_EQ(openDialogs(), 0);
  ASSERT_TRUE(pumpUntil([&] { return calls("session_send_selected_session_id").size() == 1; }));
  EXPECT_EQ(calls("session_send_selected_session_id")[0]["sid"], "7");
}

TEST_F(SessionOptionTest, AnUndecodableSessionListLeavesNothingToConnect) {
  // Each text fails differently: nothing, no JSON, an object instead of a list, a number as sid, a
  // missing name, an entry that is no object, and 100000 opening brackets, a nesting so deep that
  // a parser calling itself for each level could run out of stack.
  const QString bad[] = {"", "not json", "{}", R"([{"sid":1,"name":"x"}])", R"([{"sid":"1"}])",
                         "[1]", QString(100000, QChar(0x5B))};
  int n = 0;
  for (const QString& text : bad) {
    SCOPED_TRACE(n);
    showWindowsSessionsDialog("t", "x", *manager, session, text);
    pump();
    CustomAlertDialog* f = topFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->findChild<QComboBox*>("SessionChoice")->count(), 0);
    // With no entry there is no sid to send, so Connect is disabled.
    EXPECT_FALSE(button(f, "Connect")->isEnabled());
    if (n++ == 0) saveShot(window, "session-chooser-empty");
  }
  EXPECT_TRUE(calls("session_send_selected_session_id").empty());
}

}  // namespace
}  // namespace korvane::testing
