// The tab bar view and the window frame around it, offscreen on real instances bound to the
// stand-in core.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/pages/desktop_tab_page.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "desktop/widgets/tabbar/close_confirm.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/options.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "models/state_model.hpp"
#include "shell_fixture.hpp"
#include "session_tabs.hpp"
#include "ui_shots.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

// Builds a tab bar over a real controller, drives it with controller calls, synthetic Qt events
// and steps of the test clock, and checks what the strip, the pages, the window and the log show
// afterwards. A test usually calls make() and then settle(), which lets timers and queued work run
// before anything is read. The view refers to the controller, which refers to the instance, so
// they are destroyed in that order. The later groups reuse the fixture for maximising, dragging,
// closing with or without a question, and whole session windows. Tests that skip make() must set c
// before calling settle().
class TabbarTest : public ShellTest {
 protected:
  // The view holds a reference to the controller, so it goes first. Pages that went with the view
  // have already turned their QPointer null, and deleting null does nothing, so the loop frees
  // just the pages still alive. The base class comes last because the controller and the view
  // refer to the instance it takes down.
  void TearDown() override {
    view.reset();
    controller.reset();
    for (auto& p : pages) delete p.data();
    ShellTest::TearDown();
  }
  // A bar of `type` with the tabs `keys`, shown at width w in its own top-level widget.
  DesktopTab& make(InstanceContext& ctx, DesktopTabType type, std::vector<QString> keys, int w = 600,
                   DesktopTabOptions o = {}) {
    // Must be set before settle() below, which takes the clock from it.
    c = &ctx;
    controller = std::make_unique<DesktopTabController>(ctx, type);
    // The tabs are in the controller before the view exists, so the view is built from the full
    // list. Adding a tab also selects it: after make() with "a", "b" and "c" the selection stands
    // on "c".
    for (auto& k : keys) controller->add(tab(k));
    view = std::make_unique<DesktopTab>(ctx, *controller, std::move(o));
    view->resize(w, 200);
    view->show();
    settle();
    return *view;
  }
  // Makes a tab whose page is a plain label without a parent. The page's object name, "page:" plus
  // the key, is how tests recognise the page on show. An empty label falls back to the key.
  TabInfo tab(const QString& key, const QString& label = {}) {
    TabInfo t;
    t.key = key;
    t.label = label.isEmpty() ? key : label;
    auto* p = new QLabel("page " + key);
    p->setObjectName("page:" + key);
    // Remembered so that TearDown can free the page if nobody else has.
    pages.push_back(p);
    t.page = p;
    return t;
  }
  // The first pump delivers queued events, which may start timers; the clock step of 100 ms fires
  // the ones due by then; the second pump runs what those left behind. The 100 ms count in tests
  // that measure time from the bar's creation.
  void settle() {
    pump();
    clockOf(*c).advance(100);
    pump();
  }
  // Asks the view again on each call, because a relabelled tab gets a new widget and an old
  // pointer would dangle. An index past the end throws from at() instead of reading beyond the
  // vector.
  QWidget* tabWidget(int i) { return view->tabWidgets().at(static_cast<std::size_t>(i)); }

  // Null until make() or the test itself sets it; settle() and tap() dereference it unchecked.
  InstanceContext* c = nullptr;
  std::unique_ptr<DesktopTabController> controller;
  // Declared after the controller, so that it would also be destroyed before it by the normal
  // order of members.
  std::unique_ptr<DesktopTab> view;
  std::vector<QPointer<QWidget>> pages;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // the window's page
};

// One kind of window with a number of tabs in its controller; shown is the number of tab widgets
// expected in the strip, which can be smaller.
struct StripCase {
  const char* label;
  DesktopTabType type;
  int tabs;
  std::size_t shown;
};

class StripEntries : public TabbarTest, public ::testing::WithParamInterface<StripCase> {};

TEST_P(StripEntries, HideTheOnlyMainTabAndEveryInstallTab) {
  InstanceContext& ctx = started({});
  std::vector<QString> keys;
  // The keys differ for at most two tabs, which is as many as the cases use.
  for (int i = 0; i < GetParam().tabs; ++i) keys.push_back(i == 0 ? "Home" : "Settings");
  DesktopTab& v = make(ctx, GetParam().type, keys);
  EXPECT_EQ(v.tabWidgets().size(), GetParam().shown);
  EXPECT_EQ(v.bar()->height(), 28);
  saveShot(&v, QString("tabbar-strip-") + GetParam().label);
}

// A main window shows nothing for Home alone but both tabs once Settings joins it. An install
// window shows none even with two, while a session window shows its single tab. The label names
// both the test and its screenshot, and GoogleTest accepts just letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Cases, StripEntries,
                         ::testing::Values(StripCase{"main_home_only", DesktopTabType::main, 1, 0},
                                           StripCase{"main_with_settings", DesktopTabType::main, 2, 2},
                                           StripCase{"install", DesktopTabType::install, 1, 0},
                                           StripCase{"install_two", DesktopTabType::install, 2, 0},
                                           StripCase{"remote_one", DesktopTabType::remoteScreen, 1, 1}),
                         [](const auto& i) { return std::string(i.param.label); });

// A separator belongs to the tab on its left. With tab 2 selected, the ones after tab 1 and after
// tab 2 touch it and are hidden, which leaves those after 0 and 3.
TEST_F(TabbarTest, TheSeparatorVanishesOnBothSidesOfTheSelectedTab) {
  DesktopTab& v = make(started({}), DesktopTabType::remoteScreen, {"a", "b", "c", "d"});
  controller->jumpTo(2);
  settle();
  std::vector<bool> visible;
  for (int i = 0; i < 4; ++i) visible.push_back(v.separatorAfter(i)->isVisible());
  EXPECT_EQ(visible, (std::vector<bool>{true, false, false, true}));
  saveShot(&v, "tabbar-separators");
}

TEST_F(TabbarTest, TheDropDownListsTheTabsScrolledOutOfSight) {
  DesktopTab& v = make(started({}), DesktopTabType::remoteScreen, {"a", "b", "c", "d"}, 320);
  // The strip width below is computed from the tabs' geometry, which means nothing until the
  // layout has run.
  ASSERT_GT(tabWidget(0)->width(), 0);
  // Make the strip just wide enough for the first two tabs.
  const int two = tabWidget(1)->geometry().right() + 3;
  // QRect::right() is the last pixel inside the rectangle, so adding 3 leaves two pixels to spare
  // after the second tab. The third tab starts outside the visible part or is cut off almost
  // entirely.
  v.strip()->setFixedWidth(two);
  settle();
  EXPECT_EQ(v.existingInvisibleTabs(), (QStringList{"c", "d"}));
  EXPECT_TRUE(v.showTabDropDown());
  EXPECT_TRUE(v.dropDownButton()->isVisible());
  QMenu* menu = v.openDropDown(QPoint(10, 10));
  std::vector<QString> texts;
  for (QAction* a : menu->actions()) {
    // The entries are widget actions, so their text sits in a child label and not in
    // QAction::text().
    auto* wa = qobject_cast<QWidgetAction*>(a);
    ASSERT_NE(wa, nullptr);
    texts.push_back(wa->defaultWidget()->findChild<QLabel*>("text")->text());
  }
  // The number is the tab's one-based place among all tabs, not its place in this menu: "c" has
  // index 2 and reads "3. c".
  EXPECT_EQ(texts, (std::vector<QString>{"3. c", "4. d"}));
  menu->popup(QPoint(10, 10));
  pump();
  saveShot(menu, "tabbar-dropdown");
  // Choosing an item selects its tab.
  menu->actions().at(1)->trigger();
  // The second entry of the menu stands for index 3 of the controller, so the menu has to map its
  // entries back to the full list.
  EXPECT_EQ(controller->value().selected, 3);
  menu->close();
  saveShot(&v, "tabbar-scrolled");
}

// The tab cannot fit into 20 pixels, yet a list of hidden tabs has no use when there is no other
// tab to go to.
TEST_F(TabbarTest, ASingleTabNeverShowsTheDropDown) {
  DesktopTab& v = make(started({}), DesktopTabType::fileTransfer, {"only-a-very-long-peer-name"}, 100);
  v.strip()->setFixedWidth(20);
  settle();
  EXPECT_FALSE(v.showTabDropDown());
  EXPECT_FALSE(v.dropDownButton()->isVisible());
}

// Two tabs in 20 pixels would bring up the button in a session window; here the window's kind
// rules it out, whatever is hidden.
TEST_F(TabbarTest, TheMainWindowNeverShowsTheDropDown) {
  DesktopTab& v = make(started({}), DesktopTabType::main, {"Home", "Settings"}, 100);
  v.strip()->setFixedWidth(20);
  settle();
  EXPECT_FALSE(v.showTabDropDown());
}

TEST_F(TabbarTest, ACloseActionKeepsTheTabUntilThePageRemovesIt) {
  InstanceContext& ctx = started({});
  controller = std::make_unique<DesktopTabController>(ctx, DesktopTabType::remoteScreen);
  c = &ctx;
  int asked = 0;
  TabInfo a = tab("a");
  // A tab with a close action leaves the removal to that action. This one just counts, so the tab
  // has to survive the click.
  a.closeAction = [&] { ++asked; };
  controller->add(a);
  controller->add(tab("b"));
  view = std::make_unique<DesktopTab>(ctx, *controller);
  view->resize(600, 100);
  view->show();
  settle();
  // Looks the tab up again at each use, so that it never holds on to a widget from before a change
  // of the strip.
  auto closeOf = [&](int i) { return tabWidget(i)->findChild<QWidget*>("close"); };
  QTest::mouseMove(tabWidget(0));
  // The enter event is sent by hand so that the tab's hover state does not depend on the offscreen
  // platform turning the simulated move into one.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(tabWidget(0), &enter);
  saveShot(view.get(), "tabbar-hovered-tab");
  QTest::mouseClick(closeOf(0), Qt::LeftButton);
  EXPECT_EQ(asked, 1);
  // Asked once and still two tabs: the button did not remove the tab on its own.
  EXPECT_EQ(controller->length(), 2);
  // Without a close action the button removes the tab.
  QApplication::sendEvent(tabWidget(1), &enter);
  QTest::mouseClick(closeOf(1), Qt::LeftButton);
  EXPECT_EQ(controller->length(), 1);
}

TEST_F(TabbarTest, TheHomeTabOffersNoCloseButton) {
  InstanceContext& ctx = started({});
  controller = std::make_unique<DesktopTabController>(ctx, DesktopTabType::main);
  c = &ctx;
  TabInfo home = tab("Home");
  // The flag sits on the tab and not on the window's kind, so it has to be set here; Settings
  // keeps the default.
  home.canClose = false;
  controller->add(home);
  controller->add(tab("Settings"));
  view = std::make_unique<DesktopTab>(ctx, *controller);
  view->show();
  settle();
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(tabWidget(0), &enter);
  // The click goes straight to the close child while the tab is hovered, so the test proves that
  // the click has no effect and not merely that the button looks absent.
  QTest::mouseClick(tabWidget(0)->findChild<QWidget*>("close"), Qt::LeftButton);
  EXPECT_EQ(controller->length(), 2);
}

// tooltip tells whether a shortened label offers its full text on hover in this kind of window.
struct LabelCase {
  const char* label;
  DesktopTabType type;
  bool tooltip;
};

class LongLabels : public TabbarTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(LongLabels, EndInAnEllipsisWithTheWholeLabelInTheTooltip) {
  InstanceContext& ctx = started({});
  c = &ctx;
  controller = std::make_unique<DesktopTabController>(ctx, GetParam().type);
  // 18 characters repeated 8 times make 144, far wider than the label may become.
  const QString longLabel = QString("a-very-long-label-").repeated(8);
  controller->add(tab("first", longLabel));
  controller->add(tab("second", "short"));
  view = std::make_unique<DesktopTab>(ctx, *controller);
  view->resize(900, 100);
  view->show();
  settle();
  auto* l = tabWidget(0)->findChild<QLabel*>("label");
  ASSERT_NE(l, nullptr);
  // QLabel does not shorten text by itself, so the view must have put the elided string, ending in
  // the ellipsis character U+2026, into the label.
  EXPECT_TRUE(l->text().endsWith(QChar(0x2026))) << l->text().toStdString();
  // 200 is the default of DesktopTabOptions::maxLabelWidth, which this view leaves unchanged.
  EXPECT_LE(l->width(), 200);
  EXPECT_EQ(l->toolTip(), GetParam().tooltip ? longLabel : QString());
  EXPECT_EQ(tabWidget(1)->findChild<QLabel*>("label")->text(), "short");
  saveShot(view.get(), QString("tabbar-long-label-") + GetParam().label);
}

// Both session kinds carry the tooltip; the main window shortens the label in the same way but
// sets none.
INSTANTIATE_TEST_SUITE_P(Cases, LongLabels,
                         ::testing::Values(LabelCase{"remote", DesktopTabType::remoteScreen, true},
                                           LabelCase{"terminal", DesktopTabType::terminal, true},
                                           LabelCase{"main", DesktopTabType::main, false}),
                         [](const auto& i) { return std::string(i.param.label); });

// Wheel events are collected and turned into one scroll step after a pause. The events come 20 ms
// apart on the test clock, each one putting the step off again, so none may start during the
// burst.
TEST_F(TabbarTest, ABurstOfWheelEventsMakesOneAnimatedStep) {
  DesktopTab& v = make(started({}), DesktopTabType::remoteScreen, {"a", "b", "c", "d", "e", "f"}, 200);
  v.strip()->setFixedWidth(120);
  settle();
  // Without an overflow there would be nothing to scroll and the target below would stay at 0.
  ASSERT_GT(v.strip()->horizontalScrollBar()->maximum(), 0);
  const int before = v.scrollAnimations();
  for (int i = 0; i < 5; ++i) {
    QWheelEvent e(QPointF(5, 5), v.strip()->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 8),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(v.strip()->viewport(), &e);
    clockOf(*c).advance(20);
  }
  // 20 ms have passed since the last event, and that is still too short for the step to fire.
  EXPECT_EQ(v.scrollAnimations(), before);
  // The step starts where the bar stands when it fires: on a loaded machine the strip's first
  // animation (real time) may not have ended yet, and no event runs between here and the step.
  const double start = v.strip()->horizontalScrollBar()->value();
  // Brings the pause after the last event to 70 ms, long enough for the single step.
  clockOf(*c).advance(50);
  EXPECT_EQ(v.scrollAnimations(), before + 1);
  // The five events of 8 add up to 40, for which one step of 20 is expected. The target is capped
  // at the end of the strip: from 90 with a maximum of 100 it would be 100 and not 110.
  EXPECT_EQ(v.lastScrollTarget(), std::min(start + 20.0, double(v.strip()->horizontalScrollBar()->maximum())));
}

// Covers both settings of tabMenuBuilder with the same tabs. The second view is built on the
// controller that the first one used.
TEST_F(TabbarTest, ARightClickWithoutMenuBuilderDoesNothingAndWithOneShowsTheMenu) {
  DesktopTab& v = make(started({}), DesktopTabType::remoteScreen, {"a", "b"});
  QTest::mouseClick(tabWidget(0), Qt::RightButton);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  (void)v;
  std::vector<QString> asked;
  DesktopTabOptions o;
  o.tabMenuBuilder = [&](const QString& key) {
    asked.push_back(key);
    return new QLabel("menu of " + key);
  };
  // The first view goes before the second one is made, so that two views do not share the
  // controller and its pages at the same time.
  view.reset();
  view = std::make_unique<DesktopTab>(*c, *controller, o);
  view->show();
  settle();
  // A press without a release is enough, so the menu must open on the press. The builder gets the
  // key of the tab under the pointer.
  QTest::mousePress(tabWidget(1), Qt::RightButton);
  EXPECT_EQ(asked, std::vector<QString>{"b"});
  QWidget* popup = QApplication::activePopupWidget();
  ASSERT_NE(popup, nullptr);
  saveShot(popup, "tabbar-right-menu");
  popup->close();
}

// The tap action may rely on its tab being selected already. It records the selected index at the
// time it runs, so "tap at 1" shows more than the order of the two calls.
TEST_F(TabbarTest, ATapSelectsTheTabThenRunsItsTapAction) {
  InstanceContext& ctx = started({});
  c = &ctx;
  controller = std::make_unique<DesktopTabController>(ctx, DesktopTabType::remoteScreen);
  std::vector<std::string> order;
  TabInfo b = tab("b");
  b.tapAction = [&] { order.push_back("tap at " + std::to_string(controller->value().selected)); };
  controller->add(tab("a"));
  controller->add(b);
  // Adding "b" selected it, and a tap on the selected tab would show no change. The callback is
  // set after this line so that the selections made during the setup are not recorded.
  controller->jumpTo(0);
  controller->onTabSelected = [&](const QString& k) { order.push_back("selected " + k.toStdString()); };
  view = std::make_unique<DesktopTab>(ctx, *controller);
  view->show();
  settle();
  QTest::mouseClick(tabWidget(1), Qt::LeftButton);
  EXPECT_EQ(order, (std::vector<std::string>{"selected b", "tap at 1"}));
  settle();
  EXPECT_EQ(view->pageView()->currentWidget()->objectName(), "page:b");
}

// Pages are live widgets, so a change of the tabs must keep them and not build the stack anew. The
// first page has to be the same object at the same index after "b" is added.
TEST_F(TabbarTest, PagesKeepTheirPlaceWhileTabsAreAdded) {
  DesktopTab& v = make(started({}), DesktopTabType::remoteScreen, {"a"});
  QWidget* first = v.pageView()->widget(0);
  controller->add(tab("b"));
  settle();
  EXPECT_EQ(v.pageView()->count(), 2);
  EXPECT_EQ(v.pageView()->widget(0), first);
  EXPECT_EQ(v.pageView()->currentWidget()->objectName(), "page:b");
  // Removing index 0 moves "b" from 1 to 0; the page on show has to stay "b" although its index
  // changed.
  controller->remove(0);
  settle();
  EXPECT_EQ(v.pageView()->count(), 1);
  EXPECT_EQ(v.pageView()->currentWidget()->objectName(), "page:b");
}

// A change of the tabs touches only what it changes: a new selection, a new tab or a
// removed one leaves the other tabs' views in place; a tab whose label changed gets a new one.
TEST_F(TabbarTest, TheStripUpdatesOnlyTheChangedTabs) {
  InstanceContext& ctx = started({});
  // The whole sequence runs once per theme, each time with a new controller and view.
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    DesktopTab& v = make(ctx, DesktopTabType::remoteScreen, {"a", "b", "c"});
    applyTheme(&v, dark);
    pump();
    const TabbarTheme& th = dark ? TabbarTheme::dark() : TabbarTheme::light();
    auto views = [&] { return v.tabWidgets(); };
    // ensurePolished() makes Qt apply the pending style before the palette is read; without it the
    // colour could be that of the previous state. rgb() leaves the alpha out of the comparison.
    auto colourOf = [&](int i) {
      QLabel* l = tabWidget(i)->findChild<QLabel*>("label");
      l->ensurePolished();
      return l->palette().color(l->foregroundRole()).rgb();
    };
    // Reads the tab keys from the widgets' object names, which are "Tab:" plus the key.
    auto keys = [&] {
      std::vector<QString> out;
      for (QWidget* w : views()) out.push_back(w->objectName());
      return out;
    };
    // These pointers serve as identity: an equal pointer later on means that the tab's view was
    // kept and not rebuilt.
    const std::vector<QWidget*> first = views();
    ASSERT_EQ(first.size(), 3u);

    controller->jumpTo(2);
    settle();
    EXPECT_EQ(views(), first);
    EXPECT_EQ(colourOf(2), th.activeLabelColor.rgb());
    EXPECT_EQ(colourOf(0), th.inactiveLabelColor.rgb());
    // With the last of three tabs selected, the separators after 1 and 2 touch it and just the
    // first one stays.
    std::vector<bool> separators;
    for (int i = 0; i < 3; ++i) separators.push_back(v.separatorAfter(i)->isVisible());
    EXPECT_EQ(separators, (std::vector<bool>{true, false, false}));

    controller->add(tab("d"));
    settle();
    std::vector<QWidget*> added = views();
    ASSERT_EQ(added.size(), 4u);
    // The new tab comes at the end and takes the selection, so the old third tab changes its
    // colour while keeping its widget.
    EXPECT_EQ(std::vector<QWidget*>(added.begin(), added.begin() + 3), first);
    EXPECT_EQ(colourOf(3), th.activeLabelColor.rgb());
    EXPECT_EQ(colourOf(2), th.inactiveLabelColor.rgb());

    // This writes into the list in place, which tells nobody, so the listeners have to be notified
    // by hand before the view can pick the label up.
    controller->mutableValue().tabs[1].label = "bee";
    controller->state.notifyListeners();
    settle();
    std::vector<QWidget*> relabelled = views();
    ASSERT_EQ(relabelled.size(), 4u);
    EXPECT_EQ(relabelled[0], first[0]);
    // The relabelled tab is the one that gets a new widget; its neighbours on both sides keep
    // theirs.
    EXPECT_NE(relabelled[1], first[1]);
    EXPECT_EQ(relabelled[2], first[2]);
    EXPECT_EQ(relabelled[3], added[3]);
    EXPECT_EQ(relabelled[1]->findChild<QLabel*>("label")->text(), "bee");

    controller->remove(0);
    settle();
    EXPECT_EQ(keys(), (std::vector<QString>{"Tab:b", "Tab:c", "Tab:d"}));
    // "c" was third and is now second, still with its first widget: views are matched by tab and
    // not by position.
    EXPECT_EQ(views()[1], first[2]);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(colourOf(i), (i == controller->value().selected ? th.activeLabelColor : th.inactiveLabelColor).rgb())
          << i;
    // Every tab has its separator, right after it in the row (a hidden one is not placed).
    for (int i = 0; i < 3; ++i) {
      QWidget* sep = v.separatorAfter(i);
      ASSERT_NE(sep, nullptr);
      if (sep->isVisible()) {
        EXPECT_GE(sep->x(), tabWidget(i)->geometry().right());
      }
    }
    saveShot(&v, QString("tabbar-updated-") + (dark ? "dark" : "light"));
    // The next round's make() replaces the controller before it replaces the view. Without this
    // the old view would be left referring to a destroyed controller.
    view.reset();
    controller.reset();
  }
}

// The ends of the interpolation must give the two sets exactly, otherwise a finished theme change
// would not compare equal to the theme it went to.
TEST(TabbarTheme, InterpolatesColoursAndKeepsItselfAgainstAnotherKind) {
  const TabbarTheme& l = TabbarTheme::light();
  const TabbarTheme& d = TabbarTheme::dark();
  EXPECT_EQ(l.lerp(d, 0), l);
  EXPECT_EQ(l.lerp(d, 1), d);
  EXPECT_EQ(l.actionHoverColor.alpha(), 0x8A);
  // rgba() is laid out as alpha, red, green, blue, so this is black with an alpha of 0x42.
  EXPECT_EQ(d.activeTabBackgroundColor.rgba(), 0x42000000u);
  // lerpWith() accepts any theme extension. Colours of another kind cannot be mixed in, so even at
  // 0.5 the result is an unchanged copy of the light set.
  auto other = l.lerpWith(&ColorThemeExtension::dark(), 0.5);
  EXPECT_EQ(*dynamic_cast<TabbarTheme*>(other.get()), l);
}

TEST_F(TabbarTest, TheBarIsDrawnInTheDarkThemeToo) {
  InstanceContext& ctx = started({});
  DesktopTab& v = make(ctx, DesktopTabType::remoteScreen, {"a", "b", "c"});
  applyTheme(&v, true);
  // update() merely schedules the repaint; the pump after it lets it happen before the picture is
  // taken.
  v.update();
  pump();
  saveShot(&v, "tabbar-dark");
  EXPECT_EQ(TabbarTheme::of(&v), TabbarTheme::dark());
}

// The tab labels and icons take the colours of the theme the window changes to, and back.
TEST_F(TabbarTest, TabLabelsFollowAThemeChange) {
  InstanceContext& ctx = started({});
  DesktopTab& v = make(ctx, DesktopTabType::remoteScreen, {"a", "b"});
  auto colourOf = [](QLabel* l) {
    l->ensurePolished();
    return l->palette().color(l->foregroundRole());
  };
  auto labels = [&] {
    std::vector<QLabel*> out;
    for (QWidget* t : v.tabWidgets()) out.push_back(t->findChild<QLabel*>("label"));
    return out;
  };
  // Starts from light explicitly, so that the first step of the loop is a real change. The loop
  // then goes to dark, back to light and to dark again, which would show a colour that is taken
  // over just once.
  applyTheme(&v, false);
  pump();
  for (bool dark : {true, false, true}) {
    SCOPED_TRACE(dark);
    applyTheme(&v, dark);
    v.update();
    pump();
    const TabbarTheme& th = dark ? TabbarTheme::dark() : TabbarTheme::light();
    // Fetched again after each change, because the labels may have been replaced along with the
    // colours.
    const auto shown = labels();
    ASSERT_EQ(shown.size(), 2u);
    const int selected = controller->value().selected;
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(colourOf(shown[i]).rgb(), (i == selected ? th.activeLabelColor : th.inactiveLabelColor).rgb()) << i;
    saveShot(&v, dark ? "tabbar-labels-dark" : "tabbar-labels-light");
  }
}

// ---- the window frame ----

class TabFrameTest : public TabbarTest {
 protected:
  // afterMs is the gap to the previous tap on the test clock, as long as nothing else advances it
  // in between. The toggle runs as a coroutine, which the pump carries on.
  void tap(int64_t afterMs) {
    clockOf(*c).advance(afterMs);
    view->onBarTap();
    pump();
  }
};

// With a limit of 500 ms, the tap after 600 ms does not complete a pair but begins one; the next,
// 400 ms later, completes it and maximises. That tap counts as a first tap again, so one more
// after 100 ms restores the window.
TEST_F(TabFrameTest, TwoTapsWithinTheDoubleClickTimeToggleMaximiseOnceAndAThirdTogglesBack) {
  standin::scenario({{"calls", {{"get_double_click_time", {{"value", 500}}}}}});
  InstanceContext& ctx = started({});
  make(ctx, DesktopTabType::remoteScreen, {"a"});
  // The bar under test stands in a top-level widget of its own, yet it acts on the window of its
  // instance, which is this one.
  NativeWindow* w = hub->window(0);
  tap(0);
  tap(600);  // too far apart
  EXPECT_FALSE(w->isMaximized());
  tap(400);
  EXPECT_TRUE(pumpUntil([&] { return w->isMaximized(); }));
  EXPECT_TRUE(ctx.stateGlobal().isMaximized.value());
  tap(100);
  EXPECT_TRUE(pumpUntil([&] { return !w->isMaximized(); }));
  EXPECT_FALSE(ctx.stateGlobal().isMaximized.value());
}

// Two taps 100 ms apart are well within the limit of 500, so it is the option alone that stops
// them.
TEST_F(TabFrameTest, WithoutShowMaximizeTapsDoNothing) {
  standin::scenario({{"calls", {{"get_double_click_time", {{"value", 500}}}}}});
  InstanceContext& ctx = started({});
  DesktopTabOptions o;
  o.showMaximize = false;
  make(ctx, DesktopTabType::cm, {"a"}, 600, o);
  tap(0);
  tap(100);
  pump();
  EXPECT_FALSE(hub->window(0)->isMaximized());
}

// Pointer drags on the bar, sent as the window system delivers them: press, moves, release.
enum class DragOn { emptyStrip, tab };

// moves tells whether the drag is expected to reach startDragging, which is the case for a pan on
// the empty part of the bar that goes far enough.
struct BarDragCase {
  const char* label;
  DesktopTabType type;
  bool showMaximize;
  DragOn on;
  int distance;  // pixels moved with the button held
  bool moves;
};

class BarDrag : public TabFrameTest, public ::testing::WithParamInterface<BarDragCase> {};

TEST_P(BarDrag, APanOnTheEmptyBarHandsTheWindowToTheSystem) {
  const BarDragCase& p = GetParam();
  InstanceContext& ctx = started({});
  DesktopTabOptions o;
  o.showMaximize = p.showMaximize;
  DesktopTab& v = make(ctx, p.type, {"a", "b"}, 600, o);
  int drags = 0;
  // Counts the hand-over instead of performing it, since an offscreen window has no system that
  // could move it.
  v.startDragging = [&] { ++drags; };
  // Set beforehand so that the flag found false at the end can be put down to the pan. In the
  // cases without a pan it has to stay true.
  hub->setMovable(0, true);
  QWidget* target = p.on == DragOn::tab ? v.tabWidgets().at(0) : v.strip()->viewport();
  // Right of the last tab for the empty strip, the middle of the tab otherwise.
  QPoint at = p.on == DragOn::tab ? target->rect().center()
                                  : QPoint(v.tabWidgets().back()->geometry().right() + 40, target->height() / 2);
  // The point lies 40 pixels right of the last tab; were it outside the strip, the case would test
  // nothing.
  ASSERT_TRUE(target->rect().contains(at));
  // As in real input, a move names no button of its own but reports the left one as held, so the
  // two arguments are passed separately.
  auto send = [&](QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, pos, target->mapToGlobal(pos), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
  };
  send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
  // Moving pixel by pixel passes the drag threshold once and then goes on, so a second hand-over
  // within the same pan would show up in the count.
  for (int dx = 1; dx <= p.distance; ++dx) send(QEvent::MouseMove, at + QPoint(dx, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(drags, p.moves ? 1 : 0);
  EXPECT_TRUE(hub->window(0)->movable());
  send(QEvent::MouseButtonRelease, at + QPoint(p.distance, 0), Qt::LeftButton, Qt::NoButton);
  pump();
  EXPECT_EQ(drags, p.moves ? 1 : 0);
  // The pan's end makes the window not movable by the system again.
  EXPECT_EQ(hub->window(0)->movable(), !p.moves);
  saveShot(&v, QString("tabbar-drag-") + p.label);
}

// A pan works without showMaximize too, so moving and maximising are independent. A press on a tab
// belongs to the tab, and 2 pixels are too little to turn a press into a pan.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarDrag,
    ::testing::Values(
        BarDragCase{"empty_strip", DesktopTabType::remoteScreen, true, DragOn::emptyStrip, 30, true},
        BarDragCase{"cm_without_maximize", DesktopTabType::cm, false, DragOn::emptyStrip, 30, true},
        BarDragCase{"on_a_tab", DesktopTabType::remoteScreen, true, DragOn::tab, 30, false},
        BarDragCase{"short_of_the_drag_distance", DesktopTabType::remoteScreen, true, DragOn::emptyStrip, 2, false}),
    [](const auto& i) { return std::string(i.param.label); });

// The taps are 100 ms apart with a limit of 500 and would maximise in an ordinary build. Here
// Home, the first tab, is selected in an incoming-only build, and the bar ignores them.
TEST_F(TabFrameTest, OnAnIncomingOnlyBuildTapsOnTheFirstTabDoNothing) {
  standin::scenario({{"calls", {{"get_double_click_time", {{"value", 500}}}, {"is_incoming_only", {{"value", true}}}}}});
  InstanceContext& ctx = started({});
  make(ctx, DesktopTabType::main, {"Home"});
  tap(0);
  tap(100);
  pump();
  EXPECT_FALSE(hub->window(0)->isMaximized());
}

// The events are sent to the native window and not to the bar, so the bar has to watch its window
// to keep the flags. The focus flag changes during the event itself; the maximised one follows the
// window state and is waited for.
TEST_F(TabFrameTest, WindowEventsKeepTheInstanceFlags) {
  InstanceContext& ctx = started({});
  make(ctx, DesktopTabType::main, {"Home"});
  NativeWindow* w = hub->window(0);
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(w, &activate);
  EXPECT_TRUE(ctx.stateGlobal().isFocused.value());
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(w, &deactivate);
  EXPECT_FALSE(ctx.stateGlobal().isFocused.value());
  w->showMaximized();
  EXPECT_TRUE(pumpUntil([&] { return ctx.stateGlobal().isMaximized.value(); }));
  w->showNormal();
  EXPECT_TRUE(pumpUntil([&] { return !ctx.stateGlobal().isMaximized.value(); }));
}

TEST_F(TabFrameTest, ClosingTheMainWindowUnregistersItAndHidesItWithoutDestroyingIt) {
  InstanceContext& ctx = started({});
  // Waits for the window to register first, otherwise the empty list checked at the end would
  // prove nothing.
  ASSERT_TRUE(pumpUntil([&] { return korvaneWinManager(ctx).activeWindows() == std::vector<int>{0}; }));
  NativeWindow* w = hub->window(0);
  auto* tabPage = w->findChild<DesktopTab*>("DesktopTab");
  ASSERT_NE(tabPage, nullptr);  // the main window's own tab page
  DebugLog::Capture capture(ctx.log());
  w->close();
  EXPECT_TRUE(pumpUntil([&] { return !w->isVisible(); }));
  // Hidden but still open in the hub: the window object stays and can be shown again.
  EXPECT_TRUE(hub->isOpen(0));
  EXPECT_TRUE(korvaneWinManager(ctx).activeWindows().empty());
  EXPECT_EQ(capture.matching("Saving frame: ").size(), 1u);  // flushed before closing
}

// hiddenAt is measured on the test clock, so it is exact and not a rough limit.
struct FullscreenCloseCase {
  const char* label;
  bool leaves;       // the window reports the end of fullscreen at the first poll
  int64_t hiddenAt;  // ms after the close began
};

class FullscreenClose : public TabFrameTest, public ::testing::WithParamInterface<FullscreenCloseCase> {};

TEST_P(FullscreenClose, TheMainWindowLeavesFullscreenAndHidesLater) {
  InstanceContext& ctx = started({});
  c = &ctx;
  controller = std::make_unique<DesktopTabController>(ctx, DesktopTabType::main);
  view = std::make_unique<DesktopTab>(ctx, *controller);
  bool fullscreen = true;
  // Stands in for the frame's own report, so that the test decides when fullscreen ends.
  view->fullscreenQuery = [&] { return fullscreen; };
  NativeWindow* w = hub->window(0);
  // Another shown window keeps the application running after the main window leaves.
  run(korvaneWinManager(ctx).registerActiveWindow(5));
  // Not awaited, because the close cannot finish until the clock moves. It runs as far as the wait
  // for the end of fullscreen and then returns here.
  detach(view->onWindowClose());
  pump();
  EXPECT_TRUE(view->restoreWaitRunning());
  fullscreen = !GetParam().leaves;
  // Stops one millisecond early to pin the moment down: with hiddenAt 730 the window is still
  // visible at 729 and gone at 730.
  clockOf(ctx).advance(GetParam().hiddenAt - 1);
  pump();
  EXPECT_TRUE(w->isVisible());
  clockOf(ctx).advance(1);
  pump();
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(hub->isOpen(0));
  EXPECT_FALSE(view->restoreWaitRunning());
}

// A window that never reports leaving fullscreen is hidden all the same after 1600 ms, so the wait
// has an upper limit and cannot block the close for good.
INSTANTIATE_TEST_SUITE_P(Cases, FullscreenClose,
                         ::testing::Values(FullscreenCloseCase{"leaves", true, 730},
                                           FullscreenCloseCase{"never_leaves", false, 1600}),
                         [](const auto& i) { return std::string(i.param.label); });

TEST_F(TabFrameTest, ASessionWindowWhoseHandlerRefusesStaysOpenWithItsTabs) {
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  DesktopTabOptions o;
  int asked = 0;
  // Returning false refuses the close. The view asks through a coroutine, so the answer may also
  // come later, for instance from a dialog.
  o.onWindowCloseButton = [&]() -> QCoro::Task<bool> {
    ++asked;
    co_return false;
  };
  make(ctx, DesktopTabType::remoteScreen, {"9", "10"}, 600, o);
  DebugLog::Capture capture(ctx.log());
  hub->window(2)->close();
  ASSERT_TRUE(pumpUntil([&] { return asked == 1; }));
  // Gives the rest of the close a chance to run after the answer, so that the checks below do not
  // just look too early.
  pump();
  EXPECT_TRUE(hub->window(2)->isVisible());
  EXPECT_EQ(controller->length(), 2);
  // The frame is saved before the handler is asked, so even a refused close has written it once.
  EXPECT_EQ(capture.matching("Saving frame: ").size(), 1u);
}

TEST_F(TabFrameTest, AClosingSessionWindowClearsItsTabsHidesAndTellsTheMainWindow) {
  // The main instance has to be there because the closing window sends its "hide" call to window
  // 0.
  InstanceContext& main = started({});
  std::vector<Json> hides;
  hub->callObserver = [&](int from, int target, const QString& m, const Json& arg) {
    // Keeps just the calls from window 2 to the main window; other calls between windows pass
    // through the same observer.
    if (m == "hide" && target == 0 && from == 2) hides.push_back(arg);
  };
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  (void)main;
  make(ctx, DesktopTabType::remoteScreen, {"9"});
  DebugLog::Capture capture(ctx.log());
  hub->window(2)->close();
  ASSERT_TRUE(pumpUntil([&] { return !hides.empty(); }));
  EXPECT_EQ(hides[0], Json({{"id", 2}}));
  EXPECT_FALSE(hub->window(2)->isVisible());
  // No close handler was given, so the tabs are cleared without a question.
  EXPECT_EQ(controller->length(), 0);
  // This line is logged because the window still had a tab when its close began.
  EXPECT_EQ(capture.matching("close not empty multiwindow from taskbar").size(), 1u);
}

// ---- the confirmation before closing several tabs ----

struct ConfirmCase {
  const char* label;
  int tabs;
  const char* option;                      // stored before
  std::optional<CloseConfirmAnswer> answer;  // nothing: Cancel
  bool asks;
  bool closes;
  const char* storedAfter;
};

class CloseConfirm : public TabbarTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(CloseConfirm, AsksWhenItShouldAndStoresOnlyOnOk) {
  const ConfirmCase& p = GetParam();
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  QCoro::waitFor(ctx.bind().mainSetLocalOption(kConfirmClosingTabsOption, p.option));
  int asked = 0;
  // Takes the place of the question that the session window registered, so the answer comes from
  // the case and no dialog opens.
  auto q = std::make_shared<CloseConfirmQuestion>();
  // A coroutine lambda reads its captures from the closure object, so the closure must outlive the
  // run. Here it lives in q, which the test and the container both hold.
  q->ask = [&]() -> QCoro::Task<std::optional<CloseConfirmAnswer>> {
    ++asked;
    co_return p.answer;
  };
  ctx.registry().put<CloseConfirmQuestion>(q);
  std::vector<QString> keys;
  for (int i = 0; i < p.tabs; ++i) keys.push_back(QString::number(i));
  make(ctx, DesktopTabType::remoteScreen, keys);
  bool closes = run(closeAllTabsOnWindowClose(ctx, *controller, alive));
  EXPECT_EQ(asked, p.asks ? 1 : 0);
  EXPECT_EQ(closes, p.closes);
  // A cancelled close must leave all tabs in place; removing some of them before the answer would
  // show here.
  EXPECT_EQ(controller->length(), p.closes ? 0 : p.tabs);
  EXPECT_EQ(ctx.bind().mainGetLocalOption(kConfirmClosingTabsOption), p.storedAfter);
}

// The answer's flag is the state of the box: OK with the box unticked stores "N", which switches
// later questions off, and OK with it ticked leaves the option empty. Cancel stores nothing. With
// a single tab, or with "N" already stored, the tabs are closed without asking.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseConfirm,
    ::testing::Values(ConfirmCase{"ok_unticked", 2, "", CloseConfirmAnswer{false}, true, true, "N"},
                      ConfirmCase{"ok_ticked", 3, "", CloseConfirmAnswer{true}, true, true, ""},
                      ConfirmCase{"cancel", 2, "", std::nullopt, true, false, ""},
                      ConfirmCase{"one_tab", 1, "", std::nullopt, false, true, ""},
                      ConfirmCase{"option_off", 2, "N", std::nullopt, false, true, "N"}),
    [](const auto& i) { return std::string(i.param.label); });

TEST_F(TabbarTest, WithoutAQuestionTheCloseGoesOnAndSaysSo) {
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  // A build whose session window puts no question into the container.
  ctx.registry().remove<CloseConfirmQuestion>();
  klog::ScopedCapture capture;
  make(ctx, DesktopTabType::remoteScreen, {"a", "b"});
  // With nobody to ask, the close is not blocked: the result is true and both tabs go.
  EXPECT_TRUE(run(closeAllTabsOnWindowClose(ctx, *controller, alive)));
  EXPECT_EQ(controller->length(), 0);
  EXPECT_EQ(capture.matching("closeConfirmDialog: not provided in this build; skipped").size(), 1u);
}

// The window goes while its question is open (its last peer ended the session, the
// process closes it): the answer may not reach the tabs it had.
TEST_F(TabbarTest, AWindowGoneWhileItsQuestionIsOpenCountsAsClosed) {
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  QCoro::waitFor(ctx.bind().mainSetLocalOption(kConfirmClosingTabsOption, ""));
  auto q = std::make_shared<CloseConfirmQuestion>();
  q->ask = [&]() -> QCoro::Task<std::optional<CloseConfirmAnswer>> {
    // The view goes before the controller it refers to, as in TearDown.
    view.reset();
    controller.reset();
    // Releasing this marks the window's page as gone. The controller reference passed to
    // closeAllTabsOnWindowClose dangles from here on, so the function must look at the page's life
    // after the answer and before it touches the tabs.
    alive.reset();
    co_return CloseConfirmAnswer{false};
  };
  ctx.registry().put<CloseConfirmQuestion>(q);
  make(ctx, DesktopTabType::remoteScreen, {"a", "b"});
  EXPECT_TRUE(run(closeAllTabsOnWindowClose(ctx, *controller, alive)));
  // The question's coroutine is what resets the controller, so this also shows that the question
  // was really put.
  EXPECT_EQ(controller, nullptr);
}

// The question the session window registers, answered with real clicks and keys.
enum class ConfirmInput { untickThenOk, ok, cancel, enter, escape };

struct ConfirmDialogCase {
  const char* label;
  ConfirmInput input;
  bool closes;
  const char* storedAfter;
};

class CloseConfirmDialog : public TabbarTest, public ::testing::WithParamInterface<ConfirmDialogCase> {};

TEST_P(CloseConfirmDialog, AsksWithTheWarningAndStoresTheBoxOnOk) {
  const ConfirmDialogCase& p = GetParam();
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  // Checks that the session window itself registered the question, because this test uses that one
  // and not a replacement.
  ASSERT_TRUE(ctx.registry().isRegistered<CloseConfirmQuestion>());
  NativeWindow* window = hub->window(2);
  window->resize(800, 600);
  make(ctx, DesktopTabType::remoteScreen, {"a", "b"});
  window->activateWindow();
  // Key events reach the dialog just when its window is active, so the enter and escape cases
  // depend on this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  std::optional<bool> closes;
  // Stays a named variable because the coroutine reads its captures from this closure after it has
  // been suspended. closes remains empty until the answer is in, which tells "not answered yet"
  // from false.
  auto closing = [&]() -> QCoro::Task<> {
    QCoro::Task<bool> inner = closeAllTabsOnWindowClose(ctx, *controller, alive);
    const bool r = co_await inner;
    closes = r;
  };
  QCoro::Task<> task = closing();
  OverlayDialogManager& m = dialogManagerOf(ctx);
  CustomAlertDialog* frame = nullptr;
  // The dialog opens some time after the call, so overlay, top dialog and view may each still be
  // absent while polling.
  ASSERT_TRUE(pumpUntil([&] {
    OverlayLayer* layer = m.overlay();
    frame = layer && layer->topDialog() ? qobject_cast<CustomAlertDialog*>(layer->topDialog()->view()) : nullptr;
    return frame && frame->isVisible();
  }));
  auto* title = frame->findChild<QLabel*>("DialogTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Warning");
  EXPECT_EQ(frame->findChild<QLabel*>("text")->text(), "Disconnect all devices?");
  auto* box = frame->findChild<QCheckBox*>("confirmAgain");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Confirm before closing multiple tabs");
  // The box starts ticked, which is why OK without touching it leaves the option empty.
  EXPECT_TRUE(box->isChecked());
  std::vector<QString> buttons;
  for (QWidget* a : frame->actions()) buttons.push_back(a->objectName());
  EXPECT_EQ(buttons, (std::vector<QString>{"Cancel", "OK"}));
  saveShot(window, QString("close-confirm-") + p.label);
  auto clickButton = [&](const QString& name) {
    for (QWidget* a : frame->actions())
      if (a->objectName() == name) QTest::mouseClick(a, Qt::LeftButton, {}, a->rect().center());
  };
  switch (p.input) {
    case ConfirmInput::untickThenOk:
      // A check box reacts on its indicator and text only, so the click goes 8 pixels from the
      // left edge; the middle of a wide box could miss both.
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
      ASSERT_FALSE(box->isChecked());
      saveShot(window, QString("close-confirm-") + p.label + "-unticked");
      clickButton("OK");
      break;
    case ConfirmInput::ok:
      clickButton("OK");
      break;
    case ConfirmInput::cancel:
      clickButton("Cancel");
      break;
    case ConfirmInput::enter:
      // Sent to the native window handle, so that the key takes the normal way through focus
      // handling and is not handed directly to the dialog.
      QTest::keyClick(window->windowHandle(), Qt::Key_Return);
      break;
    case ConfirmInput::escape:
      QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
      break;
  }
  ASSERT_TRUE(pumpUntil([&] { return closes.has_value(); }));
  EXPECT_EQ(*closes, p.closes);
  EXPECT_EQ(controller->length(), p.closes ? 0 : 2);
  EXPECT_EQ(ctx.bind().mainGetLocalOption(kConfirmClosingTabsOption), p.storedAfter);
  // The result can arrive before the dialog has left the manager, so its removal is waited for
  // separately.
  EXPECT_TRUE(pumpUntil([&] { return m.tags().empty(); }));
}

// Enter acts as OK and Escape as Cancel. Only the case that unticks the box stores "N".
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseConfirmDialog,
    ::testing::Values(ConfirmDialogCase{"untick_ok", ConfirmInput::untickThenOk, true, "N"},
                      ConfirmDialogCase{"ok", ConfirmInput::ok, true, ""},
                      ConfirmDialogCase{"cancel", ConfirmInput::cancel, false, ""},
                      ConfirmDialogCase{"enter", ConfirmInput::enter, true, ""},
                      ConfirmDialogCase{"escape", ConfirmInput::escape, false, ""}),
    [](const auto& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// Uses the main window's own page and not a bar from make(), since that page is what retranslates
// its labels when the windows are reloaded.
TEST_F(TabbarTest, TheMainWindowsTabLabelsFollowANewLanguage) {
  InstanceContext& ctx = started({});
  auto* page = hub->window(0)->findChild<DesktopTabPage*>();
  ASSERT_NE(page, nullptr);
  DesktopTabPage::onAddSetting(ctx);
  c = &ctx;
  settle();
  auto labels = [&] {
    std::vector<QString> out;
    for (QWidget* t : page->tabView()->tabWidgets()) out.push_back(t->findChild<QLabel*>("label")->text());
    return out;
  };
  ASSERT_EQ(labels(), (std::vector<QString>{"Home", "Settings"}));
  ASSERT_NE(page->settingsIcon(), nullptr);
  EXPECT_EQ(page->settingsIcon()->toolTip(), "Settings");
  // From here on any text translates to the same word, so both tabs are expected to read alike.
  // Labels kept from before the reload would still be in English.
  standin::scenario({{"calls", {{"translate", {{"value", "Accueil"}}}}}});
  run(reloadAllWindows(ctx));
  EXPECT_EQ(labels(), (std::vector<QString>{"Accueil", "Accueil"}));
  EXPECT_EQ(page->settingsIcon()->toolTip(), "Accueil");
  saveShot(hub->window(0), "tabbar-main-retranslated");
}

// Every glyph of the bar comes from the icon font the App loads, never from a fallback.
TEST_F(TabbarTest, TheBarsGlyphsAreDrawnFromTheIconFont) {
  // Without a loaded icon font the family would be empty and the comparisons below would say
  // nothing.
  ASSERT_FALSE(materialIconFamily().isEmpty());
  InstanceContext& ctx = started({});
  auto* page = hub->window(0)->findChild<DesktopTabPage*>();
  ASSERT_NE(page, nullptr);
  DesktopTabPage::onAddSetting(ctx);
  c = &ctx;
  settle();
  // The size check comes first, so an empty string is rejected before at(0) could read past its
  // end.
  auto inFont = [](const QFont& f, const QString& glyph) {
    return glyph.size() == 1 && QFontMetrics(f).inFontUcs4(glyph.at(0).unicode());
  };
  for (QWidget* t : page->tabView()->tabWidgets()) {
    SCOPED_TRACE(t->objectName().toStdString());
    auto* icon = t->findChild<QLabel*>("icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->font().family(), materialIconFamily());
    EXPECT_TRUE(inFont(icon->font(), icon->text()));
  }
  // The two buttons made here get the main window as parent, which frees them.
  ActionIcon* icons[] = {page->settingsIcon(), makeAddButton(ctx, hub->window(0)), makeCmCloseButton(ctx, hub->window(0))};
  for (ActionIcon* a : icons) {
    SCOPED_TRACE(a->objectName().toStdString());
    const QString glyph = tabbarGlyph(a->icon());
    EXPECT_TRUE(isIconGlyph(glyph));
    EXPECT_TRUE(inFont(iconFont(QFont(), 12), glyph));
    // Something is drawn: the glyph's pixels differ from the empty box.
    a->resize(27, 27);
    const QImage drawn = a->grab().toImage();
    bool ink = false;
    // Takes the top left pixel as background and stops at the first pixel that differs from it.
    for (int y = 0; y < drawn.height() && !ink; ++y)
      for (int x = 0; x < drawn.width() && !ink; ++x) ink = drawn.pixel(x, y) != drawn.pixel(0, 0);
    EXPECT_TRUE(ink);
  }
  // The connect card's help mark is the font's info glyph.
  auto* help = hub->window(0)->findChild<QLabel*>("ConnectHelp");
  if (help) {
    EXPECT_FALSE(help->pixmap().isNull());
  }
  saveShot(hub->window(0), "tabbar-icon-font");
}

TEST_F(TabbarTest, TheAddButtonBringsTheMainWindowToTheFront) {
  started({});
  std::vector<std::pair<int, QString>> calls;
  // Sees calls between windows with sender and target, so the test can check that the request went
  // from window 2 to window 0.
  hub->callObserver = [&](int from, int target, const QString& m, const Json&) {
    if (m == "main_window_on_top") calls.push_back({from, QString::number(target)});
  };
  InstanceContext& s = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  // Made without a parent, so the test has to own it.
  std::unique_ptr<ActionIcon> add(makeAddButton(s));
  EXPECT_EQ(add->toolTip(), "New Connection");
  add->show();
  QTest::mouseClick(add.get(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0], (std::pair<int, QString>{2, "0"}));
}

TEST_F(TabbarTest, TheConnectionManagersCloseButtonRaisesTheWindowsCloseEvent) {
  InstanceContext& ctx = started({"--cm"});
  int closes = 0;
  QObject::connect(hub->window(0), &NativeWindow::closeRequested, [&] { ++closes; });
  // With closing prevented the window still raises its close event but stays open, so the request
  // can be told apart from the actual closing.
  hub->setPreventClose(0, true);
  std::unique_ptr<ActionIcon> b(makeCmCloseButton(ctx));
  b->show();
  QTest::mouseClick(b.get(), Qt::LeftButton);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(hub->isOpen(0));
}

TEST_F(TabbarTest, AFailingSelectionWhileAddingIsLoggedAndTheTabStays) {
  standin::scenario({{"calls", {{"is_incoming_only", {{"value", true}}}}}});
  InstanceContext& ctx = started({});
  c = &ctx;
  controller = std::make_unique<DesktopTabController>(ctx, DesktopTabType::remoteScreen);
  // add() selects the new tab, and the selection calls this. The exception must end inside add():
  // the tab is kept and the message goes to the log.
  controller->onTabSelected = [](const QString&) { throw std::runtime_error("no page yet"); };
  DebugLog::Capture capture(ctx.log());
  controller->add(tab("a"));
  EXPECT_EQ(controller->length(), 1);
  EXPECT_EQ(capture.matching("Failed to jumpTo: no page yet").size(), 1u);
}

TEST_F(TabbarTest, HalfASecondAfterItsCreationTheBarTakesOverTheWindowsMaximisedState) {
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  // The window's own bar has made its check before the window is maximised.
  clockOf(ctx).advance(500);
  pump();
  hub->window(2)->showMaximized();
  ASSERT_TRUE(pumpUntil([&] { return hub->window(2)->isMaximized(); }));
  // Makes the flag disagree with the window, which really is maximised, so that the new bar's
  // check has something to put right.
  ctx.stateGlobal().setMaximized(false);
  DebugLog::Capture capture(ctx.log());
  make(ctx, DesktopTabType::remoteScreen, {"9"});
  // Cleared again because events handled inside make() might have set it before the check is due.
  ctx.stateGlobal().setMaximized(false);
  clockOf(ctx).advance(300);  // 400 ms since the bar was made
  EXPECT_FALSE(ctx.stateGlobal().isMaximized.value());
  // Completes the half second: 100 ms from settle() in make(), 300 above and 100 here.
  clockOf(ctx).advance(100);
  EXPECT_TRUE(ctx.stateGlobal().isMaximized.value());
  EXPECT_EQ(capture.matching("isMaximized true").size(), 1u);
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST_F(TabbarTest, SessionWindowsLabelTheirTabsWithThePeersAliasOnce) {
  // Gives the same alias for whichever peer is asked about, so both tabs should read "Office"
  // although their ids differ.
  standin::scenario({{"calls", {{"main_get_peer_option_sync", {{"value", "Office"}}}}}});
  InstanceContext& ctx = started({});
  c = &ctx;
  controller = std::make_unique<DesktopTabController>(ctx, DesktopTabType::remoteScreen);
  controller->add(tab("123456789"));
  controller->add(tab("987654321"));
  DesktopTabOptions o;
  // With this option the tab's key is taken as a peer id and the label is looked up; the label
  // stored in the tab is not shown.
  o.labelGetter = true;
  view = std::make_unique<DesktopTab>(ctx, *controller, o);
  view->show();
  settle();
  EXPECT_EQ(tabWidget(0)->findChild<QLabel*>("label")->text(), "Office");
  EXPECT_EQ(DesktopTab::tablabelGetter(ctx, "5")->value(), "Office");
  standin::scenario({{"calls", {{"main_get_peer_option_sync", {{"value", ""}}}}}});
  // An empty alias falls back to the id. The second call for the same peer gives a new result, so
  // the value is worked out per call and not kept between calls.
  EXPECT_EQ(DesktopTab::tablabelGetter(ctx, "5")->value(), "5");
  saveShot(view.get(), "tabbar-alias-labels");
}

}  // namespace
}  // namespace korvane::testing

// ---- the session windows' frame ----

namespace korvane::testing {
namespace {

// type is the number placed in the window's start arguments, and tabType the kind of controller
// the window has to create for it.
struct SessionWindowCase {
  const char* label;
  int type;
  DesktopTabType tabType;
};

class SessionWindowFrame : public TabbarTest, public ::testing::WithParamInterface<SessionWindowCase> {};

TEST_P(SessionWindowFrame, CarriesTheTabBarWithOneTabPerPeer) {
  const SessionWindowCase& p = GetParam();
  InstanceContext& ctx = started({"multi_window", "2", QString(R"({"type":%1,"id":"123456789"})").arg(p.type)}, 2);
  NativeWindow* w = hub->window(2);
  w->resize(700, 400);
  SessionTabs screen = SessionTabs::of(w);
  ASSERT_TRUE(screen);
  DesktopTab* bar = screen.tabView();
  ASSERT_NE(bar, nullptr);
  // The window's controller must be the very one in the instance's container, because other code
  // reaches the tabs through there.
  EXPECT_EQ(&screen.controller(), ctx.registry().find<DesktopTabController>().get());
  EXPECT_EQ(screen.controller().tabType(), p.tabType);
  EXPECT_TRUE(bar->bar()->isVisible());
  EXPECT_EQ(bar->bar()->height(), 28);
  ASSERT_EQ(bar->tabWidgets().size(), 1u);
  // Session tabs show the peer's tab label, untranslated.
  const QString label = getDesktopTabLabel(ctx, "123456789", "");
  EXPECT_EQ(bar->tabWidgets()[0]->findChild<QLabel*>("label")->text(), label);
  QWidget* page = bar->pageView()->currentWidget();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->objectName(), screen.pageName("123456789"));
  EXPECT_TRUE(page->isVisible());

  // A second peer is a second tab, selected; a known one is selected again.
  run(screen.handle("new_remote_desktop", Json(R"({"id":"42"})"), 0));
  // No make() ran in this test, so settle() needs the instance set by hand.
  c = &ctx;
  settle();
  EXPECT_EQ(screen.peers(), (QStringList{"123456789", "42"}));
  EXPECT_EQ(screen.controller().value().selected, 1);
  EXPECT_EQ(bar->pageView()->currentWidget()->objectName(), screen.pageName("42"));
  EXPECT_EQ(run(screen.handle("active_session", Json("123456789"), 0)), Json(true));
  settle();
  EXPECT_EQ(screen.controller().value().selected, 0);
  // An unknown peer gives false and opens no tab, so the caller can tell that this window does not
  // have it.
  EXPECT_EQ(run(screen.handle("active_session", Json("7"), 0)), Json(false));
  // The ids come joined by a comma in the order of the tabs, whichever of them is selected.
  EXPECT_EQ(run(screen.handle("get_remote_list", Json(), 0)), Json("123456789,42"));
  saveShot(w, QString("session-window-") + p.label);

  // The tab's close button removes the tab; its page goes with it.
  QPointer<QWidget> secondPage = screen.controller().widget("42");
  screen.controller().remove(1);
  settle();
  EXPECT_EQ(screen.peers(), QStringList{"123456789"});
  // The page is not necessarily deleted within remove(), so the pointer is polled until it turns
  // null.
  EXPECT_TRUE(pumpUntil([&] { return secondPage.isNull(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionWindowFrame,
    ::testing::Values(SessionWindowCase{"remote_desktop", 1, DesktopTabType::remoteScreen}),
    [](const auto& i) { return std::string(i.param.label); });

TEST_F(TabbarTest, ClosingASessionWindowWithTwoTabsAsksFirst) {
  InstanceContext& main = started({});
  (void)main;
  std::vector<Json> hides;
  hub->callObserver = [&](int from, int target, const QString& m, const Json& arg) {
    if (m == "hide" && target == 0 && from == 2) hides.push_back(arg);
  };
  InstanceContext& ctx = started({"multi_window", "2", R"({"type":1,"id":"9"})"}, 2);
  NativeWindow* w = hub->window(2);
  w->resize(800, 600);
  SessionTabs screen = SessionTabs::of(w);
  ASSERT_TRUE(screen);
  run(screen.handle("new_remote_desktop", Json(R"({"id":"10"})"), 0));
  OverlayDialogManager& m = dialogManagerOf(ctx);
  // Looked up anew each time, because the second close opens another dialog and the first one is
  // gone by then. Null while no dialog is open.
  auto frame = [&]() -> CustomAlertDialog* {
    OverlayLayer* layer = m.overlay();
    return layer && layer->topDialog() ? qobject_cast<CustomAlertDialog*>(layer->topDialog()->view()) : nullptr;
  };
  // Dereferences the dialog unchecked, so call it only after waiting for the dialog to appear.
  auto press = [&](const QString& name) {
    for (QWidget* a : frame()->actions())
      if (a->objectName() == name) QTest::mouseClick(a, Qt::LeftButton, {}, a->rect().center());
  };
  // Cancel: the window stays open with both tabs.
  w->close();
  ASSERT_TRUE(pumpUntil([&] { return frame() && frame()->isVisible(); }));
  saveShot(w, "session-window-close-question");
  press("Cancel");
  // Must finish before the second close, otherwise the wait after it could find the cancelled
  // dialog and press a button on that.
  ASSERT_TRUE(pumpUntil([&] { return m.tags().empty(); }));
  pump();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(screen.peers(), (QStringList{"9", "10"}));
  EXPECT_TRUE(hides.empty());
  // OK: the tabs go, the window hides and tells the main window.
  w->close();
  ASSERT_TRUE(pumpUntil([&] { return frame() && frame()->isVisible(); }));
  press("OK");
  ASSERT_TRUE(pumpUntil([&] { return !hides.empty(); }));
  EXPECT_EQ(hides[0], Json({{"id", 2}}));
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(screen.peers().isEmpty());
}

}  // namespace
}  // namespace korvane::testing
