// The view-camera window over camera sessions of the stand-in core: the camera's own frames
// painted, the pointer over the picture sending nothing, the window's methods, a tab handed
// to another window keeping its session, frames that change size mid-stream, the tab menu,
// and the window opened from a peer card of the main window.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <log/capture.hpp>

#include "common/widgets/peer_card_menu.hpp"
#include "desktop/pages/view_camera_page.hpp"
#include "desktop/pages/view_camera_tab_page.hpp"
#include "desktop/screen/desktop_view_camera_screen.hpp"
#include "desktop/widgets/camera_pointer_region.hpp"
#include "desktop/widgets/popup_menu/menu_entries.hpp"
#include "desktop/widgets/remote_image/camera_image_paint.hpp"
#include "desktop/widgets/remote_overlays.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"
#include "desktop/widgets/toolbar_state.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/overlay_layer.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(ViewCameraTexts, MethodLogRedactsSecretsAndTheMoveTextNamesTheKind) {
  const Json arg = Json(Json({{"id", "p1"}, {"password", "hunter2"}, {"connToken", "tok-9"}, {"forceRelay", true}}).dump());
  const QString line = viewCameraMethodLogLine("new_view_camera", arg, 0);
  EXPECT_EQ(line, R"([View Camera Page] call new_view_camera with args {"id":"p1","password":"<redacted>",)"
                  R"("connToken":"<redacted>","forceRelay":true} from window 0)");
  EXPECT_EQ(viewCameraMethodLogLine("active_session", Json("p1"), 3),
            "[View Camera Page] call active_session with args p1 from window 3");
  const QUuid sid = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(viewCameraMoveTabArgument(2, "p1", sid), "2,p1,0f8fad5b-d9cb-469f-a165-70867728950e,ViewCamera");
  using E = ViewCameraTabMenuEntry;
  EXPECT_EQ(viewCameraTabMenuEntries(1), (std::vector<E>{E::toggleToolbar, E::divider, E::copyFingerprint, E::close}));
  EXPECT_EQ(viewCameraTabMenuEntries(2),
            (std::vector<E>{E::toggleToolbar, E::moveTab, E::divider, E::copyFingerprint, E::close}));
}

// The camera the tests look at: 64 x 48, its frames at 30 per second.
Json cameraSession(Json camera = Json::object()) {
  if (!camera.contains("displays")) camera["displays"] = {{{"width", 64}, {"height", 48}}};
  return {{"fps", 30},
          {"camera", camera},
          {"startup",
           {{{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", ""}}}}};
}

class ViewCameraWindow : public ShellTest {
 protected:
  // The main window, then a camera window (id 2) for `peer`.
  ViewCameraTabPage& open(const std::string& peer, Json session = cameraSession()) {
    standin::scenario({{"session", std::move(session)}});
    main = &started({});
    // The core's view style for new sessions; without one the canvas keeps no size.
    await(main->bind().mainSetUserDefaultOption("view_style", "original"));
    Json arg = {{"type", 3},          {"id", peer},           {"password", "pw-secret"},
                {"forceRelay", false}, {"isSharedPassword", false}, {"connToken", "tok-secret"}};
    ctx = &started({"multi_window", "2", QString::fromStdString(arg.dump())}, 2);
    window = hub->window(2);
    window->resize(720, 480);
    screen = window->findChild<DesktopViewCameraScreen*>();
    EXPECT_NE(screen, nullptr);
    settle();
    return *screen->tabPage();
  }
  void settle() {
    pump();
    clockOf(*ctx).advance(100);
    pump();
  }
  ViewCameraPage& page(const QString& peer) {
    ViewCameraPage* p = screen->tabPage()->page(peer);
    EXPECT_NE(p, nullptr) << peer.toStdString();
    return *p;
  }
  // Until the page shows the camera's image, painted at least once.
  bool showsFrames(ViewCameraPage& p) {
    const bool ok = pumpUntil([&] {
      return p.showsImage() && p.picture() && p.ffi()->imageModel().hasImage() && p.picture()->framesPainted() > 0;
    });
    if (!ok)
      ADD_FAILURE() << "shows image " << p.showsImage() << ", picture " << (p.picture() != nullptr) << ", decoded "
                    << p.ffi()->imageModel().hasImage() << ", frames " << p.ffi()->framesArrived() << ", painted "
                    << (p.picture() ? p.picture()->framesPainted() : -1) << ", peer info "
                    << p.ffi()->ffiModel().pi.isSet << ", canvas " << p.ffi()->canvasModel().size.width() << "x"
                    << p.ffi()->canvasModel().size.height() << " scale " << p.ffi()->canvasModel().scale
                    << ", layout " << (p.picture() ? int(p.picture()->layout().kind) : -1) << ", visible "
                    << (p.picture() ? p.picture()->isVisible() : false) << " "
                    << (p.picture() ? p.picture()->width() : 0) << "x" << (p.picture() ? p.picture()->height() : 0)
                    << ", page " << p.isVisible() << " " << p.width() << "x" << p.height();
    return ok;
  }
  Json call(const QString& method, Json arg = Json(), int from = 0) {
    return run(screen->tabPage()->handle(method, std::move(arg), from));
  }
  static Json request(const std::string& peer) {
    return Json(Json({{"id", peer}, {"password", "pw2-secret"}, {"connToken", "tok2-secret"}}).dump());
  }
  // The calls of the core's journal since `from` made for session `sid`.
  static std::vector<std::string> callsFor(const QUuid& sid, std::size_t from = 0) {
    std::vector<std::string> out;
    const std::string id = sid.toString(QUuid::WithoutBraces).toStdString();
    json j = standin::journal();
    for (std::size_t i = from; i < j.size(); ++i)
      if (j[i]["args"].is_object() && j[i]["args"].value("sessionId", "") == id) out.push_back(j[i]["call"]);
    return out;
  }
  static std::size_t journalSize() { return standin::journal().size(); }
  // The camera picture as painted: the pixel of image point (x, y).
  static QRgb paintedPixel(ViewCameraPage& p, double x, double y) {
    CanvasModel& canvas = p.ffi()->canvasModel();
    const QImage shot = p.picture()->viewport()->grab().toImage();
    const QPoint at(int(canvas.x + x * canvas.scale), int(canvas.y + y * canvas.scale));
    return shot.pixel(at);
  }
  void shots(QWidget* w, const QString& name) {
    for (bool dark : {false, true}) {
      applyTheme(w->window(), dark);
      settle();
      saveShot(w, name + (dark ? "-dark" : "-light"));
    }
    applyTheme(w->window(), false);
    settle();
  }

  InstanceContext* main = nullptr;
  InstanceContext* ctx = nullptr;
  NativeWindow* window = nullptr;
  DesktopViewCameraScreen* screen = nullptr;
};

// A camera pixel: blue = y, green = x, red = 192 and up with the frame number.
void expectCameraPixel(QRgb px, int x, int y, int tolerance, const char* where) {
  EXPECT_NEAR(qBlue(px), y, tolerance) << where;
  EXPECT_NEAR(qGreen(px), x, tolerance) << where;
  EXPECT_GE(qRed(px), 192 - tolerance) << where;
}

TEST_F(ViewCameraWindow, OpensTheCameraSessionAndPaintsItsFrames) {
  klog::ScopedCapture capture;
  ViewCameraTabPage& tabs = open("cam1");
  EXPECT_EQ(tabs.peers(), QStringList{"cam1"});
  EXPECT_EQ(ctx->registry().find<DesktopTabController>().get(), &tabs.controller());
  EXPECT_EQ(tabs.controller().tabType(), DesktopTabType::viewCamera);
  ViewCameraPage& p = page("cam1");
  // Added as a camera session with the window's password and token, started, registered
  // under the peer id.
  Json add = lastCall("session_add_sync")["args"];
  EXPECT_EQ(add["id"], "cam1");
  EXPECT_EQ(add["isViewCamera"], true);
  EXPECT_EQ(add["password"], "pw-secret");
  EXPECT_EQ(add["connToken"], "tok-secret");
  EXPECT_EQ(add["sessionId"], p.ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString());
  EXPECT_EQ(ctx->registry().find<FFI>("cam1"), p.ffi());
  EXPECT_EQ(p.ffi()->connType(), ConnType::viewCamera);
  EXPECT_TRUE(pumpUntil([&] { return window->windowTitle().startsWith("cam1 - "); }))
      << window->windowTitle().toStdString();
  // The window's arguments reach the log with their secrets blotted out.
  EXPECT_TRUE(capture.matching("pw-secret").empty());
  EXPECT_TRUE(capture.matching("tok-secret").empty());

  ASSERT_TRUE(showsFrames(p));
  EXPECT_TRUE(tabs.isVisible());
  // The decoded frame is the camera's picture at the camera's size, not a desktop's.
  const QImage& image = p.ffi()->imageModel().images().begin()->second;
  EXPECT_EQ(image.size(), QSize(64, 48));
  expectCameraPixel(image.pixel(40, 20), 40, 20, 0, "decoded");
  expectCameraPixel(image.pixel(3, 30), 3, 30, 0, "decoded");
  // And painted so: the picture shows it where the canvas puts it.
  expectCameraPixel(paintedPixel(p, 40.5, 20.5), 40, 20, 2, "painted");
  expectCameraPixel(paintedPixel(p, 10.5, 40.5), 10, 40, 2, "painted");
  // The frames go on arriving and being painted.
  const int painted = p.picture()->framesPainted();
  EXPECT_TRUE(pumpUntil([&] { return p.picture()->framesPainted() > painted + 2; }));
  // The loading dialog went with the first image; the camera's toolbar is there.
  ASSERT_NE(p.toolbar(), nullptr);
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    return p.toolbar()->isVisible();
  })) << p.toolbar()->state().initialized() << " " << p.toolbar()->docking().dockingResolved() << " "
      << p.toolbar()->state().hide() << " " << p.toolbar()->parentWidget()->objectName().toStdString() << " "
      << p.toolbar()->geometry().x() << "," << p.toolbar()->geometry().y() << " " << p.toolbar()->width();
  shots(window, "view-camera-window");
  // Not an Android peer: no mobile-action buttons.
  EXPECT_EQ(p.mobileActionsEntry(), nullptr);
}

TEST_F(ViewCameraWindow, AnAndroidCameraShowsTheMobileActionButtonsWhileTheirFlagIsOn) {
  Json session = cameraSession();
  session["peer_info"] = {{"platform", "Android"}};
  open("cam1", session);
  ViewCameraPage& p = page("cam1");
  ASSERT_TRUE(showsFrames(p));
  ASSERT_TRUE(pumpUntil([&] { return p.mobileActionsEntry() && p.mobileActionsEntry()->isVisible(); }));
  QPointer<OverlayEntry> entry = p.mobileActionsEntry();
  EXPECT_TRUE(p.isAncestorOf(entry));
  EXPECT_EQ(p.mobileActions().entry.data(), entry.data());
  shots(window, "view-camera-mobile-actions");
  // The flag hides and shows them (the toolbar's button sets it).
  run(p.mobileActions().setMobileActionsOverlayVisible(false, false));
  EXPECT_FALSE(entry->isVisible());
  run(p.mobileActions().setMobileActionsOverlayVisible(true, false));
  EXPECT_TRUE(entry->isVisible());
  // Their hide button turns the flag off, and stores it.
  QTest::mouseClick(entry->view()->findChild<QToolButton*>("hide"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !p.mobileActions().visible(); }));
  EXPECT_FALSE(entry->isVisible());
  EXPECT_EQ(ctx->bind().getLocalVantileOption(kShowMobileActionsKey), "N");
  // The page goes: the buttons go with it, and the stored choice stays the user's.
  run(p.mobileActions().setMobileActionsOverlayVisible(true));
  EXPECT_TRUE(entry->isVisible());
  run(screen->tabPage()->closeTab("cam1"));
  EXPECT_TRUE(pumpUntil([&] { return !entry; }));
  EXPECT_EQ(ctx->bind().getLocalVantileOption(kShowMobileActionsKey), "Y");
}

TEST_F(ViewCameraWindow, ARebuildKeepsTheDialogsForThreeSecondsAfterAPrivacyModeToggle) {
  open("cam1");
  ViewCameraPage& p = page("cam1");
  ASSERT_TRUE(showsFrames(p));
  const QUuid sid = p.ffi()->sessionId();
  auto& toggled = toolbar::PrivacyModeToggleTime::of(*ctx);
  auto now = toggled.now();
  toggled.setNow([&now] { return now; });
  // The session's model changes after the page's own listener ran: a rebuild.
  int rebuilds = 0;
  QObject counter;
  p.ffi()->ffiModel().listen(&counter, [&] { ++rebuilds; });
  // Privacy mode as the toolbar toggles it: the time noted, the peer asked; its answer
  // changes the session's model.
  auto toggle = [&] {
    const int before = rebuilds;
    toggled.touch();
    await(ctx->bind().sessionTogglePrivacyMode(sid, "privacy_mode_impl_mag", true));
    return pumpUntil([&] { return rebuilds > before; });
  };
  OverlayDialogManager& dialogs = p.dialogs();
  const QString tag = dialogs.showLoading("Connecting...");
  BlockableOverlay* overlay = p.overlay();
  auto state = overlay->state();
  ASSERT_TRUE(toggle());
  EXPECT_TRUE(dialogs.existing(tag));
  EXPECT_EQ(p.overlay(), overlay);
  EXPECT_EQ(p.overlay()->state(), state);
  // Three seconds later a rebuild still keeps them; just after, it clears them.
  const int before = rebuilds;
  now += std::chrono::seconds(3);
  await(ctx->bind().sessionTogglePrivacyMode(sid, "privacy_mode_impl_mag", false));
  ASSERT_TRUE(pumpUntil([&] { return rebuilds > before; }));
  EXPECT_TRUE(dialogs.existing(tag));
  EXPECT_EQ(p.overlay()->state(), state);
  const int later = rebuilds;
  now += std::chrono::milliseconds(1);
  await(ctx->bind().sessionTogglePrivacyMode(sid, "privacy_mode_impl_mag", true));
  ASSERT_TRUE(pumpUntil([&] { return rebuilds > later; }));
  EXPECT_FALSE(dialogs.existing(tag));
  EXPECT_NE(p.overlay()->state(), state);
  ASSERT_NE(p.overlay(), nullptr);
  EXPECT_TRUE(p.overlay()->isVisible());
  EXPECT_TRUE(showsFrames(p));
}

TEST_F(ViewCameraWindow, ThePointerOverTheCameraSendsNothingAndAPressTakesTheFocus) {
  open("cam1");
  ViewCameraPage& p = page("cam1");
  ASSERT_TRUE(showsFrames(p));
  window->activateWindow();
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QWidget* picture = p.picture()->viewport();
  const QUuid sid = p.ffi()->sessionId();
  const std::size_t mark = journalSize();
  const QPoint center = picture->rect().center();
  // Mouse events as the window hands them to the picture under the pointer.
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(at), picture->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(picture, &e);
  };
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(p.picture(), &enter);
  EXPECT_TRUE(p.cursorOverImage().value());
  send(QEvent::MouseMove, center, Qt::NoButton, Qt::NoButton);
  send(QEvent::MouseMove, center + QPoint(5, 7), Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(p.pointerRegion()->hovers(), 2);
  p.focusNode()->clearFocus();
  EXPECT_FALSE(p.focusNode()->hasFocus());
  send(QEvent::MouseButtonPress, center, Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, center + QPoint(9, 9), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, center, Qt::LeftButton, Qt::NoButton);
  send(QEvent::MouseButtonDblClick, center, Qt::LeftButton, Qt::LeftButton);
  {
    QWheelEvent w(QPointF(center), picture->mapToGlobal(QPointF(center)), QPoint(), QPoint(0, 120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(picture, &w);
  }
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(p.picture(), &leave);
  EXPECT_FALSE(p.cursorOverImage().value());
  EXPECT_TRUE(pumpUntil([&] { return p.focusNode()->hasFocus(); }));
  // A call made now comes after anything the pointer made the page send.
  await(ctx->bind().sessionGetToggleOption(sid, "view-only"));
  for (const std::string& c : callsFor(sid, mark)) {
    EXPECT_NE(c, "session_send_mouse");
    EXPECT_NE(c, "session_send_pointer");
  }
  for (auto& e : standin::input(sid.toString(QUuid::WithoutBraces).toStdString())) {
    EXPECT_NE(e.value("call", ""), "session_send_mouse");
    EXPECT_NE(e.value("call", ""), "session_send_pointer");
  }
}

TEST_F(ViewCameraWindow, TheWindowsStatesReachTheWindowStateAndTheWakeLock) {
  open("cam1");
  ViewCameraPage& p = page("cam1");
  ASSERT_TRUE(showsFrames(p));
  EXPECT_EQ(ctx->wakelock().keys().size(), 1u);
  window->setWindowState(Qt::WindowFullScreen);
  EXPECT_TRUE(pumpUntil([&] { return ctx->stateGlobal().fullscreen.value(); }));
  window->setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(pumpUntil([&] { return !ctx->stateGlobal().fullscreen.value(); }));
  window->setWindowState(Qt::WindowMinimized);
  EXPECT_TRUE(pumpUntil([&] { return ctx->wakelock().keys().empty(); }));
  window->setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(pumpUntil([&] { return ctx->wakelock().keys().size() == 1; }));
  // The page's key goes with the page.
  run(screen->tabPage()->closeTab("cam1"));
  EXPECT_TRUE(pumpUntil([&] { return ctx->wakelock().keys().empty(); }));
}

TEST_F(ViewCameraWindow, AnswersTheWindowMethods) {
  klog::ScopedCapture capture;
  ViewCameraTabPage& tabs = open("cam1");
  ASSERT_TRUE(showsFrames(page("cam1")));
  call("new_view_camera", request("cam2"));
  settle();
  EXPECT_EQ(tabs.peers(), (QStringList{"cam1", "cam2"}));
  EXPECT_EQ(tabs.pagesBuilt(), 2);
  EXPECT_EQ(tabs.controller().value().selected, 1);
  EXPECT_EQ(RemoteCountState::find(ctx->registry())->value(), 2);
  Json add = lastCall("session_add_sync")["args"];
  EXPECT_EQ(add["id"], "cam2");
  EXPECT_EQ(add["connToken"], "tok2-secret");
  EXPECT_TRUE(capture.matching("tok2-secret").empty());
  EXPECT_EQ(capture.matching("[View Camera Page] call new_view_camera with args ").size(), 1u);

  // A request for a peer with a tab builds no page: the running session's shared states stay.
  FingerprintState.find(ctx->registry(), "cam1")->set("AB:CD");
  KeyboardEnabledState.find(ctx->registry(), "cam1")->set(false);
  call("new_view_camera", request("cam1"));
  settle();
  EXPECT_EQ(tabs.pagesBuilt(), 2);
  EXPECT_EQ(tabs.peers(), (QStringList{"cam1", "cam2"}));
  EXPECT_EQ(tabs.controller().value().selected, 0);
  EXPECT_EQ(FingerprintState.find(ctx->registry(), "cam1")->value(), "AB:CD");
  EXPECT_FALSE(KeyboardEnabledState.find(ctx->registry(), "cam1")->value());
  // A session id that is no UUID opens nothing.
  call("new_view_camera", Json(R"({"id":"cam3","session_id":"not-a-uuid"})"));
  EXPECT_EQ(tabs.peers(), (QStringList{"cam1", "cam2"}));

  const QString s1 = page("cam1").ffi()->sessionId().toString(QUuid::WithoutBraces);
  const QString s2 = page("cam2").ffi()->sessionId().toString(QUuid::WithoutBraces);
  EXPECT_EQ(call("get_remote_list"), Json("cam1,cam2"));
  EXPECT_EQ(call("get_session_id_list"), Json(("cam1," + s1 + ";cam2," + s2).toStdString()));
  EXPECT_EQ(call("active_session", Json("cam2")), Json(true));
  EXPECT_EQ(tabs.controller().value().selected, 1);
  EXPECT_EQ(call("active_session", Json("nobody")), Json(false));
  EXPECT_EQ(call("active_display_session", Json(R"({"id":"cam1","display":1})")), Json(false));
  EXPECT_EQ(tabs.controller().value().selected, 1);
  EXPECT_EQ(call("active_display_session", Json(R"({"id":"cam1","display":0})")), Json(true));
  EXPECT_EQ(tabs.controller().value().selected, 0);
  EXPECT_EQ(call("get_cached_session_data", Json(R"({"id":"nobody","close":true})")), Json());
  EXPECT_EQ(capture.matching("Failed to get cached session data: ").size(), 1u);
  EXPECT_EQ(tabs.peers(), (QStringList{"cam1", "cam2"}));
  EXPECT_EQ(call("set_fullscreen", Json("true")), Json());
  EXPECT_TRUE(ctx->stateGlobal().fullscreen.value());
  call("set_fullscreen", Json("no"));
  EXPECT_FALSE(ctx->stateGlobal().fullscreen.value());
  EXPECT_EQ(call("disable_grab_keyboard"), Json());
  EXPECT_EQ(call("some_other_method"), Json());
  // The coordinates of the selected camera: its displays and this window's frame.
  Json coords = call("remote_window_coords");
  ASSERT_TRUE(coords.is_string());
  Json c = Json::parse(coords.get<std::string>());
  EXPECT_EQ(c["remoteRect"], Json::parse(R"({"l":0.0,"t":0.0,"w":64.0,"h":48.0})"));
}

TEST_F(ViewCameraWindow, ATabHandedToAnotherWindowKeepsItsSessionAndTheLastTabClosesTheWindow) {
  klog::ScopedCapture capture;
  ViewCameraTabPage& tabs = open("cam1");
  call("new_view_camera", request("cam2"));
  settle();
  ViewCameraPage& p2 = page("cam2");
  ASSERT_TRUE(showsFrames(p2));
  const QUuid sid1 = page("cam1").ffi()->sessionId(), sid2 = p2.ffi()->sessionId();
  std::size_t mark = journalSize();
  Json cached = call("get_cached_session_data", Json(R"({"id":"cam2","close":true})"));
  ASSERT_TRUE(cached.is_string());
  Json data = Json::parse(cached.get<std::string>());
  EXPECT_TRUE(data.contains("peerInfo"));
  EXPECT_TRUE(data.contains("permissions"));
  settle();
  EXPECT_EQ(tabs.peers(), QStringList{"cam1"});
  const std::string disposed2 = "VIEW CAMERA PAGE dispose session " + sid2.toString(QUuid::WithoutBraces).toStdString() + " cam2";
  EXPECT_TRUE(pumpUntil([&] { return capture.matching(disposed2).size() == 1; }));
  pump();
  // Kept open for the window that takes it over: neither closed nor left by the pointer.
  for (const std::string& c : callsFor(sid2, mark)) {
    EXPECT_NE(c, "session_close");
    EXPECT_NE(c, "session_enter_or_leave");
  }
  EXPECT_EQ(ctx->registry().tryFind<FFI>("cam2"), nullptr);

  // Closing the other tab closes its session, and the window with its last tab.
  mark = journalSize();
  run(tabs.closeTab("cam1"));
  EXPECT_TRUE(pumpUntil([&] {
    auto calls = callsFor(sid1, mark);
    return std::find(calls.begin(), calls.end(), "session_close") != calls.end();
  }));
  EXPECT_TRUE(pumpUntil([&] {
    if (hub->isOpen(2)) clockOf(*ctx).advance(100);
    return !hub->isOpen(2) || !hub->window(2)->isVisible();
  }));
}

TEST_F(ViewCameraWindow, CameraFramesOfAnotherSizeKeepTheLastGoodPicture) {
  klog::ScopedCapture capture;
  open("cam1", cameraSession({{"resize", {{"after", 2}, {"width", 32}, {"height", 80}}}}));
  ViewCameraPage& p = page("cam1");
  ASSERT_TRUE(showsFrames(p));
  EXPECT_TRUE(pumpUntil([&] { return capture.matching("onRgba error").size() >= 3; }));
  // Each refused frame is still acknowledged: more keep coming.
  const std::size_t refused = capture.matching("onRgba error").size();
  EXPECT_TRUE(pumpUntil([&] { return capture.matching("onRgba error").size() > refused + 2; }));
  const QImage& image = p.ffi()->imageModel().images().begin()->second;
  EXPECT_EQ(image.size(), QSize(64, 48));
  // The picture of frame 1, the last of the announced size.
  EXPECT_EQ(image.pixel(40, 20), qRgb(193, 40, 20));
  expectCameraPixel(paintedPixel(p, 40.5, 20.5), 40, 20, 2, "painted");
}

TEST_F(ViewCameraWindow, TheTabMenuOffersWhatACameraTabCanDo) {
  ViewCameraTabPage& tabs = open("cam1");
  ViewCameraPage& p1 = page("cam1");
  ASSERT_TRUE(showsFrames(p1));
  // The right button on the tab opens the menu once the session knows its peer.
  DesktopTab* bar = tabs.tabView();
  ASSERT_EQ(bar->tabWidgets().size(), 1u);
  auto* content = bar->tabWidgets()[0]->findChild<QWidget*>("ViewCameraTab");
  ASSERT_NE(content, nullptr);
  auto* icon = content->findChild<QLabel*>("connectionIcon");
  EXPECT_TRUE(pumpUntil([&] { return icon->isVisible(); }));
  EXPECT_EQ(icon->property("asset").toString(), "assets/secure.svg");
  EXPECT_TRUE(icon->toolTip().endsWith("Fingerprint:\nN/A")) << icon->toolTip().toStdString();
  QTest::mousePress(content, Qt::RightButton, {}, content->rect().center());
  QWidget* popup = nullptr;
  EXPECT_TRUE(pumpUntil([&] {
    popup = QApplication::activePopupWidget();
    return popup && popup->findChild<QWidget*>("ViewCameraTabMenu");
  }));
  ASSERT_NE(popup, nullptr);
  auto names = [](QWidget* menu) {
    std::vector<std::string> out;
    for (auto* w : menu->findChild<QWidget*>("ViewCameraTabMenu")->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      out.push_back(w->objectName().toStdString());
    return out;
  };
  EXPECT_EQ(names(popup), (std::vector<std::string>{"toggleToolbar", "divider", "copyFingerprint", "close"}));
  saveShot(popup, "view-camera-tab-menu");
  popup->close();

  // With a second tab the tab moves to a new window: the main window hears of it.
  call("new_view_camera", request("cam2"));
  settle();
  std::vector<Json> moves;
  hub->callObserver = [&](int from, int to, const QString& m, const Json& arg) {
    if (to == 0 && m == "move_tab_to_new_window") moves.push_back(Json({from, arg}));
  };
  bool closed = false;
  QWidget* menu = tabs.buildTabMenu("cam1", [&] { closed = true; });
  auto* move = menu->findChild<QPushButton*>("moveTab");
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->text(), "Move tab to new window");
  EXPECT_EQ(menu->findChild<QPushButton*>("toggleToolbar")->text(), "Hide Toolbar");
  move->click();
  EXPECT_TRUE(closed);
  ASSERT_TRUE(pumpUntil([&] { return !moves.empty(); }));
  const std::string sid = p1.ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString();
  EXPECT_EQ(moves[0], Json({2, "2,cam1," + sid + ",ViewCamera"}));
  delete menu;
  // The new window takes the session over, and this one lets its tab go.
  // Every window's clock moves on: the new window asks for the session's data on a timer.
  auto tick = [this] {
    for (auto& [instance, clock] : clocks) clock->advance(20);
  };
  EXPECT_TRUE(pumpUntil([&] {
    tick();
    return tabs.peers() == QStringList{"cam2"};
  }));
  ViewCameraTabPage* other = nullptr;
  EXPECT_TRUE(pumpUntil([&] {
    tick();
    other = hub->isOpen(3) ? hub->window(3)->findChild<ViewCameraTabPage*>() : nullptr;
    return other && other->page("cam1") && other->page("cam1")->ffi();
  }));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->page("cam1")->ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString(), sid);
}

TEST_F(ViewCameraWindow, APeerCardOfTheMainWindowOpensACameraWindowPaintingTheCamera) {
  standin::scenario({{"session", cameraSession()}, {"peers", {{{"id", "55"}}}}});
  main = &started({});
  await(main->bind().mainSetUserDefaultOption("view_style", "original"));
  // An administrator may open camera sessions.
  await(main->bind().mainSetLocalOption("access_token", "t0ken"));
  await(main->bind().mainSetLocalOption("user_info", R"({"name":"admin","is_admin":true})"));
  Peer peer;
  peer.id = "55";
  peer.platform = "Windows";
  auto entries = run(buildPeerCardMenu(PeerCardMenuEnv::of(*main, nullptr), peer, PeerTabIndex::recent));
  ASSERT_GE(entries.size(), 3u);
  auto viewCamera = std::dynamic_pointer_cast<MenuEntryButton>(entries[2]);
  ASSERT_TRUE(viewCamera);
  QWidget* label = viewCamera->labelBuilder(MenuTextStyle{});
  ASSERT_NE(label, nullptr);
  auto* text = qobject_cast<QLabel*>(label) ? qobject_cast<QLabel*>(label) : label->findChild<QLabel*>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "View camera");
  delete label;
  MenuNavigator nav{[] { return false; }, [] {}};
  viewCamera->press(nav);
  int id = -1;
  ASSERT_TRUE(pumpUntil([&] {
    for (int i = 1; i <= 3 && id < 0; ++i)
      if (hub->isOpen(i) && hub->window(i)->findChild<DesktopViewCameraScreen*>() && hub->window(i)->isVisible()) id = i;
    return id > 0;
  }));
  window = hub->window(id);
  ctx = instance(id);
  screen = window->findChild<DesktopViewCameraScreen*>();
  window->resize(720, 480);
  EXPECT_EQ(screen->tabPage()->peers(), QStringList{"55"});
  ViewCameraPage& p = page("55");
  EXPECT_EQ(lastCall("session_add_sync")["args"]["isViewCamera"], true);
  ASSERT_TRUE(showsFrames(p));
  expectCameraPixel(paintedPixel(p, 30.5, 12.5), 30, 12, 2, "painted");
  saveShot(window, "view-camera-window-from-peer-card");
}

}  // namespace
}  // namespace korvane::testing
