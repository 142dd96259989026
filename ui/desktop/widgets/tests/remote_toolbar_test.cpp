// The floating toolbar hosted in a plain window over a session of the stand-in core: where
// it sits at each edge, collapsing by the button and by itself on the virtual clock, the
// painted drag, the simple menus' states, the custom scale control and the edge thickness.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include "common/widgets/custom_scale_base.hpp"
#include "desktop/widgets/edge_thickness_control.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/theme.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/session_model/custom_scale.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using namespace korvane::toolbar;
using E = ToolbarEdge;

// Runs every test once per theme: the bool parameter picks dark or light and also ends up in the
// screenshot names. The fixture owns the session, the host window and the environment handed to
// the toolbar. Tests act through the callbacks captured in open() and move time with the virtual
// clock, so no test waits for a real delay.
class RemoteToolbarTest : public ContextTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    sid = QUuid::createUuid();
    // An empty text is the answer that counts as success. The session is added first because the
    // FFI below is built on the same id.
    ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, std::nullopt),
              "");
    ffi = std::make_unique<FFI>(ctx->platformFFI(), sid, "peer1");
    // Set by hand on each new FFI; the edge test repeats this when it replaces the session.
    ffi->ffiModel().pi.isSet = true;
    window = std::make_unique<QWidget>();
    // The drop point of the drag test, (30, 300), is chosen for this size: 30 from the left edge
    // and 200 from the bottom.
    window->resize(900, 500);
    applyTheme(window.get(), GetParam());
    window->setAutoFillBackground(true);
    window->show();
    // isVisible() is true only when all ancestors are shown too, so the visibility checks need the
    // host window up first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    mobile = std::make_unique<MobileActionsOverlay>(*ctx);
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave a menu open. It is closed before the widgets
    // behind it are destroyed.
    if (auto* p = QApplication::activePopupWidget()) p->close();
    // The toolbar refers to the state, the window and the FFI, so it goes before them. It also
    // sits in the window's object tree, so destroying the window first would delete it and leave
    // this pointer dangling.
    toolbar.reset();
    state.reset();
    window.reset();
    // Lets work queued by the destroyed widgets run while the FFI still exists.
    pump();
    ffi.reset();
    ContextTest::TearDown();
  }
  bridge::KorvaneImpl& b() { return ctx->bind(); }
  VirtualTimerService& clock() { return clockOf(*ctx); }
  QString theme() const { return GetParam() ? "dark" : "light"; }
  // Waits for the bridge task, so the option is stored before the next statement runs.
  void local(const char* k, const char* v) { await(b().mainSetLocalOption(k, v)); }
  void peer(const char* k, const char* v) { await(b().sessionPeerOption(sid, k, v)); }
  // Runs what the toolbar queued through afterNextFrame. The list is moved out first, because a
  // callback may queue another one and would otherwise change the vector being walked. Such
  // follow-ups get up to four rounds, so a callback that keeps queuing itself cannot hang the
  // test.
  void frame() {
    for (int i = 0; i < 4 && !frames.empty(); ++i) {
      auto due = std::move(frames);
      frames.clear();
      for (auto& f : due) f();
      pump();
    }
  }
  // Builds the toolbar and returns once its state is loaded and its docking resolved, so callers
  // can read geometry straight away. The ToolbarState is made only on the first call; a second
  // open() in the same test therefore keeps the collapse and pin values, while the toolbar itself
  // is replaced.
  RemoteToolbar& open() {
    if (!state) state = std::make_unique<ToolbarState>(*ctx);
    RemoteToolbarEnv env;
    // Keeps the toolbar's pointer callback, so a test can play the pointer going onto the image
    // with enterOrLeave(true) and off it with enterOrLeave(false).
    env.onEnterOrLeaveImageSetter = [this](const void* key, std::function<void(bool)> cb) {
      enterKey = key;
      enterOrLeave = std::move(cb);
    };
    env.onEnterOrLeaveImageCleaner = [this](const void* key) {
      // Assigning a new toolbar builds it before the old one is destroyed, so the old one may
      // clean up after the new one has registered. Comparing the keys keeps the newer callback.
      if (key == enterKey) enterOrLeave = nullptr;
    };
    env.mobileActions = mobile.get();
    env.connEndNote = [this]() -> QCoro::Task<bool> {
      // Counts how often the note was asked for, then answers with whatever the test has put into
      // noteCancels.
      ++notes;
      co_return noteCancels;
    };
    env.closeConnection = [this](const std::string& id) { closed.push_back(id); };
    env.afterNextFrame = [this](std::function<void()> fn) { frames.push_back(std::move(fn)); };
    toolbar = std::make_unique<RemoteToolbar>(*ctx, "peer1", *ffi, *state, window.get(), env);
    frame();
    // An EXPECT, since ASSERT needs a function returning void and this one returns the toolbar.
    EXPECT_TRUE(pumpUntil([&] { return state->initialized() && toolbar->docking().dockingResolved(); }));
    pump();
    return *toolbar;
  }
  // Searches the whole window by object name, hidden widgets included; null when no widget of type
  // T has that name.
  template <typename T = QWidget>
  T* find(const char* name) {
    return window->findChild<T*>(name);
  }
  // Names of the bar's direct children that are not hidden, in child order; empty when the toolbar
  // is collapsed and has no bar. isHidden() asks for the widget's own flag, so a hidden parent
  // does not empty the list.
  std::vector<std::string> shownEntries() {
    std::vector<std::string> out;
    if (!toolbar->bar()) return out;
    auto* entries = toolbar->bar()->findChild<QWidget*>("ToolbarEntries");
    for (auto* w : entries->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (!w->isHidden()) out.push_back(w->objectName().toStdString());
    return out;
  }

  InstanceContext* ctx = nullptr;
  QUuid sid;
  std::unique_ptr<FFI> ffi;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<MobileActionsOverlay> mobile;
  std::unique_ptr<ToolbarState> state;
  std::unique_ptr<RemoteToolbar> toolbar;
  std::vector<std::function<void()>> frames;
  const void* enterKey = nullptr;
  std::function<void(bool)> enterOrLeave;
  int notes = 0;
  // The next answer to the closing note: true means cancelled and keeps the connection.
  bool noteCancels = false;
  std::vector<std::string> closed;
};

TEST_P(RemoteToolbarTest, SitsAtEachEdgeAndCollapsesToItsHandle) {
  local(kAllowMultiEdgeDock, "Y");
  // frac is the share of the free length along the edge. On the right edge, a toolbar 200 high in
  // a window 500 high with 0.25 starts at (500 - 200) * 0.25 = 75. 0.5 centres it, 0.0 puts it at
  // the start and 1.0 pushes it to the far corner.
  struct Case {
    const char* edge;
    const char* frac;
  } cases[] = {{"top", "0.5"}, {"right", "0.25"}, {"bottom", "1.0"}, {"left", "0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    // Written under the old session id but expected by the session added next: edge and position
    // belong to the peer and outlive one session.
    peer(kMenubarEdge, c.edge);
    peer(kMenubarFrac, c.frac);
    // A new session each time: no cached docking.
    sid = QUuid::createUuid();
    ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, std::nullopt),
              "");
    // Dropped before the assignment below destroys the FFI it refers to.
    toolbar.reset();
    ffi = std::make_unique<FFI>(ctx->platformFFI(), sid, "peer1");
    ffi->ffiModel().pi.isSet = true;
    auto& t = open();
    ASSERT_TRUE(t.isVisible());
    const QRect g = t.geometry();
    const QSize w = window->size();
    const E edge = parseToolbarEdge(c.edge);
    EXPECT_EQ(t.docking().dockEdge(), edge);
    switch (edge) {
      case E::top:
        EXPECT_EQ(g.top(), 0);
        EXPECT_NEAR(g.center().x(), w.width() / 2, 1);
        break;
      case E::right:
        // QRect::right() is left + width - 1, so touching the edge of a window 900 wide means 899,
        // not 900. bottom() counts the same way.
        EXPECT_EQ(g.right(), w.width() - 1);
        EXPECT_NEAR(g.top(), (w.height() - g.height()) * 0.25, 1);
        break;
      case E::bottom:
        EXPECT_EQ(g.bottom(), w.height() - 1);
        EXPECT_EQ(g.right(), w.width() - 1);
        break;
      case E::left:
        EXPECT_EQ(g.left(), 0);
        EXPECT_EQ(g.top(), 0);
        break;
    }
    // The handle on the bar's inner side.
    const QRect bar = t.bar()->geometry(), handle = t.handle()->geometry();
    // bottom() is the last row inside the bar, so a handle directly under it starts one row
    // further; the check also accepts both sharing that row. The other three edges are tested in
    // the same manner.
    if (edge == E::top) {
      EXPECT_GE(handle.top(), bar.bottom());
    }
    if (edge == E::bottom) {
      EXPECT_LE(handle.bottom(), bar.top());
    }
    if (edge == E::left) {
      EXPECT_GE(handle.left(), bar.right());
    }
    if (edge == E::right) {
      EXPECT_LE(handle.right(), bar.left());
    }
    // The docking works with this measured size, and the drag preview takes its thickness from it,
    // so it has to agree with the content's own hint.
    EXPECT_EQ(t.docking().measuredSize(), std::optional<QSizeF>(QSizeF(t.content()->sizeHint())));
    saveShot(window.get(), QString("remote-toolbar-%1-%2").arg(c.edge, theme()));
  }
  // The bar's order; the mobile and voice-call buttons take no place here.
  EXPECT_EQ(shownEntries(), (std::vector<std::string>{"PinMenu", "ControlMenu", "DisplayMenu", "KeyboardMenuSlot", "ChatMenu",
                                                      "RecordMenu", "CloseMenu"}));

  // The collapse button: the handle alone, and the session toggle flipped.
  QTest::mouseClick(static_cast<QToolButton*>(toolbar->handle()->collapseButton()), Qt::LeftButton);
  // Collapsing removes the bar altogether, so bar() becomes null while the handle stays. Both
  // conditions are awaited because the state can change before the widgets follow.
  ASSERT_TRUE(pumpUntil([&] { return state->collapse() && toolbar->bar() == nullptr; }));
  EXPECT_EQ(toolbar->handle()->collapseButton()->toolTip(), "Show Toolbar");
  // The toggle is stored by a bridge task, so it is polled instead of read once.
  ASSERT_TRUE(pumpUntil([&] { return await(b().sessionGetToggleOption(sid, "collapse_toolbar")) == true; }));
  saveShot(window.get(), "remote-toolbar-collapsed-" + theme());
  // Hidden for the session: nothing at all, not even the handle.
  QCoro::waitFor(state->switchHide(sid));
  pump();
  EXPECT_FALSE(toolbar->isVisible());
}

// The delay is 5000 ms on the virtual clock, counted from the report that the pointer is on the
// image. One toolbar goes through three situations in turn: the delay runs out, the pointer leaves
// in time, and the toolbar is pinned.
TEST_P(RemoteToolbarTest, CollapsesFiveSecondsAfterThePointerWentOntoTheImageUnlessPinned) {
  open();
  // Calling an empty std::function throws, so the test stops here if the toolbar registered
  // nothing.
  ASSERT_TRUE(enterOrLeave);
  enterOrLeave(true);
  // One millisecond short of the delay; the next advance reaches exactly 5000.
  clock().advance(4999);
  EXPECT_FALSE(state->collapse());
  clock().advance(1);
  EXPECT_TRUE(state->collapse());
  pump();
  // By itself: the session toggle is left alone.
  EXPECT_EQ(await(b().sessionGetToggleOption(sid, "collapse_toolbar")), std::nullopt);

  // The pointer leaves before the delay ends: the toolbar stays open.
  state->collapse.set(false);
  pump();
  enterOrLeave(true);
  clock().advance(3000);
  enterOrLeave(false);
  // Had leaving not cancelled the timer, it would have fired 2000 ms into this step, at 3000 +
  // 2000.
  clock().advance(5000);
  EXPECT_FALSE(state->collapse());

  // Pinned: never by itself.
  QCoro::waitFor(state->switchPin());
  enterOrLeave(true);
  // Four full delays, so a timer started in spite of the pin would show.
  clock().advance(20000);
  EXPECT_FALSE(state->collapse());
  EXPECT_EQ(find<IconMenuButton>("PinMenu")->toolTip(), "Unpin Toolbar");
  // Gone with the toolbar: the page forgets the callback.
  toolbar.reset();
  // The toolbar cleans up with the key it registered under, which is what makes the cleaner empty
  // the callback.
  EXPECT_FALSE(enterOrLeave);
}

// Mouse events go straight to the grip, so the real cursor is not involved. The steps depend on
// each other: the press starts on the grip, the moves begin the drag and choose an edge, and the
// release docks there.
TEST_P(RemoteToolbarTest, DraggingTheGripPaintsAPreviewAndDocksWhereItIsDropped) {
  local(kAllowMultiEdgeDock, "Y");
  auto& t = open();
  auto* grip = t.handle()->grip();
  // Takes a point in the window and converts it through global coordinates into the grip's own.
  // This happens anew for each event, because the grip may have moved since the last one. buttons
  // is the state after the event, hence none for the release.
  auto send = [&](QEvent::Type type, QPoint hostPos, Qt::MouseButtons buttons) {
    const QPointF global = window->mapToGlobal(QPointF(hostPos));
    QMouseEvent e(type, grip->mapFromGlobal(global), global, Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(grip, &e);
    pump();
  };
  const QPoint start = grip->mapTo(window.get(), grip->rect().center());
  send(QEvent::MouseButtonPress, start, Qt::LeftButton);
  send(QEvent::MouseMove, start + QPoint(40, 0), Qt::LeftButton);
  ASSERT_TRUE(t.docking().dragging());
  ASSERT_NE(t.dragFeedback(), nullptr);
  EXPECT_TRUE(t.preview()->previewRect().has_value());
  // Towards the left edge: the preview moves there once it is more than 50 nearer.
  send(QEvent::MouseMove, QPoint(30, 300), Qt::LeftButton);
  // The pointer is 30 from the left edge and 300 from the top, so left is 270 nearer, well over
  // the 50 needed to switch.
  EXPECT_EQ(t.docking().previewEdge(), E::left);
  const QRectF r = *t.preview()->previewRect();
  EXPECT_EQ(r.left(), 0);
  // The size was measured with the toolbar at the top; at a side edge it stands upright. Its
  // thickness is then the shorter measured side: 400 by 40 would give a preview 40 wide.
  EXPECT_EQ(r.width(), std::min(t.docking().measuredSize()->width(), t.docking().measuredSize()->height()));
  // The dragged picture is placed so that the middle of the grip stays under the pointer: the
  // pointer position, less half the grip, less the grip's offset inside the handle.
  EXPECT_EQ(t.dragFeedback()->pos(), QPoint(30, 300) - grip->rect().center() + QPoint(0, 0) -
                                         grip->mapTo(t.handle(), QPoint(0, 0)));
  saveShot(window.get(), "remote-toolbar-drag-preview-" + theme());
  send(QEvent::MouseButtonRelease, QPoint(30, 300), Qt::NoButton);
  EXPECT_FALSE(t.docking().dragging());
  EXPECT_FALSE(t.preview()->previewRect().has_value());
  EXPECT_EQ(t.docking().dockEdge(), E::left);
  pump();
  EXPECT_EQ(t.geometry().left(), 0);
  // The drop is also stored as the session's edge option, the same key from which the edge test
  // has its toolbars start.
  EXPECT_EQ(await(b().sessionGetOption(sid, kMenubarEdge)), "left");
  // The preview is gone at once on release, but the dragged picture may take longer, so its end is
  // polled.
  ASSERT_TRUE(pumpUntil([&] { return t.dragFeedback() == nullptr; }));
}

// A single toolbar is taken through the small menus one after another. The slots can swap their
// buttons when a model changes, so a button is looked up again after each change instead of being
// kept.
TEST_P(RemoteToolbarTest, SimpleMenusFollowThePeerTheCallAndTheRecording) {
  open();
  // Mobile actions only for an Android peer.
  for (auto [platform, shown] : {std::pair{"Android", true}, {"Linux", false}, {"android", false}}) {
    ffi->ffiModel().pi.platform = platform;
    // The peer info is plain data, so the toolbar learns of the new platform only through this
    // notification.
    ffi->ffiModel().notifyListeners();
    pump();
    EXPECT_EQ(find("MobileActionMenu")->isVisible(), shown) << platform;
  }
  ffi->ffiModel().pi.platform = "Android";
  ffi->ffiModel().notifyListeners();
  pump();
  auto* mobileButton = find("MobileActionMenu")->findChild<IconMenuButton*>();
  EXPECT_EQ(mobileButton->fill(), ToolbarTheme::activeColor());
  QTest::mouseClick(mobileButton, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !mobile->visible(); }));
  pump();
  EXPECT_EQ(find("MobileActionMenu")->findChild<IconMenuButton*>()->fill(), ToolbarTheme::inactiveColor());
  // Hiding the overlay is remembered as a local option, "N" standing for not shown.
  EXPECT_EQ(b().getLocalVantileOption(kShowMobileActionsKey), "N");

  // Text chat opens the peer's thread 12 below the button's top-left corner.
  auto host = std::make_shared<ChatOverlayHost>();
  std::optional<QPoint> chatAt;
  // Stands in for the page's overlay: it notes where the chat would appear and returns a remover
  // with nothing to remove.
  host->insert = [&](ChatModel&, QPoint at, int, int) -> std::function<void()> {
    chatAt = at;
    return [] {};
  };
  ffi->chatModel().setOverlayState(host);
  auto* chat = find<IconSubmenuButton>("ChatMenu");
  chat->openMenu();
  // The menu is not necessarily up when openMenu() returns, so the test waits until it is the
  // active popup.
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activePopupWidget() == chat->buttonMenu(); }));
  QMenu* m = chat->buttonMenu();
  ASSERT_EQ(m->actions().size(), 2);
  saveShot(m, "remote-toolbar-chat-menu-" + theme());
  // Hovering an entry keeps the pointer's place in the page as the last pointer position.
  QCursor::setPos(window->mapToGlobal(QPoint(321, 123)));
  m->setActiveAction(m->actions()[1]);
  pump();
  // Compared with the cursor read back, not with (321, 123), so the check also holds where the
  // platform does not let a program move the cursor.
  EXPECT_EQ(ffi->inputModel().lastPointerPos, QPointF(window->mapFromGlobal(QCursor::pos())));
  // "Voice call" asks the peer for a call.
  QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(m->actions()[1]).center());
  ASSERT_TRUE(pumpUntil([&] { return calls("session_request_voice_call").size() == 1; }));
  chat->openMenu();
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activePopupWidget() == chat->buttonMenu(); }));
  QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(m->actions()[0]).center());
  ASSERT_TRUE(pumpUntil([&] { return chatAt.has_value(); }));
  EXPECT_EQ(*chatAt, chat->mapTo(window.get(), QPoint(0, 12)));
  EXPECT_EQ(ffi->chatModel().currentKey(), MessageKey("peer1", ChatModel::clientModeID));

  // Voice call: nothing, the red waiting button (pressing withdraws), then the menu.
  EXPECT_FALSE(find("VoiceCallMenu")->isVisible());
  // The slot follows this status with a different widget for each stage, which is why the lookups
  // ask for IconMenuButton while waiting and IconSubmenuButton once connected.
  ffi->chatModel().voiceCallStatus.set(VoiceCallStatus::waitingForResponse);
  pump();
  auto* wait = find("VoiceCallMenu")->findChild<IconMenuButton*>();
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->toolTip(), "Waiting");
  EXPECT_EQ(wait->fill(), ToolbarTheme::redColor());
  QTest::mouseClick(wait, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !calls("session_close_voice_call").empty(); }));
  // Chosen before the menu opens, so that its entry is found checked.
  await(b().setVoiceCallInputDevice(false, "Built-in Microphone"));
  ffi->chatModel().voiceCallStatus.set(VoiceCallStatus::connected);
  pump();
  auto* voice = find("VoiceCallMenu")->findChild<IconSubmenuButton*>();
  ASSERT_NE(voice, nullptr);
  voice->openMenu();
  // Three actions: one input device, a separator and "End call". They are awaited because the list
  // may be filled after the menu opens.
  ASSERT_TRUE(pumpUntil([&] { return voice->buttonMenu()->actions().size() == 3; }));
  auto acts = voice->buttonMenu()->actions();
  EXPECT_EQ(acts[0]->text(), "Built-in Microphone");
  EXPECT_TRUE(acts[0]->isChecked());
  EXPECT_TRUE(acts[1]->isSeparator());
  EXPECT_EQ(acts[2]->text(), "End call");
  saveShot(voice->buttonMenu(), "remote-toolbar-voice-menu-" + theme());
  // Closed before the next status takes away the button that owns it.
  voice->buttonMenu()->close();
  ffi->chatModel().voiceCallStatus.set(VoiceCallStatus::incoming);
  pump();
  EXPECT_FALSE(find("VoiceCallMenu")->isVisible());

  // Record: only "Y" hides it; a denied recording hides it unless one runs.
  struct Rec {
    const char* hide;
    // nullopt leaves the permission out of the map, which counts as allowed; only an explicit
    // false denies.
    std::optional<bool> allowed;
    bool recording;
    bool shown;
    const char* tooltip;
  } recs[] = {{"", std::nullopt, false, true, "Start session recording"},
              {"Y", std::nullopt, false, false, nullptr},
              {"y", std::nullopt, false, true, "Start session recording"},
              {"", false, false, false, nullptr},
              {"", false, true, true, "Stop session recording"},
              {"", true, true, true, "Stop session recording"}};
  for (const auto& r : recs) {
    local("hide-recording-button", r.hide);
    // Removes the permission of the previous row, which would otherwise leak into rows that set
    // none.
    ffi->ffiModel().permissions.clear();
    if (r.allowed) ffi->ffiModel().permissions["recording"] = *r.allowed;
    ffi->recordingModel().start = r.recording;
    // This is the only notification in the loop, so the refresh it causes has to pick up the
    // option and the permission as well.
    ffi->recordingModel().notifyListeners();
    pump();
    auto* slot = find("RecordMenu");
    EXPECT_EQ(slot->isVisible(), r.shown) << r.hide << " " << r.recording;
    if (r.shown) {
      auto* rec = slot->findChild<IconMenuButton*>();
      EXPECT_EQ(rec->toolTip(), r.tooltip);
      EXPECT_EQ(rec->fill(), r.recording ? ToolbarTheme::redColor() : ToolbarTheme::activeColor());
    }
  }

  // Close: a cancelled note keeps the session, a submitted one closes the tab.
  noteCancels = true;
  QTest::mouseClick(find<IconMenuButton>("CloseMenu"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return notes == 1; }));
  // Gives a wrongly sent close the time to arrive before the list is checked for being empty.
  pump();
  EXPECT_TRUE(closed.empty());
  noteCancels = false;
  QTest::mouseClick(find<IconMenuButton>("CloseMenu"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return closed.size() == 1; }));
  EXPECT_EQ(closed[0], "peer1");
}

// Follows the control from loading the stored percentage to being deleted with a store still
// pending. The view style starts as "adaptive", so that the later switch to "custom" can be seen.
TEST_P(RemoteToolbarTest, CustomScaleStoresOncePerPauseAndSwitchesToCustom) {
  await(b().sessionSetVantileOption(sid, kCustomScalePercentKey, "250"));
  await(b().sessionSetViewStyle(sid, "adaptive"));
  int heard = 0;
  auto* controls = new CustomScaleControls(*ctx, ffi->parent(), [&](int) { ++heard; }, window.get());
  controls->setGeometry(10, 10, 400, 50);
  controls->show();
  // The stored percentage is read asynchronously; the value is meaningful only once loaded() is
  // true.
  ASSERT_TRUE(pumpUntil([&] { return controls->loaded(); }));
  EXPECT_EQ(controls->scaleValue(), 250);
  EXPECT_EQ(controls->slider()->thumbText(), "250%");
  EXPECT_EQ(controls->slider()->accessibleName(), "Custom scale slider");
  saveShot(controls, "custom-scale-control-" + theme());
  const auto stores = [&] { return calls("session_set_vantile_option").size(); };
  // The preparing call above goes through the same bridge function, so stores are compared with
  // this count and not with zero.
  const auto before = stores();
  // Quick changes: one store of the last value, 300 ms after the last.
  controls->onSliderChanged(0.5);
  // Both pauses of 200 ms are shorter than 300, but 400 ms pass in total. A timer that did not
  // restart with each change would already have stored a value.
  clock().advance(200);
  controls->nudgeScale(+1);
  clock().advance(200);
  // A third of the way along the slider is 100 %. The value lies 0.004 beside it and is pulled
  // onto exactly 1/3.
  controls->onSliderChanged(1.0 / 3 + 0.004);  // snaps to 100 %
  EXPECT_EQ(controls->scaleValue(), 100);
  EXPECT_EQ(controls->sliderPosition(), 1.0 / 3);
  clock().advance(299);
  pump();
  EXPECT_EQ(stores(), before);
  clock().advance(1);
  ASSERT_TRUE(pumpUntil([&] { return stores() == before + 1; }));
  EXPECT_EQ(calls("session_set_vantile_option").back()["v"], "100");
  ASSERT_TRUE(pumpUntil([&] { return await(b().sessionGetViewStyle(sid)) == "custom"; }));
  EXPECT_EQ(heard, 4);  // three changes and the apply
  // The ends: 5 and 1000 stay where they are.
  controls->onSliderChanged(-1);
  EXPECT_EQ(controls->scaleValue(), 5);
  controls->nudgeScale(-1);
  EXPECT_EQ(controls->scaleValue(), 5);
  controls->onSliderChanged(2);
  controls->nudgeScale(+1);
  EXPECT_EQ(controls->scaleValue(), 1000);
  // Disposed within 300 ms: the pending store is dropped.
  delete controls;
  clock().advance(1000);
  pump(50);
  EXPECT_EQ(stores(), before + 1);
}

// The two texts treat 64.7 differently: the thumb rounds it to 65, while the announced value drops
// the fraction and says 64.
TEST_P(RemoteToolbarTest, EdgeThicknessShowsTheRoundedValueAndAnnouncesItsIntegerPart) {
  std::vector<double> changes;
  auto* edge = new EdgeThicknessControl(64.7, [&](double v) { changes.push_back(v); }, window.get());
  edge->setGeometry(10, 10, 300, 40);
  edge->show();
  pump();
  EXPECT_EQ(edge->thumbSlider()->thumbText(), "65px");
  EXPECT_EQ(edge->announcedValue(), "64");
  EXPECT_EQ(edge->slider()->minimum(), 20);
  EXPECT_EQ(edge->slider()->maximum(), 150);
  saveShot(edge, "edge-thickness-" + theme());
  edge->slider()->setValue(90);
  // One change of the slider calls the callback exactly once.
  EXPECT_EQ(changes, std::vector<double>{90});
  EXPECT_EQ(edge->announcedChange(), "90px");
  // Without a callback nobody could take a change, and the slider is disabled.
  auto* fixed = new EdgeThicknessControl(30, nullptr, window.get());
  EXPECT_FALSE(fixed->slider()->isEnabled());
}

// The entries are used without any open menu: a hand-made navigator counts the pops, and the
// callbacks count the dismissals.
TEST_P(RemoteToolbarTest, ContextMenuEntriesSendTheirKeysAndDismiss) {
  int dismissed = 0;
  auto cad = RemoteMenuEntry::insertCtrlAltDel(*ctx, sid, [&] { ++dismissed; });
  auto lock = RemoteMenuEntry::insertLock(*ctx, sid, [&] { ++dismissed; });
  EXPECT_TRUE(cad->dismissOnClicked);
  EXPECT_TRUE(lock->dismissOnClicked);
  // The test takes over the label it had built, so it is freed at the end.
  std::unique_ptr<QWidget> label(cad->labelBuilder(MenuTextStyle{}));
  EXPECT_EQ(static_cast<QLabel*>(label.get())->text(), "Insert Ctrl + Alt + Del");
  int pops = 0;
  MenuNavigator nav{[] { return true; }, [&] { ++pops; }};
  cad->press(nav);
  lock->press(nav);
  // Closing and dismissing happen within press() itself, so they are checked at once; the bridge
  // calls may come later and are polled.
  EXPECT_EQ(pops, 2);
  EXPECT_EQ(dismissed, 2);
  ASSERT_TRUE(pumpUntil([&] { return calls("session_ctrl_alt_del").size() == 1 && calls("session_lock_screen").size() == 1; }));
}

// Turns the parameter into a readable suffix, so test names end in /Dark or /Light instead of a
// number.
INSTANTIATE_TEST_SUITE_P(Themes, RemoteToolbarTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace korvane::testing
