// When the remote view holds the keyboard: the grab rule over every combination of its
// inputs, the focus, tab and lifecycle handlers, the full-screen recovery generations and
// the permanent release before a tab moves away.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "desktop/pages/remote_page_keyboard.hpp"

namespace korvane::testing {
namespace {

// A lifecycle source the test sets by hand. It starts as resumed; an empty state stands for a
// source that knows none yet.
class FakeLifecycle : public AppLifecycleSource {
 public:
  std::optional<AppLifecycle> current() const override { return state; }
  void set(AppLifecycle s) {
    // Stored before the signal, so a handler that asks current() sees the new state. The signal is
    // sent for an unchanged state too, which lets a test check that a repeat does nothing.
    state = s;
    Q_EMIT changed(s);
  }
  std::optional<AppLifecycle> state = AppLifecycle::resumed;
};

// The page around the rule: a focus node that takes the focus only when the test hands it
// over, the window's shared flags and the two deferrals, run when the test says so.
struct World {
  bool windowFocused = true;
  bool fullScreen = false;
  bool tabSelected = true;
  bool middleBlocked = false;
  bool relative = false;
  bool nodeFocus = false;
  QString inputSource = "Input source 1";
  int sourceRefreshes = 0;
  std::vector<std::string> calls;
  std::deque<std::function<void()>> frames;
  std::deque<std::function<void()>> microtasks;
  FakeLifecycle lifecycle;

  // The hooks point into this World, so it has to outlive the rule that uses them. The tests
  // declare it first, which destroys it last.
  RemoteKeyboardGrab::Hooks hooks() {
    RemoteKeyboardGrab::Hooks h;
    h.enterOrLeave = [this](bool e) { calls.push_back(e ? "enter" : "leave"); };
    h.nodeHasFocus = [this] { return nodeFocus; };
    // Only recorded. The focus comes when the test calls giveFocus, which leaves room to check the
    // state between request and arrival.
    h.requestFocus = [this] { calls.push_back("request"); };
    // The focus is gone at once, but the rule is not told; a test that wants the notice calls
    // onFocusChange(false) itself.
    h.unfocus = [this] {
      calls.push_back("unfocus");
      nodeFocus = false;
    };
    h.windowFocused = [this] { return windowFocused; };
    h.setWindowFocused = [this](bool v) { windowFocused = v; };
    h.fullScreen = [this] { return fullScreen; };
    h.tabSelected = [this] { return tabSelected; };
    h.middleBlocked = [this] { return middleBlocked; };
    h.relativeMouseMode = [this] { return relative; };
    h.relativeMouseWindowFocus = [this](bool f) { calls.push_back(f ? "relative-focus" : "relative-blur"); };
    h.refreshInputSource = [this] {
      ++sourceRefreshes;
      return inputSource;
    };
    h.afterNextFrame = [this](std::function<void()> fn) { frames.push_back(std::move(fn)); };
    h.microtask = [this](std::function<void()> fn) { microtasks.push_back(std::move(fn)); };
    return h;
  }
  // Runs what is due now, not what it schedules in turn.
  void runFrames() {
    // The queue is moved out first, so a callback that schedules another puts it into the fresh
    // queue and it waits for the next call. The clear gives the moved-from queue a known state.
    auto due = std::move(frames);
    frames.clear();
    for (auto& f : due) f();
  }
  void runMicrotasks() {
    auto due = std::move(microtasks);
    microtasks.clear();
    for (auto& f : due) f();
  }
  // The focus the rule asked for arrives.
  void giveFocus(RemoteKeyboardGrab& g) {
    // Set before the notice, because the rule asks nodeHasFocus while it handles the change.
    nodeFocus = true;
    g.onFocusChange(true);
  }
  // Empties the list as it returns it, so each check sees only the calls made since the one
  // before.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

TEST(RemoteKeyboardGrabRule, EveryCombinationOfItsInputs) {
  // Each input that keeps the keyboard away, alone or together with others; the answer
  // is a grab only when none of them holds.
  const std::optional<AppLifecycle> lifecycles[] = {std::nullopt, AppLifecycle::resumed, AppLifecycle::inactive,
                                                    AppLifecycle::hidden, AppLifecycle::paused};
  int grabs = 0;
  int cases = 0;
  for (const auto& lifecycle : lifecycles) {
    // Nine flags give 512 combinations; each bit of the counter is one of them.
    for (int bits = 0; bits < (1 << 9); ++bits) {
      const bool windowFocused = bits & 1;
      const bool blurred = bits & 2;
      const bool tabSelected = bits & 4;
      const bool middleBlocked = bits & 8;
      const bool overImage = bits & 16;
      const bool suspended = bits & 32;
      const bool released = bits & 64;
      const bool hasFocus = bits & 128;
      const bool allowInactive = bits & 256;
      for (const bool wasEntered : {false, true}) {
        for (const bool reassert : {false, true}) {
          // Built anew for each case, so no state carries over. The rule's own flags are set after
          // its construction, before the single sync.
          World w;
          w.lifecycle.state = lifecycle;
          w.windowFocused = windowFocused;
          w.tabSelected = tabSelected;
          w.middleBlocked = middleBlocked;
          w.nodeFocus = hasFocus;
          RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
          g.isWindowBlurred = blurred;
          g.cursorOverImage = overImage;
          g.suspended = suspended;
          g.inputReleased = released;
          g.entered = wasEntered;
          // Starts as true, so the check below shows that sync clears a stale allowance as well as
          // setting a new one.
          g.pendingAllowInactiveLifecycle = true;
          g.sync({.allowInactiveLifecycle = allowInactive, .reassert = reassert});

          // An unknown lifecycle counts as resumed.
          const bool lifecycleOk = allowInactive || !lifecycle || lifecycle == AppLifecycle::resumed;
          const bool blocked = !lifecycleOk || !windowFocused || blurred || !tabSelected || middleBlocked ||
                               !overImage || suspended || released;
          // The expected calls in their order: the grab changes first, the focus after it. A case
          // that was entered, is now blocked and has the focus gives "leave", "unfocus".
          Calls want;
          const bool enter = !blocked && hasFocus;
          // Reassert repeats "enter" for a grab already held, but never repeats a "leave".
          if (enter != wasEntered || (enter && reassert)) want.push_back(enter ? "enter" : "leave");
          if (blocked && hasFocus) want.push_back("unfocus");
          if (!blocked && !hasFocus) want.push_back("request");
          SCOPED_TRACE(::testing::Message() << "lifecycle " << (lifecycle ? appLifecycleName(*lifecycle) : "none")
                                          << " bits " << bits << " entered " << wasEntered << " reassert "
                                          << reassert);
          EXPECT_EQ(w.calls, want);
          EXPECT_EQ(g.entered, enter);
          // The allowance is kept only while a focus request is under way; it is used when the
          // focus arrives.
          EXPECT_EQ(g.pendingAllowInactiveLifecycle, !blocked && !hasFocus && allowInactive);
          grabs += enter;
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 5 * 512 * 4);
  // Guards against a sweep in which nothing ever grabs. With the other flags right, seven pairs of
  // lifecycle and allowance permit a grab: five with the allowance, and without it the unknown and
  // the resumed state. Times the four outer variants that makes 28.
  EXPECT_GT(grabs, 0);
}

TEST(RemoteKeyboardGrabRule, SelectedTabNeedsTheControllersSelectedKey) {
  struct Case {
    bool hasController;
    int selected;
    std::vector<QString> keys;
    bool want;
  };
  // Without a controller the page counts as selected whatever the index. With one, the key at the
  // selected index has to be the page's own, so -1, an index past the end and an empty list all
  // answer false.
  for (const Case& c : {Case{false, -1, {}, true}, Case{true, 0, {"123456789"}, true},
                        Case{true, 1, {"123456789", "987654321"}, false}, Case{true, 1, {"123456789"}, false},
                        Case{true, -1, {"123456789"}, false}, Case{true, 0, {}, false}}) {
    EXPECT_EQ(isSelectedRemoteTab(c.hasController, c.selected, c.keys, "123456789"), c.want)
        << c.hasController << " " << c.selected << " " << c.keys.size();
  }
}

TEST(RemoteKeyboardGrabEvents, PointerFocusAndWindowEventsTakeAndGiveTheKeyboard) {
  World w;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  EXPECT_EQ(g.lifecycleState, AppLifecycle::resumed);

  // Entering the picture asks for the focus; the grab completes when it arrives.
  g.onPointerEnter();
  EXPECT_EQ(w.take(), (Calls{"request"}));
  EXPECT_EQ(w.sourceRefreshes, 1);
  w.giveFocus(g);
  EXPECT_EQ(w.take(), (Calls{"enter"}));
  EXPECT_TRUE(g.entered);

  // Leaving it lets go and gives the focus up.
  g.onPointerLeave();
  EXPECT_EQ(w.take(), (Calls{"leave", "unfocus"}));
  // Reports the loss that the fake unfocus leaves unreported. With the window still focused and
  // the application resumed this suspends the grab.
  g.onFocusChange(false);
  EXPECT_TRUE(w.take().empty());
  EXPECT_TRUE(g.suspended) << "a focus loss in an active context suspends";

  // A blur suspends and releases; coming back to the window alone does not grab.
  g.onPointerEnter();
  w.giveFocus(g);
  w.take();
  g.onWindowBlur();
  EXPECT_EQ(w.take(), (Calls{"leave", "unfocus"}));
  EXPECT_TRUE(g.isWindowBlurred);
  EXPECT_FALSE(w.windowFocused);
  g.onFocusChange(false);
  // Undoes the blur but not the suspension, so there is neither a request nor a grab yet.
  g.onWindowFocus();
  EXPECT_FALSE(g.isWindowBlurred);
  EXPECT_TRUE(w.windowFocused);
  EXPECT_TRUE(w.take().empty()) << "still suspended";
  // A press on the picture ends the suspension.
  g.onPointerPress();
  EXPECT_EQ(w.take(), (Calls{"request"}));
  w.giveFocus(g);
  EXPECT_EQ(w.take(), (Calls{"enter"}));

  // Minimising drops the pointer over the picture as well.
  g.onMinimise();
  EXPECT_EQ(w.take(), (Calls{"leave", "unfocus"}));
  EXPECT_FALSE(g.cursorOverImage);
}

TEST(RemoteKeyboardGrabEvents, PressGrabsWhileTheApplicationIsInactive) {
  World w;
  w.lifecycle.state = AppLifecycle::inactive;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  // Set directly, so that the sync below is held back by the lifecycle and not by the pointer.
  g.cursorOverImage = true;
  g.sync();
  EXPECT_TRUE(w.take().empty()) << "inactive without allowance";
  g.onPointerPress();
  EXPECT_EQ(w.take(), (Calls{"request"}));
  // The request was made under the press's allowance. The focus arrives in a separate event that
  // carries none, so the allowance has to be remembered until then.
  EXPECT_TRUE(g.pendingAllowInactiveLifecycle);
  w.giveFocus(g);
  EXPECT_EQ(w.take(), (Calls{"enter"})) << "the allowance travels with the focus request";
  EXPECT_FALSE(g.pendingAllowInactiveLifecycle);

  // With the toolkit's own key capture as input source the press does not reassert.
  w.inputSource = "Input source 2";
  // The grab is already held, so without a reassert there is no call to make.
  g.onPointerPress();
  EXPECT_TRUE(w.take().empty());
  w.inputSource = "Input source 1";
  g.onPointerPress();
  EXPECT_EQ(w.take(), (Calls{"enter"}));
}

TEST(RemoteKeyboardGrabEvents, WindowFocusInRelativeModeComesBackToThePicture) {
  World w;
  w.relative = true;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  // Nothing was grabbed and the node has no focus, so neither "leave" nor "unfocus" comes, only
  // the notice to the relative mouse mode.
  g.onWindowBlur();
  EXPECT_EQ(w.take(), (Calls{"relative-blur"}));
  // No pointer event is needed here: in relative mode the window focus itself puts the pointer
  // back over the picture and ends the suspension.
  g.onWindowFocus();
  EXPECT_EQ(w.take(), (Calls{"relative-focus", "request"}));
  EXPECT_TRUE(g.cursorOverImage);
  EXPECT_FALSE(g.suspended);

  // A dialog's block keeps the pointer where it was and the keyboard away.
  World b;
  b.relative = true;
  b.middleBlocked = true;
  RemoteKeyboardGrab h(b.hooks(), &b.lifecycle);
  h.onWindowBlur();
  b.take();
  h.onWindowFocus();
  EXPECT_EQ(b.take(), (Calls{"relative-focus"}));
  EXPECT_FALSE(h.cursorOverImage);
}

TEST(RemoteKeyboardGrabEvents, DialogBlockKeepsTheKeyboardUntilTheNextEnter) {
  World w;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  g.onPointerEnter();
  w.giveFocus(g);
  w.take();
  // The rule does not watch this flag; the change takes effect at the next sync.
  w.middleBlocked = true;
  g.sync();
  EXPECT_EQ(w.take(), (Calls{"leave", "unfocus"}));
  g.onPointerEnter();
  EXPECT_TRUE(w.take().empty());
  w.middleBlocked = false;
  g.onPointerEnter();
  EXPECT_EQ(w.take(), (Calls{"request"}));
  w.giveFocus(g);
  EXPECT_EQ(w.take(), (Calls{"enter"}));
}

TEST(RemoteKeyboardGrabEvents, TabSelectionReassertsLaterAndDeselectionCancels) {
  World w;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  g.onPointerEnter();
  w.giveFocus(g);
  w.take();

  // The tab is still selected, so this only queues a reassert. It shows as a second "enter",
  // although the grab was never lost.
  g.onTabStateChanged();
  EXPECT_TRUE(w.take().empty()) << "the reassert waits for the current event";
  w.runMicrotasks();
  EXPECT_EQ(w.take(), (Calls{"enter"}));

  w.fullScreen = true;
  g.onFullScreenChanged();
  ASSERT_TRUE(g.focusRecovery.pendingGeneration);
  w.tabSelected = false;
  g.onTabStateChanged();
  EXPECT_EQ(w.take(), (Calls{"leave", "unfocus"}));
  EXPECT_FALSE(g.focusRecovery.pendingGeneration);
  // Selected again before the frame runs, so that only the cancelled generation can keep the
  // restore from acting.
  w.tabSelected = true;
  w.runFrames();
  EXPECT_TRUE(w.take().empty()) << "the cancelled recovery does nothing";

  // A reassert queued by a page that went away does nothing.
  auto gone = std::make_unique<RemoteKeyboardGrab>(w.hooks(), &w.lifecycle);
  // With the pointer over the picture a living page would ask for the focus here, so the empty
  // list below means something.
  gone->cursorOverImage = true;
  gone->onTabStateChanged();
  gone.reset();
  w.runMicrotasks();
  EXPECT_TRUE(w.take().empty());
}

TEST(RemoteKeyboardGrabEvents, LifecycleFollowsTheSourceAndLeavesOutsideResumed) {
  World w;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  g.onPointerEnter();
  w.giveFocus(g);
  w.take();
  w.lifecycle.set(AppLifecycle::inactive);
  EXPECT_EQ(g.lifecycleState, AppLifecycle::inactive);
  // Only the grab goes; the node keeps its focus, unlike after a blur. That is why resuming brings
  // "enter" at once, with no request before it.
  EXPECT_EQ(w.take(), (Calls{"leave"}));
  w.lifecycle.set(AppLifecycle::inactive);
  EXPECT_TRUE(w.take().empty()) << "the same state again changes nothing";
  w.lifecycle.set(AppLifecycle::resumed);
  EXPECT_EQ(w.take(), (Calls{"enter"}));

  // The toolkit's application state reaches the pages through the production source.
  app();
  QtAppLifecycleSource source;
  std::vector<AppLifecycle> seen;
  QObject::connect(&source, &AppLifecycleSource::changed, [&](AppLifecycle s) { seen.push_back(s); });
  // The signals are sent by hand, which does not change the state Qt itself reports. The last
  // check therefore compares current() with Qt's own state and not with the last signal.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationSuspended);
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(seen, (std::vector<AppLifecycle>{AppLifecycle::inactive, AppLifecycle::paused, AppLifecycle::hidden,
                                             AppLifecycle::resumed}));
  EXPECT_EQ(source.current(), appLifecycleFromQt(QGuiApplication::applicationState()));
}

TEST(RemoteKeyboardGrabRecovery, OnlyTheNewestGenerationActs) {
  World w;
  w.fullScreen = true;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  g.cursorOverImage = true;
  g.suspended = true;
  // Each transition raises the generation and queues its own frame, so two restores wait and only
  // the one numbered 2 is still wanted.
  g.onFullScreenChanged();
  g.onFullScreenChanged();
  EXPECT_EQ(g.focusRecovery.generation, 2);
  ASSERT_EQ(w.frames.size(), 2u);
  w.frames.front()();
  w.frames.pop_front();
  EXPECT_TRUE(w.take().empty()) << "the first transition's restore is stale";
  EXPECT_EQ(g.focusRecovery.pendingGeneration, 2);
  EXPECT_TRUE(g.suspended);
  // The newest restore lifts the suspension and asks for the focus; the grab follows when it
  // arrives.
  w.runFrames();
  EXPECT_EQ(w.take(), (Calls{"request"}));
  EXPECT_FALSE(g.suspended);
  EXPECT_FALSE(g.focusRecovery.pendingGeneration);
  w.giveFocus(g);
  EXPECT_EQ(w.take(), (Calls{"enter"}));
}

TEST(RemoteKeyboardGrabRecovery, PausedCancelsAndHiddenStaysPending) {
  {
    World w;
    w.lifecycle.state = AppLifecycle::paused;
    RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
    // A paused application still counts the transition, but nothing stays pending and no frame is
    // queued.
    g.onFullScreenChanged();
    EXPECT_EQ(g.focusRecovery.generation, 1);
    EXPECT_FALSE(g.focusRecovery.pendingGeneration);
    EXPECT_TRUE(w.frames.empty());
  }
  World w;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  g.cursorOverImage = true;
  g.onFullScreenChanged();
  w.lifecycle.set(AppLifecycle::hidden);
  // The frame runs while hidden and restores nothing. The generation stays pending without a new
  // frame; the next change of the lifecycle queues one.
  w.runFrames();
  EXPECT_EQ(g.focusRecovery.pendingGeneration, 1) << "a hidden application keeps the recovery";
  EXPECT_TRUE(w.frames.empty());
  w.lifecycle.set(AppLifecycle::inactive);
  ASSERT_EQ(w.frames.size(), 1u) << "rescheduled when the application comes back";
  w.runFrames();
  EXPECT_FALSE(g.focusRecovery.pendingGeneration);
  // The application is only inactive here, so the restore carries its own allowance for that
  // state.
  EXPECT_EQ(w.take(), (Calls{"request"}));

  // Paused with a recovery pending cancels it; so do a blur and a minimise.
  g.onFullScreenChanged();
  w.lifecycle.set(AppLifecycle::paused);
  EXPECT_FALSE(g.focusRecovery.pendingGeneration);
  w.lifecycle.set(AppLifecycle::resumed);
  // Drops the frames that were left queued, so the steps below start with an empty queue.
  w.frames.clear();
  g.onFullScreenChanged();
  g.onWindowBlur();
  EXPECT_FALSE(g.focusRecovery.pendingGeneration);
  g.onWindowFocus();
  g.onFullScreenChanged();
  g.onMinimise();
  EXPECT_FALSE(g.focusRecovery.pendingGeneration);
}

TEST(RemoteKeyboardGrabRecovery, PointerAwayOnlyAdoptedFromAWindowFocusInFullScreen) {
  {
    World w;
    w.fullScreen = true;
    RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
    // The pointer is not over the picture. A recovery begun by the full-screen change does not
    // assume that it is, so it ends without asking for the focus.
    g.onFullScreenChanged();
    w.runFrames();
    EXPECT_FALSE(g.focusRecovery.pendingGeneration) << "consumed";
    EXPECT_FALSE(g.cursorOverImage);
    EXPECT_TRUE(w.take().empty());
  }
  World w;
  w.fullScreen = true;
  w.lifecycle.state = AppLifecycle::hidden;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  // In full screen a window focus starts a recovery by itself, and this one may take the pointer
  // as being over the picture.
  g.onWindowFocus();
  EXPECT_EQ(g.focusRecovery.pendingGeneration, 1);
  w.take();
  w.runFrames();
  EXPECT_TRUE(g.cursorOverImage) << "adopted although the application is hidden";
  EXPECT_EQ(w.take(), (Calls{"request"}));
  w.giveFocus(g);
  EXPECT_EQ(w.take(), (Calls{"enter"}));

  // The same with a dialog's block: consumed, nothing adopted.
  World b;
  b.fullScreen = true;
  b.middleBlocked = true;
  RemoteKeyboardGrab h(b.hooks(), &b.lifecycle);
  h.onWindowFocus();
  b.runFrames();
  EXPECT_FALSE(h.focusRecovery.pendingGeneration);
  EXPECT_FALSE(h.cursorOverImage);
}

TEST(RemoteKeyboardGrabRelease, IsPermanentAndCancelsTheRecovery) {
  World w;
  w.fullScreen = true;
  RemoteKeyboardGrab g(w.hooks(), &w.lifecycle);
  g.onPointerEnter();
  w.giveFocus(g);
  // Leaves a recovery pending, so that release() has one to cancel.
  g.onFullScreenChanged();
  w.take();
  g.release();
  EXPECT_EQ(w.take(), (Calls{"leave", "unfocus"}));
  EXPECT_FALSE(g.focusRecovery.pendingGeneration);
  EXPECT_TRUE(g.inputReleased);
  w.runFrames();
  // From here on come the events that take the keyboard in the tests above, one after the other,
  // with their deferred work run as well.
  g.onPointerEnter();
  g.onPointerPress();
  g.onWindowFocus();
  w.runFrames();
  w.lifecycle.set(AppLifecycle::inactive);
  w.lifecycle.set(AppLifecycle::resumed);
  g.onTabStateChanged();
  w.runMicrotasks();
  // Only the grab is ruled out; other hooks may still have been called.
  for (const auto& c : w.take()) EXPECT_NE(c, "enter");
  EXPECT_FALSE(g.entered);
  // A focus the page still gets is handed back.
  w.nodeFocus = true;
  // The released state blocks the rule like the other reasons do, so a node that has the focus is
  // told to give it up.
  g.onFocusChange(true);
  EXPECT_EQ(w.take(), (Calls{"unfocus"}));
}

TEST(RemoteKeyboardGrabRecovery, RestoreQueuedByAPageThatWentAwayDoesNothing) {
  World w;
  auto g = std::make_unique<RemoteKeyboardGrab>(w.hooks(), &w.lifecycle);
  g->cursorOverImage = true;
  g->onFullScreenChanged();
  // The queued frame and the lifecycle source both outlive the page, so neither may reach it any
  // more: the frame has to notice that the page is gone, and the signal must no longer be
  // connected.
  g.reset();
  w.runFrames();
  w.lifecycle.set(AppLifecycle::inactive);
  EXPECT_TRUE(w.take().empty());
}

}  // namespace
}  // namespace korvane::testing
