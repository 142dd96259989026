// The main window's window manager over real session instances: tabs, reuse, new windows,
// terminals, monitors, moved tabs, closing everything and ending the application.
#include "desktop/pages/file_manager_tab_page.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "desktop/pages/terminal_tab_page.hpp"
#include "desktop/screen/desktop_port_forward_screen.hpp"
#include "main/tab_controller.hpp"
#include "session_tabs.hpp"
#include "shell_fixture.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

struct Sent {
  int from, to;
  std::string method;
  json arg;
};

class WindowManagerTest : public ShellTest {
 protected:
  // Waits until the manager counts window 0 as active before installing the observer, so earlier
  // messages stay out of sent. The option has to be set before the instance starts; "N" turns tabs
  // off for remote desktops. A failed ASSERT in here ends only this helper, not the test that
  // called it.
  void startMain(const char* tabsOption = nullptr) {
    if (tabsOption)
      standin::scenario({{"calls", {{"main_get_local_option", {{"value", tabsOption}}}}}});
    main = &started({});
    ASSERT_TRUE(pumpUntil([&] { return wm().activeWindows() == std::vector<int>{0}; }));
    hub->callObserver = [this](int from, int to, const QString& m, const json& a) {
      sent.push_back({from, to, m.toStdString(), a});
    };
  }
  // Follows main, which startMain sets, so a test has to call startMain first.
  KorvaneMultiWindowManager& wm() { return korvaneWinManager(*main); }
  // Waits until window `id` runs its screen (file-transfer and terminal windows have their
  // own, and give null).
  SessionTabs screen(int id) {
    SessionTabs s;
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. The window
    // is looked up again on each turn, as it may not be open yet, and isOpen keeps findChild from
    // running on a null window.
    EXPECT_TRUE(pumpUntil([&] {
      s = SessionTabs::of(hub->isOpen(id) ? hub->window(id) : nullptr);
      const bool own = hub->isOpen(id) && (hub->window(id)->findChild<FileManagerTabPage*>() ||
                                           hub->window(id)->findChild<TerminalTabPage*>());
      return (s || own) && hub->window(id)->isVisible();
    })) << "window " << id;
    return s;
  }
  std::vector<std::string> methodsTo(int id) const {
    std::vector<std::string> out;
    for (auto& s : sent)
      if (s.to == id) out.push_back(s.method);
    return out;
  }
  std::vector<int> askedActiveSession() const {
    std::vector<int> out;
    for (auto& s : sent)
      if (s.method == "active_session") out.push_back(s.to);
    return out;
  }
  // The window arguments the n-th created window was started with.
  json openedWith(std::size_t n) const { return json::parse(opened.at(n).at(2).toStdString()); }
  // Hiding the native window is only half of it: unregisterActiveWindow is what moves the id to
  // the inactive list, from which a later session may take the window.
  void hideWindow(int id) {
    hub->hide(id);
    run(wm().unregisterActiveWindow(id));
  }

  InstanceContext* main = nullptr;
  std::vector<Sent> sent;
};

TEST_F(WindowManagerTest, WithTabsTheOnlyWindowOfTheKindTakesTheSession) {
  startMain();
  SessionRequest r;
  run(wm().newRemoteDesktop("a", r));
  SessionTabs s1 = screen(1);
  // password and forceRelay are written as null when unset, while the switch id, the
  // shared-password flag and the token are left out.
  EXPECT_EQ(openedWith(0), json({{"type", 1}, {"id", "a"}, {"password", nullptr}, {"forceRelay", nullptr}}));
  EXPECT_EQ(hub->window(1)->size(), QSize(1300, 740));
  EXPECT_TRUE(hub->window(1)->windowTitle().endsWith("a - Remote Desktop - Korvane"));
  EXPECT_EQ(wm().activeWindows(), (std::vector<int>{0, 1}));
  EXPECT_EQ(wm().findWindowsByType(WindowType::RemoteDesktop), std::vector<int>{1});

  r.password = "pw";
  r.forceRelay = true;
  r.switchUuid = "sw-1";
  r.connToken = "never-sent";
  r.isSharedPassword = false;
  run(wm().newRemoteDesktop("b", r));
  ASSERT_TRUE(pumpUntil([&] { return s1.peers().size() == 2; }));
  EXPECT_EQ(methodsTo(1), std::vector<std::string>{"new_remote_desktop"});
  // The argument travels as JSON text inside a JSON string, so it is parsed first and key order
  // does not matter. connToken is missing although the request set it: a remote desktop does not
  // pass it on, while a file transfer does.
  EXPECT_EQ(json::parse(sent.back().arg.get<std::string>()),
            json({{"type", 1}, {"id", "b"}, {"password", "pw"}, {"forceRelay", true},
                  {"switch_uuid", "sw-1"}, {"isSharedPassword", false}}));
  EXPECT_EQ(hub->createdCount(), 1);
}

TEST_F(WindowManagerTest, WithoutTabsEveryWindowIsAskedThenAHiddenOneIsReusedElseANewOneMade) {
  startMain("N");
  run(wm().newRemoteDesktop("a", {}));
  screen(1);
  run(wm().newRemoteDesktop("b", {}));
  SessionTabs s2 = screen(2);
  EXPECT_EQ(askedActiveSession(), std::vector<int>{1});
  // The size grows with the window id by 20 each way: window 1 opens at 1300 x 740, window 2 at
  // 1320 x 760 and window 3 at 1340 x 780.
  EXPECT_EQ(hub->window(2)->size(), QSize(1320, 760));

  hideWindow(1);
  hideWindow(2);
  EXPECT_EQ(wm().inactiveWindows(), (std::vector<int>{1, 2}));
  sent.clear();
  run(wm().newRemoteDesktop("c", {}));
  pump();
  // Hidden windows are asked too, since one of them could still hold the session. Neither has "c",
  // so the first in the inactive list, window 1, gets it and no window is created.
  EXPECT_EQ(askedActiveSession(), (std::vector<int>{1, 2}));
  EXPECT_EQ(methodsTo(1), (std::vector<std::string>{"active_session", "new_remote_desktop"}));
  // A remote window shows itself once placed for its new tab.
  EXPECT_TRUE(pumpUntil([&] { return hub->window(1)->isVisible(); }));
  EXPECT_EQ(wm().activeWindows(), (std::vector<int>{0, 1}));
  EXPECT_EQ(wm().inactiveWindows(), std::vector<int>{2});

  sent.clear();
  run(wm().newRemoteDesktop("b", {}));  // window 2 has it
  EXPECT_EQ(askedActiveSession(), (std::vector<int>{1, 2}));
  // Window 2 answers for "b", so the search ends there: it gets no new_remote_desktop, and no
  // window is made.
  EXPECT_EQ(methodsTo(2), std::vector<std::string>{"active_session"});
  EXPECT_EQ(hub->createdCount(), 2);

  // These three calls leave both session windows active, so no hidden one is left and "d" needs a
  // third window. Window 2 still has only "b", since without tabs a window in use does not take a
  // second session.
  run(wm().unregisterActiveWindow(1));
  run(wm().registerActiveWindow(2));
  run(wm().registerActiveWindow(1));
  run(wm().newRemoteDesktop("d", {}));
  screen(3);
  EXPECT_EQ(hub->window(3)->size(), QSize(1340, 780));
  EXPECT_EQ(s2.peers(), QStringList{"b"});
}

// The "N" option has no effect on file transfers: "g" joins the window of "f" as its second tab,
// and no window is asked for an active session.
TEST_F(WindowManagerTest, TheOtherKindsAlwaysUseTabsAndReuseAHiddenWindowWithShowing) {
  startMain("N");
  SessionRequest r;
  r.connToken = "ct";
  r.isSharedPassword = true;
  run(wm().newFileTransfer("f", r));
  FileManagerTabPage* s = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    s = hub->isOpen(1) ? hub->window(1)->findChild<FileManagerTabPage*>() : nullptr;
    return s != nullptr && hub->window(1)->isVisible();
  }));
  EXPECT_EQ(openedWith(0), json({{"type", 2}, {"id", "f"}, {"password", nullptr}, {"forceRelay", nullptr},
                                 {"isSharedPassword", true}, {"connToken", "ct"}}));
  run(wm().newFileTransfer("g", {}));
  ASSERT_TRUE(pumpUntil([&] { return s->controller().length() == 2; }));
  EXPECT_TRUE(askedActiveSession().empty());
  run(wm().newPortForward("p", true, {}));
  EXPECT_TRUE(pumpUntil([&] {
    return hub->isOpen(2) && hub->window(2)->findChild<DesktopPortForwardScreen*>() && hub->window(2)->isVisible();
  }));
  EXPECT_EQ(openedWith(1)["isRDP"], true);
}

TEST_F(WindowManagerTest, TerminalsAreAskedNewestFirstAndNeverReused) {
  startMain();
  SessionRequest r;
  r.password = "pw";
  run(wm().newTerminal("t1", r));
  screen(1);
  EXPECT_EQ(openedWith(0), json({{"type", 5}, {"id", "t1"}, {"password", "pw"}, {"forceRelay", nullptr},
                                 {"isSharedPassword", nullptr}, {"connToken", nullptr}}));
  run(wm().newTerminal("t2", {}));
  screen(2);
  hideWindow(2);
  sent.clear();
  run(wm().newTerminal("t3", {}));
  screen(3);
  // Window 2 is hidden and of the right kind, yet it is only asked, and "t3" gets window 3. Ids
  // are asked from the newest down, so 2 comes before 1.
  EXPECT_EQ(askedActiveSession(), (std::vector<int>{2, 1}));
  EXPECT_TRUE(methodsTo(2) == std::vector<std::string>{"active_session"});
  sent.clear();
  run(wm().newTerminal("t1", {}));
  // "t1" lives in the oldest window, so all three are asked before it is found, and nothing new
  // opens. Asking the oldest first would have stopped after window 1.
  EXPECT_EQ(askedActiveSession(), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(hub->createdCount(), 3);
}

TEST_F(WindowManagerTest, MonitorSessionsOpenTheDisplaysInTheirOwnWindow) {
  startMain();
  // Display -1 stands for all of them: with a count of 3 the window gets displays 0, 1 and 2. The
  // first argument becomes tab_window_id and the last one the window type.
  run(wm().openMonitorSession(7, "p", -1, 3, std::nullopt, 1));
  screen(1);
  EXPECT_EQ(openedWith(0), json({{"type", 1}, {"id", "p"}, {"tab_window_id", 7}, {"display", -1},
                                 {"displays", {0, 1, 2}}}));
  EXPECT_EQ(hub->window(1)->size(), QSize(1300, 740));
  EXPECT_TRUE(askedActiveSession().empty());

  // The rectangle is given as position and size but sent as edges: right is 100 + 640 = 740 and
  // bottom is 50 + 480 = 530. Type 3 makes this a camera window.
  run(wm().openMonitorSession(1, "p", 2, 3, QRectF(100, 50, 640, 480), 3));
  screen(2);
  EXPECT_EQ(openedWith(1), json({{"type", 3}, {"id", "p"}, {"tab_window_id", 1}, {"display", 2},
                                 {"displays", {2}},
                                 {"screen_rect", {{"l", 100.0}, {"t", 50.0}, {"r", 740.0}, {"b", 530.0}}}}));
  EXPECT_EQ(hub->window(2)->size(), QSize(800, 600));  // its creator's rectangle places it
  EXPECT_EQ(wm().findWindowsByType(WindowType::ViewCamera), std::vector<int>{2});

  run(wm().openMonitorSession(1, "p", 0, 3, std::nullopt, 1));
  screen(3);
  sent.clear();
  run(wm().openMonitorSession(1, "p", 1, 3, std::nullopt, 1));
  std::vector<std::string> asked;
  for (auto& s : sent)
    if (s.method == "active_display_session") asked.push_back(s.arg.get<std::string>());
  // Windows 1 and 3 are of the remote type and window 2 is a camera window, so the question goes
  // out twice. It is compared as text, so "id" must come before "display".
  EXPECT_EQ(asked, (std::vector<std::string>{R"({"id":"p","display":1})", R"({"id":"p","display":1})"}));
}

TEST_F(WindowManagerTest, MovedTabsGoToAHiddenOrNewWindowOfRemoteAndCameraKindsOnly) {
  startMain();
  run(wm().moveTabToNewWindow(4, "p", "sess-1", WindowType::FileTransfer));
  run(wm().moveTabToNewWindow(4, "p", "sess-1", WindowType::Terminal));
  pump();
  EXPECT_EQ(hub->createdCount(), 0);
  EXPECT_TRUE(sent.empty());
  // As the method from a session window.
  run(wm().newRemoteDesktop("a", {}));
  InstanceContext* sub = nullptr;
  screen(1);
  sub = instance(1);
  // The argument joins window id, peer, session id and window kind with commas:
  // "1,p,sess-2,RemoteDesktop" becomes tab_window_id 1, id "p", session_id "sess-2" and type 1.
  // Window 1 is in use and not hidden, so a new window is made.
  run(korvaneWinManager(*sub).call(WindowType::Main, "move_tab_to_new_window", json("1,p,sess-2,RemoteDesktop")));
  screen(2);
  EXPECT_EQ(openedWith(1), json({{"type", 1}, {"id", "p"}, {"tab_window_id", 1}, {"session_id", "sess-2"}}));
}

TEST_F(WindowManagerTest, TheMainWindowIsNeverReusable) {
  startMain();
  // This window keeps one id active. With none left, dropping window 0 would start the closing of
  // everything, as in the next test.
  run(wm().newFileTransfer("f", {}));
  screen(1);
  run(wm().unregisterActiveWindow(0));
  EXPECT_EQ(wm().activeWindows(), std::vector<int>{1});
  EXPECT_TRUE(wm().inactiveWindows().empty());
  run(wm().registerActiveWindow(0));
  EXPECT_EQ(wm().activeWindows(), (std::vector<int>{1, 0}));
}

TEST_F(WindowManagerTest, WhenNoWindowIsShownEverythingClosesAndTheHostIsToldToTerminate) {
  startMain();
  std::vector<std::pair<WindowType, int>> saved;
  wm().saveWindowPosition = [&](WindowType t, int id) -> QCoro::Task<> {
    saved.push_back({t, id});
    co_return;
  };
  run(wm().newRemoteDesktop("a", {}));
  screen(1);
  run(wm().newTerminal("t1", {}));
  screen(2);
  run(wm().newTerminal("t2", {}));
  screen(3);
  run(wm().newFileTransfer("f", {}));
  screen(4);
  // Closing starts when the last active id goes. The main window is still shown after these four
  // are hidden, so terminating stays false until window 0 is unregistered.
  for (int id : {1, 2, 3, 4}) hideWindow(id);
  EXPECT_FALSE(wm().terminating());
  klog::ScopedCapture capture;
  hub->hide(0);
  run(wm().unregisterActiveWindow(0));
  pump();
  EXPECT_EQ(capture.matching("[MultiWindowHandler] active window changed: {}").size(), 1u);
  // Pairs sort by window type and then by id, so the comparison does not depend on the order in
  // which the kinds are closed.
  std::sort(saved.begin(), saved.end());
  // Of the two terminals only the later one, window 3, has its position saved and its closing
  // logged; window 2 is closed all the same, as the isOpen checks show.
  EXPECT_EQ(saved, (std::vector<std::pair<WindowType, int>>{
                       {WindowType::RemoteDesktop, 1}, {WindowType::FileTransfer, 4}, {WindowType::Terminal, 3}}));
  EXPECT_EQ(capture.matching("closing multi window, type: WindowType.Terminal id: 3").size(), 1u);
  EXPECT_TRUE(capture.matching("closing multi window, type: WindowType.Terminal id: 2").empty());
  EXPECT_EQ(capture.matching("Start closing Korvane...").size(), 1u);
  for (int id : {1, 2, 3, 4}) EXPECT_FALSE(hub->isOpen(id)) << id;
  for (WindowType t : {WindowType::RemoteDesktop, WindowType::Terminal, WindowType::FileTransfer})
    EXPECT_TRUE(wm().findWindowsByType(t).empty());
  // The lists by kind are emptied, but the ids stay in the inactive list, so an id in that list
  // need not belong to an open window.
  EXPECT_EQ(wm().inactiveWindows(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(hub->window(0)->isVisible());
  EXPECT_FALSE(hub->window(0)->preventClose());

  // "terminate" at 0, 30, 60 ms of the main window's clock.
  VirtualTimerService& clock = clockOf(*main);
  clock.advance(0);
  EXPECT_EQ(host->named("terminate").size(), 1u);
  // 29 ms is one short of the interval, which pins the second call to 30 ms and no earlier.
  clock.advance(29);
  EXPECT_EQ(host->named("terminate").size(), 1u);
  clock.advance(1);
  EXPECT_EQ(host->named("terminate").size(), 2u);
  clock.advance(30);
  EXPECT_EQ(host->named("terminate").size(), 3u);
  EXPECT_TRUE(wm().terminating());
}

TEST_F(WindowManagerTest, AWindowThatFailsToCloseStopsItsKindButTheApplicationStillEnds) {
  startMain();
  int failedSaves = 0;
  wm().saveWindowPosition = [&](WindowType, int id) -> QCoro::Task<> {
    if (id == 3) {
      ++failedSaves;
      throw std::runtime_error("disk full");
    }
    co_return;
  };
  run(wm().newRemoteDesktop("a", {}));
  screen(1);
  // A monitor session is used to get a second remote window: with tabs on, newRemoteDesktop would
  // put the session into window 1.
  run(wm().openMonitorSession(1, "a", 1, 2, std::nullopt, 1));
  screen(2);
  run(wm().newFileTransfer("f", {}));
  screen(3);
  // Window 1 goes away behind the manager's back: closing it fails.
  hub->setPreventClose(1, false);
  hub->close(1);
  pump();
  for (int id : {2, 3}) hideWindow(id);
  klog::ScopedCapture capture;
  // Window 1 did not go through hideWindow, so its id is dropped here. Only then is 0 the last
  // active id, and its removal starts the closing.
  run(wm().unregisterActiveWindow(1));
  run(wm().unregisterActiveWindow(0));
  pump();
  EXPECT_EQ(capture.matching("window 1 is not open").size(), 1u);
  EXPECT_TRUE(hub->isOpen(2));  // its kind stopped at window 1
  // The error at window 1 keeps both ids in the list of their kind, while the file-transfer kind
  // is still worked through.
  EXPECT_EQ(wm().findWindowsByType(WindowType::RemoteDesktop), (std::vector<int>{1, 2}));
  EXPECT_EQ(failedSaves, 1);
  EXPECT_EQ(capture.matching("Failed to save window position of 3, disk full").size(), 1u);
  EXPECT_FALSE(hub->isOpen(3));  // still closed after its failed save
  clockOf(*main).advance(0);
  EXPECT_EQ(host->named("terminate").size(), 1u);
}

TEST_F(WindowManagerTest, CallsToAKindWithoutWindowsAnswerEmptyAndUnknownMethodsNone) {
  startMain();
  // With no window of the kind to send to, the call gives null and does not fail. An unknown
  // method gives null as well, so a caller cannot tell the two apart by the reply.
  EXPECT_TRUE(run(wm().call(WindowType::FileTransfer, "new_file_transfer", json("{}"))).is_null());
  EXPECT_TRUE(run(wm().call(WindowType::Unknown, "x", json())).is_null());
  EXPECT_TRUE(run(wm().newRemoteDesktop("a", {})).is_null());
  screen(1);
  InstanceContext& sub = *instance(1);
  klog::ScopedCapture capture;
  EXPECT_TRUE(run(korvaneWinManager(sub).call(WindowType::Main, "no_such_method", json(""))).is_null());
  EXPECT_EQ(capture.matching("[Main] call no_such_method with args  from window 1").size(), 1u);
  EXPECT_TRUE(run(korvaneWinManager(*main).call(WindowType::RemoteDesktop, "no_such_method", json())).is_null());
}

TEST_F(WindowManagerTest, MainWindowMethodsFromASessionWindow) {
  startMain();
  run(wm().newRemoteDesktop("a", {}));
  screen(1);
  KorvaneMultiWindowManager& sub = korvaneWinManager(*instance(1));
  klog::ScopedCapture capture;

  // While the host has no answer set, the reply is false and not null. The steps are passed to the
  // host unchanged, sign included.
  EXPECT_EQ(run(sub.call(WindowType::Main, "bump_mouse", json({{"dx", 3}, {"dy", -2}}))), json(false));
  host->answers["bumpMouse"] = true;
  EXPECT_EQ(run(sub.call(WindowType::Main, "bump_mouse", json({{"dx", 1}, {"dy", 1}}))), json(true));
  EXPECT_EQ(host->named("bumpMouse")[0].args, json({{"dx", 3}, {"dy", -2}}));
  EXPECT_TRUE(capture.matching("[Main] call bump_mouse").empty());

  run(sub.call(WindowType::Main, "hide", json({{"id", 1}})));
  EXPECT_EQ(wm().inactiveWindows(), std::vector<int>{1});
  run(sub.call(WindowType::Main, "show", json({{"id", 1}})));
  EXPECT_EQ(wm().activeWindows(), (std::vector<int>{0, 1}));
  EXPECT_EQ(capture.matching("[Main] call show with args {\"id\":1} from window 1").size(), 1u);

  EXPECT_EQ(run(sub.call(WindowType::Main, "remote_window_coords", json("1"))), json("[]"));
  // The list comes back as JSON text inside a JSON string, so the string is taken out first and
  // then parsed.
  json screens = json::parse(run(sub.call(WindowType::Main, "get_screen_list", json(""))).get<std::string>());
  ASSERT_FALSE(screens.empty());
  EXPECT_TRUE(screens[0]["frame"].contains("r"));

  json connect = {{"id", "x"},         {"isFileTransfer", false}, {"isViewCamera", false},
                  {"isTerminal", false}, {"isTcpTunneling", false}, {"isRDP", false},
                  {"password", "s3cret"}, {"connToken", "tkn"}};
  run(sub.call(WindowType::Main, "connect", connect));
  auto lines = capture.matching("[Main] call connect");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.find("s3cret"), std::string::npos);
  EXPECT_EQ(lines[0].message.find("tkn"), std::string::npos);
}

struct MainMethodCase {
  const char* method;
  json arg;
  // True when the call is expected to throw. There is no reply to look at then, so such rows leave
  // check null.
  bool fails;
  std::function<void(const json& reply)> check;
};

TEST_F(WindowManagerTest, MainWindowMethodTableWithTheSenderId) {
  startMain();
  run(wm().newRemoteDesktop("a", {}));
  screen(1);
  KorvaneMultiWindowManager& sub = korvaneWinManager(*instance(1));
  json flags = {{"id", "77"},       {"isFileTransfer", false}, {"isViewCamera", false}, {"isTerminal", false},
                {"isTcpTunneling", false}, {"isRDP", false}};
  json withSecrets = flags;
  withSecrets["password"] = "pw-9";
  withSecrets["connToken"] = "ct-9";
  withSecrets["forceRelay"] = nullptr;
  json missingFlag = flags;
  missingFlag.erase("isRDP");
  json nestedSecret = {{"outer", {{"password", "deep-pw"}}}};
  auto isNull = [](const json& r) { EXPECT_TRUE(r.is_null()) << r.dump(); };
  // Two sorts of bad input are kept apart. Fields that are missing or of the wrong type make the
  // call throw: a numeric id for connect, a step of 1.5, no isRDP. Coordinates or a moved-tab text
  // that cannot be parsed answer null instead.
  const MainMethodCase cases[] = {
      {"main_window_on_top", json(""), false, isNull},
      {"refresh_current_user", json(""), false, isNull},
      {"rebuild", json(""), false, isNull},
      {"get_screen_list", json(""), false,
       [](const json& r) {
         json l = json::parse(r.get<std::string>());
         ASSERT_FALSE(l.empty());
         for (const char* k : {"frame", "visibleFrame"})
           for (const char* e : {"l", "t", "r", "b"}) EXPECT_TRUE(l[0][k][e].is_number()) << k << e;
         EXPECT_TRUE(l[0]["scaleFactor"].is_number());
       }},
      {"connect", withSecrets, false, isNull},
      {"connect", missingFlag, true, nullptr},
      {"connect", json({{"id", 5}}), true, nullptr},
      {"show", json({{"id", "1"}}), true, nullptr},
      {"hide", json("x"), true, nullptr},
      {"bump_mouse", json({{"dx", 1.5}, {"dy", 1}}), true, nullptr},
      {"open_monitor_session", json(R"({"window_id":1})"), true, nullptr},
      {"remote_window_coords", json("abc"), false, isNull},
      {"move_tab_to_new_window", json("abc,p,s,ViewCamera"), false, isNull},
      {"move_tab_to_new_window", json("1,p,s,Nope"), false, isNull},
      {"no_such_method", nestedSecret, false, isNull},
  };
  for (const MainMethodCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.arg.dump());
    klog::ScopedCapture capture;
    const int before = hub->createdCount();
    // waitFor never returns from a task that throws, so the failure is caught inside.
    auto call = [&]() -> QCoro::Task<std::optional<json>> {
      try {
        json r = co_await sub.call(WindowType::Main, c.method, c.arg);
        co_return r;
      } catch (const std::exception&) {
        co_return std::nullopt;
      }
    };
    std::optional<json> reply = run(call());
    EXPECT_EQ(!reply.has_value(), c.fails);
    if (reply && c.check) c.check(*reply);
    // Pending work runs before the count is compared, so a window that opens late would still be
    // noticed.
    pump();
    EXPECT_EQ(hub->createdCount(), before);  // nothing opens
    auto lines = capture.matching(std::string("[Main] call ") + c.method + " with args ");
    if (std::string(c.method) == "bump_mouse") {  // never logged
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // One line is expected for the rows that throw as well, so secrets must be kept out of the log
    // even when the arguments are refused.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].message;
    EXPECT_NE(line.find(" from window 1"), std::string::npos) << line;
    for (const char* secret : {"pw-9", "ct-9", "deep-pw"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  klog::ScopedCapture capture;
  run(sub.call(WindowType::Main, "move_tab_to_new_window", json("abc,p,s,ViewCamera")));
  run(sub.call(WindowType::Main, "move_tab_to_new_window", json("1,p,s,Nope")));
  // The id 1 is good, but there is no fourth part, so this fails at the window type. The text
  // starting with "abc" fails at the id, although its type is a valid one.
  run(sub.call(WindowType::Main, "move_tab_to_new_window", json("1,p")));
  EXPECT_EQ(capture.matching("Failed to parse window id 'abc,p,s,ViewCamera': ").size(), 1u);
  EXPECT_EQ(capture.matching("Failed to parse window type '1,p,s,Nope': ").size(), 1u);
  EXPECT_EQ(capture.matching("Failed to parse window type '1,p': ").size(), 1u);
  run(sub.call(WindowType::Main, "move_tab_to_new_window", json("1,p,sess-3,ViewCamera")));
  screen(2);
  EXPECT_EQ(openedWith(1)["type"], 3);
}

TEST_F(WindowManagerTest, CallsBetweenWindowsAreQueuedAndCarryCopies) {
  startMain();
  hub->openWindow(9);
  json received;
  hub->setMethodHandler(9, [&](QString m, json a, int from) -> QCoro::Task<json> {
    received = {{"m", m.toStdString()}, {"a", a}, {"from", from}};
    // The change comes after the argument was recorded and goes back in the answer. The caller's
    // arg can stay without "changed" only if the handler works on its own copy.
    a["changed"] = true;
    co_return a;
  });
  json arg = {{"k", "v"}};
  // The call is only queued here: received is still null on the next line, and the handler runs
  // once waitFor turns the loop.
  auto task = hub->invokeMethod(0, 9, "probe", arg);
  EXPECT_TRUE(received.is_null());  // not inside the caller's stack
  json answer = QCoro::waitFor(std::move(task));
  EXPECT_EQ(received, json({{"m", "probe"}, {"a", {{"k", "v"}}}, {"from", 0}}));
  EXPECT_EQ(answer, json({{"k", "v"}, {"changed", true}}));
  EXPECT_EQ(arg, json({{"k", "v"}}));
  // (waitFor never returns from a task that throws, so the failure is caught inside.)
  auto unknownWindow = [&]() -> QCoro::Task<bool> {
    try {
      co_await hub->invokeMethod(0, 42, "probe", json());
    } catch (const WindowError&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(QCoro::waitFor(unknownWindow()));
}

TEST(WindowHubTest, AskingForAWindowOpensNoneOnlyOpeningDoes) {
  app();  // windows need the application, also when this test runs alone
  WindowHub hub(nullptr);
  for (int id : {0, 1, 7}) {
    EXPECT_EQ(hub.window(id), nullptr) << id;
    EXPECT_FALSE(hub.isOpen(id)) << id;
  }
  EXPECT_EQ(hub.mainWindow(), nullptr);
  EXPECT_EQ(hub.createdCount(), 0);
  NativeWindow* main = hub.openWindow(0);
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->isVisible());
  EXPECT_EQ(hub.window(0), main);
  EXPECT_EQ(hub.mainWindow(), main);
  EXPECT_EQ(hub.openWindow(0), main);  // opened once
  EXPECT_TRUE(hub.subWindowIds().empty());
  NativeWindow* direct = hub.openWindow(7);
  EXPECT_EQ(hub.window(7), direct);
  EXPECT_EQ(hub.subWindowIds(), std::vector<int>{7});
  // Two windows were opened, yet the count reads 7, because it follows the highest id and not the
  // number of windows.
  EXPECT_EQ(hub.createdCount(), 7);  // later ids are allocated above it
}

TEST(Redaction, SecretsAreReplacedAtAnyDepthAndInsideJsonTexts) {
  json payload = {{"type", 1}, {"id", "p"}, {"password", "pw"}, {"forceRelay", nullptr},
                  {"connToken", "ct"}, {"switch_uuid", "su"}, {"nested", {{"password", "x"}}}};
  json red = redactSecrets(payload);
  EXPECT_EQ(red, json({{"type", 1}, {"id", "p"}, {"password", "<redacted>"}, {"forceRelay", nullptr},
                       {"connToken", "<redacted>"}, {"switch_uuid", "<redacted>"},
                       {"nested", {{"password", "<redacted>"}}}}));
  // A text that holds a JSON object is parsed, redacted and written out again, so the result
  // equals the dump of the redacted object.
  EXPECT_EQ(redactArgument(QString::fromStdString(payload.dump())).toStdString(), red.dump());
  // Absent secrets stay null; texts that are not JSON pass unchanged.
  EXPECT_EQ(redactSecrets(json({{"password", nullptr}})), json({{"password", nullptr}}));
  // "3" and "[1,2]" do parse as JSON but are not objects, so they stay as they are. "password" is
  // plain text here and not a key, so it is kept too.
  for (const char* text : {"multi_window", "3", "{not json", "[1,2]", "password"})
    EXPECT_EQ(redactArgument(text), text);
  EXPECT_EQ(launchArgsLine({"multi_window", "3", R"({"type":1,"password":"pw"})"}),
            R"(launch args: [multi_window, 3, {"type":1,"password":"<redacted>"}])");
}

}  // namespace
}  // namespace korvane::testing
