// The overlay layer of a window: geometry, stacking, pointer barrier, key routing and focus,
// driven with real key and pointer events through the window.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "main/overlay_layer.hpp"
#include "main/theme.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// A dialog that records the keys that reach it; its field lets Enter and Escape pass on.
class KeyLog : public QWidget {
 public:
  // The size becomes the size hint, and the name is the object name that failure messages print.
  explicit KeyLog(const QString& name, QSize size = {240, 120}) : hint_(size) {
    setObjectName(name);
    setAutoFillBackground(true);
    auto* l = new QVBoxLayout(this);
    field = new QLineEdit(this);
    field->setObjectName(name + "-field");
    l->addWidget(field);
  }
  // Fixes the size the layer gives the view, whatever the inner layout would ask for: a hint of
  // 300 by 200 gives the 300 by 200 rectangles expected in EntriesFollowTheWindowsSize.
  QSize sizeHint() const override { return hint_; }
  std::vector<int> keys;
  QLineEdit* field;

 protected:
  // The base class is not called, so the event stays accepted and does not travel on to the parent
  // widget. A key is therefore logged by one dialog at most.
  void keyPressEvent(QKeyEvent* e) override { keys.push_back(e->key()); }

 private:
  QSize hint_;
};

// Gives each test a started main window of 800 by 600 with a text field and a button in its
// content, the focus in the field, and the layer that belongs to that window.
class OverlayTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ctx = &started({});
    window = hub->window(0);
    content = shellOf(*ctx).navigator;
    edit = new QLineEdit(content);
    edit->setObjectName("content-field");
    button = new QPushButton("Below", content);
    content->layout()->addWidget(edit);
    content->layout()->addWidget(button);
    window->resize(800, 600);
    window->activateWindow();
    // QApplication::focusWidget() reports a widget only while its window is active, so the focus
    // checks depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    edit->setFocus();
    pump();
    // The layer is looked up from a widget deep in the content; nothing is installed here, so the
    // window must already have one.
    layer = OverlayLayer::of(content);
    ASSERT_NE(layer, nullptr);
  }
  QWindow* handle() { return window->windowHandle(); }
  // Pointer events are sent to the native window, so positions have to be in window coordinates
  // and Qt itself decides which widget is hit.
  QPoint inWindow(QWidget* w, QPoint p) { return w->mapTo(window, p); }
  // The key is sent to the window, not to a widget, so it takes the real route through focus and
  // layer. Pumping lets queued work finish before the caller looks.
  void key(Qt::Key k) {
    QTest::keyClick(handle(), k);
    pump();
  }
  void type(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(handle(), *c);
    pump();
  }
  QWidget* focused() { return QApplication::focusWidget(); }

  InstanceContext* ctx = nullptr;
  NativeWindow* window = nullptr;
  QWidget* content = nullptr;
  QLineEdit* edit = nullptr;
  QPushButton* button = nullptr;
  OverlayLayer* layer = nullptr;
};

TEST_F(OverlayTest, EveryWindowKindHasALayerOnItsRootView) {
  EXPECT_EQ(layer->host(), shellOf(*ctx).wrapper.data());
  InstanceContext& s = started({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
  OverlayLayer* sessionLayer = OverlayLayer::of(shellOf(s).navigator);
  ASSERT_NE(sessionLayer, nullptr);
  EXPECT_EQ(sessionLayer->host(), shellOf(s).wrapper.data());
  EXPECT_NE(sessionLayer, layer);
  // Installing again gives the same layer.
  EXPECT_EQ(OverlayLayer::install(shellOf(s).wrapper), sessionLayer);
}

TEST_F(OverlayTest, EntriesFollowTheWindowsSize) {
  auto* dialog = layer->insertDialog(new KeyLog("d", {300, 200}));
  auto* toastView = new QWidget;
  toastView->setFixedSize(100, 40);
  // The second number places the toast vertically between -1 at the top and 1 at the bottom: in a
  // 600 high window a 40 high toast lies at (600 - 40) * (1 + 0.8) / 2 = 504.
  auto* toast = layer->insertToast(toastView, {0, 0.8});
  auto* dragView = new QWidget;
  dragView->setFixedSize(100, 50);
  // A window too small for this position holds the entry at its edge: at 500 by 400 it lies at 500
  // - 100 = 400 and 400 - 50 = 350.
  auto* drag = layer->insertDraggable(dragView, {680, 530});
  auto* hintView = new QWidget;
  hintView->setFixedSize(80, 30);
  auto* hint = layer->insertHint(hintView, {10, 20});

  struct Row {
    QSize window;
    QRect dialogView, toast, drag, hint;
  };
  // The rows are applied in order to the same entries. The last one shows that a draggable pushed
  // inwards by a small window returns to 680, 530 once there is room, so the requested position
  // must outlive the clamping.
  const Row rows[] = {
      {{800, 600}, {250, 200, 300, 200}, {350, 504, 100, 40}, {680, 530, 100, 50}, {10, 20, 80, 30}},
      {{500, 400}, {100, 100, 300, 200}, {200, 324, 100, 40}, {400, 350, 100, 50}, {10, 20, 80, 30}},
      // Smaller than the dialog: it is held inside the window.
      {{200, 150}, {0, 0, 200, 150}, {50, 99, 100, 40}, {100, 100, 100, 50}, {10, 20, 80, 30}},
      {{1000, 700}, {350, 250, 300, 200}, {450, 594, 100, 40}, {680, 530, 100, 50}, {10, 20, 80, 30}},
  };
  for (const Row& r : rows) {
    window->resize(r.window);
    pump();
    SCOPED_TRACE(r.window.width());
    EXPECT_EQ(layer->host()->size(), r.window);
    // The entry itself covers the whole window, which lets it act as barrier; only its view has
    // the dialog's size.
    EXPECT_EQ(dialog->geometry(), QRect(QPoint(), r.window));
    EXPECT_EQ(dialog->view()->geometry(), r.dialogView);
    EXPECT_EQ(toast->geometry(), r.toast);
    EXPECT_EQ(drag->geometry(), r.drag);
    EXPECT_EQ(hint->geometry(), r.hint);
  }
}

TEST_F(OverlayTest, EntriesStayAboveContentAddedLater) {
  auto* d = new KeyLog("d");
  layer->insertDialog(d);
  // A new child normally lies above its older siblings and this one covers the whole host, so the
  // dialog stays reachable only if the layer puts its entries back on top.
  auto* late = new QWidget(layer->host());
  late->setGeometry(layer->host()->rect());
  late->show();
  pump();
  QWidget* hit = layer->host()->childAt(layer->host()->rect().center());
  ASSERT_NE(hit, nullptr);
  // The centre may hit the field inside the dialog, which is why a descendant counts too.
  EXPECT_TRUE(hit == d || d->isAncestorOf(hit)) << hit->objectName().toStdString();
  // Later entries lie above earlier ones.
  auto* e = new KeyLog("e", {100, 60});
  layer->insertDialog(e);
  hit = layer->host()->childAt(layer->host()->rect().center());
  EXPECT_TRUE(hit == e || e->isAncestorOf(hit));
  EXPECT_EQ(layer->topDialog()->view(), e);
}

TEST_F(OverlayTest, EnterAndEscapeGoToTheTopDialogWhereverTheFocusIs) {
  auto* a = new KeyLog("a");
  layer->insertDialog(a);
  EXPECT_EQ(focused(), a->field);

  struct Row {
    const char* label;
    // Functions, not pointers, because the tables are built while b is still null; they are
    // evaluated when a row runs.
    std::function<QWidget*()> focus;  // where the focus is before the key
    Qt::Key key;
    std::function<KeyLog*()> receiver;  // nullptr: no dialog sees it
  };
  KeyLog* b = nullptr;
  auto inA = [&] { return a->field; };
  auto below = [&]() -> QWidget* { return edit; };
  auto inB = [&] { return b->field; };
  const Row first[] = {
      {"in_dialog_escape", inA, Qt::Key_Escape, [&] { return a; }},
      {"in_dialog_enter", inA, Qt::Key_Return, [&] { return a; }},
      {"below_escape", below, Qt::Key_Escape, [&] { return a; }},
      {"below_keypad_enter", below, Qt::Key_Enter, [&] { return a; }},
      {"below_letter_dropped", below, Qt::Key_X, [] { return nullptr; }},
  };
  const Row second[] = {
      {"top_escape", inB, Qt::Key_Escape, [&] { return b; }},
      {"lower_dialog_enter", inA, Qt::Key_Return, [&] { return b; }},
      {"lower_dialog_letter_dropped", inA, Qt::Key_X, [] { return nullptr; }},
      {"below_escape", below, Qt::Key_Escape, [&] { return b; }},
  };
  // Puts the focus where the row says, sends one key and checks both dialogs: the receiver's log
  // grows by exactly that key and the other stays as it was. A failed ASSERT leaves only this
  // lambda, so later rows still run.
  auto check = [&](const Row& r) {
    SCOPED_TRACE(r.label);
    r.focus()->setFocus();
    pump();
    ASSERT_EQ(focused(), r.focus());
    // The logs grow from row to row, so each row compares against a copy taken just before its
    // key.
    std::vector<int> beforeA = a->keys, beforeB = b ? b->keys : std::vector<int>();
    key(r.key);
    KeyLog* got = r.receiver();
    for (KeyLog* d : {a, b}) {
      if (!d) continue;
      const auto& before = d == a ? beforeA : beforeB;
      std::vector<int> expected = before;
      if (d == got) expected.push_back(r.key);
      EXPECT_EQ(d->keys, expected) << d->objectName().toStdString();
    }
  };
  // These rows name a as receiver and so must run before b is inserted on top of it.
  for (const Row& r : first) check(r);
  // Letters typed below a dialog never reach what lies below.
  EXPECT_EQ(edit->text(), "");
  b = new KeyLog("b");
  layer->insertDialog(b);
  EXPECT_EQ(focused(), b->field);
  for (const Row& r : second) check(r);
  EXPECT_EQ(a->field->text(), "");
  // Letters in the top dialog are its own.
  b->field->setFocus();
  type("ok");
  EXPECT_EQ(b->field->text(), "ok");
}

TEST_F(OverlayTest, TheFocusGoesBackToWhereItWasWhenTheTopDialogCloses) {
  ASSERT_EQ(focused(), edit);
  auto* a = layer->insertDialog(new KeyLog("a"));
  auto* b = layer->insertDialog(new KeyLog("b"));
  EXPECT_EQ(focused(), static_cast<KeyLog*>(b->view())->field);
  b->remove();
  pump();
  EXPECT_EQ(focused(), static_cast<KeyLog*>(a->view())->field);
  a->remove();
  pump();
  EXPECT_EQ(focused(), edit);
  // Keys reach the content again.
  type("hi");
  EXPECT_EQ(edit->text(), "hi");

  // The lower dialog closes first: the top one then gives the focus back below both.
  a = layer->insertDialog(new KeyLog("a2"));
  b = layer->insertDialog(new KeyLog("b2"));
  // The focus b2 would return to lies inside a2, which is now gone. Closing b2 must therefore fall
  // back to what a2 had remembered, the content field.
  a->remove();
  pump();
  EXPECT_EQ(focused(), static_cast<KeyLog*>(b->view())->field);
  b->remove();
  pump();
  EXPECT_EQ(focused(), edit);

  // A dialog without controls takes the focus itself; when the control that had the focus
  // before it is gone, closing it leaves the focus alone.
  auto* bare = new QWidget;
  // A plain widget without a layout has no size hint of its own, so it gets a fixed size.
  bare->setFixedSize(50, 50);
  auto* c = layer->insertDialog(bare);
  EXPECT_EQ(focused(), bare);
  // The field that had the focus before the dialog is destroyed while the dialog is open, so
  // closing must not reach for it. The pointer is cleared to keep the rest of the test off it.
  delete edit;
  edit = nullptr;
  c->remove();
  pump();
  EXPECT_EQ(layer->topDialog(), nullptr);
}

TEST_F(OverlayTest, ADialogsBarrierTakesThePointerAToastLetsItThrough) {
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  const QPoint onButton = inWindow(button, button->rect().center());
  QTest::mouseClick(handle(), Qt::LeftButton, {}, onButton);
  // Proves that the point hits the button when nothing covers it; without this the unchanged count
  // below would mean nothing.
  ASSERT_EQ(clicks, 1);

  // The dialog is small so that the button lies beside its view, under the barrier.
  auto* d = layer->insertDialog(new KeyLog("d", {100, 60}));
  pump();
  QSignalSpy outside(d, &OverlayEntry::releasedOutside);
  QTest::mouseClick(handle(), Qt::LeftButton, {}, onButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(outside.count(), 1);
  // A click on the dialog itself is not outside.
  QTest::mouseClick(handle(), Qt::LeftButton, {}, inWindow(d->view(), {5, 5}));
  EXPECT_EQ(outside.count(), 1);
  d->remove();
  pump();

  auto* toastView = new QWidget;
  toastView->setAutoFillBackground(true);
  toastView->setFixedSize(button->size());
  auto* t = layer->insertToast(toastView);
  t->setGeometry(QRect(button->mapTo(layer->host(), QPoint()), button->size()));
  pump();
  // The toast was placed over the button by hand, and a layout pass during the pump could have
  // moved it; a click beside it would prove nothing.
  ASSERT_TRUE(t->geometry().contains(button->mapTo(layer->host(), button->rect().center())));
  QTest::mouseClick(handle(), Qt::LeftButton, {}, onButton);
  EXPECT_EQ(clicks, 2);
}

TEST_F(OverlayTest, DraggablesMoveWithThePointerAndStayInside) {
  auto* view = new QWidget;
  view->setFixedSize(100, 50);
  auto* e = layer->insertDraggable(view, {100, 100});
  pump();
  // Both points are taken before the press because the view moves during the drag. Their
  // difference of 50, 30 takes the entry from 100, 100 to 150, 130.
  const QPoint from = inWindow(view, {10, 10}), to = inWindow(view, {60, 40});
  QTest::mousePress(handle(), Qt::LeftButton, {}, from);
  QTest::mouseMove(handle(), to);
  QTest::mouseRelease(handle(), Qt::LeftButton, {}, to);
  pump();
  EXPECT_EQ(e->geometry().topLeft(), QPoint(150, 130));
  // Dragged past the window's corner, it stops at the edge.
  QTest::mousePress(handle(), Qt::LeftButton, {}, inWindow(view, {10, 10}));
  QTest::mouseMove(handle(), QPoint(790, 595));
  QTest::mouseRelease(handle(), Qt::LeftButton, {}, QPoint(790, 595));
  pump();
  // Without the limit the corner would land at 790 - 10 = 780 and 595 - 10 = 585. The limit is the
  // window less the view: 800 - 100 and 600 - 50.
  EXPECT_EQ(e->geometry().topLeft(), QPoint(700, 550));
}

TEST_F(OverlayTest, PicturesOfADialogInBothThemes) {
  for (bool dark : {false, true}) {
    applyTheme(window, dark);
    auto* d = new QWidget;
    d->setFixedSize(320, 160);
    d->setAutoFillBackground(true);
    auto* l = new QVBoxLayout(d);
    l->addWidget(new QLineEdit("A field in a dialog", d));
    l->addWidget(new QPushButton("OK", d));
    auto* e = layer->insertDialog(d);
    pump();
    // The barrier tints what lies below: black at 12 % on light, 45 % on dark.
    QImage shot = window->grab().toImage();
    QColor page = (dark ? MyTheme::darkTheme() : MyTheme::lightTheme()).pageBackground;
    double a = dark ? 115 / 255.0 : 31 / 255.0;
    // A pixel near the top right corner, well away from the centred dialog, shows the page through
    // the barrier alone.
    QColor below = shot.pixelColor(window->width() - 3, 2);
    // Black laid over a colour leaves its (1 - a) share: a light channel of 255 becomes 255 - 31 =
    // 224. The tolerance of 2 absorbs rounding.
    EXPECT_NEAR(below.red(), page.red() * (1 - a), 2);
    EXPECT_NEAR(below.blue(), page.blue() * (1 - a), 2);
    saveShot(window, dark ? "overlay-dialog-dark" : "overlay-dialog-light");
    // Left in place, this barrier would darken the next theme's picture as well.
    e->remove();
    pump();
  }
}

}  // namespace
}  // namespace korvane::testing
