// The control menu over a session of the stand-in core, in a window of the shell: which
// entries each kind of session, grant, platform, version and session count shows; the
// Wayland consent before the clipboard is typed (checked in the session's input journal);
// the OS password's skip flag; blocking input; the screenshot guard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QClipboard>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>

#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/toolbar_control_menu.hpp"
#include "dialog_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/shared_state/shared_state.hpp"
#include "models/session_model/session_ffi.hpp"
#include "toolbar_session_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Builds the toolbar's control menu against a scripted core and checks which entries it offers and
// what pressing them does. Helpers rebuild the entry list from the current session on each call,
// so a test changes the models, options or scenario, then looks up an entry by its label and
// presses it. Effects are read back from the core's journals, from the dialog on top of the window
// and from shared state. A derived fixture opens a session window and records what it sends to the
// main window. Replacing the session gives a new id, and with it an empty input journal and no
// consent carried over for the connection.
class ControlMenuTest : public ToolbarSessionTest<DialogTest> {
 public:
  void TearDown() override {
    // An open popup is closed before the objects it may belong to are destroyed; the toolbar then
    // goes before the state it was given by reference.
    if (auto* p = QApplication::activePopupWidget()) p->close();
    toolbar.reset();
    state.reset();
    ToolbarSessionTest::TearDown();
  }
  // Leaves a single display; tests of the combined view enlarge the list themselves.
  void onNewSession() override { pi().displays.resize(1); }
  // A session whose window shows its dialogs in this window's manager.
  void newDialogSession() {
    SessionEnv se;
    se.renderTextures = false;
    se.window.dialogManager = manager;
    newSession(std::nullopt, std::move(se));
  }
  // Takes the sign-in callback as it is at the moment of the call, so a test has to assign it
  // before it presses an entry.
  ControlMenuEnv env() { return {.dialogManager = manager, .signIn = signIn}; }
  std::vector<ControlEntry> entries() { return toolbarControls(*ctx, "peer1", *ffi, env()); }
  // A divider appears as "-", so its position is compared along with the labels.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (auto& e : entries()) out.push_back(e.menu.divider ? "-" : e.menu.child.toStdString());
    return out;
  }
  // Returns the first entry with that label, as a copy that stays usable after the menu has been
  // rebuilt. A label that is not there fails the test, and the empty entry returned has nothing to
  // press.
  ControlEntry entry(const std::string& label) {
    for (auto& e : entries())
      if (!e.menu.divider && e.menu.child.toStdString() == label) return e;
    ADD_FAILURE() << "no entry " << label;
    return {};
  }
  void press(const std::string& label) {
    auto e = entry(label);
    // A disabled entry is one without a handler. The assertion leaves only this helper, so the
    // calling test goes on after a failure here.
    ASSERT_TRUE(e.menu.onPressed) << label << " is disabled";
    e.menu.onPressed();
    pump();
  }
  // The session's input journal: the names of its calls, in order.
  std::vector<std::string> typed() {
    std::vector<std::string> out;
    // Asks only for the current session, so after a new session the counts start again at zero.
    json in = standin::control({{"op", "input"}, {"session", sid.toString(QUuid::WithoutBraces).toStdString()}})["input"];
    for (auto& e : in) {
      std::string s = e.value("call", "");
      // Calls that carry a value read as "name:value", for example "session_input_string:hello";
      // others are the bare name.
      if (e.contains("args") && e["args"].contains("value")) s += ":" + e["args"]["value"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // Both the platform and the flag beside it are set. They live in the session's model, so this
  // has to be repeated after each new session.
  void waylandPeer() {
    auto& pi = ffi->ffiModel().pi;
    pi.platform = "Linux";
    pi.platformAdditions = {{"is_wayland", true}};
  }
  // Unlike the input journal this one is not narrowed to a session: it gives the arguments of each
  // recorded call of that name, oldest first.
  static std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  // The consent for a connection is looked up under this id, which is why a new session to the
  // same peer is asked again.
  QString connectionId() const { return sid.toString(QUuid::WithoutBraces); }

  std::function<QCoro::Task<bool>()> signIn;
  // Declared before the toolbar, so that it is also destroyed after it should TearDown not have
  // run.
  std::unique_ptr<ToolbarState> state;
  std::unique_ptr<RemoteToolbar> toolbar;
};

using Labels = std::vector<std::string>;

TEST_F(ControlMenuTest, EntriesFollowKindGrantsPlatformVersionAndSessionCount) {
  // What a Windows peer with its grants in place shows. The other cases differ from it by what
  // their setup changes.
  const Labels full = {"OS Password",
                       "Send clipboard keystrokes",
                       "Note",
                       "-",
                       "Restart remote device",
                       "Insert Lock",
                       "Block user input",
                       "Switch Sides",
                       "Refresh"};
  struct Case {
    const char* name;
    // Runs on a fresh session and changes its models directly. Refusing the keyboard takes away OS
    // Password, the clipboard entry, Insert Lock, Block user input and Switch Sides, while view
    // only takes away just Insert Lock.
    std::function<void(ControlMenuTest&)> setup;
    // The peer's version matters in steps: "1.1.9" loses Switch Sides, an empty version loses
    // Refresh as well, and "abc", which is no number, keeps Refresh but not Switch Sides.
    Labels expected;
  } cases[] = {
      {"windows peer", [](ControlMenuTest&) {}, full},
      {"keyboard refused",
       [](ControlMenuTest& t) { t.ffi->ffiModel().permissions["keyboard"] = false; },
       {"Note", "-", "Restart remote device", "Refresh"}},
      {"restart and block refused",
       [](ControlMenuTest& t) {
         t.ffi->ffiModel().permissions["restart"] = false;
         t.ffi->ffiModel().permissions["block_input"] = false;
       },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Insert Lock", "Switch Sides", "Refresh"}},
      {"view only",
       [](ControlMenuTest& t) { t.ffi->ffiModel().viewOnly = true; },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Restart remote device", "Block user input",
        "Switch Sides", "Refresh"}},
      {"windows with SAS and elevation",
       [](ControlMenuTest& t) {
         // Two independent additions: this one brings Ctrl + Alt + Del to a Windows peer, which a
         // Linux peer shows without it, and the elevation flag puts its request at the top.
         t.ffi->ffiModel().pi.sasEnabled = true;
         t.ffi->elevationModel().canElevate = true;
       },
       {"Request Elevation", "OS Password", "Send clipboard keystrokes", "Note", "-", "Insert Ctrl + Alt + Del",
        "Restart remote device", "Insert Lock", "Block user input", "Switch Sides", "Refresh"}},
      {"elevated service running",
       [](ControlMenuTest& t) {
         t.ffi->elevationModel().canElevate = true;
         // Once the elevated service runs there is nothing left to request, even though elevation
         // is still possible.
         t.ffi->elevationModel().running = true;
       },
       full},
      {"linux peer",
       [](ControlMenuTest& t) { t.ffi->ffiModel().pi.platform = "Linux"; },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Insert Ctrl + Alt + Del", "Restart remote device",
        "Insert Lock", "Switch Sides", "Refresh"}},
      {"android peer",
       [](ControlMenuTest& t) { t.ffi->ffiModel().pi.platform = "Android"; },
       {"OS Password", "Note", "-", "Insert Lock", "Refresh"}},
      {"old peer",
       [](ControlMenuTest& t) { t.ffi->ffiModel().pi.version = "1.1.9"; },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Restart remote device", "Insert Lock",
        "Block user input", "Refresh"}},
      {"version unknown",
       [](ControlMenuTest& t) { t.ffi->ffiModel().pi.version = ""; },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Restart remote device", "Insert Lock",
        "Block user input"}},
      {"version not a number",
       [](ControlMenuTest& t) { t.ffi->ffiModel().pi.version = "abc"; },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Restart remote device", "Insert Lock",
        "Block user input", "Refresh"}},
      {"two sessions to the peer",
       [](ControlMenuTest& t) {
         // A second session to the same peer hides Switch Sides. The empty string means that the
         // core accepted it.
         ASSERT_EQ(t.b().sessionAddSync(QUuid::createUuid(), "peer1", false, false, false, false, false, "", false,
                                        "", false, std::nullopt),
                   "");
       },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Restart remote device", "Insert Lock",
        "Block user input", "Refresh"}},
      {"administrator signed in",
       [](ControlMenuTest& t) {
         // The token and the administrator mark are both stored here; they bring the four entries
         // that open another kind of connection.
         await(t.b().mainSetLocalOption("access_token", "tok"));
         await(t.b().mainSetLocalOption("user_info", R"({"name":"ann","is_admin":true})"));
       },
       {"OS Password", "Send clipboard keystrokes", "Transfer file", "View camera", "Terminal (beta)",
        "TCP tunneling", "Note", "-", "Restart remote device", "Insert Lock", "Block user input", "Switch Sides",
        "Refresh"}},
      {"screenshots supported",
       [](ControlMenuTest&) { standin::scenario({{"session", {{"screenshot_supported", true}}}}); },
       {"OS Password", "Send clipboard keystrokes", "Note", "-", "Restart remote device", "Insert Lock",
        "Block user input", "Switch Sides", "Refresh", "Take screenshot"}},
      {"accounts disabled",
       [](ControlMenuTest&) { standin::scenario({{"build", {{"disable_account", true}}}}); },
       {"OS Password", "Send clipboard keystrokes", "-", "Restart remote device", "Insert Lock", "Block user input",
        "Switch Sides", "Refresh"}},
      {"view camera",
       [](ControlMenuTest& t) {
         // A camera session drops the input and restart entries and keeps only Refresh and the
         // screenshot. In the next case the version is emptied too, which removes Refresh and
         // leaves the menu empty.
         t.ffi->parent()->connType = ConnType::viewCamera;
         standin::scenario({{"session", {{"screenshot_supported", true}}}});
       },
       {"Refresh", "Take screenshot"}},
      {"view camera of an unknown version",
       [](ControlMenuTest& t) {
         t.ffi->parent()->connType = ConnType::viewCamera;
         t.ffi->ffiModel().pi.version = "";
       },
       {}},
      {"file transfer", [](ControlMenuTest& t) { t.ffi->parent()->connType = ConnType::fileTransfer; }, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scenario of the case before, such as disabled accounts. The two options are
    // emptied as well, so that the administrator's sign-in does not reach the cases after it.
    standin::control({{"op", "reset"}});
    await(b().mainSetLocalOption("access_token", ""));
    await(b().mainSetLocalOption("user_info", ""));
    ASSERT_NO_FATAL_FAILURE(newSession());
    // Must come after the new session, since the setup writes into that session's models.
    c.setup(*this);
    EXPECT_EQ(labels(), c.expected);
  }
}

TEST_F(ControlMenuTest, WaylandPeerTypesTheClipboardOnlyAfterConsent) {
  waylandPeer();
  QGuiApplication::clipboard()->setText("hello");
  const Labels before = labels();
  // There is no reset entry while no consent has been given, neither for the connection nor for
  // the peer.
  EXPECT_EQ(std::count(before.begin(), before.end(), "Reset the Wayland keyboard choice"), 0);
  // Asked first; cancelling types and records nothing.
  press("Send clipboard keystrokes");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  saveShot(window, "control-menu-wayland-consent");
  auto* why = topFrame()->findChild<QLabel*>("WaylandKeyboardWhy");
  ASSERT_NE(why, nullptr);
  // Emits the label's signal in place of a click on the link; the address is recorded by the
  // fixture and compared.
  Q_EMIT why->linkActivated("why");
  EXPECT_EQ(opened, std::vector<QString>{waylandKeyboardIssueUrl()});
  click(button(topFrame(), "Cancel"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
  EXPECT_EQ(typed(), std::vector<std::string>{});
  // Cancelling is not remembered as an answer, so the next press has to ask again.
  EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection(*ctx, connectionId()));

  // Consent without remembering: typed, then no more asking for this connection.
  press("Send clipboard keystrokes");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  click(button(topFrame(), "OK"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
  EXPECT_EQ(typed(), std::vector<std::string>{"session_input_string:hello"});
  EXPECT_TRUE(isWaylandKeyboardPromptSuppressedForConnection(*ctx, connectionId()));
  // The consent covers this connection only: without the tick, nothing is stored for the peer.
  EXPECT_EQ(b().mainGetPeerOptionSync("peer1", "allow-wayland-keyboard"), "");
  press("Send clipboard keystrokes");
  // The second text arrives without a dialog having been confirmed, which shows that the consent
  // for the connection was used.
  ASSERT_TRUE(pumpUntil([&] { return typed().size() == 2; }));
  EXPECT_EQ(topFrame(), nullptr);
  // The reset entry comes third, after OS Password and the clipboard entry.
  EXPECT_EQ(entries()[2].menu.child, "Reset the Wayland keyboard choice");

  // A new connection to the same peer asks again; remembering stores the consent.
  newSession();
  waylandPeer();
  press("Send clipboard keystrokes");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  auto* remember = topFrame()->findChild<QCheckBox*>("WaylandKeyboardRemember");
  ASSERT_NE(remember, nullptr);
  remember->setChecked(true);
  click(button(topFrame(), "OK"));
  // Waits for both, since the dialog closing alone does not show that the text was typed. The
  // count is 1 because this session has its own journal.
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr && typed().size() == 1; }));
  EXPECT_EQ(b().mainGetPeerOptionSync("peer1", "allow-wayland-keyboard"), "Y");
  newSession();
  waylandPeer();
  press("Send clipboard keystrokes");
  ASSERT_TRUE(pumpUntil([&] { return typed().size() == 1; }));
  // This connection never gave its consent; the "Y" stored for the peer is enough to skip the
  // question.
  EXPECT_EQ(topFrame(), nullptr);

  // The reset forgets both; the next connection's press asks again.
  press("Reset the Wayland keyboard choice");
  // The stored option is cleared asynchronously, so its removal is waited for before the consent
  // for the connection is checked.
  ASSERT_TRUE(pumpUntil([&] { return b().mainGetPeerOptionSync("peer1", "allow-wayland-keyboard").empty(); }));
  EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection(*ctx, connectionId()));
  press("Send clipboard keystrokes");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  click(button(topFrame(), "Cancel"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
  // Still the one text from before the reset: the cancelled dialog added none.
  EXPECT_EQ(typed().size(), 1u);
}

TEST_F(ControlMenuTest, AFailingPersistStillSuppressesAndToastsFailed) {
  waylandPeer();
  QGuiApplication::clipboard()->setText("x");
  // Makes only the storing of the consent fail; typing still works.
  standin::scenario({{"calls", {{"main_set_peer_option", {{"error", "store is read-only"}}}}}});
  DebugLog::Capture log(ctx->log());
  press("Send clipboard keystrokes");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  topFrame()->findChild<QCheckBox*>("WaylandKeyboardRemember")->setChecked(true);
  click(button(topFrame(), "OK"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
  EXPECT_EQ(typed(), std::vector<std::string>{"session_input_string:x"});
  // The user did agree, so a store that cannot be written does not bring the question back within
  // this connection.
  EXPECT_TRUE(isWaylandKeyboardPromptSuppressedForConnection(*ctx, connectionId()));
  EXPECT_TRUE(log.contains("Failed to persist Wayland keyboard input consent: "));
}

TEST_F(ControlMenuTest, AFailingConsentActionLeavesTheDialogOpenAndRecordsNothing) {
  waylandPeer();
  QGuiApplication::clipboard()->setText("x");
  // Here the typing itself fails, which is the action the dialog runs before it records the
  // consent.
  standin::scenario({{"calls", {{"session_input_string", {{"error", "peer gone"}}}}}});
  DebugLog::Capture log(ctx->log());
  press("Send clipboard keystrokes");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  click(button(topFrame(), "OK"));
  // The log line is the sign to wait for, because the dialog is expected to stay and so gives no
  // visible change.
  ASSERT_TRUE(pumpUntil([&] { return log.contains("Failed to enable Wayland keyboard input consent: "); }));
  pump();
  ASSERT_NE(topFrame(), nullptr);
  // The button is enabled again, so the user can retry without reopening the dialog.
  EXPECT_TRUE(button(topFrame(), "OK")->isEnabled());
  EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection(*ctx, connectionId()));
  click(button(topFrame(), "Cancel"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
}

TEST_F(ControlMenuTest, EmptyOrNonTextClipboardTypesNothing) {
  QGuiApplication::clipboard()->clear();
  press("Send clipboard keystrokes");
  // Allocated without an owner here: the clipboard takes ownership when the data is set.
  auto* data = new QMimeData;
  data->setData("image/png", QByteArray("\x89PNG", 4));
  QGuiApplication::clipboard()->setMimeData(data);
  press("Send clipboard keystrokes");
  // Lets work started by either press finish, so the empty journal covers both the cleared and the
  // image clipboard.
  pump();
  EXPECT_EQ(typed(), std::vector<std::string>{});
  // Megabytes go at once, in one call.
  QGuiApplication::clipboard()->setText(QString(2 * 1024 * 1024, 'a'));
  press("Send clipboard keystrokes");
  // The count stays at one for 2 * 1024 * 1024 characters, so the text is not cut into pieces.
  ASSERT_TRUE(pumpUntil([&] { return typed().size() == 1; }));
}

TEST_F(ControlMenuTest, OsPasswordIsTypedWhenStoredAndItsEditIconOnlyEdits) {
  // None stored: the dialog, nothing typed.
  press("OS Password");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  click(button(topFrame(), "Cancel"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
  // With a password stored under this option the same entry types it and no dialog appears.
  await(b().sessionPeerOption(sid, "os-password", "s3cret"));
  press("OS Password");
  ASSERT_TRUE(pumpUntil([&] { return !typed().empty(); }));
  EXPECT_EQ(typed(), std::vector<std::string>{"session_input_os_password:s3cret"});
  EXPECT_EQ(topFrame(), nullptr);
  // The edit icon: the dialog, and the entry the same press reaches is skipped once.
  auto e = entry("OS Password");
  ASSERT_TRUE(e.onTrailingPressed);
  // The order matters: the icon's handler marks the next press to be skipped, and the entry's own
  // handler, called right after as a click on the icon would do, uses up that mark. In the other
  // order the password would be typed.
  e.onTrailingPressed();
  e.menu.onPressed();
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  EXPECT_EQ(typed().size(), 1u);
  click(button(topFrame(), "Cancel"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
  // The mark lives in shared state and not in the entry; were it left set, the next ordinary press
  // would type nothing.
  EXPECT_FALSE(ctx->single<ControlMenuState>().osPasswordSkip);
}

TEST_F(ControlMenuTest, BlockInputFlipsAtOnceAndScreenshotIsGuarded) {
  press("Block user input");
  // Read right after the press, without waiting for the call to show up in the journal.
  EXPECT_TRUE(BlockInputState.find(ctx->registry(), "peer1")->value());
  // Index 6 counts the divider: three entries, the divider, restart, lock, then this one.
  EXPECT_EQ(labels()[6], "Unblock user input");
  press("Unblock user input");
  EXPECT_FALSE(BlockInputState.find(ctx->registry(), "peer1")->value());
  ASSERT_TRUE(pumpUntil([&] { return calls("session_toggle_option").size() == 2; }));
  EXPECT_EQ(calls("session_toggle_option")[0]["value"], "block-input");
  EXPECT_EQ(calls("session_toggle_option")[1]["value"], "unblock-input");

  standin::scenario({{"session", {{"screenshot_supported", true}}}});
  // All displays in one view: the box instead of the core.
  ffi->ffiModel().pi.currentDisplay = -1;
  // With -1 as the current display there is no single display to capture, so a message box opens
  // and the core is not called.
  press("Take screenshot");
  ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
  click(button(topFrame(), "Close"));
  EXPECT_TRUE(calls("session_take_screenshot").empty());
  ffi->ffiModel().pi.currentDisplay = 0;
  press("Take screenshot");
  ASSERT_TRUE(pumpUntil([&] { return calls("session_take_screenshot").size() == 1; }));
  auto pending = entry("Taking screenshot ...");
  // While a capture is pending the entry changes its label and has no handler, so a second request
  // cannot be started.
  EXPECT_FALSE(pending.menu.onPressed);
  // The core sends no picture in this test, so only the time limit can free the entry: at 29999 ms
  // it is still disabled, at 30000 ms it is offered again.
  clock().advance(29999);
  EXPECT_FALSE(entry("Taking screenshot ...").menu.onPressed);
  clock().advance(1);
  EXPECT_TRUE(entry("Take screenshot").menu.onPressed);
}

TEST_F(ControlMenuTest, RefreshGoesThroughEveryDisplayOfTheCombinedView) {
  auto& pi = ffi->ffiModel().pi;
  pi.displays.resize(3);
  // Stands for the combined view, for which one press has to send one refresh per display,
  // numbered 0, 1 and 2 in that order.
  pi.currentDisplay = -1;
  press("Refresh");
  ASSERT_TRUE(pumpUntil([&] { return calls("session_refresh").size() == 3; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls("session_refresh")[i]["display"], i);
}

TEST_F(ControlMenuTest, OpensOnTheToolbarAndShowsItsEntries) {
  state = std::make_unique<ToolbarState>(*ctx);
  RemoteToolbarEnv e;
  e.dialogManager = manager;
  // Runs the deferred work at once, so the toolbar does not depend on a frame being painted.
  e.afterNextFrame = [](std::function<void()> fn) { fn(); };
  toolbar = std::make_unique<RemoteToolbar>(*ctx, "peer1", *ffi, *state, window, e);
  toolbar::IconSubmenuButton* button = nullptr;
  // The assignment inside the condition is intended: the button is looked up on each round until
  // it exists, and the pointer found is kept.
  ASSERT_TRUE(pumpUntil([&] { return (button = window->findChild<toolbar::IconSubmenuButton*>("ControlMenu")); }));
  button->openMenu();
  ASSERT_TRUE(pumpUntil([&] { return button->buttonMenu()->isVisible(); }));
  std::vector<std::string> shown;
  for (QAction* a : button->buttonMenu()->actions())
    if (!a->isSeparator()) shown.push_back(a->text().toStdString());
  EXPECT_EQ(shown.front(), "OS Password");
  saveShot(button->buttonMenu(), "control-menu");
  button->buttonMenu()->close();
}

// A session window: what it asks of the main window goes through the shell's hub.
class ControlMenuWindowTest : public ControlMenuTest {
 public:
  void SetUp() override {
    ControlMenuTest::SetUp();
    // The base fixture's session is dropped before another window is opened in its place; tests
    // create their own session afterwards.
    ffi.reset();
    open({"multi_window", "1", R"({"type":1,"id":"peer1"})"}, 1);
    // Sees the hub's traffic and keeps only calls from the session window, 1, to the main window,
    // 0.
    hub->callObserver = [this](int from, int to, const QString& m, const json& arg) {
      if (from == 1 && to == 0) toMain.push_back({m.toStdString(), arg});
    };
  }
  void TearDown() override {
    // The observer writes into this fixture, so it is removed before the teardown can cause
    // further calls.
    hub->callObserver = nullptr;
    ControlMenuTest::TearDown();
  }
  std::vector<json> sentToMain(const std::string& method) const {
    std::vector<json> out;
    // Arguments sent as text are parsed so that both forms compare alike. Text that is not JSON
    // gives a discarded value instead of an exception.
    for (auto& [m, arg] : toMain)
      if (m == method) out.push_back(arg.is_string() ? json::parse(arg.get<std::string>(), nullptr, false) : arg);
    return out;
  }
  // Grows over the whole test, so callers compare with the count taken before a press and not with
  // a fixed number.
  std::vector<std::pair<std::string, json>> toMain;
};

TEST_F(ControlMenuWindowTest, OpenWithTokenAsksTheMainWindowToConnectWithTheSessionsToken) {
  struct Case {
    const char* label;
    const char* kind;
  } cases[] = {{"Transfer file", "isFileTransfer"},
               {"View camera", "isViewCamera"},
               {"Terminal (beta)", "isTerminal"},
               {"TCP tunneling", "isTcpTunneling"}};
  // The entries are offered to a signed-in administrator.
  await(b().mainSetLocalOption("access_token", "tok"));
  await(b().mainSetLocalOption("user_info", R"({"name":"ann","is_admin":true})"));
  // Once with a token and once without, where the core's answer is scripted to be null.
  for (const std::optional<std::string>& token : {std::optional<std::string>("tok-9"), std::optional<std::string>()}) {
    ASSERT_NO_FATAL_FAILURE(newSession(token));
    if (!token) standin::scenario({{"calls", {{"session_get_conn_token", {{"value", nullptr}}}}}});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (token ? " with a token" : " without a token"));
      const std::size_t before = sentToMain("connect").size();
      press(c.label);
      ASSERT_TRUE(pumpUntil([&] { return sentToMain("connect").size() == before + 1; }));
      const json got = sentToMain("connect").back();
      EXPECT_EQ(got["id"], "peer1");
      // Exactly the pressed kind is true. The remote desktop flag is checked as well, although no
      // entry here sets it.
      for (const char* kind : {"isFileTransfer", "isViewCamera", "isTerminal", "isTcpTunneling", "isRDP"})
        EXPECT_EQ(got[kind], std::string(kind) == c.kind) << kind;
      // A missing token has to travel as an explicit null and not as an empty string.
      EXPECT_EQ(got["connToken"], token ? json(*token) : json(nullptr));
      // The new connection relies on the token, so no password is handed to the main window.
      EXPECT_TRUE(got["password"].is_null());
    }
  }
}

TEST_F(ControlMenuWindowTest, NoteAsksForTheSignInFirstAndOpensOnlyOnceSignedIn) {
  struct Case {
    const char* name;
    bool signedIn;  // a token stored before the note is asked for
    bool accepts;   // the answer of the sign-in
    bool asked, opens;
  } cases[] = {
      {"signed in", true, false, false, true},
      {"signs in", false, true, true, true},
      {"declines", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The note opens as a dialog, so this session is given the window's dialog manager; otherwise
    // the top frame could not show it.
    ASSERT_NO_FATAL_FAILURE(newDialogSession());
    await(b().mainSetLocalOption("access_token", c.signedIn ? "tok-1" : ""));
    int asks = 0;
    // Replaced for each case because it refers to that case's counter. It stores no token, so in
    // "signs in" the note opens on the answer alone.
    signIn = [&asks, accepts = c.accepts]() -> QCoro::Task<bool> {
      ++asks;
      co_return accepts;
    };
    const std::size_t refreshes = sentToMain("refresh_current_user").size();
    press("Note");
    if (c.opens) {
      ASSERT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
      EXPECT_NE(topFrame()->findChild<QPlainTextEdit*>(), nullptr);
      if (c.asked) saveShot(window, "control-menu-note-after-sign-in");
      click(button(topFrame(), "Cancel"));
      ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
    } else {
      // Nothing is expected to appear, so there is no condition to wait for: pending work is run
      // and then the absence is checked.
      pump();
      EXPECT_EQ(topFrame(), nullptr);
    }
    EXPECT_EQ(asks, c.asked ? 1 : 0);
    // Signing in refreshes the user the main window shows, before the note.
    EXPECT_EQ(sentToMain("refresh_current_user").size(), refreshes + (c.asked && c.accepts ? 1 : 0));
  }
}

}  // namespace
}  // namespace korvane::testing
