// What a session window gives its sessions, as the shell wires it: the window's kind, its
// per-peer states, its dialog manager and boxes, the other windows, and its screens.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/multi_window_manager.hpp"
#include "main/overlay_layer.hpp"
#include "main/screens.hpp"
#include "main/session_window.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/translate.hpp"
#include "models/session_model/session_utils.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

class SessionWindowTest : public ShellTest {
 protected:
  // The main window and a remote-desktop window of peer "a" (window 1).
  InstanceContext& sessionWindow() {
    main = &started({});
    QCoro::waitFor(korvaneWinManager(*main).newRemoteDesktop("a", {}));
    EXPECT_TRUE(pumpUntil([&] { return hub->isOpen(1) && hub->window(1)->isVisible(); }));
    return *instance(1);
  }
  InstanceContext* main = nullptr;
};

TEST_F(SessionWindowTest, PerPeerStatesReachTheWindowsObservables) {
  InstanceContext& sub = sessionWindow();
  SessionWindow w;
  wireSessionWindow(sub, &dialogManagerOf(sub), w);
  EXPECT_EQ(w.kind, SessionWindow::Kind::remoteDesktop);
  Registry& r = sub.registry();
  initSharedStates(r, "a");
  ConnectionTypeState::init(r, "a");
  w.setCurrentDisplay("a", 2);
  w.setKeyboardEnabled("a", false);
  w.setPrivacyMode("a", "privacy_mode_impl_mag");
  w.setBlockInput("a", true);
  w.setShowRemoteCursor("a", true);
  w.setFingerprint("a", "ab:cd");
  w.setConnectionType("a", true, false, "TCP");
  EXPECT_EQ(CurrentDisplayState.find(r, "a")->value(), 2);
  EXPECT_FALSE(KeyboardEnabledState.find(r, "a")->value());
  EXPECT_EQ(PrivacyModeState.find(r, "a")->value(), "privacy_mode_impl_mag");
  EXPECT_TRUE(BlockInputState.find(r, "a")->value());
  EXPECT_TRUE(ShowRemoteCursorState.find(r, "a")->value());
  EXPECT_EQ(FingerprintState.find(r, "a")->value(), "ab:cd");
  auto type = ConnectionTypeState::find(r, "a");
  EXPECT_EQ(type->secure.value(), "secure");
  EXPECT_EQ(type->direct.value(), "_relay");
  EXPECT_EQ(type->streamType.value(), "TCP");
  // A peer whose states the window has not made is left alone.
  w.setCurrentDisplay("b", 1);
  w.setConnectionType("b", true, true, "");
  EXPECT_FALSE(r.tryFind<PeerState<int>::Value>(CurrentDisplayState.tag("b")));
  // Only the main window has a personal address book to change.
  EXPECT_FALSE(w.changePersonalHashPassword);
  SessionWindow m;
  wireSessionWindow(*main, nullptr, m);
  EXPECT_EQ(m.kind, SessionWindow::Kind::main);
  EXPECT_TRUE(m.changePersonalHashPassword);
  // Without a dialog manager (the instance's global session) there are no dialogs.
  EXPECT_FALSE(m.msgBox);
  EXPECT_FALSE(m.dismissAllDialogs);
}

TEST_F(SessionWindowTest, BoxesGoToTheSessionsDialogManager) {
  InstanceContext& sub = sessionWindow();
  // A session page's own dialog manager over its own layer.
  QWidget page(hub->window(1));
  page.resize(800, 600);
  page.show();
  OverlayDialogManager dialogs(sub);
  dialogs.setOverlayState(OverlayLayer::install(&page));
  SessionWindow w;
  wireSessionWindow(sub, &dialogs, w);
  const QUuid sid = QUuid::createUuid();
  DebugLog::Capture capture(sub.log());
  // The window's own session dismisses its dialogs when its peer connects: nothing waits here.
  w.msgBox(sid, "custom-nook-nocancel-hasclose-info", "Prompt", "display_is_plugged_out_msg", "");
  QString tag = msgboxTag(sid, "custom-nook-nocancel-hasclose-info", "Prompt", "display_is_plugged_out_msg", "");
  EXPECT_TRUE(dialogs.existing(tag)) << (capture.lines().empty() ? std::string("-") : capture.lines().back());
  saveShot(&page, "session_window_box");
  w.dismissDialog(tag);
  EXPECT_FALSE(dialogs.existing(tag));
  w.msgBox(sid, "nocancel-error", "Prompt", "No Displays", "");
  EXPECT_EQ(dialogs.tags().size(), 1u);
  w.dismissAllDialogs();
  EXPECT_TRUE(dialogs.tags().empty());
  EXPECT_EQ(w.translate("Prompt"), sub.translator().translate("Prompt"));
  // A window that does not answer gives nothing.
  EXPECT_EQ(run(w.invokeWindow(99, "get_cached_session_data", "{}")), std::nullopt);
}

TEST_F(SessionWindowTest, ScreensAreTheShellsOwn) {
  standin::scenario({{"system", {{"displays", json::array({{{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}},
                                                           {{"x", 1920}, {"y", 0}, {"w", 1280}, {"h", 1024}}})}}}});
  InstanceContext& sub = sessionWindow();
  SessionWindow w;
  wireSessionWindow(sub, &dialogManagerOf(sub), w);
  ASSERT_TRUE(w.getScreenRectList);
  std::vector<RemoteRect> screens = run(w.getScreenRectList());
  EXPECT_EQ(screens, (std::vector<RemoteRect>{{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}));

  // Onto the second screen, full screen 300 ms later.
  auto moving = w.tryMoveToScreenAndSetFullscreen(screens[1]);
  EXPECT_EQ(hub->frame(1), fullscreenTargetFrame(QRectF(1920, 0, 1280, 1024)));
  EXPECT_FALSE(sub.stateGlobal().fullscreen.value());
  clockOf(sub).advance(300);
  run(std::move(moving));
  EXPECT_TRUE(sub.stateGlobal().fullscreen.value());
  run(w.tryMoveToScreenAndSetFullscreen(std::nullopt));

  // Another display in a window of its own is asked of the main window.
  std::vector<json> asked;
  hub->callObserver = [&](int, int to, const QString& m, const json& arg) {
    if (to == 0 && m == "open_monitor_session") asked.push_back(arg);
  };
  PeerInfo pi;
  pi.displays.resize(2);
  w.openMonitorInNewTabOrWindow(1, "a", pi, screens[1]);
  ASSERT_TRUE(pumpUntil([&] { return !asked.empty(); }));
  EXPECT_EQ(json::parse(asked[0].get<std::string>()),
            json::parse(R"({"window_id":1,"peer_id":"a","display":1,"display_count":2,"window_type":1,)"
                        R"("screen_rect":{"l":1920.0,"t":0.0,"r":3200.0,"b":1024.0}})"));
}

}  // namespace
}  // namespace korvane::testing
