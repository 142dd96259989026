// The terminal window over the stand-in core's pty: tab keys and ids, labels, restores of
// kept shells, the window methods, which closes also close the remote shell, the window's
// shortcuts, the tab menu, the clipboard notice and the page's padding and focus.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <log/capture.hpp>

#include <cmath>
#include <limits>

#include "account_server_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "desktop/pages/terminal_connection_manager.hpp"
#include "desktop/pages/terminal_page.hpp"
#include "desktop/pages/terminal_tab_page.hpp"
#include "desktop/screen/desktop_terminal_screen.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "desktop/widgets/terminal_view/terminal_view.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/multi_window_manager.hpp"
#include "main/options.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "models/http_service.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/terminal_copy_shortcut/terminal_copy_shortcut.hpp"
#include "models/terminal_model/terminal_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// The key is cut at its last "_", so a peer id may hold underscores itself: "a_b_c_12" gives peer
// "a_b_c" and terminal 12. An empty peer ("_5") or a key without "_" is a format error. A bad tail
// is an id error, and that covers a space, a hex form, an empty tail and 2147483648, which is one
// more than a 32-bit int holds.
TEST(TerminalTabKeys, SplitAtTheLastUnderscoreWithAnIntegerAfterIt) {
  DebugLog log;
  DebugLog::Capture cap(log);
  struct Case {
    const char* key;
    std::optional<TerminalTabKey> parsed;
    const char* logged;
  };
  for (const Case& c : {Case{"my_peer_3", TerminalTabKey{"my_peer", 3}, nullptr},
                        Case{"123456789_2", TerminalTabKey{"123456789", 2}, nullptr},
                        Case{"a_b_c_12", TerminalTabKey{"a_b_c", 12}, nullptr},
                        Case{"p_2147483647", TerminalTabKey{"p", 2147483647}, nullptr},
                        Case{"_5", std::nullopt, "[TerminalTabPage] Invalid tabKey format: _5"},
                        Case{"abc", std::nullopt, "[TerminalTabPage] Invalid tabKey format: abc"},
                        Case{"", std::nullopt, "[TerminalTabPage] Invalid tabKey format: "},
                        Case{"abc_x", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: abc_x"},
                        Case{"abc_", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: abc_"},
                        Case{"abc_ 3", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: abc_ 3"},
                        Case{"abc_0x1", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: abc_0x1"},
                        Case{"abc_2147483648", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: abc_2147483648"}}) {
    // The capture is emptied for each case, so a line logged by an earlier key cannot satisfy or
    // spoil the check of this one.
    cap.clear();
    EXPECT_EQ(parseTerminalTabKey(c.key, &log), c.parsed) << c.key;
    // A null text stands for a key that parses, and such a key must log nothing at all.
    if (c.logged)
      EXPECT_TRUE(cap.contains(c.logged)) << c.key;
    else
      EXPECT_TRUE(cap.lines().empty()) << c.key;
  }
  EXPECT_EQ(terminalTabKey("123456789", 2), "123456789_2");
}

// The vertical padding is half of what the whole rows leave over, the horizontal padding stays 5.
// When no row can be counted (no cell height, a height below one cell, zero, negative, infinite or
// NaN input) the result falls back to 2 above and below.
TEST(TerminalPagePadding, CentresTheWholeRows) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    double height;
    std::optional<double> cell;
    QMarginsF padding;
  };
  // 510 / 17 is exactly 30 rows, so nothing is left and the padding is 0, not the fallback of 2. A
  // height of 10 holds no row of 17 and does take the fallback.
  for (const Case& c : {Case{500, 17, {5, 3.5, 5, 3.5}}, Case{510, 17, {5, 0, 5, 0}}, Case{500, std::nullopt, {5, 2, 5, 2}},
                        Case{10, 17, {5, 2, 5, 2}}, Case{0, 17, {5, 2, 5, 2}}, Case{-4, 17, {5, 2, 5, 2}},
                        Case{inf, 17, {5, 2, 5, 2}}, Case{nan, 17, {5, 2, 5, 2}}, Case{500, 0, {5, 2, 5, 2}},
                        Case{500, -3, {5, 2, 5, 2}}, Case{500, inf, {5, 2, 5, 2}}})
    EXPECT_EQ(terminalPagePadding(c.height, c.cell), c.padding) << c.height;
  // 500 / 17: 29 rows and a rest of 7.
  EXPECT_EQ(std::floor(500.0 / 17), 29);
}

class TerminalWindow : public ShellTest {
 protected:
  // The clipboard set for a test is a local of the test body, which has ended when this runs. The
  // static pointer is cleared first, so that neither the base teardown nor the next test can reach
  // the dead object.
  void TearDown() override {
    TerminalClipboard::setSystemForTesting(nullptr);
    ShellTest::TearDown();
  }
  // The main window, then a terminal window (id 2) for `peer`.
  TerminalTabPage& open(const std::string& peer, Json scenario = Json::object(), Json extra = Json::object()) {
    // A test that names no "session" gets one with an empty display list. The scenario goes in
    // before either window starts, because opening the terminal window already makes calls that
    // the scenario answers.
    if (!scenario.contains("session")) scenario["session"] = {{"displays", Json::array()}};
    standin::scenario(scenario);
    started({});
    Json arg = {{"type", 5}, {"id", peer}, {"password", "pw"}, {"forceRelay", false},
                {"isSharedPassword", false}, {"connToken", "tok"}};
    // Values from `extra` replace the defaults of the same name, or add new ones, before the
    // argument is turned into the window's start text.
    for (auto& [k, v] : extra.items()) arg[k] = v;
    // From here on `ctx` is the terminal window's own context, not the main window's, so the
    // clock, registry, log and dialogs reached through it are those of window 2.
    ctx = &started({"multi_window", "2", QString::fromStdString(arg.dump())}, 2);
    window = hub->window(2);
    window->resize(720, 420);
    screen = window->findChild<DesktopTerminalScreen*>();
    EXPECT_NE(screen, nullptr);
    settle();
    return *screen->tabPage();
  }
  TerminalTabPage& tabs() { return *screen->tabPage(); }
  // Timers of the window run on a clock that the tests move by hand. The first pump delivers what
  // is pending and may start timers, the 100 ms let short ones fire, and the second pump delivers
  // what they caused.
  void settle() {
    pump();
    clockOf(*ctx).advance(100);
    pump();
  }
  // Plays a method call from window `from` and waits for its answer. This suits calls that finish
  // without the clock being moved; a test that has to advance the clock or press a button
  // meanwhile uses detach() instead.
  Json call(const QString& method, Json arg = Json(), int from = 0) {
    return run(tabs().handle(method, std::move(arg), from));
  }
  // The result is a JSON string that holds the dumped object, not the object itself, since the
  // window methods take their arguments as text. Without `terminalId` the field is left out and
  // the window picks the number.
  static Json request(const std::string& peer, std::optional<int> terminalId = std::nullopt) {
    Json r = {{"id", peer}, {"password", ""}, {"isSharedPassword", false}, {"forceRelay", false}, {"connToken", nullptr}};
    if (terminalId) r["terminalId"] = *terminalId;
    return Json(r.dump());
  }
  // Opens the terminal of the tab and waits until its shell runs.
  bool opened(const QString& key) {
    TerminalPage* p = tabs().page(key);
    // An unknown key fails at once instead of using up the 5 seconds.
    if (!p) return false;
    return pumpUntil([&] {
      clockOf(*ctx).runDue();
      return p->model() && p->model()->isOpened();
    }, 5000);
  }
  // A key press sent to `to` (the focus widget by default) through the application.
  bool key(Qt::Key k, Qt::KeyboardModifiers mods, QWidget* to = nullptr) {
    // Sending through QApplication rather than straight to the tab page lets application-wide
    // filters see the key, and an ignored key press travels on to the parent widgets. If nothing
    // has the focus the window itself is the target.
    QWidget* target = to ? to : (QApplication::focusWidget() ? QApplication::focusWidget() : window);
    QKeyEvent e(QEvent::KeyPress, k, mods);
    QApplication::sendEvent(target, &e);
    return e.isAccepted();
  }
  // Lists the terminal ids in the order of the calls, so tests can compare the sequence as well as
  // the set. Calls of other sessions are skipped; the journal writes session ids without braces,
  // hence the format used for the comparison.
  static std::vector<int> closedTerminals(const QUuid& session) {
    std::vector<int> out;
    for (auto& e : standin::journal())
      if (e["call"] == "session_close_terminal" &&
          e["args"]["sessionId"] == session.toString(QUuid::WithoutBraces).toStdString())
        out.push_back(e["args"]["terminalId"].get<int>());
    return out;
  }
  void setLocalOption(const char* key, const char* value) {
    // The lambda captures nothing and gets its values as parameters, because parameters are copied
    // into the coroutine's frame, while captures live in the closure object and would be gone if
    // the coroutine outlived it. The other coroutine lambdas passed to detach() and waitFor()
    // follow the same rule.
    QCoro::waitFor([](InstanceContext* c, std::string k, std::string v) -> QCoro::Task<> {
      co_await c->bind().mainSetLocalOption(k, v);
    }(ctx, key, value));
  }
  // Takes the picture once per theme and ends on the light one, so the checks after it run under
  // the same theme whether or not shots were taken. Each change is settled first, which lets the
  // repaint finish before the picture.
  void shots(const QString& name) {
    for (bool dark : {false, true}) {
      applyTheme(window, dark);
      settle();
      saveShot(window, name + (dark ? "-dark" : "-light"));
    }
    applyTheme(window, false);
    settle();
  }
  static Qt::KeyboardModifier command() { return PlatformKeys::command(); }
  static std::vector<Json> closes() {
    std::vector<Json> out;
    for (auto& e : standin::journal())
      if (e["call"] == "session_close") out.push_back(e["args"]);
    return out;
  }

  // These three are null until open() has run, and the helpers above that use them must not be
  // called before it.
  InstanceContext* ctx = nullptr;
  NativeWindow* window = nullptr;
  DesktopTerminalScreen* screen = nullptr;
};

TEST_F(TerminalWindow, NumbersTabsLabelsThemAndAnswersItsMethods) {
  // The window's own log can be captured only once open() has returned its context, and by then
  // the first terminal model may already have been created. This capture starts earlier, so it can
  // show that the model was created exactly once.
  klog::ScopedCapture early;
  TerminalTabPage& t = open("p1");
  DebugLog::Capture cap(ctx->log());
  EXPECT_EQ(ctx->registry().find<DesktopTabController>().get(), &t.controller());
  EXPECT_EQ(t.controller().tabType(), DesktopTabType::terminal);
  EXPECT_EQ(t.tabKeys(), QStringList{"p1_1"});
  EXPECT_EQ(t.nextTerminalId(), 2);
  EXPECT_EQ(t.controller().value().tabs[0].label, "p1 #1");
  EXPECT_EQ(t.controller().value().tabs[0].activeIcon, QString(QChar(0xEB8E)));
  auto* add = t.tabView()->findChild<ActionIcon*>("AddTerminalButton");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->toolTip(), "New tab");
  // The title is awaited, not read once, since it need not be set yet when open() returns.
  EXPECT_TRUE(pumpUntil([&] { return window->windowTitle().startsWith("p1 - "); })) << window->windowTitle().toStdString();
  // The session: a terminal session with the window's parameters, shared under its tag.
  Json added = lastCall("session_add_sync")["args"];
  EXPECT_EQ(added["id"], "p1");
  EXPECT_EQ(added["isTerminal"], true);
  EXPECT_EQ(added["password"], "pw");
  EXPECT_EQ(added["connToken"], "tok");
  std::shared_ptr<FFI> session = ctx->registry().find<FFI>("terminal_p1");
  EXPECT_EQ(t.page("p1_1")->ffi(), session);
  ASSERT_TRUE(opened("p1_1"));
  EXPECT_EQ(early.matching("[TerminalPage] Terminal model created for terminal 1").size(), 1u);

  // Command+T: terminal 2 of the selected tab's peer, with its connection.
  EXPECT_TRUE(key(Qt::Key_T, command()));
  settle();
  EXPECT_EQ(t.tabKeys(), (QStringList{"p1_1", "p1_2"}));
  // Both tabs must hold the very same FFI object: one session carries all terminals of a peer in
  // this window, and they differ by terminal id.
  EXPECT_EQ(t.page("p1_2")->ffi(), session);
  EXPECT_EQ(t.page("p1_2")->args().password, "pw");
  EXPECT_EQ(TerminalConnectionManager::getTerminalCount(*ctx, "p1"), 2);
  // "new_terminal" with 7, then the next one is 8.
  call("new_terminal", request("p1", 7), 3);
  EXPECT_TRUE(cap.contains("[Remote Terminal] call new_terminal from window 3"));
  EXPECT_TRUE(cap.contains("Bring window '2' on top"));
  t.addNewTerminalForCurrentPeer();
  EXPECT_EQ(t.tabKeys(), (QStringList{"p1_1", "p1_2", "p1_7", "p1_8"}));
  // The next number follows the highest id used so far, so the jump to 7 leaves the gap 3 to 6
  // unfilled.
  EXPECT_EQ(t.nextTerminalId(), 9);
  // Another peer, with an alias and a "_" in its id.
  QCoro::waitFor([](InstanceContext* c) -> QCoro::Task<> { co_await c->bind().mainSetPeerOption("my_peer", "alias", "Office"); }(ctx));
  call("new_terminal", request("my_peer"));
  // Numbers are counted for the window, not per peer: the first terminal of "my_peer" is 9,
  // because p1 has already used 8.
  EXPECT_EQ(t.tabKeys().back(), "my_peer_9");
  EXPECT_EQ(t.controller().value().tabs.back().label, "Office #9");
  EXPECT_NE(t.page("my_peer_9")->ffi(), session);
  settle();
  shots("terminal-window-tabs");
  // Arguments are not logged with the calls; odd requests add nothing.
  for (const std::string& l : cap.matching("[Remote Terminal] call ")) EXPECT_EQ(l.find("pw"), std::string::npos);
  call("new_terminal", Json("{not json"));
  call("new_terminal", Json(Json({{"id", 5}}).dump()));
  call("new_terminal", request("p1", 0));  // not a terminal id: the next one
  EXPECT_TRUE(cap.contains("[TerminalTabPage] Ignoring the terminal id 0 of new_terminal"));
  // This also shows that the two refused requests above used up no number: 9 belongs to my_peer,
  // so the next free one is still 10.
  EXPECT_EQ(t.tabKeys().back(), "p1_10");

  // "active_session": only the selected tab's peer, split at its last "_".
  EXPECT_EQ(call("active_session", Json("p1")), Json(true));
  // The selected tab is p1_10. A full tab key and a mere prefix of the peer id must both miss, so
  // the comparison is with the whole peer id and not with the key.
  for (const char* other : {"my_peer", "my", "p1_10", "p", ""}) EXPECT_EQ(call("active_session", Json(other)), Json(false)) << other;
  EXPECT_EQ(call("active_session", Json(5)), Json(false));
  // The tabs are p1_1, p1_2, p1_7, p1_8, my_peer_9 and p1_10, so index 4 is the one with an
  // underscore in its peer id. A split at the first "_" would give "my" and fail the next check.
  t.controller().jumpTo(4);
  EXPECT_EQ(call("active_session", Json("my_peer")), Json(true));
  EXPECT_EQ(call("active_session", Json("p1")), Json(false));
  EXPECT_EQ(call("get_remote_list"), Json());
  call("rebuild");
  EXPECT_TRUE(cap.contains("[Remote Terminal] call rebuild from window 0"));
}

TEST_F(TerminalWindow, RestoresKeptTerminalsOneAtATimeWithinBounds) {
  TerminalTabPage& t = open("p1", {{"terminal", {{"shell", "/bin/cat"}}}});
  DebugLog::Capture cap(ctx->log());
  // 3, 1 and 2 with 1 open: 2 at once, 3 after 300 ms of the window's clock.
  bool done = false;
  // The restore pauses between terminals, so it runs detached while the test moves the clock.
  // Terminal 1 is dropped because it is open, and the rest is taken in rising order although the
  // list begins with 3.
  detach([](TerminalTabPage* p, bool* d) -> QCoro::Task<> {
    co_await p->handle("restore_terminal_sessions", Json(R"({"peer_id":"p1","persistent_sessions":[3,1,2]})"), 2);
    *d = true;
  }(&t, &done));
  pump();
  EXPECT_EQ(t.tabKeys(), (QStringList{"p1_1", "p1_2"}));
  // 299 ms and then 1 ms pin the pause from both sides: a shorter one would show the third tab too
  // early, a longer one would miss it below.
  clockOf(*ctx).advance(299);
  pump();
  EXPECT_EQ(t.tabKeys(), (QStringList{"p1_1", "p1_2"}));
  EXPECT_FALSE(done);
  clockOf(*ctx).advance(1);
  pump();
  EXPECT_EQ(t.tabKeys(), (QStringList{"p1_1", "p1_2", "p1_3"}));
  EXPECT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(t.nextTerminalId(), 4);
  // The restored tabs share the peer's session.
  EXPECT_EQ(t.page("p1_3")->ffi(), t.page("p1_1")->ffi());

  struct Bad {
    const char* text;
    const char* logged;
  };
  // None of these may add a tab. The last list has eight entries of wrong type or range;
  // 2147483647 is among them because the number after it would not fit an int, and so the highest
  // id allowed is 2147483646.
  for (const Bad& b : {Bad{"{not json", "Error parsing JSON arguments in _restoreSessions: "},
                       Bad{"[1, 2]", "Error parsing JSON arguments in _restoreSessions: not a JSON object"},
                       Bad{R"({"peer_id":"other","persistent_sessions":[4]})", "[TerminalTabPage] Skip restore: no seed tab for peer other"},
                       Bad{R"({"peer_id":"p1","persistent_sessions":{"4":4}})", "[TerminalTabPage] Ignoring persistent_sessions that is not a list: object"},
                       Bad{R"({"peer_id":"p1","persistent_sessions":["4",-1,0,2147483647,4.5,null,true,99999999999]})",
                           "[TerminalTabPage] Ignoring 8 persistent session ids that are not terminal ids (1 to 2147483646)"}}) {
    cap.clear();
    call("restore_terminal_sessions", Json(b.text));
    EXPECT_TRUE(cap.contains(b.logged)) << b.text;
    EXPECT_EQ(t.tabKeys().size(), 3u) << b.text;
  }
  cap.clear();
  EXPECT_EQ(call("restore_terminal_sessions", Json(5)), Json());
  EXPECT_TRUE(cap.contains("Error parsing JSON arguments in _restoreSessions: "));

  // Without "peer_id" the selected tab's peer; the largest id leaves no id for a new tab.
  call("restore_terminal_sessions", Json(R"({"persistent_sessions":[2147483646, 2]})"));
  EXPECT_EQ(t.tabKeys().back(), "p1_2147483646");
  EXPECT_EQ(t.nextTerminalId(), 2147483647);
  cap.clear();
  t.addNewTerminalForCurrentPeer();
  EXPECT_TRUE(cap.contains("[TerminalTabPage] No terminal id left in this window"));
  EXPECT_EQ(t.tabKeys().size(), 4u);
}

TEST_F(TerminalWindow, RestoresAtMost32TerminalsOfOneAnswer) {
  TerminalTabPage& t = open("p1", {{"terminal", {{"shell", "/bin/cat"}}}});
  DebugLog::Capture cap(ctx->log());
  Json ids = Json::array();
  // The ids are listed from high to low, so taking the first 32 as they come would open 10000 to
  // 9969. The expected tabs end at p1_33, which shows that the list is sorted before it is cut.
  for (int i = 10000; i >= 1; --i) ids.push_back(i);
  bool done = false;
  detach([](TerminalTabPage* p, Json arg, bool* d) -> QCoro::Task<> {
    co_await p->handle("restore_terminal_sessions", std::move(arg), 2);
    *d = true;
  }(&t, Json(Json({{"peer_id", "p1"}, {"persistent_sessions", ids}}).dump()), &done));
  // Each look at `done` moves the clock by a whole pause, which lets the next terminal of the row
  // open without waiting in real time.
  ASSERT_TRUE(pumpUntil([&] {
    clockOf(*ctx).advance(300);
    return done;
  }));
  EXPECT_EQ(t.tabKeys().size(), 33u);
  EXPECT_EQ(t.tabKeys().back(), "p1_33");
  // Of 10000 ids terminal 1 is open, which leaves 9999. The 32 lowest are 2 to 33, making 33 tabs
  // with the first one, and the ids named as left out begin at 34.
  EXPECT_TRUE(cap.contains("[TerminalTabPage] Restoring 32 of 9999 kept terminals of peer p1; not restored: 34, 35"));
  // No restore without a selected tab of the peer: the window closes its tabs meanwhile.
  run(t.closeAllTabs());
  EXPECT_TRUE(t.tabKeys().isEmpty());
  cap.clear();
  call("restore_terminal_sessions", Json(R"({"persistent_sessions":[2]})"));
  EXPECT_TRUE(cap.contains("[TerminalTabPage] Skip restore: no selected tab"));
}

// The parameter is the session's persistent option: the same steps run with it on and off, and
// only what happens when the whole window goes may differ.
class TerminalKeepOrClose : public TerminalWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(TerminalKeepOrClose, ClosesTheRemoteShellUnlessTheWindowGoesWithPersistentOn) {
  const bool persistent = GetParam();
  TerminalTabPage& t = open("p1");
  t.addNewTerminal("p1");
  t.addNewTerminal("p1");
  ASSERT_TRUE(opened("p1_1") && opened("p1_2") && opened("p1_3"));
  // The id is copied now, because the pages it is read from are gone after the tabs are closed,
  // while the journal is still searched for it.
  const QUuid session = t.page("p1_1")->ffi()->sessionId();
  if (persistent) {
    QCoro::waitFor([](InstanceContext* c, QUuid s) -> QCoro::Task<> {
      co_await c->bind().sessionToggleOption(s, "terminal-persistent");
    }(ctx, session));
    // The call above flips the option rather than setting it, so the test makes sure it ended up
    // on before relying on it.
    ASSERT_TRUE(ctx->bind().sessionGetToggleOptionSync(session, "terminal-persistent"));
  }
  // One of three, then one of two: closed either way.
  run(t.closeTab("p1_3"));
  EXPECT_EQ(t.tabKeys(), (QStringList{"p1_1", "p1_2"}));
  run(t.closeTab("p1_2"));
  EXPECT_EQ(closedTerminals(session), (std::vector<int>{3, 2}));
  // The window goes: kept when persistent.
  t.addNewTerminal("p1");
  // The new terminal gets 4 although 2 and 3 are free again: closed numbers are not reused.
  // Terminals 1 and 4 are thus the ones left for the window to close or keep.
  ASSERT_TRUE(opened("p1_4"));
  run(t.closeAllTabs());
  EXPECT_TRUE(t.isClosingAllTabs());
  EXPECT_TRUE(t.tabKeys().isEmpty());
  if (persistent)
    EXPECT_EQ(closedTerminals(session), (std::vector<int>{3, 2}));
  else
    EXPECT_EQ(closedTerminals(session), (std::vector<int>{3, 2, 1, 4}));
  // The pages go and the session closes; the core keeps its shells only when persistent.
  ASSERT_TRUE(pumpUntil([&] { return !closes().empty(); }));
  EXPECT_TRUE(pumpUntil([&] {
    // Terminals 2 and 3 were closed one by one and never count as kept. With the option on, 1 and
    // 4 remain, so the core reports 2.
    return standin::counter(standin::counters(), "terminals_kept") == (persistent ? 2 : 0);
  }));
}

INSTANTIATE_TEST_SUITE_P(Persistent, TerminalKeepOrClose, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "on" : "off"); });

TEST_F(TerminalWindow, TheLastTabOfAPersistentSessionKeepsItsShell) {
  TerminalTabPage& t = open("p1");
  ASSERT_TRUE(opened("p1_1"));
  const QUuid session = t.page("p1_1")->ffi()->sessionId();
  QCoro::waitFor([](InstanceContext* c, QUuid s) -> QCoro::Task<> {
    co_await c->bind().sessionToggleOption(s, "terminal-persistent");
  }(ctx, session));
  // Closing the only tab takes the window with it, so it counts as the window going, not as the
  // user ending one shell. That is why no remote close is sent here, while the test above does see
  // one when other tabs remain.
  run(t.closeTab("p1_1"));
  EXPECT_TRUE(closedTerminals(session).empty());
  // The last tab closes the window.
  EXPECT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
  EXPECT_TRUE(pumpUntil([&] { return standin::counter(standin::counters(), "terminals_kept") == 1; }));
}

TEST_F(TerminalWindow, ASecondCloseOfTheSameTabDoesNothingAndCleanupIsBounded) {
  // With "hold" the remote close gets no answer until it is released, which keeps the first
  // closeTab() waiting for as long as the test needs.
  TerminalTabPage& t = open("p1", {{"calls", {{"session_close_terminal", {{"hold", true}}}}}});
  t.addNewTerminal("p1");
  ASSERT_TRUE(opened("p1_1") && opened("p1_2"));
  DebugLog::Capture cap(ctx->log());
  bool first = false, second = false;
  detach([](TerminalTabPage* p, bool* d) -> QCoro::Task<> {
    co_await p->closeTab("p1_2");
    *d = true;
  }(&t, &first));
  pump();
  // The key stays in this set from the start of a close to its end. A second close of the same tab
  // finds it there and returns at once, so one remote close is sent and not two.
  EXPECT_TRUE(t.closingTabKeys().count("p1_2"));
  detach([](TerminalTabPage* p, bool* d) -> QCoro::Task<> {
    co_await p->closeTab("p1_2");
    *d = true;
  }(&t, &second));
  pump();
  EXPECT_TRUE(second);
  EXPECT_FALSE(first);
  const QUuid session = t.page("p1_1")->ffi()->sessionId();
  EXPECT_EQ(closedTerminals(session), std::vector<int>{2});
  // The remote close never answers: the model's own 3 s bound, then the tab goes.
  clockOf(*ctx).advance(3000);
  ASSERT_TRUE(pumpUntil([&] { return first; }));
  EXPECT_TRUE(t.closingTabKeys().empty());
  EXPECT_EQ(t.tabKeys(), QStringList{"p1_1"});
  EXPECT_TRUE(cap.contains("sessionCloseTerminal timed out after 3 seconds"));

  // A cleanup that fails is logged and the tab still goes; all tabs together wait 4 s at most.
  t.addNewTerminal("p1");
  t.addNewTerminal("p1");
  // The seam replaces the remote close from here on. The tabs are p1_1, p1_3 and p1_4: p1_3 fails
  // straight away, and the other two sleep far beyond the limit, so the batch ends by its time
  // limit alone.
  t.seams().closeRemoteTerminal = [this](QString key) -> QCoro::Task<> {
    if (key == "p1_3") throw std::runtime_error("boom");
    auto never = sleepFor(ctx->timers(), 1'000'000);
    co_await never;
  };
  bool closedAll = false;
  detach([](TerminalTabPage* p, bool* d) -> QCoro::Task<> {
    co_await p->handle("onDestroy", Json(), 0);
    *d = true;
  }(&t, &closedAll));
  pump();
  // The tabs are already gone from the list while their cleanup is still waiting; the limit holds
  // back the answer to the call, not the removal of the tabs.
  EXPECT_TRUE(t.tabKeys().isEmpty());
  EXPECT_TRUE(cap.contains("[TerminalTabPage] Session cleanup failed for p1_3: boom"));
  // Just below the limit the call is still open, and one more millisecond ends it. The limit
  // covers the batch as a whole: two sleeping tabs take 4 seconds together, not 4 each.
  clockOf(*ctx).advance(3999);
  pump();
  EXPECT_FALSE(closedAll);
  clockOf(*ctx).advance(1);
  ASSERT_TRUE(pumpUntil([&] { return closedAll; }));
  EXPECT_TRUE(cap.contains("[TerminalTabPage] Session cleanup timed out for batch close"));
  // Lets the call held since the first part get its answer, so it does not stay pending into the
  // teardown.
  standin::control({{"op", "release"}, {"call", "session_close_terminal"}});
}

TEST_F(TerminalWindow, TheCloseButtonAsksBeforeClosingSeveralTabs) {
  TerminalTabPage& t = open("p1");
  t.addNewTerminal("p1");
  settle();
  // `answer` starts as true so that the false expected after Cancel must have been written by the
  // handler.
  bool answer = true, done = false;
  // The handler does not return until the question is answered, so it runs detached; waiting for
  // it here would leave no chance to answer. `done` is reset first, or a second press would seem
  // finished at once.
  auto press = [&] {
    done = false;
    detach([](TerminalTabPage* tp, bool* a, bool* d) -> QCoro::Task<> {
      *a = co_await tp->handleWindowCloseButton();
      *d = true;
    }(&t, &answer, &done));
  };
  // Two tabs and the option unset: the question; Cancel keeps both.
  press();
  // The question concerns all tabs and so appears in the window's dialog manager, not in the one
  // that belongs to a single peer's tab.
  OverlayDialogManager& windowDialogs = dialogManagerOf(*ctx);
  ASSERT_TRUE(pumpUntil([&] { return !windowDialogs.tags().empty(); }));
  QWidget* question = windowDialogs.viewOf(windowDialogs.tags().back());
  ASSERT_NE(question, nullptr);
  bool asked = false;
  for (auto* l : question->findChildren<QLabel*>()) asked = asked || l->text().contains("Disconnect all devices?");
  EXPECT_TRUE(asked);
  // Dismissing the dialog counts as a refusal: the handler answers false and the window is not
  // marked as closing, so a later press starts afresh.
  windowDialogs.dismissAll();
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_FALSE(answer);
  EXPECT_EQ(t.tabKeys().size(), 2u);
  EXPECT_FALSE(t.isClosingAllTabs());
  // "N": no question.
  setLocalOption("enable-confirm-closing-tabs", "N");
  press();
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_TRUE(answer);
  EXPECT_TRUE(t.tabKeys().isEmpty());
}

TEST_F(TerminalWindow, TheCloseButtonWithOneTabClosesWithoutAQuestion) {
  TerminalTabPage& t = open("p1");
  settle();
  const bool answer = run(t.handleWindowCloseButton());
  EXPECT_TRUE(answer);
  EXPECT_TRUE(dialogManagerOf(*ctx).tags().empty());
  EXPECT_TRUE(t.tabKeys().isEmpty());
  EXPECT_TRUE(t.isClosingAllTabs());
}

// One tab whose connection owes a note: the close button asks for it. Cancel keeps the
// tab; OK puts the typed note on the account server, then the tab closes.
TEST_F(TerminalWindow, TheCloseButtonWithOneTabAsksForADueNote) {
  FakeAccountServer server;
  server.script("PUT", "/api/audit", Json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
  // The note is due only when several things meet: an audit address for the connection, an audit
  // GUID, an API server and the local option set below. The first three come from the scenario,
  // with both addresses pointing at the test's own server.
  TerminalTabPage& t = open("p1", {{"audit", {{"conn", server.base()}}},
                                   {"calls",
                                    {{"session_get_audit_guid", {{"value", "g"}}},
                                     {"main_get_api_server", {{"value", server.base()}}}}}});
  ASSERT_TRUE(opened("p1_1"));
  run(ctx->options().mainSetLocalBoolOption(kAllowAskForNote, true));
  OverlayDialogManager* dialogs = t.dialogsOf("p1");
  ASSERT_NE(dialogs, nullptr);
  bool answer = true, done = false;
  auto press = [&] {
    done = false;
    detach([](TerminalTabPage* tp, bool* a, bool* d) -> QCoro::Task<> {
      *a = co_await tp->handleWindowCloseButton();
      *d = true;
    }(&t, &answer, &done));
  };
  // Waits until the top dialog has a view with the note field in it, and returns null if that does
  // not happen. Looking for the field, and not for any dialog, avoids taking another one for the
  // form.
  auto form = [&]() -> QWidget* {
    if (!pumpUntil([&] { return !dialogs->tags().empty() && dialogs->viewOf(dialogs->tags().back()) &&
                                dialogs->viewOf(dialogs->tags().back())->findChild<QPlainTextEdit*>("NoteField"); }))
      return nullptr;
    return dialogs->viewOf(dialogs->tags().back());
  };
  auto click = [](QWidget* in, const QString& text) {
    for (auto* b : in->findChildren<QPushButton*>())
      if (b->text() == text) {
        b->click();
        return true;
      }
    return false;
  };
  press();
  QWidget* asked = form();
  ASSERT_NE(asked, nullptr);
  shots("terminal-close-note");
  ASSERT_TRUE(click(asked, "Cancel"));
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_FALSE(answer);
  EXPECT_EQ(t.tabKeys(), QStringList{"p1_1"});
  EXPECT_FALSE(t.isClosingAllTabs());

  DebugLog::Capture log(ctx->log());
  press();
  // The form is looked up again because Cancel closed the first one, and its widgets must not be
  // used any more. That it appears a second time shows that the note is still owed after Cancel.
  asked = form();
  ASSERT_NE(asked, nullptr);
  asked->findChild<QPlainTextEdit*>("NoteField")->setPlainText("fixed the printer");
  ASSERT_TRUE(click(asked, "OK"));
  auto puts = [&] {
    std::vector<Json> out;
    for (auto& r : server.requests())
      if (r["method"] == "PUT") out.push_back(r);
    return out;
  };
  ASSERT_TRUE(pumpUntil([&] { return !puts().empty(); }));
  // The core's answer is polled on the virtual clock, in steps below the note's time limit.
  for (int i = 0; i < 50 && !done; ++i) {
    clockOf(*ctx).advance(http::kCorePollMs);
    // The request itself uses real sockets, so each step of the virtual clock is followed by up to
    // 25 ms of real event handling. Moving the clock alone would use up the steps before the
    // answer could arrive.
    pumpUntil([&] { return done; }, 25);
  }
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_TRUE(answer);
  EXPECT_TRUE(t.tabKeys().isEmpty());
  const std::vector<Json> sent = puts();
  // Exactly one request may be sent: the cancelled form must not have sent any. The body
  // comparison also depends on the order of the keys, since ordered_json keeps its objects as a
  // sequence.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/audit");
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), (Json{{"guid", "g"}, {"note", "fixed the printer"}}));
  EXPECT_TRUE(log.contains("Successfully updated audit note for GUID: g"));
}

TEST_F(TerminalWindow, ConnectingCancelEndsTheWholeWindow) {
  // The session never hears from the peer: "Connecting..." stays.
  TerminalTabPage& t = open("p1", {{"calls", {{"session_start", Json::object()}}}});
  OverlayDialogManager* dialogs = t.dialogsOf("p1");
  ASSERT_NE(dialogs, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !dialogs->tags().empty(); }));
  QWidget* loading = dialogs->viewOf(dialogs->tags().back());
  ASSERT_NE(loading, nullptr);
  ASSERT_NE(loading->findChild<QLabel*>("LoadingText"), nullptr);
  EXPECT_EQ(loading->findChild<QLabel*>("LoadingText")->text(), "Connecting...");
  shots("terminal-connecting");
  QPushButton* cancel = nullptr;
  for (auto* b : loading->findChildren<QPushButton*>())
    if (b->text() == "Cancel") cancel = b;
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
  EXPECT_TRUE(t.isClosingAllTabs());
  EXPECT_TRUE(pumpUntil([&] { return !closes().empty(); }));
}

TEST_F(TerminalWindow, ShortcutsActOnTheWindowWhateverHasTheFocus) {
  TerminalTabPage& t = open("p1");
  settle();
  // Command+W with one tab is passed on.
  QKeyEvent closeOne(QEvent::KeyPress, Qt::Key_W, command());
  // The key is left unconsumed when one tab is open, so a terminal or a parent can still act on it
  // and the shortcut cannot close the last tab.
  EXPECT_FALSE(t.handleKeyEvent(&closeOne));
  EXPECT_EQ(t.tabKeys().size(), 1u);
  t.addNewTerminal("p1");
  t.addNewTerminal("p1");
  settle();
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    bool consumed;
    int selectedAfter;
  };
  t.controller().jumpTo(0);
  // The cases build on each other's selection, starting at tab 0 of three. Key 5 has no tab and is
  // passed on; Alt+Left at the first tab and Alt+Right at the last change nothing but are still
  // consumed, so the shell does not receive them. Control+C and Command+Shift+T are no shortcuts
  // here and go through.
  for (const Case& c : {Case{Qt::Key_5, command(), false, 0}, Case{Qt::Key_3, command(), true, 2},
                        Case{Qt::Key_1, command(), true, 0}, Case{Qt::Key_Left, Qt::AltModifier, true, 0},
                        Case{Qt::Key_Right, Qt::AltModifier, true, 1}, Case{Qt::Key_Right, Qt::AltModifier, true, 2},
                        Case{Qt::Key_Right, Qt::AltModifier, true, 2}, Case{Qt::Key_Left, Qt::AltModifier, true, 1},
                        Case{Qt::Key_C, Qt::ControlModifier, false, 1}, Case{Qt::Key_T, command() | Qt::ShiftModifier, false, 1}}) {
    QKeyEvent e(QEvent::KeyPress, c.key, c.mods);
    EXPECT_EQ(t.handleKeyEvent(&e), c.consumed) << c.key;
    EXPECT_EQ(t.controller().value().selected, c.selectedAfter) << c.key;
  }
  // Repeats and releases are passed on.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_T, command(), QString(), true);
  EXPECT_FALSE(t.handleKeyEvent(&repeat));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_T, command());
  EXPECT_FALSE(t.handleKeyEvent(&release));
  EXPECT_EQ(t.tabKeys().size(), 3u);
  // Through the application: Command+W closes the selected tab, Command+T adds one.
  window->activateWindow();
  QWidget* focus = t.page(t.tabKeys()[1])->view();
  key(Qt::Key_W, command(), focus);
  ASSERT_TRUE(pumpUntil([&] { return t.tabKeys().size() == 2; }));
  // This time the key goes to the tab bar and not to a terminal view, which shows that the
  // shortcut does not depend on where the key arrives.
  key(Qt::Key_T, command(), t.tabView());
  EXPECT_EQ(t.tabKeys().size(), 3u);
}

TEST_F(TerminalWindow, TabMenuAddsATabAndSwitchesThePersistentToggle) {
  TerminalTabPage& t = open("p1");
  settle();
  std::shared_ptr<FFI> session = ctx->registry().find<FFI>("terminal_p1");
  // buildTabMenu() hands the widget to its caller, so the test owns and deletes it.
  std::unique_ptr<QWidget> menu(t.buildTabMenu("p1_1"));
  auto* keep = menu->findChild<QCheckBox*>("persistentSwitch");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->text(), "Keep terminal sessions on disconnect");
  EXPECT_FALSE(keep->isChecked());
  keep->click();
  ASSERT_TRUE(pumpUntil([&] { return ctx->bind().sessionGetToggleOptionSync(session->sessionId(), "terminal-persistent"); }));
  EXPECT_EQ(lastCall("session_toggle_option")["args"]["value"], "terminal-persistent");
  // The switch takes its state when the menu is built, so a new menu is needed to see the stored
  // option.
  menu.reset(t.buildTabMenu("p1_1"));
  EXPECT_TRUE(menu->findChild<QCheckBox*>("persistentSwitch")->isChecked());
  auto* newTab = menu->findChild<QPushButton*>("newTab");
  ASSERT_NE(newTab, nullptr);
  EXPECT_EQ(newTab->text(), "New tab");
  newTab->click();
  EXPECT_EQ(t.tabKeys(), (QStringList{"p1_1", "p1_2"}));
  // A key that does not parse gives an empty view.
  std::unique_ptr<QWidget> empty(t.buildTabMenu("nokey"));
  EXPECT_EQ(empty->findChild<QPushButton*>(), nullptr);
  // The menu as the tab bar shows it on a right click.
  auto tabsShown = t.tabView()->tabWidgets();
  ASSERT_EQ(tabsShown.size(), 2u);
  QTest::mousePress(tabsShown[0], Qt::RightButton, {}, tabsShown[0]->rect().center());
  // The popup is a window of its own, so it is found among the top-level widgets by its object
  // name. For the same reason it is themed and saved separately: shots() pictures the terminal
  // window alone.
  QWidget* popup = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "TabRightMenu" && w->isVisible()) popup = w;
    return popup != nullptr;
  }));
  saveShot(popup, "terminal-tab-menu-light");
  applyTheme(popup, true);
  saveShot(popup, "terminal-tab-menu-dark");
  popup->close();
}

// A clipboard that fails until it is told to work.
class FlakyClipboard : public TerminalClipboard {
 public:
  bool setText(const QString& text, QString* error) override {
    // Counted before the failure check, so a refused write counts too and a test can wait for the
    // attempt itself. `held` keeps its old text when the write fails.
    ++writes;
    if (failing) {
      if (error) *error = "refused";
      return false;
    }
    held = text;
    return true;
  }
  QString text() override { return held; }
  bool failing = false;
  int writes = 0;
  QString held;
};

TEST_F(TerminalWindow, TheClipboardNoticeActsOnceForTheLatestRequest) {
  FlakyClipboard board;
  TerminalClipboard::setSystemForTesting(&board);
  TerminalTabPage& t = open("p1");
  t.addNewTerminal("p1");
  ASSERT_TRUE(opened("p1_1") && opened("p1_2"));
  DebugLog::Capture cap(ctx->log());
  // Builds an OSC 52 sequence, the terminal escape by which a program sets the clipboard: "first"
  // becomes ESC ]52;c;Zmlyc3Q= BEL. Writing it to the local terminal has the effect of output that
  // arrived from the remote shell.
  auto osc52 = [](const QString& text) { return "\x1b]52;c;" + QString::fromLatin1(text.toUtf8().toBase64()) + "\x07"; };
  // The buttons are looked up anew for each notice, since those of an earlier one are gone with
  // it.
  auto buttons = [&] {
    return std::make_pair(t.clipboardNotice()->findChild<QPushButton*>("negative"),
                          t.clipboardNotice()->findChild<QPushButton*>("positive"));
  };
  // Unset option: the notice asks; a second tab's write takes its request.
  t.page("p1_1")->model()->terminal().write(osc52("first"));
  ASSERT_NE(t.clipboardNotice(), nullptr);
  t.page("p1_2")->model()->terminal().write(osc52("second"));
  // The later request replaces the earlier one inside the same notice; there is no second notice
  // and no queue, so "first" is never offered again.
  EXPECT_EQ(t.findChildren<QFrame*>("TerminalClipboardNotice").size(), 1u);
  EXPECT_EQ(t.clipboardCoordinator().currentRequest()->text, "second");
  auto [negative, positive] = buttons();
  EXPECT_EQ(negative->text(), "Decline");
  EXPECT_EQ(positive->text(), "Enable");
  EXPECT_TRUE(positive->isEnabled());
  EXPECT_EQ(t.clipboardNotice()->findChild<QLabel*>("text")->text(),
            "A program in the remote terminal wants to put text on your clipboard.");
  shots("terminal-clipboard-ask");
  // The window's keys still act while the notice has the focus.
  positive->setFocus();
  key(Qt::Key_T, command(), positive);
  EXPECT_EQ(t.tabKeys().size(), 3u);
  // The new tab has taken the selection, so this goes back to p1_2, the tab whose text the notice
  // offers.
  t.controller().jumpTo(1);

  // A failed write keeps it with its buttons enabled again; nothing is stored.
  board.failing = true;
  positive->click();
  ASSERT_TRUE(pumpUntil([&] { return board.writes == 1 && positive->isEnabled(); }));
  EXPECT_NE(t.clipboardNotice(), nullptr);
  // The write comes before the store, so a refused write leaves the option unset and the user can
  // still choose either button.
  EXPECT_EQ(ctx->bind().mainGetLocalOption("allow-terminal-clipboard-write"), "");
  // A failed "N" keeps it and logs; while the store runs the buttons are off.
  standin::scenario({{"session", {{"displays", Json::array()}}},
                     {"calls", {{"main_set_local_option", {{"error", {"standin", "disk full"}}, {"hold", true}}}}}});
  negative->click();
  pump();
  // With both buttons off while the answer is being stored, a second click cannot start another
  // store or a clipboard write beside it.
  EXPECT_FALSE(negative->isEnabled());
  EXPECT_FALSE(positive->isEnabled());
  standin::control({{"op", "release"}, {"call", "main_set_local_option"}});
  ASSERT_TRUE(pumpUntil([&] { return cap.contains("[TerminalTabPage] Failed to save terminal clipboard permission: "); }));
  EXPECT_NE(t.clipboardNotice(), nullptr);
  EXPECT_TRUE(negative->isEnabled());
  standin::scenario({{"session", {{"displays", Json::array()}}}});
  // "Enable" writes the second text, then stores "Y", and the notice goes.
  board.failing = false;
  positive->click();
  ASSERT_TRUE(pumpUntil([&] { return t.clipboardNotice() == nullptr; }));
  EXPECT_EQ(board.held, "second");
  EXPECT_EQ(ctx->bind().mainGetLocalOption("allow-terminal-clipboard-write"), "Y");

  // "Y" and a failing clipboard: the notice offers to copy by hand; removing its tab closes it.
  board.failing = true;
  t.page("p1_2")->model()->terminal().write(osc52("by hand"));
  ASSERT_TRUE(pumpUntil([&] { return t.clipboardNotice() != nullptr; }));
  std::tie(negative, positive) = buttons();
  EXPECT_EQ(negative->text(), "Dismiss");
  EXPECT_EQ(positive->text(), "Copy to clipboard");
  shots("terminal-clipboard-copy");
  t.controller().closeBy(QString("p1_2"));
  ASSERT_TRUE(pumpUntil([&] { return t.clipboardNotice() == nullptr; }));
  EXPECT_FALSE(t.clipboardCoordinator().isVisible());
  // Dismiss closes it without storing anything.
  t.page("p1_1")->model()->terminal().write(osc52("again"));
  ASSERT_NE(t.clipboardNotice(), nullptr);
  buttons().first->click();
  ASSERT_TRUE(pumpUntil([&] { return t.clipboardNotice() == nullptr; }));
  EXPECT_EQ(ctx->bind().mainGetLocalOption("allow-terminal-clipboard-write"), "Y");
}

TEST_F(TerminalWindow, PagesTakeTheFocusOnlyWhenSelectedAndCentreTheirRows) {
  TerminalTabPage& t = open("p1");
  window->activateWindow();
  // Focus changes are reported reliably only in an active window, so the test stops here if the
  // window system does not activate it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  t.addNewTerminal("p1");
  ASSERT_TRUE(opened("p1_1") && opened("p1_2"));
  TerminalPage* first = t.page("p1_1");
  TerminalPage* second = t.page("p1_2");
  ASSERT_TRUE(pumpUntil([&] {
    clockOf(*ctx).advance(10);
    return second->canTakeFocus() && window->focusWidget() == second->view();
  }))
      << second->canTakeFocus() << " " << (window->focusWidget() ? window->focusWidget()->metaObject()->className() : "none")
      << " " << second->isVisible() << " " << second->cellHeight().value_or(-1) << " " << t.controller().value().selected;
  ASSERT_TRUE(second->cellHeight().has_value());
  // The page's padding centres the whole rows; half pixels stay.
  const QMarginsF m = terminalPagePadding(second->height(), double(*second->cellHeight()));
  EXPECT_EQ(second->view()->padding(), QPointF(5, m.top()));
  const double rest = second->height() - std::floor(double(second->height()) / *second->cellHeight()) * *second->cellHeight();
  EXPECT_DOUBLE_EQ(m.top(), rest / 2);
  // Selecting the first tab moves the focus to its view.
  t.controller().jumpTo(0);
  ASSERT_TRUE(pumpUntil([&] {
    clockOf(*ctx).advance(10);
    return window->focusWidget() == first->view();
  }));
  // The core closes a terminal: its tab goes without the keep-or-close step.
  first->model()->terminal().textInput("exit 4\r");
  ASSERT_TRUE(pumpUntil([&] { return t.tabKeys() == QStringList{"p1_2"}; }, 15000));
  EXPECT_TRUE(closedTerminals(second->ffi()->sessionId()).empty());
}


// Two tabs of a peer with the session's toggle on; the window closes and the core keeps
// both shells, which go on printing. A new terminal to the peer gets terminal 1 back, the
// core names terminal 2 as kept, and the window restores it: both show what their shells
// printed meanwhile, and the cursor-position queries in it get no answer.
TEST_F(TerminalWindow, KeptShellsComeBackAsTabsWithTheirOutput) {
  std::vector<Json> hides;
  TerminalTabPage& t = open("p1");
  // Notes the "hide" messages that window 2 sends to the main window; their arrival tells the test
  // below that the closing has got that far.
  hub->callObserver = [&](int from, int target, const QString& m, const Json& arg) {
    if (m == "hide" && target == 0 && from == 2) hides.push_back(arg);
  };
  t.addNewTerminal("p1");
  ASSERT_TRUE(opened("p1_1") && opened("p1_2"));
  std::unique_ptr<QWidget> menu(t.buildTabMenu("p1_2"));
  menu->findChild<QCheckBox*>("persistentSwitch")->click();
  const QUuid first = t.page("p1_1")->ffi()->sessionId();
  ASSERT_TRUE(pumpUntil([&] { return ctx->bind().sessionGetToggleOptionSync(first, "terminal-persistent"); }));
  QDir home(QString::fromStdString(home_.path().string()));
  // The shells wait until this file exists, so the test decides when they print: after the window
  // has closed and while no tab shows them.
  const QString go = home.filePath("go");
  for (int i : {1, 2}) {
    TerminalModel* m = t.page("p1_" + QString::number(i))->model();
    static const QRegularExpression prompt("[$#] ?$");
    // Input is sent only once a prompt is on the screen, that is, when the shell is ready to read
    // a command.
    ASSERT_TRUE(pumpUntil([&] {
      for (const QString& l : m->terminal().lines())
        if (l.contains(prompt)) return true;
      return false;
    }, 15000)) << m->terminal().lines().join("\n").toStdString();
    const QString done = home.filePath("printed" + QString::number(i));
    // The split quotes keep the word REPLAY out of the echoed command line, so finding it later
    // proves that printf ran. The sequence ESC[6n asks a terminal for its cursor position; the
    // reply would be sent as input, and a replayed query must not cause one.
    m->terminal().textInput("while [ ! -e '" + go + "' ]; do sleep 0.05; done; printf 'RE''PLAY" + QString::number(i) +
                            "\\033[6n\\n'; touch '" + done + "'\r");
    // The lines are joined without a separator because the long command wraps, and "touch" may be
    // split across two rows.
    ASSERT_TRUE(pumpUntil([&] { return m->terminal().lines().join("").contains("touch"); }, 15000));
  }
  DebugLog::Capture cap(ctx->log());
  // The close button with "N": no question; the window hides and keeps both shells.
  setLocalOption("enable-confirm-closing-tabs", "N");
  window->close();
  ASSERT_TRUE(pumpUntil([&] { return !hides.empty(); }));
  EXPECT_TRUE(t.tabKeys().isEmpty());
  EXPECT_TRUE(closedTerminals(first).empty());
  ASSERT_TRUE(pumpUntil([&] { return standin::counter(standin::counters(), "terminals_kept") == 2; }, 15000));
  // Creating the file ends both loops, and each shell then prints and leaves its own mark. The
  // marks are files because no terminal is on screen to show the output.
  QFile(go).open(QIODevice::WriteOnly);
  ASSERT_TRUE(pumpUntil([&] {
    return QFileInfo::exists(home.filePath("printed1")) && QFileInfo::exists(home.filePath("printed2"));
  }, 15000));
  // The shells' output has reached the core before the new window asks.
  const int64_t before = standin::counter(standin::counters(), "terminal_output_bytes");
  ASSERT_TRUE(pumpUntil([&] {
    return standin::counter(standin::counters(), "terminal_output_bytes") >= before;
  }));

  SessionRequest r;
  // The request goes through the main window's manager, as a new connection would, and the new
  // window gets id 3. It asks for one terminal; the second tab has to come from the list of kept
  // shells.
  run(korvaneWinManager(*instance(0)).newTerminal("p1", r));
  ASSERT_TRUE(pumpUntil([&] { return hub->isOpen(3) && hub->window(3)->findChild<TerminalTabPage*>(); }));
  InstanceContext* next = instance(3);
  TerminalTabPage* restored = hub->window(3)->findChild<TerminalTabPage*>();
  ASSERT_TRUE(pumpUntil([&] {
    clockOf(*next).advance(100);
    return restored->tabKeys() == QStringList{"p1_1", "p1_2"};
  }, 15000)) << restored->tabKeys().join(",").toStdString();
  for (int i : {1, 2}) {
    TerminalPage* p = restored->page("p1_" + QString::number(i));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(pumpUntil([&] {
      clockOf(*next).advance(10);
      return p->model()->terminal().lines().join("\n").contains("REPLAY" + QString::number(i));
    }, 15000)) << p->model()->terminal().lines().join("\n").toStdString();
  }
  EXPECT_EQ(restored->page("p1_2")->ffi(), restored->page("p1_1")->ffi());
  // The core counts two shells taken up again, so both tabs are the old shells and not new ones
  // under the same numbers.
  EXPECT_EQ(standin::counter(standin::counters(), "terminals_reattached"), 2);
  // Typed input still goes through; no answer to the replayed queries went to the shells.
  restored->page("p1_2")->model()->terminal().textInput("echo 'a''gain'\r");
  ASSERT_TRUE(pumpUntil([&] { return restored->page("p1_2")->model()->terminal().lines().contains("again"); }, 15000));
  // The new window has a session id of its own. Filtering by it leaves out what the first window
  // sent while its shells were live, where a reply to a query would be proper.
  const std::string sid = restored->page("p1_1")->ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString();
  for (auto& e : standin::journal())
    if (e["call"] == "session_send_terminal_input" && e["args"]["sessionId"] == sid) {
      // A cursor-position reply begins with ESC[, and the command typed above holds no escape, so
      // one such sequence in the input would mean that a replayed query was answered.
      EXPECT_EQ(e["args"]["data"].get<std::string>().find("\x1b["), std::string::npos) << e["args"]["data"];
    }
  hub->window(3)->resize(720, 420);
  pump();
  saveShot(hub->window(3), "terminal-restored-tabs");
}

}  // namespace
}  // namespace korvane::testing
