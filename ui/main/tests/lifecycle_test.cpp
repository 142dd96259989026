// A window's life through the real start-up wiring: its views go before its instance
// (they dispose against it), its close request ends the application, a failing start
// shows its error, and the seams production leaves to the platform are wired.
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QWindow>

#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "common/widgets/peer_tab_page.hpp"
#include "desktop/widgets/login/login_dialog.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "models/peer_tab_model.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"
#include <log/capture.hpp>

#include <algorithm>
#include <stdexcept>

namespace korvane::testing {
namespace {

// Lives in the context's store; tells whoever holds `alive` when the context ends.
struct ContextProbe {
  explicit ContextProbe(InstanceContext&) {}
  ~ContextProbe() { *alive = false; }
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

struct Disposal {
  bool ran = false;
  bool contextAlive = false;
  bool sharedStatesGone = false;
  bool handlerGone = false;
  bool windowOpen = true;  // the hub's answer while the window goes
};

// A session page that takes what the session pages take (shared states of its peer, an
// event handler, the wake lock) and gives it back in its destructor.
class DisposingPage : public QWidget {
 public:
  DisposingPage(InstanceContext& ctx, QString peer, Disposal& out)
      : ctx_(ctx), peer_(std::move(peer)), out_(out), alive_(ctx.single<ContextProbe>().alive) {
    setObjectName("DisposingPage");
    initSharedStates(ctx_.registry(), peer_);
    ctx_.platformFFI().registerEventHandler("peer_event", tag(), [](const PlatformFFI::Event&) -> QCoro::Task<> {
      co_return;
    });
    ctx_.wakelock().enable(QString::fromStdString(tag()));
  }
  ~DisposingPage() override {
    out_.ran = true;
    out_.contextAlive = *alive_;
    if (!*alive_) return;  // the context went first: nothing left to dispose against
    // The window is half destroyed here: no longer open, never handed out.
    AppShell& shell = shellOf(ctx_);
    out_.windowOpen = shell.hub().isOpen(shell.windowId()) || shell.hub().window(shell.windowId());
    removeSharedStates(ctx_.registry(), peer_);
    ctx_.platformFFI().unregisterEventHandler("peer_event", tag());
    ctx_.wakelock().disable(QString::fromStdString(tag()));
    out_.sharedStatesGone = !ctx_.registry().isRegistered<Rx<QString>>(PrivacyModeState.tag(peer_));
    // A second registration under the tag succeeds once the first is gone.
    out_.handlerGone = ctx_.platformFFI().registerEventHandler("peer_event", tag(), nullptr);
  }

 private:
  std::string tag() const { return "page-" + peer_.toStdString(); }
  InstanceContext& ctx_;
  QString peer_;
  Disposal& out_;
  std::shared_ptr<bool> alive_;
};

class LifecycleTest : public ShellTest {
 protected:
  // A remote-desktop window 3 whose screen is a DisposingPage.
  InstanceContext& startDisposingWindow() {
    prepare = [this](InstanceContext& ctx) {
      shellOf(ctx).views.sessionScreen = [this](InstanceContext& c, WindowType, const json& arg) {
        SessionView v;
        v.view = new DisposingPage(c, QString::fromStdString(arg.value("id", "")), disposal);
        return v;
      };
    };
    return started({"multi_window", "3", R"({"type":1,"id":"123"})"}, 3);
  }
  Disposal disposal;
};

enum class Ending { closedThroughTheHub, hubDestroyed };

struct EndingCase {
  const char* label;
  Ending ending;
};

class WindowEndings : public LifecycleTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(WindowEndings, TheViewsDisposeAgainstTheirLiveContextBeforeItGoes) {
  InstanceContext& ctx = startDisposingWindow();
  // DisposingPage has no meta-object of its own: found by name, not by type.
  ASSERT_NE(hub->window(3)->findChild<QWidget*>("DisposingPage"), nullptr);
  EXPECT_TRUE(ctx.wakelock().held());
  EXPECT_TRUE(ctx.registry().isRegistered<Rx<QString>>(PrivacyModeState.tag("123")));
  int holdersBefore = PlatformWakelock::process().holders();
  EXPECT_GE(holdersBefore, 1);
  saveShot(hub->window(3), "session-window-disposing-page");

  if (GetParam().ending == Ending::closedThroughTheHub) {
    hub->setPreventClose(3, false);
    hub->close(3);
    EXPECT_FALSE(disposal.ran);  // the caller may run inside the instance: it ends from the loop
    ASSERT_TRUE(pumpUntil([&] { return disposal.ran; }));
    EXPECT_EQ(hub->instance(3), nullptr);
  } else {
    hub.reset();
    EXPECT_TRUE(disposal.ran);
  }
  EXPECT_TRUE(disposal.contextAlive);
  EXPECT_TRUE(disposal.sharedStatesGone);
  EXPECT_TRUE(disposal.handlerGone);
  EXPECT_FALSE(disposal.windowOpen);
  EXPECT_EQ(PlatformWakelock::process().holders(), holdersBefore - 1);
}

// Counts the frames it lives in: a local of a coroutine goes when the frame is freed.
struct FrameProbe {
  explicit FrameProbe(int& live) : live_(live) { ++live_; }
  ~FrameProbe() { --live_; }
  FrameProbe(const FrameProbe&) = delete;
  FrameProbe& operator=(const FrameProbe&) = delete;
  int& live_;
};

QCoro::Task<> awaitADialog(InstanceContext& ctx, int& live) {
  FrameProbe probe(live);
  auto result = dialogManagerOf(ctx).show<bool>([](DialogRebuild, DialogClose<bool>, QWidget*) -> QWidget* {
    return new QLabel("waiting");
  });
  co_await result;
  ADD_FAILURE() << "the dialog answered";
}

TEST_P(WindowEndings, TasksWaitingOnATimerOrADialogEndWithTheWindow) {
  InstanceContext& ctx = startDisposingWindow();
  int live = 0;
  std::vector<std::string> ends;
  InstanceContext* c = &ctx;
  spawn([c, &live, &ends]() -> QCoro::Task<> {
    FrameProbe probe(live);
    bool cancelled = false;
    try {
      auto sleep = sleepFor(c->timers(), 3'600'000);
      co_await sleep;
    } catch (const Cancelled&) {
      cancelled = true;
    }
    ends.push_back(cancelled ? "sleep cancelled" : "sleep resumed");
    // The window is still there, and a new wait ends at once.
    try {
      auto again = sleepFor(c->timers(), 1);
      co_await again;
      ends.push_back("second sleep resumed");
    } catch (const Cancelled&) {
      ends.push_back("second sleep cancelled");
    }
  });
  // A task waiting on a task that waits on a dialog.
  spawn([c, &live, &ends]() -> QCoro::Task<> {
    FrameProbe probe(live);
    try {
      auto inner = awaitADialog(*c, live);
      co_await inner;
    } catch (const Cancelled&) {
      ends.push_back("dialog cancelled");
    }
  });
  pump();
  EXPECT_EQ(live, 3);
  EXPECT_EQ(dialogManagerOf(ctx).tags().size(), 1u);
  EXPECT_TRUE(ends.empty());

  if (GetParam().ending == Ending::closedThroughTheHub) {
    hub->setPreventClose(3, false);
    hub->close(3);
    ASSERT_TRUE(pumpUntil([&] { return hub->instance(3) == nullptr && disposal.ran; }));
  } else {
    hub.reset();
  }
  EXPECT_EQ(live, 0);
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"dialog cancelled", "second sleep cancelled", "sleep cancelled"}));
}

// The sign-in dialog's callers, at the App's exit with the dialog open.
TEST_F(LifecycleTest, TheSignInDialogsCallersEndWithTheMainWindow) {
  InstanceContext& ctx = started({});
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).activeWindows() == std::vector<int>{0}; }));
  int live = 0;
  int cancelled = 0;
  InstanceContext* c = &ctx;
  for (int i = 0; i < 2; ++i) {
    spawn([c, &live, &cancelled]() -> QCoro::Task<> {
      FrameProbe probe(live);
      try {
        auto login = loginDialog(*c);
        co_await login;
        ADD_FAILURE() << "the dialog answered";
      } catch (const Cancelled&) {
        ++cancelled;
      }
    });
  }
  ASSERT_TRUE(pumpUntil([&] { return dialogManagerOf(ctx).tags().size() == 1; }));
  saveShot(hub->window(0), "sign-in-dialog-before-exit");
  EXPECT_EQ(live, 2);
  hub.reset();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(cancelled, 2);
}

// The ordinary exit: the hub ends the main window with its tab bar and home page. Their
// event filters and ends see a window that is no longer open (the sanitizer build checks
// that nothing takes the half-destroyed window for a NativeWindow).
TEST_F(LifecycleTest, TheMainInstanceEndsWithTheHub) {
  InstanceContext& ctx = started({});
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).activeWindows() == std::vector<int>{0}; }));
  QPointer<QWidget> window = hub->window(0);
  ASSERT_FALSE(window->findChildren<QWidget*>().isEmpty());
  hub.reset();
  EXPECT_TRUE(window.isNull());
}

INSTANTIATE_TEST_SUITE_P(Endings, WindowEndings,
                         ::testing::Values(EndingCase{"closed_through_the_hub", Ending::closedThroughTheHub},
                                           EndingCase{"hub_destroyed", Ending::hubDestroyed}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(LifecycleTest, TheMainWindowsCloseRequestHidesItAndEndsTheApplication) {
  InstanceContext& ctx = started({});
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).activeWindows() == std::vector<int>{0}; }));
  NativeWindow* w = hub->window(0);
  saveShot(w, "main-window-before-close");
  // The window manager's frame stays: it draws the window's buttons.
  EXPECT_FALSE(w->windowFlags() & Qt::FramelessWindowHint);
  ASSERT_NE(w->windowHandle(), nullptr);
  // The platform's close request reaches the native window as a close event (the real
  // window manager's is sent by the X11 smoke test of scripts/run).
  QCloseEvent request;
  QCoreApplication::sendEvent(w->windowHandle(), &request);
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).terminating(); }));
  EXPECT_TRUE(korvaneWinManager(ctx).activeWindows().empty());
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(hub->isOpen(0));  // hidden, never destroyed
  clockOf(ctx).advance(0);
  EXPECT_EQ(host->named("terminate").size(), 1u);
}

TEST_F(LifecycleTest, ACloseRequestDuringTheMainWindowsStartEndsTheApplicationOnceStarted) {
  // The request arrives while start-up waits on the links, before the window is active.
  InstanceContext* started = nullptr;
  prepare = [&](InstanceContext& ctx) {
    started = &ctx;
    InstanceContext* c = &ctx;
    shellOf(ctx).initUniLinks = [this, c]() -> QCoro::Task<bool> {
      if (hub->isOpen(0)) Q_EMIT hub->window(0)->closeRequested();
      EXPECT_FALSE(korvaneWinManager(*c).terminating());
      co_return false;
    };
  };
  klog::ScopedCapture capture;
  start({});
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(*started).terminating(); }));
  EXPECT_TRUE(korvaneWinManager(*started).activeWindows().empty());
  EXPECT_FALSE(hub->isOpen(0) && hub->window(0)->isVisible());
  EXPECT_EQ(capture.matching("close requested during start-up").size(), 1u);
  clockOf(*started).advance(0);
  EXPECT_EQ(host->named("terminate").size(), 1u);
}

TEST_F(LifecycleTest, ASessionWindowsCloseRequestHidesItAndTellsTheMainWindow) {
  InstanceContext& main = started({});
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(main).activeWindows() == std::vector<int>{0}; }));
  run(korvaneWinManager(main).newRemoteDesktop("123", {}));
  ASSERT_TRUE(pumpUntil([&] { return hub->isOpen(1) && hub->window(1)->isVisible(); }));
  pump();
  ASSERT_EQ(korvaneWinManager(main).activeWindows(), (std::vector<int>{0, 1}));
  saveShot(hub->window(1), "session-window-before-close");
  hub->window(1)->close();
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(main).activeWindows() == std::vector<int>{0}; }));
  EXPECT_FALSE(hub->window(1)->isVisible());
  EXPECT_EQ(korvaneWinManager(main).inactiveWindows(), std::vector<int>{1});
  EXPECT_FALSE(korvaneWinManager(main).terminating());
}

// The install page closes like the main window: hidden by the close path, never ended by Qt
// as the last window. (The connection manager's closing ends its connections and the
// process instead.)
struct MainKindCase {
  const char* label;
  QStringList args;
};

class MainKindCloses : public LifecycleTest, public ::testing::WithParamInterface<MainKindCase> {};

TEST_P(MainKindCloses, HideTheWindowInsteadOfEndingIt) {
  started(GetParam().args);
  NativeWindow* w = hub->window(0);
  saveShot(w, QString("main-kind-before-close-") + GetParam().label);
  ASSERT_NE(w->windowHandle(), nullptr);
  QCloseEvent request;
  QCoreApplication::sendEvent(w->windowHandle(), &request);
  EXPECT_FALSE(request.isAccepted());
  ASSERT_TRUE(pumpUntil([&] { return !w->isVisible(); }));
  pump();
  EXPECT_TRUE(hub->isOpen(0));  // hidden, never destroyed
}

INSTANTIATE_TEST_SUITE_P(Kinds, MainKindCloses,
                         ::testing::Values(MainKindCase{"install", {"--install"}}),
                         [](const auto& p) { return std::string(p.param.label); });

// Without a main window nobody else would end a session window's application.
TEST_F(LifecycleTest, ASessionWindowStartedOnItsOwnEndsTheApplicationWhenClosed) {
  InstanceContext& ctx = startDisposingWindow();
  ASSERT_FALSE(hub->isOpen(0));
  klog::ScopedCapture capture;
  hub->window(3)->close();
  ASSERT_TRUE(pumpUntil([&] { return host->named("terminate").size() == 1u; }));
  EXPECT_FALSE(hub->window(3)->isVisible());
  EXPECT_EQ(capture.matching("Start closing Korvane...").size(), 1u);
  (void)ctx;
}

struct FailingStartCase {
  const char* label;
  QStringList args;
  int windowId;
};

class FailingStarts : public ShellTest, public ::testing::WithParamInterface<FailingStartCase> {};

TEST_P(FailingStarts, ShowTheErrorInTheirWindow) {
  prepare = [](InstanceContext& ctx) {
    RootViews& v = shellOf(ctx).views;
    auto fail = [](InstanceContext&) -> QWidget* { throw std::runtime_error("the page could not be made"); };
    v.desktopTabPage = fail;
    v.desktopServerPage = fail;
    v.sessionScreen = [](InstanceContext&, WindowType, const json&) -> SessionView {
      throw std::runtime_error("the page could not be made");
    };
  };
  klog::ScopedCapture capture;
  const auto& c = GetParam();
  start(c.args);
  ASSERT_TRUE(pumpUntil([&] { return hub->isOpen(c.windowId) && hub->window(c.windowId)->isVisible(); }));
  NativeWindow* w = hub->window(c.windowId);
  auto* error = w->findChild<QLabel*>("error");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->text().contains("the page could not be made")) << error->text().toStdString();
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(capture.matching("start-up failed: the page could not be made").size(), 1u);
  saveShot(w, QString("start-error-") + c.label);
  if (std::string(c.label) != "main") return;
  // Closing the main window's error page ends the application.
  auto& ctx = *instance(0);
  QCloseEvent request;
  ASSERT_NE(w->windowHandle(), nullptr);
  QCoreApplication::sendEvent(w->windowHandle(), &request);
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).terminating(); }));
  EXPECT_FALSE(hub->isOpen(0) && hub->window(0)->isVisible());
  clockOf(ctx).advance(0);
  EXPECT_EQ(host->named("terminate").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailingStarts,
    ::testing::Values(FailingStartCase{"main", {}, 0}, FailingStartCase{"cm", {"--cm"}, 0},
                      FailingStartCase{"remote", {"multi_window", "2", R"({"type":1,"id":"9"})"}, 2}),
    [](const auto& p) { return std::string(p.param.label); });

// The production start provides every seam of the shell: none is left unset, none logs
// that it is missing while the main window starts and its keys are used.
TEST_F(ShellTest, TheProductionStartProvidesEveryHook) {
  klog::ScopedCapture capture;
  InstanceContext& ctx = started({});
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).activeWindows() == std::vector<int>{0}; }));
  AppShell& shell = shellOf(ctx);
  const std::pair<const char*, bool> hooks[] = {
      {"setShiftDown", bool(shell.setShiftDown)},     {"initUniLinks", bool(shell.initUniLinks)},
      {"handleUriLink", bool(shell.handleUriLink)},   {"checkUpdate", bool(shell.checkUpdate)},
      {"startService", bool(shell.startService)},     {"loadAbCache", bool(shell.loadAbCache)},
      {"loadGroupCache", bool(shell.loadGroupCache)}, {"refreshCurrentUser", bool(shell.refreshCurrentUser)},
  };
  for (const auto& [hook, set] : hooks) EXPECT_TRUE(set) << hook;
  // The left Shift key reaches the peer lists' range selection.
  QWidget* view = hub->window(0)->findChild<QWidget*>("DesktopTabPage");
  ASSERT_NE(view, nullptr);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 0, 0xffe1, 0);
  QCoreApplication::sendEvent(view, &press);
  EXPECT_TRUE(peerTabModelOf(ctx).shiftDown());
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, 0, 0xffe1, 0);
  QCoreApplication::sendEvent(view, &release);
  EXPECT_FALSE(peerTabModelOf(ctx).shiftDown());
  pump();
  for (const auto& line : capture.matching("not provided in this build")) ADD_FAILURE() << line.message;
}

TEST_F(ShellTest, NativeFullscreenOfTheInstanceStateIsTheWindowsFullscreen) {
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  ctx.stateGlobal().setFullscreen(true);
  EXPECT_TRUE(hub->window(2)->isFullScreen());
  ctx.stateGlobal().setFullscreen(false);
  EXPECT_FALSE(hub->window(2)->isFullScreen());
}

TEST_F(ShellTest, TheWakeLockOfAnInstanceWithoutItsOwnSeamReachesThePlatformStandIn) {
  // No tab: no session page holds the lock meanwhile.
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1})"}, 2);
  int before = PlatformWakelock::process().holders();
  ctx.wakelock().enable("a");
  ctx.wakelock().enable("b");
  EXPECT_EQ(PlatformWakelock::process().holders(), before + 1);
  ctx.wakelock().disable("a");
  EXPECT_TRUE(PlatformWakelock::process().held());
  ctx.wakelock().disable("b");
  EXPECT_EQ(PlatformWakelock::process().holders(), before);
}

}  // namespace
}  // namespace korvane::testing
