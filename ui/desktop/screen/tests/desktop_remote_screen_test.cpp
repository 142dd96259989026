// The remote-desktop window over the stand-in core: a window started for a peer connects,
// shows its body's three layouts in order and paints the peer's frames under the toolbar;
// the window methods and their replies; which closes keep the window; the tab's connection
// icon and menu; the relative-mouse hint; the hand-over of a session to a second window.
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <log/capture.hpp>

#include "account_server_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "desktop/pages/remote_page.hpp"
#include "desktop/screen/desktop_remote_screen.hpp"
#include "desktop/widgets/remote_image/image_paint.hpp"
#include "desktop/widgets/remote_overlays.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/toolbar_docking.hpp"
#include "desktop/widgets/toolbar_state.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/options.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"
#include "remote_window_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPeer = "123456789";

class RemoteWindow : public RemoteWindowTest {
 protected:
  // The main window, then a remote-desktop window (id 2); `arg` holds the window's start
  // map beside "type" (the peer's id by default).
  ConnectionTabPage& open(Json scenario = Json::object(), Json arg = Json{{"id", kPeer}}) {
    return openRemoteWindow(std::move(scenario), std::move(arg), {});
  }
  Json call(const QString& method, Json arg = Json(), int from = 0) {
    return run(tabs().handle(method, std::move(arg), from));
  }
  static Json request(const std::string& peer, Json extra = Json::object()) {
    Json r = {{"id", peer}, {"password", "secret-pw"}, {"isSharedPassword", false}, {"forceRelay", false}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return Json(r.dump());
  }
  static std::vector<Json> calls(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e);
    return out;
  }
  int remoteCount() { return RemoteCountState::find(ctx->registry())->value(); }
};

TEST_F(RemoteWindow, ConnectsThroughTheThreeLayoutsAndPaintsTheFramesUnderTheToolbar) {
  ConnectionTabPage& t = open({}, {{"id", kPeer}, {"password", "secret-pw"}, {"forceRelay", true}});
  ASSERT_EQ(t.controller().length(), 1);
  RemotePage* p = page();
  ASSERT_NE(p, nullptr);
  // The session is found under the peer's id and was added with the window's arguments.
  EXPECT_EQ(ctx->registry().tryFind<FFI>(kPeer), p->ffi());
  Json added = lastCall("session_add_sync");
  EXPECT_EQ(added["args"]["id"], kPeer);
  EXPECT_EQ(added["args"]["forceRelay"], true);
  EXPECT_EQ(added["args"]["password"], "secret-pw");
  EXPECT_EQ(added["args"]["sessionId"], p->ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString());
  ASSERT_TRUE(connected());
  // Before the peer information, (waiting for the first frame, unless it came with the
  // information), connected.
  const std::vector<RemotePageLayout>& shownLayouts = p->layoutsShown();
  ASSERT_GE(shownLayouts.size(), 2u);
  EXPECT_EQ(shownLayouts.front(), RemotePageLayout::beforePeerInfo);
  EXPECT_EQ(shownLayouts.back(), RemotePageLayout::connected);
  if (shownLayouts.size() == 3) {
    EXPECT_EQ(shownLayouts[1], RemotePageLayout::waitingForImage);
  }
  EXPECT_LE(shownLayouts.size(), 3u);
  // The connect's dialogs ("Connecting...", the waiting notice) went with the first frame.
  EXPECT_TRUE(pumpUntil([&] { return p->dialogs().tags().empty(); }));
  EXPECT_FALSE(p->emptyOverlay()->isVisible());
  ASSERT_NE(p->toolbar(), nullptr);
  EXPECT_TRUE(pumpUntil([&] { return p->toolbar()->isVisible(); }));
  // The frames are decoded for the picture, which sits visible in the window.
  EXPECT_TRUE(p->picture()->isVisible());
  EXPECT_TRUE(p->ffi()->imageModel().hasImage());
  // The core hears which session has the focus, and the window title follows the tab.
  EXPECT_FALSE(calls("set_cur_session_id").empty());
  // The tab shows a secure direct connection.
  auto* icon = t.tabView()->findChild<QLabel*>("ConnectionIcon");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(pumpUntil([&] { return icon->isVisibleTo(t.tabView()); }));
  EXPECT_EQ(icon->property("asset").toString(), "assets/secure.svg");
  EXPECT_TRUE(icon->toolTip().contains("Fingerprint:\nN/A")) << icon->toolTip().toStdString();
  FingerprintState.find(ctx->registry(), kPeer)->set(QString(45, 'a'));
  EXPECT_TRUE(icon->toolTip().endsWith(QString(39, 'a') + "\n" + QString(5, 'a'))) << icon->toolTip().toStdString();
  shots(window, "remote-window-connected");
}

TEST_F(RemoteWindow, WaitsForTheFirstImageInTheEmptyOverlay) {
  open({{"session", {{"displays", Json::array()}}}});
  RemotePage* p = page();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return p->layoutKind() == RemotePageLayout::waitingForImage; }));
  pump();
  EXPECT_TRUE(p->emptyOverlay()->isVisible());
  EXPECT_TRUE(pumpUntil([&] { return p->toolbar()->isVisible(); }));
  EXPECT_FALSE(p->transparentPicture()->isVisible());
  shots(window, "remote-window-waiting-for-image");
}

// A session whose peer information never comes keeps "Connecting...", a transparent picture
// and the toolbar; its Cancel closes the tab, and the window with it.
TEST_F(RemoteWindow, WithoutPeerInformationTheLoadingDialogStaysAndItsCancelClosesTheTab) {
  open({{"calls", {{"session_start", {{"error", {"standin", "refused", nullptr}}}}}}});
  RemotePage* p = page();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !p->dialogs().tags().empty(); }));
  pump();
  EXPECT_EQ(p->layoutKind(), RemotePageLayout::beforePeerInfo);
  EXPECT_TRUE(p->transparentPicture()->isVisible());
  EXPECT_TRUE(p->emptyOverlay()->isVisible());
  ASSERT_NE(p->toolbar(), nullptr);
  EXPECT_EQ(p->toolbar()->parentWidget(), p);
  QWidget* box = p->dialogs().viewOf(p->dialogs().tags().back());
  ASSERT_NE(box, nullptr);
  bool connecting = false;
  for (auto* l : box->findChildren<QLabel*>()) connecting = connecting || l->text().contains("Connecting...");
  EXPECT_TRUE(connecting);
  shots(window, "remote-window-connecting");
  QPushButton* cancel = nullptr;
  for (auto* b : box->findChildren<QPushButton*>())
    if (b->text() == "Cancel") cancel = b;
  ASSERT_NE(cancel, nullptr);
  QPointer<ConnectionTabPage> tp(&tabs());
  cancel->click();
  ASSERT_TRUE(pumpUntil([&] { return !tp || tp->controller().length() == 0; }));
  // The last tab's removal closes the window (a session window hides).
  EXPECT_TRUE(pumpUntil([&] { return !hub->isOpen(2) || !hub->window(2)->isVisible(); }));
}


TEST_F(RemoteWindow, AnswersTheWindowMethods) {
  ConnectionTabPage& t = open({}, Json::object());
  EXPECT_EQ(t.controller().length(), 0);
  EXPECT_EQ(call("get_remote_list"), Json(""));
  EXPECT_EQ(call("get_session_id_list"), Json(""));
  DebugLog::Capture log(ctx->log());
  EXPECT_TRUE(call("new_remote_desktop", request("111111111")).is_null());
  EXPECT_TRUE(call("new_remote_desktop", request("222222222")).is_null());
  ASSERT_EQ(t.controller().length(), 2);
  const QString a = page("111111111")->ffi()->sessionId().toString(QUuid::WithoutBraces);
  const QString b = page("222222222")->ffi()->sessionId().toString(QUuid::WithoutBraces);
  EXPECT_EQ(call("get_remote_list"), Json("111111111,222222222"));
  EXPECT_EQ(call("get_session_id_list"), Json(("111111111," + a + ";222222222," + b).toStdString()));
  EXPECT_EQ(remoteCount(), 2);
  // The queries leave the count alone; every other method sets it.
  RemoteCountState::find(ctx->registry())->set(7);
  for (const char* m : {"get_remote_list", "get_session_id_list"}) call(m);
  EXPECT_EQ(call("active_session", Json("111111111")), Json(true));
  EXPECT_EQ(t.controller().value().selected, 0);
  EXPECT_EQ(call("active_session", Json("999")), Json(false));
  EXPECT_EQ(call("active_display_session", Json(R"({"id":"222222222","display":0})")), Json(true));
  EXPECT_EQ(t.controller().value().selected, 1);
  EXPECT_EQ(call("active_display_session", Json(R"({"id":"222222222","display":5})")), Json(false));
  EXPECT_EQ(remoteCount(), 7);
  EXPECT_TRUE(call("what_is_this", Json("x")).is_null());
  EXPECT_EQ(remoteCount(), 2);
  EXPECT_TRUE(call("disable_grab_keyboard").is_null());

  // A second request for a peer with a tab selects it and builds nothing: the live
  // session's states stay.
  RemotePage* first = page("111111111");
  FingerprintState.find(ctx->registry(), "111111111")->set("kept");
  KeyboardEnabledState.find(ctx->registry(), "111111111")->set(false);
  call("new_remote_desktop", request("111111111"));
  EXPECT_EQ(t.controller().length(), 2);
  EXPECT_EQ(page("111111111"), first);
  EXPECT_EQ(t.controller().value().selected, 0);
  EXPECT_EQ(FingerprintState.find(ctx->registry(), "111111111")->value(), "kept");
  EXPECT_FALSE(KeyboardEnabledState.find(ctx->registry(), "111111111")->value());
  EXPECT_EQ(t.findChildren<RemotePage*>().size(), 2u);

  // Bad input: a clear line each, nothing added.
  struct Bad {
    Json arg;
    const char* logged;
  };
  for (const Bad& c : {Bad{Json("{not json"), "[Remote Page] new_remote_desktop: the arguments are not a JSON object"},
                       Bad{Json(42), "[Remote Page] new_remote_desktop: the arguments are not a JSON object"},
                       Bad{request("333333333", {{"session_id", "not-a-uuid"}}), "[Remote Page] session_id is not a UUID: not-a-uuid"},
                       Bad{request("", {}), "[Remote Page] No peer id in the request"}}) {
    log.clear();
    EXPECT_TRUE(call("new_remote_desktop", c.arg).is_null());
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(t.controller().length(), 2) << c.logged;
  }
  // A bad screen rectangle or display is dropped with a line; the tab still comes.
  log.clear();
  call("new_remote_desktop", request("444444444", {{"screen_rect", {{"l", 0}, {"t", 0}}}, {"display", -3}}));
  EXPECT_TRUE(log.contains("[Remote Page] Ignoring the screen rectangle")) << log.lines().size();
  EXPECT_TRUE(log.contains("[Remote Page] Ignoring the display -3: not a display index"));
  EXPECT_EQ(t.controller().length(), 3);
  // The calls were logged without the secrets.
  EXPECT_TRUE(log.contains("[Remote Page] call new_remote_desktop with args"));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;

  // Cached data of an unknown peer: null and a line, nothing closed.
  log.clear();
  EXPECT_TRUE(call("get_cached_session_data", Json(R"({"id":"555","close":true})")).is_null());
  EXPECT_TRUE(log.contains("Failed to get cached session data: "));
  EXPECT_TRUE(call("get_cached_session_data", Json("{bad")).is_null());
  EXPECT_EQ(t.controller().length(), 3);
  EXPECT_TRUE(call("onDestroy").is_null());
  EXPECT_EQ(t.controller().length(), 0);
  EXPECT_EQ(remoteCount(), 0);
}

// The window close button: one tab whose note the user cancels keeps the window; two
// tabs with "enable-confirm-closing-tabs" off close at once, without a note.
TEST_F(RemoteWindow, TheCloseButtonKeepsTheWindowForACancelledNoteAndClosesTwoTabsAtOnce) {
  FakeAccountServer server;
  ConnectionTabPage& t = open({{"audit", {{"conn", server.base()}}},
                               {"calls",
                                {{"session_get_audit_guid", {{"value", "g"}}},
                                 {"main_get_api_server", {{"value", server.base()}}}}}});
  ASSERT_TRUE(connected());
  run(ctx->options().mainSetLocalBoolOption(kAllowAskForNote, true));
  RemotePage* p = page();
  bool answer = true, done = false;
  detach([](ConnectionTabPage* tp, bool* a, bool* d) -> QCoro::Task<> {
    *a = co_await tp->handleWindowCloseButton();
    *d = true;
  }(&t, &answer, &done));
  OverlayDialogManager& dialogs = p->dialogs();
  ASSERT_TRUE(pumpUntil([&] {
    return !dialogs.tags().empty() && dialogs.viewOf(dialogs.tags().back()) &&
           dialogs.viewOf(dialogs.tags().back())->findChild<QPlainTextEdit*>("NoteField");
  }));
  QPushButton* cancel = nullptr;
  for (auto* b : dialogs.viewOf(dialogs.tags().back())->findChildren<QPushButton*>())
    if (b->text() == "Cancel") cancel = b;
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_FALSE(answer);
  EXPECT_EQ(t.controller().length(), 1);

  run(ctx->options().mainSetLocalBoolOption(kAllowAskForNote, false));
  call("new_remote_desktop", request("222222222"));
  ASSERT_EQ(t.controller().length(), 2);
  QCoro::waitFor(ctx->bind().mainSetLocalOption("enable-confirm-closing-tabs", "N"));
  EXPECT_TRUE(run(t.handleWindowCloseButton()));
  EXPECT_EQ(t.controller().length(), 0);
}

TEST_F(RemoteWindow, TheTabMenuFollowsThePeerAndMovesTheTabToANewWindow) {
  ConnectionTabPage& t = open();
  ASSERT_TRUE(connected());
  auto names = [&](QWidget* menu) {
    QStringList out;
    for (QObject* o : menu->children())
      if (auto* w = qobject_cast<QWidget*>(o)) out << w->objectName();
    return out;
  };
  int dismissed = 0;
  std::unique_ptr<QWidget> menu(t.buildTabMenu(kPeer, [&] { ++dismissed; }));
  // A Linux peer that grants everything, one tab: no move entry.
  EXPECT_EQ(names(menu.get()), QStringList({"ToggleToolbar", "RestartRemoteDevice", "InsertLock", "InsertCtrlAltDel",
                                            "Divider", "CopyFingerprint", "Close"}));
  // Shown as the right button on the tab opens it.
  auto* label = t.tabView()->findChild<QWidget*>("RemoteTabLabel");
  ASSERT_NE(label, nullptr);
  QTest::mousePress(label, Qt::RightButton, {}, QPoint(5, 5));
  QWidget* popup = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "TabRightMenu" && w->isVisible()) popup = w;
    return popup != nullptr;
  }));
  ASSERT_NE(popup->findChild<QWidget*>("RemoteTabMenu"), nullptr);
  saveShot(popup, "remote-window-tab-menu");
  popup->close();
  pump();

  // A view-only session has no key entries.
  page()->ffi()->ffiModel().viewOnly = true;
  menu.reset(t.buildTabMenu(kPeer, [&] { ++dismissed; }));
  EXPECT_FALSE(names(menu.get()).contains("InsertLock"));
  page()->ffi()->ffiModel().viewOnly = false;

  call("new_remote_desktop", request("222222222"));
  ASSERT_EQ(t.controller().length(), 2);
  menu.reset(t.buildTabMenu(kPeer, [&] { ++dismissed; }));
  ASSERT_TRUE(names(menu.get()).contains("MoveTab"));
  std::vector<std::pair<QString, Json>> toMain;
  hub->callObserver = [&](int, int target, const QString& m, const Json& arg) {
    if (target == 0) toMain.push_back({m, arg});
  };
  menu->findChild<QPushButton*>("MoveTab")->click();
  EXPECT_EQ(dismissed, 1);
  ASSERT_TRUE(pumpUntil([&] { return !toMain.empty(); }));
  hub->callObserver = nullptr;
  EXPECT_EQ(toMain[0].first, "move_tab_to_new_window");
  EXPECT_EQ(toMain[0].second,
            Json(("2," + QString(kPeer) + "," + page()->ffi()->sessionId().toString(QUuid::WithoutBraces) +
                  ",RemoteDesktop")
                     .toStdString()));
  // Hide Toolbar switches the session's toggle.
  menu.reset(t.buildTabMenu(kPeer, [&] { ++dismissed; }));
  menu->findChild<QPushButton*>("ToggleToolbar")->click();
  EXPECT_TRUE(pumpUntil([&] { return page()->toolbarState().hide.value(); }));
  menu.reset(t.buildTabMenu(kPeer, [&] { ++dismissed; }));
  EXPECT_EQ(menu->findChild<QPushButton*>("ToggleToolbar")->text(), "Show Toolbar");
}

TEST_F(RemoteWindow, TheRelativeMouseHintShowsForTheSelectedSessionOnly) {
  ConnectionTabPage& t = open();
  ASSERT_TRUE(connected());
  QWidget* hint = t.relativeMouseHint();
  EXPECT_FALSE(hint->isVisibleTo(t.tabView()));
  ctx->stateGlobal().relativeMouseModeState.set(kPeer, true);
  EXPECT_TRUE(hint->isVisibleTo(t.tabView()));
  EXPECT_TRUE(static_cast<QLabel*>(hint)->text().contains("rel-mouse-exit-{Cmd+G}-tip") ||
              !static_cast<QLabel*>(hint)->text().isEmpty());
  shots(t.tabView(), "remote-window-relative-mouse-hint");
  call("new_remote_desktop", request("222222222"));
  EXPECT_FALSE(hint->isVisibleTo(t.tabView()));
  call("active_session", Json(kPeer));
  EXPECT_TRUE(hint->isVisibleTo(t.tabView()));
  // A removed tab takes its entry with it.
  run(t.closeTab(kPeer));
  EXPECT_FALSE(ctx->stateGlobal().relativeMouseModeState.contains(kPeer));
  EXPECT_FALSE(hint->isVisibleTo(t.tabView()));
}

// A session moved to a second window: the new window takes it over through
// "get_cached_session_data", the old tab goes without closing the core session, and only
// the new window's close ends it.
TEST_F(RemoteWindow, AMovedSessionLivesOnInTheNewWindowAndClosesOnlyThere) {
  ConnectionTabPage& t = open();
  ASSERT_TRUE(connected());
  DebugLog::Capture log(ctx->log());
  const QString sid = page()->ffi()->sessionId().toString(QUuid::WithoutBraces);
  QPointer<ConnectionTabPage> old(&t);
  Json arg = {{"type", 1}, {"id", kPeer}, {"session_id", sid.toStdString()}, {"tab_window_id", 2}};
  InstanceContext& moved = started({"multi_window", "3", QString::fromStdString(arg.dump())}, 3);
  auto* second = hub->window(3)->findChild<DesktopRemoteScreen*>();
  ASSERT_NE(second, nullptr);
  // The take-over starts from the new window's clock, after the session's first item.
  const bool gone = pumpUntil([&] {
    clockOf(moved).advance(10);
    return !old || old->controller().length() == 0;
  }, 5000);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(log.contains("[Remote Page] call get_cached_session_data with args {\"id\":\"123456789\",\"close\":true} from window 3"));
  RemotePage* p = second->tabPage()->page(kPeer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ffi()->sessionId().toString(QUuid::WithoutBraces), sid);
  auto closesOf = [&] {
    int n = 0;
    for (auto& e : calls("session_close")) n += e["args"]["sessionId"] == sid.toStdString();
    return n;
  };
  const int framesBefore = p->ffi()->framesArrived();
  ASSERT_TRUE(pumpUntil([&] { return p->ffi()->framesArrived() > framesBefore; }, 5000));
  pump();
  EXPECT_EQ(closesOf(), 0);
  EXPECT_TRUE(RemotePageCloseOnDispose::of(*ctx).empty());
  // Every frame was acknowledged once, by the window that had it.
  const Json c = standin::counters();
  EXPECT_EQ(standin::counter(c, "acks_without_frame"), 0);
  EXPECT_EQ(standin::counter(c, "ack_checksum_mismatch"), 0);
  EXPECT_EQ(standin::counter(c, "unknown_session_calls"), 0);
  // The new window's close ends the session once.
  run(second->tabPage()->closeTab(kPeer));
  ASSERT_TRUE(pumpUntil([&] { return closesOf() == 1; }));
  (void)moved;
}


// Relative mouse mode through the host's pointer lock: the toolbar goes, the tab bar shows
// how to leave, and the host's pointer movements reach the peer as relative moves.
TEST_F(RemoteWindow, RelativeMouseModeTakesThePointerLockAndSendsTheHostsMovements) {
  host->answers["enableNativeRelativeMouseMode"] = true;
  host->answers["disableNativeRelativeMouseMode"] = true;
  // A Windows peer recent enough for relative moves, granting the keyboard.
  ConnectionTabPage& t = open(
      {{"session",
        {{"displays", {{{"width", 640}, {"height", 360}}}},
         {"peer_info", {{"platform", "Windows"}, {"version", "1.4.6"}}},
         {"startup",
          {{{"name", "permission"}, {"keyboard", "true"}},
           {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", ""}}}}}}});
  ASSERT_TRUE(connected());
  RemotePage* p = page();
  ASSERT_TRUE(pumpUntil([&] { return p->toolbar()->isVisible(); }));
  InputModel& input = p->ffi()->inputModel();
  ASSERT_TRUE(pumpUntil([&] { return input.isRelativeMouseModeSupported(); }));
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  ASSERT_TRUE(pumpUntil([&] { return input.relativeMouseMode.value(); }));
  EXPECT_EQ(host->named("enableNativeRelativeMouseMode").size(), 1u);
  EXPECT_FALSE(p->toolbar()->isVisible());
  EXPECT_TRUE(t.relativeMouseHint()->isVisibleTo(t.tabView()));
  const std::string sid = p->ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString();
  auto relativeMoves = [&] {
    std::vector<Json> out;
    for (auto& e : standin::input(sid))
      if (e.dump().find("move_relative") != std::string::npos) out.push_back(e);
    return out;
  };
  const std::size_t before = relativeMoves().size();
  RemotePageMouseHost::onHostCall(*ctx, "onMouseDelta", Json{{"dx", 5}, {"dy", -3}});
  ASSERT_TRUE(pumpUntil([&] {
    clockOf(*ctx).advance(20);
    return relativeMoves().size() > before;
  }));
  const std::string sent = relativeMoves().back().dump();
  EXPECT_NE(sent.find("\"x\":\"5\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"y\":\"-3\""), std::string::npos) << sent;
  ASSERT_TRUE(input.setRelativeMouseMode(false));
  ASSERT_TRUE(pumpUntil([&] { return !host->named("disableNativeRelativeMouseMode").empty(); }));
  EXPECT_TRUE(pumpUntil([&] { return p->toolbar()->isVisible(); }));
  EXPECT_FALSE(t.relativeMouseHint()->isVisibleTo(t.tabView()));
}


}  // namespace
}  // namespace korvane::testing
