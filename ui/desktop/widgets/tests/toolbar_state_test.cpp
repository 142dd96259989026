// The toolbar's per-tab state and its docking against the stand-in core's option store:
// the pin text, the toggles' first read, where the toolbar docks for each combination of
// stored options and of the multi-edge setting (with and without a cached docking), the
// drag with its bounds and deferred syncs, and syncs whose answers come too late.
#include <gtest/gtest.h>

#include "instance_context_fixture.hpp"
#include "desktop/widgets/toolbar_state.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane::testing {
namespace {

using E = ToolbarEdge;

class ToolbarStateTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    sid = QUuid::createUuid();
    ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, std::nullopt),
              "");
    session = std::make_shared<SessionParent>();
    session->ffiModel.pi.isSet = true;
  }
  bridge::KorvaneImpl& b() { return ctx->bind(); }
  void local(const char* k, const char* v) { await(b().mainSetLocalOption(k, v)); }
  void peer(const char* k, const char* v) { await(b().sessionPeerOption(sid, k, v)); }
  std::string peerOption(const char* k) { return await(b().sessionGetOption(sid, k)).value_or("<none>"); }
  std::unique_ptr<ToolbarDocking> docking() {
    ToolbarDocking::Env env;
    env.afterNextFrame = [this](std::function<void()> fn) { frames.push_back(std::move(fn)); };
    env.windowSize = [] { return QSizeF(1000, 600); };
    return std::make_unique<ToolbarDocking>(*ctx, sid, session, env);
  }
  void sync(ToolbarDocking& d, bool force) { QCoro::waitFor(d.syncDockingOptions(force)); }
  // The frame after: runs what waited for it.
  void frame() {
    auto due = std::move(frames);
    frames.clear();
    for (auto& f : due) f();
    pump();
  }
  // The first insertion of a toolbar: the cached docking, then the first sync.
  std::unique_ptr<ToolbarDocking> started() {
    auto d = docking();
    sync(*d, d->start());
    return d;
  }
  // The writes of the peer options since the test began, as "key=value".
  std::vector<std::string> peerWrites() {
    std::vector<std::string> out;
    auto all = calls("session_peer_option");
    for (std::size_t i = writesBefore; i < all.size(); ++i)
      out.push_back(all[i]["name"].get<std::string>() + "=" + all[i]["value"].get<std::string>());
    return out;
  }
  // Writes before this index are the test's own presets.
  std::size_t writesBefore = 0;
  void drag(ToolbarDocking& d, QPointF down, std::vector<QPointF> moves) {
    d.loadDragBounds();
    d.handleAllowMultiEdge = d.allowMultiEdge();
    d.pointerDownPosition = down;
    d.dragStart();
    for (auto p : moves) d.updatePreview(p);
    d.commitPreview();
  }

  InstanceContext* ctx = nullptr;
  QUuid sid;
  std::shared_ptr<SessionParent> session;
  std::vector<std::function<void()>> frames;
};

TEST_F(ToolbarStateTest, PinIsReadOnceAndBadTextsGiveOneLine) {
  struct Case {
    const char* stored;
    bool pin;
    bool line;
  } cases[] = {{"", false, false}, {R"({"pin":true})", true, false}, {R"(["pin"])", false, true},
               {R"({"pin":"true"})", false, true}, {"{", false, true}, {R"({"other":1})", false, false}};
  for (const auto& c : cases) {
    await(b().setLocalVantileOption(kToolbarStateKey, c.stored));
    DebugLog::Capture capture(ctx->log());
    ToolbarState state(*ctx);
    EXPECT_EQ(state.pin(), c.pin) << c.stored;
    EXPECT_EQ(capture.matching("Failed to decode toolbar state ").size(), c.line ? 1u : 0u) << c.stored;
  }
  await(b().setLocalVantileOption(kToolbarStateKey, ""));
  ToolbarState state(*ctx);
  QCoro::waitFor(state.switchPin());
  EXPECT_TRUE(state.pin());
  EXPECT_EQ(b().getLocalVantileOption(kToolbarStateKey), R"({"pin":true})");
  // Another tab opened now reads the latest switch.
  EXPECT_TRUE(ToolbarState(*ctx).pin());
  QCoro::waitFor(state.switchPin());
  EXPECT_EQ(b().getLocalVantileOption(kToolbarStateKey), R"({"pin":false})");
}

TEST_F(ToolbarStateTest, InitReadsTheTogglesOnceAndAnErrorStillInitialises) {
  await(b().sessionToggleOption(sid, "collapse_toolbar"));
  ToolbarState state(*ctx);
  // A second init while the first waits does nothing.
  const auto readsBefore = calls("session_get_toggle_option").size();
  auto firstInit = state.init(sid);
  EXPECT_TRUE(state.initializing);
  QCoro::waitFor(state.init(sid));
  EXPECT_FALSE(state.initialized());
  QCoro::waitFor(std::move(firstInit));
  EXPECT_EQ(calls("session_get_toggle_option").size(), readsBefore + 2);
  EXPECT_TRUE(state.initialized());
  EXPECT_TRUE(state.collapse());
  EXPECT_FALSE(state.hide());
  // Only the collapse button flips the session toggle.
  QCoro::waitFor(state.switchCollapse(sid));
  EXPECT_FALSE(state.collapse());
  pump();
  EXPECT_EQ(await(b().sessionGetToggleOption(sid, "collapse_toolbar")), false);
  QCoro::waitFor(state.switchHide(sid));
  EXPECT_TRUE(state.hide());
  pump();
  EXPECT_EQ(await(b().sessionGetToggleOption(sid, "hide-toolbar")), true);
  const auto reads = calls("session_get_toggle_option").size();
  QCoro::waitFor(state.init(sid));
  EXPECT_EQ(calls("session_get_toggle_option").size(), reads);

  standin::scenario({{"calls", {{"session_get_toggle_option", {{"error", {"Failed", "no session"}}}}}}});
  ToolbarState failing(*ctx);
  bool threw = false;
  auto run = [&]() -> QCoro::Task<> {
    try {
      co_await failing.init(sid);
    } catch (const std::exception&) {
      threw = true;
    }
  };
  QCoro::waitFor(run());
  EXPECT_TRUE(threw);
  EXPECT_TRUE(failing.initialized());
  EXPECT_FALSE(failing.initializing);
  EXPECT_FALSE(failing.collapse());
  EXPECT_FALSE(failing.hide());
}

TEST_F(ToolbarStateTest, WhereTheToolbarDocksFromTheStoredOptions) {
  struct Case {
    const char* name;
    const char *multi, *edge, *frac, *dragX, *left, *right;
    E dockEdge;
    double fraction;
    std::vector<std::string> writes;
  } cases[] = {
      {"single edge, nothing stored", "", "", "", "", "", "", E::top, 0.5,
       {"remote-menubar-edge=top", "remote-menubar-frac=0.5"}},
      {"single edge ignores the stored edge", "N", "left", "0.7", "0.3", "", "", E::top, 0.3,
       {"remote-menubar-edge=top", "remote-menubar-frac=0.3"}},
      {"single edge within the bounds", "", "", "", "0.9", "0.2", "0.8", E::top, 0.8,
       {"remote-menubar-edge=top", "remote-menubar-frac=0.8"}},
      {"reversed bounds are reordered", "", "", "", "0.1", "0.8", "0.2", E::top, 0.2,
       {"remote-menubar-edge=top", "remote-menubar-frac=0.2"}},
      {"multi edge, left without a fraction", "Y", "left", "", "0.25", "", "", E::left, 0.5, {}},
      {"multi edge, the top falls back to drag-x", "Y", "", "", "0.25", "", "", E::top, 0.25, {}},
      {"multi edge, side positions ignore the bounds", "Y", "right", "0.95", "", "0.2", "0.8", E::right, 0.95, {}},
      {"multi edge, a fraction that is no number", "Y", "bottom", "abc", "", "", "", E::bottom, 0.5, {}},
      {"multi edge, an unknown edge is the top", "Y", "middle", "0.6", "", "", "", E::top, 0.6, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer and a session of their own, so that nothing stored or cached before applies.
    sid = QUuid::createUuid();
    const std::string peerId = "peer-" + std::to_string(++n);
    ASSERT_EQ(b().sessionAddSync(sid, peerId, false, false, false, false, false, "", false, "", false, std::nullopt),
              "");
    local(kAllowMultiEdgeDock, c.multi);
    local(kMenubarDragLeft, c.left);
    local(kMenubarDragRight, c.right);
    peer(kMenubarEdge, c.edge);
    peer(kMenubarFrac, c.frac);
    peer(kMenubarDragX, c.dragX);
    writesBefore = calls("session_peer_option").size();
    auto d = docking();
    EXPECT_TRUE(d->start());
    EXPECT_FALSE(d->dockingResolved());
    sync(*d, true);
    EXPECT_TRUE(d->dockingResolved());
    EXPECT_EQ(d->dockEdge(), c.dockEdge);
    EXPECT_DOUBLE_EQ(d->dockFraction(), c.fraction);
    pump();
    EXPECT_EQ(peerWrites(), c.writes);
  }
}

TEST_F(ToolbarStateTest, SwitchingMultiEdgeDockingBothWaysWithACachedDocking) {
  // Off to on: the toolbar built again keeps its cached place and stores it for the edge mode.
  peer(kMenubarEdge, "right");
  peer(kMenubarDragX, "0.3");
  auto first = started();
  EXPECT_EQ(first->dockEdge(), E::top);
  EXPECT_EQ(first->dockFraction(), 0.3);
  first.reset();
  local(kAllowMultiEdgeDock, "Y");
  writesBefore = calls("session_peer_option").size();
  auto second = docking();
  EXPECT_FALSE(second->start());  // the record is usable: shown at once
  EXPECT_TRUE(second->dockingResolved());
  EXPECT_EQ(second->dockFraction(), 0.3);
  sync(*second, false);
  EXPECT_EQ(second->dockEdge(), E::top);
  EXPECT_EQ(second->dockFraction(), 0.3);
  EXPECT_TRUE(second->allowMultiEdge());
  pump();
  EXPECT_EQ(peerWrites(), (std::vector<std::string>{"remote-menubar-edge=top", "remote-menubar-frac=0.3"}));
  // A further rebuild with the setting unchanged reads nothing.
  const auto reads = calls("session_get_option").size();
  sync(*second, false);
  EXPECT_EQ(calls("session_get_option").size(), reads);

  // On to off with the toolbar at the right: the record is stale, the top-only position applies.
  peer(kMenubarEdge, "right");
  peer(kMenubarFrac, "0.7");
  peer(kMenubarDragX, "0.6");
  sync(*second, true);
  EXPECT_EQ(second->dockEdge(), E::right);
  EXPECT_EQ(second->dockFraction(), 0.7);
  local(kAllowMultiEdgeDock, "N");
  writesBefore = calls("session_peer_option").size();
  // The rebuilt toolbar of the running state syncs without force and still sees the change.
  sync(*second, false);
  EXPECT_EQ(second->dockEdge(), E::top);
  EXPECT_EQ(second->dockFraction(), 0.6);
  pump();
  EXPECT_EQ(peerWrites(), (std::vector<std::string>{"remote-menubar-edge=top", "remote-menubar-frac=0.6"}));
  second.reset();
  // Back on at the right, then off for a toolbar built anew: not shown from the stale record.
  local(kAllowMultiEdgeDock, "Y");
  peer(kMenubarEdge, "right");
  peer(kMenubarFrac, "0.7");
  auto third = docking();
  third->start();
  sync(*third, true);
  EXPECT_EQ(third->dockEdge(), E::right);
  third.reset();
  local(kAllowMultiEdgeDock, "N");
  auto fourth = docking();
  EXPECT_TRUE(fourth->start());
  EXPECT_FALSE(fourth->dockingResolved());
  sync(*fourth, true);
  EXPECT_EQ(fourth->dockEdge(), E::top);
  EXPECT_EQ(fourth->dockFraction(), 0.6);
}

TEST_F(ToolbarStateTest, DragsMoveThePositionWithinTheBoundsAndStoreIt) {
  local(kMenubarDragLeft, "0.2");
  local(kMenubarDragRight, "0.8");
  auto d = started();
  d->setMeasuredSize({400, 40});
  EXPECT_EQ(d->dockFraction(), 0.5);
  // Single edge: only along the top, whatever the pointer's height.
  writesBefore = calls("session_peer_option").size();
  // Grabbed 50 right of its start; 600 of free width.
  drag(*d, {350, 10}, {{550, 300}, {410, 590}});
  EXPECT_EQ(d->dockEdge(), E::top);
  EXPECT_EQ(d->dockFraction(), 0.6);
  pump();
  EXPECT_EQ(peerWrites(), (std::vector<std::string>{"remote-menubar-edge=top", "remote-menubar-frac=0.6",
                                                    "remote-menubar-drag-x=0.6"}));
  // Beyond the bounds: clamped.
  drag(*d, {400, 10}, {{5, 10}});
  EXPECT_DOUBLE_EQ(d->dockFraction(), 0.2);
  EXPECT_FALSE(d->dragging());
  EXPECT_FALSE(d->previewEdge().has_value());
  // A toolbar wider than the window lands in the middle.
  d->setMeasuredSize({1200, 40});
  drag(*d, {300, 10}, {{900, 10}});
  EXPECT_DOUBLE_EQ(d->dockFraction(), 0.5);

  // Multi edge: the pointer near the left edge moves the preview there, keeping the grab.
  local(kAllowMultiEdgeDock, "Y");
  sync(*d, true);
  d->setMeasuredSize({400, 40});
  d->loadDragBounds();
  d->handleAllowMultiEdge = true;
  d->pointerDownPosition = QPointF(350, 10);
  d->dragStart();
  d->updatePreview({200, 149});  // top 149 - 50 < left 200
  EXPECT_EQ(d->previewEdge(), E::top);
  d->updatePreview({40, 200});
  EXPECT_EQ(d->previewEdge(), E::left);
  // Along the left edge: (200 - 50) / (600 - 400).
  EXPECT_DOUBLE_EQ(*d->previewFraction(), 0.75);
  d->commitPreview();
  EXPECT_EQ(d->dockEdge(), E::left);
  EXPECT_DOUBLE_EQ(d->dockFraction(), 0.75);
  EXPECT_EQ(peerOption(kMenubarEdge), "left");
  EXPECT_EQ(peerOption(kMenubarFrac), "0.75");
}

TEST_F(ToolbarStateTest, BoundsThatAreNoNumbersAreWrittenBackAndUsedAsZeroAndOne) {
  local(kMenubarDragLeft, "abc");
  DebugLog::Capture capture(ctx->log());
  auto d = started();
  EXPECT_EQ(capture.matching("[Toolbar] \"remote-menubar-drag-left\" is not a number").size(), 1u);
  d->loadDragBounds();
  pump();
  EXPECT_EQ(b().mainGetLocalOption(kMenubarDragLeft), "0.0");
  EXPECT_EQ(b().mainGetLocalOption(kMenubarDragRight), "1.0");
  EXPECT_EQ(d->dragLeft, 0);
  EXPECT_EQ(d->dragRight, 1);
  // Usable ones stay as they are.
  local(kMenubarDragLeft, "0.3");
  const auto writes = calls("main_set_local_option").size();
  d->loadDragBounds();
  EXPECT_EQ(d->dragLeft, 0.3);
  EXPECT_EQ(calls("main_set_local_option").size(), writes);
}

TEST_F(ToolbarStateTest, SyncsDuringADragWaitForTheFrameAfterIt) {
  peer(kMenubarDragX, "0.4");
  auto d = started();
  d->setMeasuredSize({400, 40});
  d->loadDragBounds();
  d->pointerDownPosition = QPointF(300, 10);
  d->dragStart();
  d->updatePreview({360, 10});
  // The page rebuilds the toolbar meanwhile: nothing moves.
  peer(kMenubarDragX, "0.9");
  local(kAllowMultiEdgeDock, "Y");
  sync(*d, false);
  EXPECT_TRUE(d->pendingSync);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(d->dockFraction(), 0.4);
  d->commitPreview();
  EXPECT_EQ(d->dockFraction(), 0.5);  // grabbed 60 right of its start at 0.4
  ASSERT_EQ(frames.size(), 1u);
  frame();
  ASSERT_TRUE(pumpUntil([&] { return !d->pendingSync; }));
  // The deferred sync ran with multi-edge on and kept the dragged place.
  EXPECT_TRUE(d->allowMultiEdge());
  EXPECT_EQ(d->dockEdge(), E::top);
  EXPECT_EQ(d->dockFraction(), 0.5);

  // A drag that begins and ends while a sync waits for the core: the sync defers itself.
  local(kAllowMultiEdgeDock, "N");
  peer(kMenubarDragX, "0.9");
  bool done = false;
  auto task = [&]() -> QCoro::Task<> {
    co_await d->syncDockingOptions(false);
    done = true;
  };
  auto running = task();
  d->handleAllowMultiEdge = true;
  d->dragStart();
  d->commitPreview();
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_TRUE(d->pendingSync);
  EXPECT_TRUE(d->allowMultiEdge());
  ASSERT_EQ(frames.size(), 1u);
  frame();
  ASSERT_TRUE(pumpUntil([&] { return !d->pendingSync; }));
  EXPECT_FALSE(d->allowMultiEdge());
  EXPECT_EQ(d->dockFraction(), 0.9);
}

TEST_F(ToolbarStateTest, LateSyncAnswersChangeNothing) {
  // A newer sync started meanwhile: only it applies (and stores once).
  peer(kMenubarDragX, "0.35");
  writesBefore = calls("session_peer_option").size();
  auto d = docking();
  bool firstDone = false;
  auto first = [&]() -> QCoro::Task<> {
    co_await d->syncDockingOptions(true);
    firstDone = true;
  };
  auto running = first();
  sync(*d, true);
  ASSERT_TRUE(pumpUntil([&] { return firstDone; }));
  EXPECT_EQ(d->dockFraction(), 0.35);
  pump();
  EXPECT_EQ(peerWrites(), (std::vector<std::string>{"remote-menubar-edge=top", "remote-menubar-frac=0.35"}));

  // Disposed while waiting: nothing changes.
  auto gone = docking();
  bool goneDone = false;
  auto late = [&]() -> QCoro::Task<> {
    co_await gone->syncDockingOptions(true);
    goneDone = true;
  };
  auto waiting = late();
  gone->dispose();
  ASSERT_TRUE(pumpUntil([&] { return goneDone; }));
  EXPECT_FALSE(gone->dockingResolved());

  // No cached docking and no peer information yet: a later rebuild syncs.
  session->ffiModel.pi.isSet = false;
  sid = QUuid::createUuid();
  ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, std::nullopt),
            "");
  auto early = docking();
  early->start();
  sync(*early, true);
  EXPECT_FALSE(early->dockingResolved());
}

}  // namespace
}  // namespace korvane::testing
