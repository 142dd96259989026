// The popup menu's views driven with real clicks and keys on the offscreen platform:
// placement in a window, closing, scrolling, and menu entries turned into items.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "main/theme.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Each test gets a shown 800 by 600 window in the light theme. open() keeps showMenu's task in
// `task`, and closed() waits for that task to finish, so a menu counts as closed only when its
// caller would carry on.
class PopupMenuWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before the first widget is made.
    app();
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    applyTheme(window.get(), false);
    window->show();
    pump();
  }
  void TearDown() override {
    window.reset();
    // Lets events still queued from the closed window run before the next test starts.
    pump();
  }
  // Opens a menu and waits until it is laid out.
  PopupMenuRoute* open(PopupMenuRoute::ItemsBuilder items, QPointF at, std::optional<double> elevation = {}) {
    // Written through a reference from the callback, which therefore has to run before open()
    // returns. It stays null if no menu came up, so callers check it first.
    PopupMenuRoute* route = nullptr;
    // Replaces the task of an earlier menu, so that menu has to be closed before the next is
    // opened.
    task = std::make_unique<QCoro::Task<>>(
        showMenu(window.get(), std::move(items), at, elevation, [&](PopupMenuRoute* r) { route = r; }));
    pump();
    return route;
  }
  static std::vector<QWidget*> textItems(const std::vector<QString>& texts, const MenuNavigator& nav,
                                         std::vector<QString>* tapped = nullptr) {
    std::vector<QWidget*> out;
    for (const QString& t : texts) {
      std::function<void()> tap;
      // The text is copied into the action, since `texts` may be gone by the time of the click.
      // Without a list to write to, the action stays empty.
      if (tapped) tap = [tapped, t] { tapped->push_back(t); };
      out.push_back(new PopupMenuItem(new QLabel(t), tap, nav));
    }
    return out;
  }
  bool closed() { return pumpUntil([&] { return task && task->isReady(); }); }

  std::unique_ptr<QWidget> window;
  std::unique_ptr<QCoro::Task<>> task;
};

// x counts only when rightEdge is false and y only when bottomEdge is false; otherwise the
// expected edge is worked out from the window's size and the padding.
struct OpenCase {
  const char* name;
  QPointF at;
  EdgeInsets padding;
  // The menu's expected top-left corner; -1 for "the menu's own size decides".
  double x, y;
  bool rightEdge, bottomEdge;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpensAt : public PopupMenuWidgets, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpensAt, ThePointMovedOnlyIntoTheWindow) {
  const OpenCase& c = GetParam();
  PopupMenuRoute* route = open([](const MenuNavigator& nav) { return textItems({"Copy", "Paste", "Delete all"}, nav); },
                               c.at);
  ASSERT_NE(route, nullptr);
  // The geometry is read straight after this with no pump between, so the padding has to move the
  // open menu at once.
  route->setPadding(c.padding);
  QRect g = route->menu()->geometry();
  // As wide as the widest item.
  int widest = 0;
  for (QWidget* i : route->menu()->items()) widest = std::max(widest, i->sizeHint().width());
  EXPECT_EQ(g.width(), widest + 2);  // and the card's border
  // QRect::right() is the last pixel inside, one less than the edge. With right padding 12 the
  // edge is 800 - 12 = 788.
  if (c.rightEdge)
    EXPECT_EQ(g.right() + 1, 800 - static_cast<int>(c.padding.right));
  else
    EXPECT_EQ(g.left(), static_cast<int>(c.x));
  if (c.bottomEdge)
    EXPECT_EQ(g.bottom() + 1, 600 - static_cast<int>(c.padding.bottom));
  else
    EXPECT_EQ(g.top(), static_cast<int>(c.y));
  saveShot(window.get(), QString("popup_menu_at_") + c.name);
}

// The edge cases open 10 pixels from the window's right or bottom edge, less room than the menu
// needs, so it has to move back.
INSTANTIATE_TEST_SUITE_P(
    Points, OpensAt,
    ::testing::Values(OpenCase{"point", {100, 120}, {}, 100, 120, false, false},
                      OpenCase{"right_edge", {790, 120}, {}, 0, 120, true, false},
                      OpenCase{"bottom_edge", {100, 590}, {}, 100, 0, false, true},
                      OpenCase{"right_padding", {790, 100}, {0, 0, 12, 0}, 0, 100, true, false},
                      OpenCase{"above_top_padding", {100, 2}, {0, 24, 0, 0}, 100, 24, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PopupMenuWidgets, AClickedItemRunsItsActionAndClosesWithoutAResult) {
  std::vector<QString> tapped;
  PopupMenuRoute* route =
      open([&](const MenuNavigator& nav) { return textItems({"Open", "Rename"}, nav, &tapped); }, {50, 50});
  ASSERT_NE(route, nullptr);
  saveShot(window.get(), "popup_menu_open_light");
  QWidget* rename = route->menu()->items()[1];
  ASSERT_TRUE(route->menu()->itemSizes()[1].has_value());
  EXPECT_GE(route->menu()->itemSizes()[1]->height(), 20);
  QTest::mouseClick(rename, Qt::LeftButton, {}, rename->rect().center());
  // Checked with no pump after the click: the action runs inside the click, while closing may take
  // further turns of the event loop.
  EXPECT_EQ(tapped, std::vector<QString>{"Rename"});
  EXPECT_TRUE(closed());
  // A finished task also means that the route is no longer among the window's children.
  EXPECT_EQ(window->findChildren<PopupMenuRoute*>().size(), 0u);
}

TEST_F(PopupMenuWidgets, AClickOutsideOrEscapeCloses) {
  std::vector<QString> tapped;
  PopupMenuRoute* route = open([&](const MenuNavigator& nav) { return textItems({"One"}, nav, &tapped); }, {50, 50});
  ASSERT_NE(route, nullptr);
  // The click goes to the route itself, at a point far from the small menu at 50,50.
  QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(600, 500));
  EXPECT_TRUE(closed());
  EXPECT_TRUE(tapped.empty());

  route = open([&](const MenuNavigator& nav) { return textItems({"One", "Two"}, nav, &tapped); }, {50, 50});
  ASSERT_NE(route, nullptr);
  // Sent to an item and not to the route, so the key must reach whatever closes the menu from
  // there.
  QTest::keyClick(route->menu()->items()[0], Qt::Key_Escape);
  EXPECT_TRUE(closed());
  EXPECT_TRUE(tapped.empty());

  // The keyboard activates the focused item like a click.
  route = open([&](const MenuNavigator& nav) { return textItems({"One", "Two"}, nav, &tapped); }, {50, 50});
  ASSERT_NE(route, nullptr);
  route->menu()->items()[1]->setFocus();
  QTest::keyClick(route->menu()->items()[1], Qt::Key_Space);
  EXPECT_TRUE(closed());
  EXPECT_EQ(tapped, std::vector<QString>{"Two"});
}

TEST_F(PopupMenuWidgets, ATallMenuScrollsInsideTheWindow) {
  window->resize(400, 200);
  pump();
  std::vector<QString> texts;
  for (int i = 0; i < 30; ++i) texts.push_back("Entry " + QString::number(i));
  PopupMenuRoute* route = open([&](const MenuNavigator& nav) { return textItems(texts, nav); }, {10, 10});
  ASSERT_NE(route, nullptr);
  QRect g = route->menu()->geometry();
  // Thirty items of at least 20 each need 600, so the menu takes the full 200 and moves up from y
  // 10 to 0.
  EXPECT_EQ(g.top(), 0);
  EXPECT_EQ(g.height(), 200);
  QScrollBar* bar = route->menu()->scrollArea()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  pump();
  // The 8 of padding stays below the last item.
  QWidget* last = route->menu()->items().back();
  QWidget* column = route->menu()->scrollArea()->widget();
  // geometry() is relative to the parent, so the numbers do not depend on how far the list is
  // scrolled. bottom() is the last row inside the item, hence the + 1.
  EXPECT_EQ(column->height() - (last->geometry().bottom() + 1), 8);
  EXPECT_EQ(route->menu()->items().front()->geometry().top(), 8);
  saveShot(window.get(), "popup_menu_scrolled");
}

TEST_F(PopupMenuWidgets, DarkThemeAndDividers) {
  applyTheme(window.get(), true);
  PopupMenuRoute* route = open(
      [](const MenuNavigator& nav) {
        std::vector<QWidget*> items = textItems({"Terminal"}, nav);
        items.push_back(new PopupMenuDivider(12));
        items.push_back(new PopupMenuItem(new QLabel("Terminal (Run as administrator)"), {}, nav));
        return items;
      },
      {200, 100}, 4);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->menu()->elevation(), 4);
  EXPECT_EQ(route->menu()->items()[1]->height(), 12);
  saveShot(window.get(), "popup_menu_open_dark");
}

// ---- menu entries as items ----

TEST_F(PopupMenuWidgets, DisabledButtonEntryIsGreyAndIgnoresPresses) {
  auto entry = std::make_shared<MenuEntryButton>();
  entry->enabled = std::make_shared<Rx<bool>>(false);
  entry->dismissOnClicked = true;
  int actions = 0;
  entry->action = [&] { ++actions; };
  entry->labelBuilder = [](const MenuTextStyle& s) {
    auto* l = new QLabel("Remove");
    applyTextStyle(l, s);
    return l;
  };
  PopupMenuRoute* route = open(
      [&](const MenuNavigator& nav) { return buildMenuEntries({entry}, window.get(), MenuConfig{3, 160}, nav); },
      {40, 40});
  ASSERT_NE(route, nullptr);
  // Searched for anew at each use, so the test holds whether the entry restyles its label or puts
  // a new one in its place.
  auto label = [&] { return route->menu()->findChild<QLabel*>(); };
  ASSERT_NE(label(), nullptr);
  EXPECT_EQ(label()->palette().color(QPalette::WindowText), disabledStyle().color);
  // The second value of MenuConfig fixes the item's width, here 160; the first is the height a
  // divider takes.
  EXPECT_EQ(route->menu()->items()[0]->width(), 160);
  EXPECT_FALSE(route->menu()->scrollArea()->verticalScrollBar()->isVisible());
  saveShot(window.get(), "popup_menu_disabled_entry");
  QTest::mouseClick(label(), Qt::LeftButton, {}, label()->rect().center());
  pump();
  EXPECT_EQ(actions, 0);
  // A disabled entry must not close the menu either, though dismissOnClicked is set.
  EXPECT_TRUE(route->isOpen());

  // Enabled later: the label turns to the enabled style in the open menu.
  entry->enabled->set(true);
  pump();
  EXPECT_EQ(label()->palette().color(QPalette::WindowText), enabledStyle(window.get()).color);
  QTest::mouseClick(label(), Qt::LeftButton, {}, label()->rect().center());
  EXPECT_EQ(actions, 1);
  EXPECT_TRUE(closed());
}

TEST_F(PopupMenuWidgets, ButtonEntryInAMenuThatCannotCloseRunsOnlyItsAction) {
  auto entry = std::make_shared<MenuEntryButton>();
  entry->dismissOnClicked = true;
  std::vector<std::string> order;
  entry->action = [&] { order.push_back("action"); };
  entry->onDismissed = [&] { order.push_back("dismissed"); };
  entry->labelBuilder = [](const MenuTextStyle&) { return new QLabel("Copy ID"); };
  // A pop would add its own line to `order`, so the check for a lone "action" also proves that
  // nothing tried to close the menu.
  MenuNavigator fixed{[] { return false; }, [&] { order.push_back("pop"); }};
  // The stand-alone body, placed by its caller.
  auto* body = new PopupMenu(buildMenuEntries({entry}, window.get(), MenuConfig{}, fixed), std::nullopt, window.get());
  // No route lays this body out, so the test gives it its position and size.
  body->move(20, 20);
  body->resize(body->sizeHint());
  body->show();
  pump();
  auto* label = body->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  saveShot(window.get(), "popup_menu_body");
  QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
  EXPECT_EQ(order, std::vector<std::string>{"action"});
  EXPECT_TRUE(entry->enabled && entry->enabled->value());  // made at the build
}

// A press on the text and a press on the box must end alike. `refuses` makes the store drop the
// write, so the box has to end at false again.
struct SwitchCase {
  const char* name;
  bool refuses;
  bool onCheckbox;
  bool dismiss;
  bool shown;  // the box after the press
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class SwitchEntry : public PopupMenuWidgets, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchEntry, ShowsWhatTheStoreHoldsAfterAPress) {
  const SwitchCase& c = GetParam();
  // Shared by the reader, the writer and the test, so both callbacks see the same value for as
  // long as the entry holds them.
  auto stored = std::make_shared<bool>(false);
  std::vector<std::string> order;
  auto entry = makeMenuEntrySwitch(
      "Show remote cursor", [stored]() -> QCoro::Task<bool> { co_return *stored; },
      [&, stored](bool v) -> QCoro::Task<> {
        order.push_back(v ? "write true" : "write false");
        if (!c.refuses) *stored = v;
        co_return;
      });
  entry->dismissOnClicked = c.dismiss;
  entry->onDismissed = [&] { order.push_back("dismissed"); };
  PopupMenuRoute* route = open(
      [&](const MenuNavigator& nav) { return buildMenuEntries({entry}, window.get(), MenuConfig{}, nav); }, {60, 60});
  ASSERT_NE(route, nullptr);
  // Turns null by itself if the box is destroyed with its menu, as can happen when the press
  // dismisses it.
  QPointer<QCheckBox> box = route->menu()->findChild<QCheckBox*>();
  auto* label = route->menu()->findChild<QLabel*>();
  ASSERT_TRUE(box && label);
  EXPECT_FALSE(box->isChecked());
  saveShot(window.get(), QString("popup_menu_switch_") + c.name);
  if (c.onCheckbox)
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() / 2, box->height() / 2));
  else
    QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
  // A dismissing press makes two lines, dismissal and write, any other just the write. The extra
  // pump lets the entry take in the stored value after the write.
  ASSERT_TRUE(pumpUntil([&] { return order.size() >= (c.dismiss ? 2u : 1u); }));
  pump();
  std::vector<std::string> expected;
  if (c.dismiss) expected.push_back("dismissed");  // closed before the write
  expected.push_back("write true");
  EXPECT_EQ(order, expected);
  EXPECT_EQ(entry->currentValue.value(), c.shown);
  if (c.dismiss) {
    EXPECT_TRUE(closed());
  } else {
    // A clicked QCheckBox toggles itself, so in box_refused it has to be set back to what the
    // store holds.
    ASSERT_TRUE(box);
    EXPECT_EQ(box->isChecked(), c.shown);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Presses, SwitchEntry,
    ::testing::Values(SwitchCase{"text_accepted", false, false, false, true},
                      SwitchCase{"text_refused", true, false, false, false},
                      SwitchCase{"box_accepted", false, true, false, true},
                      SwitchCase{"box_refused", true, true, false, false},
                      SwitchCase{"text_dismisses", false, false, true, true},
                      SwitchCase{"box_dismisses", false, true, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Without a fixed entry width the menu is as wide as its widest entry; every switch's box
// sits at its item's right end, whatever the length of its label.
TEST_F(PopupMenuWidgets, SwitchBoxesSitAtTheItemsRightEnd) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    applyTheme(window.get(), dark);
    auto write = [](bool) -> QCoro::Task<> { co_return; };
    std::vector<std::shared_ptr<MenuEntryBase>> entries;
    // The button entry has no box and sets the menu's width; the two switches have labels of
    // different lengths and must stretch to it.
    auto wide = std::make_shared<MenuEntryButton>();
    wide->labelBuilder = [](const MenuTextStyle&) { return new QLabel("An entry much wider than the switches"); };
    wide->action = [] {};
    entries.push_back(wide);
    for (const char* text : {"On", "Remember me"}) {
      auto sw = std::make_shared<MenuEntrySwitchSync>(true, write);
      sw->text = text;
      entries.push_back(sw);
    }
    PopupMenuRoute* route = open(
        [&](const MenuNavigator& nav) { return buildMenuEntries(entries, window.get(), MenuConfig{}, nav); }, {60, 60});
    ASSERT_NE(route, nullptr);
    const auto boxes = route->menu()->findChildren<QCheckBox*>();
    ASSERT_EQ(boxes.size(), 2);
    for (QCheckBox* box : boxes) {
      // The box sits three parents below its item; with another nesting the cast gives null and
      // the test stops here.
      auto* item = qobject_cast<PopupMenuItem*>(box->parentWidget()->parentWidget()->parentWidget());
      ASSERT_NE(item, nullptr);
      // The box's right edge in the item's coordinates. It may fall up to 2 pixels short of the
      // item's width, but not go past it.
      const int right = box->mapTo(item, QPoint(box->width(), 0)).x();
      // Switch items have no padding of their own.
      EXPECT_GE(right, item->width() - 2);
      EXPECT_LE(right, item->width());
    }
    EXPECT_EQ(boxes[0]->mapTo(window.get(), QPoint()).x(), boxes[1]->mapTo(window.get(), QPoint()).x());
    saveShot(window.get(), QString("popup_menu_switch_right_end_") + (dark ? "dark" : "light"));
    // Closed before the next theme, since open() replaces the task.
    route->pop();
    ASSERT_TRUE(closed());
  }
}

TEST_F(PopupMenuWidgets, DividerEntryTakesTheConfigsHeight) {
  auto divider = std::make_shared<MenuEntryDivider>();
  MenuNavigator nav{[] { return true; }, [] {}};
  std::vector<QWidget*> items = buildMenuEntry(divider, window.get(), MenuConfig{12, std::nullopt}, nav);
  ASSERT_EQ(items.size(), 1u);
  auto* d = dynamic_cast<PopupMenuDivider*>(items[0]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sizeHint().height(), 12);
  // The divider never got a parent, so nothing else would delete it.
  delete d;
}

}  // namespace
}  // namespace korvane::testing
