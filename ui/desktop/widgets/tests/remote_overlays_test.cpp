// The remote window's overlays: stored positions and their debounced store, the geometry
// rules of draggable boxes, the chat window on the blockable overlay (the blocking cycle),
// the quality monitor, and the screenshot dialog.
#include <QGraphicsOpacityEffect>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <cmath>

#include "common/widgets/dialog/screenshot_dialog.hpp"
#include "dialog_fixture.hpp"
#include "desktop/widgets/raw_input_regions.hpp"
#include "desktop/widgets/remote_overlays.hpp"
#include "instance_context_fixture.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/overlay_layer.hpp"
#include "main/theme.hpp"
#include "models/session_model/quality_monitor_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Checks what lies over the remote picture, from pure rules up to whole windows. The first tests
// need no session: they cover the text form of positions and the arithmetic that keeps boxes
// inside the window. The later ones create a session on demand from an instance context, build the
// real widgets over its models and follow a change from the model to the widget or from a click
// back to the model. Model fields set directly take effect in a widget only with the next
// notification, and stored positions are written only after the test clock has moved far enough.
TEST(DraggablePositions, StoredTextsReadAndWritten) {
  struct Row {
    const char* text;
    std::optional<QPointF> read;
  };
  // Readable texts are two finite decimal numbers with one comma and nothing else; signs and
  // exponents are fine. Spaces, hexadecimal, a missing or third number, NaN and infinity give no
  // position, and so does 1e400, which is beyond the range of a double.
  const Row rows[] = {
      {"10,20", QPointF(10, 20)},  {"-5.5,1e3", QPointF(-5.5, 1000)}, {"0.1,0.2", QPointF(0.1, 0.2)},
      {"", std::nullopt},          {"abc", std::nullopt},             {"1,2,3", std::nullopt},
      {"NaN,NaN", std::nullopt},   {"1e400,0", std::nullopt},         {"inf,0", std::nullopt},
      {"1,", std::nullopt},        {",1", std::nullopt},              {" 1,2", std::nullopt},
      {"1;2", std::nullopt},       {"0x10,1", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parseStoredPosition(r.text), r.read) << r.text;
  // Texts read back to the same doubles.
  for (QPointF p : {QPointF(20, 80), QPointF(0.1, -3.25), QPointF(1.0 / 3, 1e-7), QPointF(-0.0, 123456.789)}) {
    const std::string t = storedPositionText(p);
    EXPECT_EQ(parseStoredPosition(t), p) << t;
  }
  // Whole numbers are written without a decimal point.
  EXPECT_EQ(storedPositionText(QPointF(20, 80)), "20,80");
}

TEST(DraggablePositions, GeometryRules) {
  // With these sizes a dragged box may have x from 0 to 800 - 250 = 550 and y from 0 to 600 - 350
  // = 250.
  const QSizeF chat(250, 350), window(800, 600);
  // Drags stop on the edges; a box wider than the window goes to W - width.
  EXPECT_EQ(DraggableRules::drag({500, 100}, {100, 0}, chat, window), QPointF(550, 100));
  EXPECT_EQ(DraggableRules::drag({10, 10}, {-50, -50}, chat, window), QPointF(0, 0));
  EXPECT_EQ(DraggableRules::drag({0, 200}, {0, 100}, chat, window), QPointF(0, 250)) << "down to the bottom edge";
  // The window is narrower than the box, so the right limit is 200 - 250 = -50. That limit wins
  // over the left edge.
  EXPECT_EQ(DraggableRules::drag({0, 0}, {10, 0}, chat, {200, 600}), QPointF(-50, 0));
  // tryAdjust keeps 28 px free at the bottom and then goes to 0.
  EXPECT_EQ(DraggableRules::adjust({0, 300}, chat, 1, window), QPointF(0, 222));
  // The same narrow window as in the last drag, but here the limit of -50 is raised to 0, so the
  // left side of the box stays in view.
  EXPECT_EQ(DraggableRules::adjust({0, 0}, chat, 1, {200, 600}), QPointF(0, 0));
  // The size is scaled before the limits are taken: 200 * 1.5 = 300 leaves x at 800 - 300 = 500,
  // and 45 * 1.5 = 67.5 leaves y at 600 - 67.5 - 28 = 504.5. The margin applies to the bottom
  // only.
  EXPECT_EQ(DraggableRules::adjust({700, 590}, {200, 45}, 1.5, window), QPointF(500, 504.5));
  EXPECT_EQ(DraggableRules::adjust({10, 20}, chat, 1, window), QPointF(10, 20));
  // Keyboard avoidance over successive builds.
  struct Build {
    double inset, y;
  };
  DraggableRules::KeyboardState k;
  QPointF p(30, 400);
  // The first build with the keyboard open still returns the old place; the next one moves the box
  // to 800 - 300 - 350 = 150 and further ones keep it there. Once the inset is 0 again, the box
  // returns to the 400 it had before.
  const Build builds[] = {{0, 400}, {300, 400}, {300, 150}, {300, 150}, {0, 400}, {0, 400}};
  for (const Build& b : builds) {
    // Each result is the next input, and k carries what must be remembered between builds, so the
    // rows only hold in this order.
    p = DraggableRules::avoidKeyboard(k, p, 350, b.inset, 800);
    EXPECT_EQ(p, QPointF(30, b.y)) << "inset " << b.inset;
  }
}

class RemoteOverlayTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext();
  }
  // The session was built on the context's platform FFI and has to go before the base class takes
  // the context down.
  void TearDown() override {
    ffi.reset();
    ContextTest::TearDown();
  }
  // Creates the session at first use and returns the same one afterwards. After ffi.reset() the
  // next call makes a new one with a new id and fresh models.
  FFI& session() {
    if (!ffi) ffi = std::make_unique<FFI>(ctx->platformFFI(), QUuid::createUuid(), "123456789");
    return *ffi;
  }
  // Waits for the write to finish, so that a load right after it reads the new value.
  void setOption(const std::string& k, const std::string& v) { QCoro::waitFor(ctx->bind().setLocalVantileOption(k, v)); }
  InstanceContext* ctx = nullptr;
  std::unique_ptr<FFI> ffi;
};

TEST_F(RemoteOverlayTest, PositionsLoadLeniently_AndABurstOfDragsStoresOnce) {
  DebugLog::Capture cap(ctx->log());
  setOption("draggablePositionChat", "1,2,3");
  setOption("draggablePositionMobile", "12.5,34");
  setOption("draggablePositionIOS", "1e400,0");
  DraggablePositions& positions = draggablePositions(*ctx);
  EXPECT_EQ(&positions, &draggablePositions(*ctx)) << "one per instance";
  positions.load(*ctx);
  EXPECT_TRUE(positions.chat.isInvalid());
  EXPECT_EQ(positions.mobile.pos(), QPointF(12.5, 34));
  EXPECT_TRUE(positions.iOS.isInvalid());
  // One line for each of the two unreadable texts; the good one in between is loaded without a
  // word.
  EXPECT_EQ(cap.matching("counts as never stored").size(), 2u);
  EXPECT_TRUE(cap.contains("draggablePositionChat: the stored position \"1,2,3\""));

  // Ten drags within 400 ms: one store, 500 ms after the last.
  QWidget host;
  host.resize(800, 600);
  DraggableKeyPosition& p = positions.chat;
  // A known start, far enough from the edges that none of the ten steps is cut short.
  p.update({100, 100});
  // The box is a local child of host and is declared after it. It is therefore destroyed first and
  // leaves host's child list before host deletes its children.
  Draggable box(&host, p, {250, 350}, false, false, nullptr, [](auto) { return new QWidget; });
  auto& clock = clockOf(*ctx);
  // The setOption() calls above are in the journal too, so only the growth from here on counts.
  const std::size_t before = calls("set_local_vantile_option").size();
  for (int i = 0; i < 10; ++i) {
    box.panUpdate({5, 3});
    // The ten drags span 9 * 40 = 360 ms. The last one adds no time, so the waits below are
    // measured from it.
    clock.advance(i < 9 ? 40 : 0);
  }
  // Ten steps of (5, 3) from (100, 100).
  EXPECT_EQ(p.pos(), QPointF(150, 130));
  clock.advance(499);
  // By now 859 ms have passed since the first drag, so each drag must have restarted the 500 ms
  // wait; counting from the first would already have stored.
  EXPECT_EQ(p.stores(), 0);
  clock.advance(1);
  EXPECT_EQ(p.stores(), 1);
  // The store counts as made when the timer fires, but the option is written asynchronously and
  // has to be waited for.
  ASSERT_TRUE(pumpUntil([&] { return ctx->bind().getLocalVantileOption("draggablePositionChat") == "150,130"; }));
  auto stored = calls("set_local_vantile_option");
  EXPECT_EQ(stored.size() - before, 1u);
  EXPECT_EQ(box.pos(), QPoint(150, 130));
  // Read back after a restart of the instance's positions.
  DraggableKeyPosition again("draggablePositionChat");
  again.load(*ctx);
  EXPECT_EQ(again.pos(), QPointF(150, 130));
}

// The chat window in its window's theme: the list's background, the title and the close
// glyph, whatever the focus did to the widgets' polish.
void expectThemeColours(QWidget& window, DraggableChatWindow& w, bool dark, const char* state) {
  SCOPED_TRACE(state);
  const ThemeData& theme = dark ? MyTheme::darkTheme() : MyTheme::lightTheme();
  const QImage img = window.grab().toImage();
  // The list is judged by a painted pixel inside the chat window, the title and glyph by their
  // palettes. The pixel must match in the dimmed state too, because the opacity effect sits on the
  // title bar and not on the list.
  EXPECT_EQ(img.pixelColor(w.mapTo(&window, QPoint(100, 150))).name(), theme.pageBackground.name()) << "the list";
  const QColor text = theme.palette.color(QPalette::WindowText);
  EXPECT_EQ(w.title()->palette().color(QPalette::WindowText).name(), text.name()) << "the title";
  EXPECT_EQ(w.closeButton()->palette().color(QPalette::ButtonText).name(), text.name()) << "the close glyph";
}

TEST_F(RemoteOverlayTest, ChatWindowBlockingCycle) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Both passes must open the window at (20, 80), although the first one ends with it dragged to
    // x 550.
    draggablePositions(*ctx).load(*ctx);
    QWidget window;
    window.resize(800, 600);
    applyTheme(&window, dark);
    auto* view = new QLabel("remote view");
    int viewPresses = 0;
    struct Counter : QObject {
      int* n;
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) ++*n;
        // Returning false lets the event go on to the label; the filter only counts.
        return false;
      }
    } counter;
    counter.n = &viewPresses;
    view->installEventFilter(&counter);
    auto state = std::make_shared<BlockableOverlayState>(ctx);
    auto* overlay = new BlockableOverlay(view, state, &window);
    overlay->resize(800, 600);
    state->applyFfi(session());
    window.show();
    ChatModel& chat = session().chatModel();
    chat.showChatWindowOverlay(QPoint(20, 80));
    pump();
    DraggableChatWindow* w = state->chatWindow();
    ASSERT_TRUE(w);
    EXPECT_TRUE(chat.chatWindowFocused.value());
    EXPECT_TRUE(state->middleBlocked.value());
    EXPECT_EQ(w->geometry(), QRect(20, 80, 250, 350));
    // The effect belongs to the title bar, the title's parent. The cast is unchecked, so the bar
    // must carry a QGraphicsOpacityEffect whenever this is called.
    auto opacity = [&] { return static_cast<QGraphicsOpacityEffect*>(w->title()->parentWidget()->graphicsEffect())->opacity(); };
    EXPECT_DOUBLE_EQ(opacity(), 1.0);
    saveShot(&window, QString("chat-window-focused-") + (dark ? "dark" : "light"));
    expectThemeColours(window, *w, dark, "focused");

    // A first click outside only takes the focus away; the second reaches the view.
    auto clickAt = [&](QPoint at) {
      // QTest delivers a click to the widget it is given, without asking what covers it. Looking
      // up the topmost widget first makes a blocking layer catch the click as it would for a user.
      QWidget* target = window.childAt(at);
      ASSERT_TRUE(target);
      QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&window, at));
      pump();
    };
    // The chat window covers x 20 to 270 and y 80 to 430, so this point is outside it. The same
    // point is clicked twice and only the blocking state differs.
    clickAt({600, 500});
    EXPECT_FALSE(state->middleBlocked.value());
    EXPECT_FALSE(chat.chatWindowFocused.value());
    EXPECT_DOUBLE_EQ(opacity(), 0.4);
    EXPECT_EQ(viewPresses, 0);
    saveShot(&window, QString("chat-window-dimmed-") + (dark ? "dark" : "light"));
    expectThemeColours(window, *w, dark, "dimmed");
    clickAt({600, 500});
    EXPECT_EQ(viewPresses, 1);
    // A press on the chat window blocks again.
    clickAt(w->mapTo(&window, w->title()->geometry().center()) + QPoint(0, 0));
    EXPECT_TRUE(chat.chatWindowFocused.value());
    EXPECT_TRUE(state->middleBlocked.value());

    // Dragging the title bar far right stops on the window's edge.
    QWidget* bar = w->title()->parentWidget();
    const QPoint start = bar->rect().center();
    QTest::mousePress(bar, Qt::LeftButton, {}, start);
    // The move is built by hand to carry the held left button. A move names no button of its own,
    // so that goes into the buttons argument and NoButton into the other.
    QMouseEvent moveEvent(QEvent::MouseMove, QPointF(start + QPoint(2000, 0)), bar->mapToGlobal(QPointF(start + QPoint(2000, 0))),
                          Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &moveEvent);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, start + QPoint(2000, 0));
    // The right limit is 800 - 250 = 550. The model has to hold the limited position as well, not
    // the 2000 px the pointer went.
    EXPECT_EQ(w->pos().x(), 550);
    EXPECT_EQ(chat.chatWindowPosition.x(), 550);

    // The close button hides it and unblocks.
    QTest::mouseClick(static_cast<QWidget*>(w->closeButton()), Qt::LeftButton);
    pump();
    EXPECT_FALSE(chat.chatWindowShown());
    EXPECT_FALSE(state->middleBlocked.value());
    // The window goes on the loop's next turn, before the session's chat model does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(state->chatWindow());
    // The next pass needs a new session, so that its chat model starts with nothing shown.
    ffi.reset();
  }
}

TEST_F(RemoteOverlayTest, QualityMonitorShowsTheRowsAsPlainText) {
  QualityMonitorModel& q = session().qualityMonitorModel();
  QWidget host;
  QPalette grey = host.palette();
  grey.setColor(QPalette::Window, QColor(0x5a, 0x6b, 0x7c));
  host.setPalette(grey);
  host.setAutoFillBackground(true);
  host.resize(260, 180);
  auto* monitor = new QualityMonitor(q, &host);
  monitor->move(10, 10);
  host.show();
  // Until the model says so, the monitor asks for no room at all.
  EXPECT_EQ(monitor->sizeHint(), QSize(0, 0));
  EXPECT_FALSE(monitor->isVisible());
  // A plain field that tells nobody; the status update on the next line brings the change to the
  // widget.
  q.show = true;
  q.updateQualityStatus({{"speed", "1.20MB/s"}, {"fps", R"({"0":30})"}, {"delay", "12"}, {"target_bitrate", "2000"},
                         {"codec_format", "<b>VP9</b>"}});
  pump();
  EXPECT_TRUE(monitor->isVisible());
  EXPECT_LE(monitor->width(), 200);
  EXPECT_EQ(monitor->value("Speed")->text(), "1.20MB/s");
  // The frame rate arrives as a JSON object with a display index as its key, and only the number
  // is shown.
  EXPECT_EQ(monitor->value("FPS")->text(), "30");
  EXPECT_EQ(monitor->value("Delay")->text(), "12ms");
  EXPECT_EQ(monitor->value("Target Bitrate")->text(), "2000kb");
  EXPECT_EQ(monitor->value("Codec")->text(), "<b>VP9</b>");
  // A QLabel left to guess the format would read the tags as markup and show bold text without
  // them.
  EXPECT_EQ(monitor->value("Codec")->textFormat(), Qt::PlainText);
  // The update had no chroma value, and a missing one shows as a dash.
  EXPECT_EQ(monitor->value("Chroma")->text(), "-");
  // pixelSize() is -1 for a font set in points, so this also demands that each label sizes its
  // font in pixels.
  for (QLabel* l : monitor->findChildren<QLabel*>()) EXPECT_GE(l->font().pixelSize(), 12);
  saveShot(&host, "quality-monitor");
  q.show = false;
  // Hiding has no status update to go with it, so the listeners are told by hand.
  q.notifyListeners();
  EXPECT_FALSE(monitor->isVisible());
}

// The session's dialogs go into the page's overlay, above its middle layer.
TEST_F(RemoteOverlayTest, SessionDialogsShowInTheBlockableOverlay) {
  OverlayDialogManager dialogs(*ctx);
  auto state = std::make_shared<BlockableOverlayState>(ctx);
  // The state gets the dialog manager before the overlay exists; building the overlay on this
  // state then makes its layer the place where dialogs are shown.
  state->applyFfi(session(), &dialogs);
  QWidget window;
  window.resize(400, 300);
  auto* overlay = new BlockableOverlay(new QLabel("remote view"), state, &window);
  overlay->resize(400, 300);
  window.show();
  EXPECT_EQ(dialogs.overlay(), OverlayLayer::of(overlay));
  // With the middle layer blocking, the dialog must still come up inside the overlay.
  state->setMiddleBlocked(true);
  auto r = dialogs.show<int>([](DialogRebuild, DialogClose<int>, QWidget*) -> QWidget* { return new QLabel("dialog"); },
                             {.tag = "t"});
  pump();
  ASSERT_FALSE(r.failed());
  QWidget* shown = dialogs.viewOf("t");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(overlay->isAncestorOf(shown));
  // The dialog is ended while its overlay is alive. Locals go in reverse order, so the window and
  // overlay would otherwise vanish before the manager that still lists the dialog.
  dialogs.dismissAll();
  pump();
}

// The pointer region's cursor follows the session's view-only flag; its hooks run.
TEST_F(RemoteOverlayTest, PointerRegionCursorAndHooks) {
  FFI& f = session();
  // The hooks hold references to these counters, which are declared before page and so outlive the
  // region.
  int downs = 0, enters = 0;
  RawPointerMouseRegion::Hooks hooks;
  hooks.cursor = QCursor(Qt::CrossCursor);
  hooks.onPointerDown = [&] { ++downs; };
  hooks.onEnter = [&] { ++enters; };
  auto* child = new QLabel("image");
  QWidget page;
  auto* regionView = new RawPointerMouseRegion(f, child, hooks, &page);
  RawPointerMouseRegion& region = *regionView;
  region.resize(200, 100);
  page.show();
  // Qt sets this attribute on a widget with a cursor of its own. Without it the parent's cursor
  // applies, so the attribute tells the two cases apart.
  EXPECT_TRUE(region.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(region.cursor().shape(), Qt::CrossCursor);
  f.ffiModel().viewOnly = true;
  // Changing the flag alone does nothing to the region; it looks at the flag again when notified.
  f.ffiModel().notifyListeners();
  EXPECT_FALSE(region.testAttribute(Qt::WA_SetCursor)) << "the cursor below is shown";
  f.ffiModel().viewOnly = false;
  f.ffiModel().notifyListeners();
  EXPECT_EQ(region.cursor().shape(), Qt::CrossCursor);
  // Without a cursor of its own the region leaves the choice below too.
  auto* plain = new RawPointerMouseRegion(f, new QLabel("image"), {}, &page);
  EXPECT_FALSE(plain->testAttribute(Qt::WA_SetCursor));
  // The press goes to the child, and the region around it must still notice. The release must not
  // count as a second press.
  QTest::mousePress(child, Qt::LeftButton, {}, {10, 10});
  QTest::mouseRelease(child, Qt::LeftButton, {}, {10, 10});
  EXPECT_EQ(downs, 1);
  // Entering is simulated with a hand-made event sent straight to the region, so the real mouse
  // position plays no part.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&region, &enter);
  EXPECT_EQ(enters, 1);
}

class ScreenshotDialogTest : public DialogTest {};

TEST_F(ScreenshotDialogTest, ThreeButtonsInOrder_EscapeDiscards) {
  std::vector<std::string> pressed;
  // Each callback only notes its name, so the list shows which one ran and in what order.
  SessionWindow::ScreenshotActions actions{[&] { pressed.push_back("save"); }, [&] { pressed.push_back("copy"); },
                                           [&] { pressed.push_back("cancel"); }};
  showScreenshotDialog(*manager, "custom-nook-nocancel-hasclose-Take screenshot-Take screenshot",
                       "custom-nook-nocancel-hasclose", "Take screenshot", "screenshot-action-tip", actions);
  pump();
  CustomAlertDialog* f = topFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Save as...", "Copy to clipboard", "Cancel"}));
  // The label on the button itself must keep its dots, not just the name it is found by.
  EXPECT_TRUE(button(f, "Save as...")->text().endsWith("..."));
  EXPECT_TRUE(cutOff(f).empty());
  saveShot(window, "screenshot-dialog");
  click(button(f, "Copy to clipboard"));
  // Both clicks use the same frame, so the first must not take the buttons away before the second.
  click(button(f, "Save as..."));
  key(Qt::Key_Escape);
  // Each button reaches its own callback once, and Escape runs the one that belongs to Cancel.
  EXPECT_EQ(pressed, (std::vector<std::string>{"copy", "save", "cancel"}));
}

}  // namespace
}  // namespace korvane::testing
