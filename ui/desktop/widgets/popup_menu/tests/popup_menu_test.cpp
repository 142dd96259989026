// Popup-menu placement and the behaviour of menu entries.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "bridge_fixture.hpp"
#include "desktop/widgets/popup_menu/menu_entries.hpp"
#include "desktop/widgets/popup_menu/popup_menu_layout.hpp"

namespace korvane {
namespace {

struct PlaceCase {
  const char* name;
  QSizeF overlay;
  QSizeF menu;
  QPointF at;
  bool rtl;
  EdgeInsets padding;
  std::vector<QRectF> avoid;
  QPointF expected;
};

// gtest finds this by name lookup and prints the case's name instead of its raw bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, OpensAtThePointInsideTheNearestArea) {
  const PlaceCase& c = GetParam();
  EXPECT_EQ(popupMenuPosition(c.overlay, c.menu, RelativeRect::atPoint(c.at), c.rtl, c.padding, c.avoid),
            c.expected);
}

const QSizeF kWin(800, 600);
const QSizeF kMenu(200, 100);
// In the order left, top, right, bottom: it takes 12 from the width and 33 from the height, hence
// the 788 by 567 below.
const EdgeInsets kPad{5, 24, 7, 9};
// A vertical hinge at x 390..410 splits the window into two areas.
const std::vector<QRectF> kHinge{QRectF(390, 0, 20, 600)};

// The shifts follow from window, menu and padding: 600 - 100 - 9 = 491 at the bottom, and 800 -
// 500 - 200 = 100 from right to left. In the hinge cases the areas' centres lie at x 100 and 510
// and the anchor's at 400, so the right area wins with 110 against 300.
INSTANTIATE_TEST_SUITE_P(
    Menus, Placement,
    ::testing::Values(
        PlaceCase{"exactly_at_point", kWin, kMenu, {100, 100}, false, {}, {}, {100, 100}},
        PlaceCase{"right_edge_shift", kWin, kMenu, {700, 100}, false, kPad, {}, {593, 100}},
        PlaceCase{"bottom_shift", kWin, kMenu, {100, 550}, false, kPad, {}, {100, 491}},
        PlaceCase{"above_top_padding", kWin, kMenu, {100, 10}, false, kPad, {}, {100, 24}},
        PlaceCase{"left_of_left_padding", kWin, kMenu, {2, 100}, false, kPad, {}, {5, 100}},
        PlaceCase{"right_to_left", kWin, kMenu, {500, 100}, true, {}, {}, {100, 100}},
        // A point's anchor reaches from p.x to the mirrored x, so its centre is the
        // overlay's: the larger area right of this hinge is the nearest.
        PlaceCase{"hinge_nearest_area", kWin, kMenu, {100, 100}, false, {}, {QRectF(200, 0, 20, 600)}, {220, 100}},
        PlaceCase{"hinge_nearest_area_edge", kWin, kMenu, {700, 100}, false, {}, {QRectF(200, 0, 20, 600)},
                  {600, 100}},
        PlaceCase{"scrolling_menu", QSizeF(800, 80), QSizeF(200, 80), {10, 10}, false, {}, {}, {10, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// The anchor rectangle below spans x 50..100, nearest the area 0..200, and 50 + 200 overflows
// that, so x becomes 0. In the tie both centres are 205 away from x 400; the first area ends at
// 390, which puts a menu 10 wide at 380.
TEST(PopupLayout, SubScreensAndSizes) {
  auto areas = subScreensInBounds(QRectF(0, 0, 800, 600), kHinge);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0], QRectF(0, 0, 390, 600));
  EXPECT_EQ(areas[1], QRectF(410, 0, 390, 600));
  EXPECT_EQ(subScreensInBounds(QRectF(0, 0, 800, 600), {}), std::vector<QRectF>{QRectF(0, 0, 800, 600)});
  // An anchor rectangle in the left area keeps the menu there.
  EXPECT_EQ(popupMenuPosition(kWin, kMenu, RelativeRect{50, 100, 700, 400}, false, {}, {QRectF(200, 0, 20, 600)}),
            QPointF(0, 100));
  // Equal distances: the first area wins.
  EXPECT_EQ(popupMenuPosition(kWin, QSizeF(10, 10), RelativeRect::atPoint({400, 100}), false, {}, kHinge),
            QPointF(380, 100));
  EXPECT_EQ(popupMenuMaxSize(kWin, kPad), QSizeF(788, 567));
  // 5 + 7 is more than the width of 10, so the size stops at 0 and does not turn negative.
  EXPECT_EQ(popupMenuMaxSize(QSizeF(10, 10), kPad), QSizeF(0, 0));
  EXPECT_EQ(popupMenuWidth({40, 123.5, 90}), 123.5);
  EXPECT_EQ(popupMenuWidth({}), 0);
}

// Coroutines of the entries run on the application's loop.
template <typename T>
T wait(QCoro::Task<T> t) {
  (void)testing::app();
  // Runs an event loop until the coroutine is done, then hands back its value.
  return QCoro::waitFor(std::move(t));
}
void wait(QCoro::Task<> t) {
  (void)testing::app();
  QCoro::waitFor(std::move(t));
}

// A navigator that counts its pops. The callbacks hold `this`, so the Nav must stay in place as
// long as the MenuNavigator is used.
struct Nav {
  bool can = true;
  int pops = 0;
  MenuNavigator nav() {
    return {[this] { return can; }, [this] { ++pops; }};
  }
};

// The last three numbers of a case are the expected calls. An entry that cannot pop still runs its
// action, but neither pops nor reports a dismissal; a disabled one does nothing.
TEST(MenuEntries, ButtonDismissal) {
  struct Case {
    const char* name;
    bool dismiss, canPop, enabled;
    int pops, dismissed, actions;
  };
  for (const Case& c : {Case{"dismiss", true, true, true, 1, 1, 1}, Case{"keeps_open", false, true, true, 0, 0, 1},
                        Case{"cannot_pop", true, false, true, 0, 0, 1}, Case{"disabled", true, true, false, 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    Nav n{c.canPop};
    std::vector<std::string> order;
    MenuEntryButton b;
    b.dismissOnClicked = c.dismiss;
    b.enabled = std::make_shared<Rx<bool>>(c.enabled);
    b.onDismissed = [&] { order.push_back("dismissed"); };
    b.action = [&] { order.push_back("action"); };
    MenuNavigator nav = n.nav();
    b.press(nav);
    EXPECT_EQ(n.pops, c.pops);
    EXPECT_EQ(std::count(order.begin(), order.end(), "dismissed"), c.dismissed);
    EXPECT_EQ(std::count(order.begin(), order.end(), "action"), c.actions);
    if (c.dismissed) {
      // The dismissal has to be reported before the action runs.
      EXPECT_EQ(order, (std::vector<std::string>{"dismissed", "action"}));
    }
  }
}

// The refusing store takes the write but keeps false, so the switch has to show what reading back
// gives and not the value it asked for.
TEST(MenuEntries, SwitchShowsWhatTheStoreHolds) {
  struct Case {
    const char* name;
    bool refuses;
    bool after;
  };
  for (const Case& c : {Case{"accepts", false, true}, Case{"refuses", true, false}}) {
    SCOPED_TRACE(c.name);
    bool stored = false;
    std::vector<bool> writes;
    MenuEntrySwitch sw([&]() -> QCoro::Task<bool> { co_return stored; },
                       [&](bool v) -> QCoro::Task<> {
                         writes.push_back(v);
                         if (!c.refuses) stored = v;
                         co_return;
                       });
    wait(sw.initialRead());
    EXPECT_FALSE(sw.currentValue.value());
    Nav n;
    MenuNavigator nav = n.nav();
    sw.dismissOnClicked = true;
    wait(sw.pressText(nav, true));
    EXPECT_EQ(writes, std::vector<bool>{true});
    EXPECT_EQ(sw.currentValue.value(), c.after);
    EXPECT_EQ(n.pops, 1);
    // No value means nothing to write: the list still holds the one write from the press.
    wait(sw.setOption(std::nullopt));
    EXPECT_EQ(writes.size(), 1u);
  }
}

TEST(MenuEntries, SyncSwitchStoresAtOnce) {
  std::vector<bool> writes;
  MenuEntrySwitchSync sync(true, [&](bool v) -> QCoro::Task<> {
    writes.push_back(v);
    co_return;
  });
  EXPECT_TRUE(sync.currentValue.value());
  Nav n{false};
  MenuNavigator nav = n.nav();
  wait(sync.checkboxChanged(nav, false));
  EXPECT_FALSE(sync.currentValue.value());
  EXPECT_EQ(writes, std::vector<bool>{false});
  sync.enabled = std::make_shared<Rx<bool>>(false);
  wait(sync.checkboxChanged(nav, true));
  EXPECT_EQ(writes.size(), 1u);  // a disabled checkbox does not react
  EXPECT_EQ(n.pops, 0);
}

}  // namespace
}  // namespace korvane
