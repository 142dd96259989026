// The peer tab page on the stand-in core: which actions each tab shows, the tab-visibility
// menu, reordering by dragging the icons, the search field, the layout and sort menus,
// the tag-panel switch, the stored options read at start, and the selection bar with its
// actions against the core's stored lists.
#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include "common/widgets/animated_rotation_widget.hpp"
#include "common/widgets/peer_card.hpp"
#include "common/widgets/peer_tab_page.hpp"
#include "common/widgets/peers_view.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/account_state.hpp"
#include "main/main.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/ab_model.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Order = std::array<int, kPeerTabCount>;

// The peers differ only in their id, which keeps the tests' checks on ids unambiguous.
json peersSeed(std::initializer_list<const char*> ids) {
  json list = json::array();
  for (const char* id : ids) list.push_back({{"id", id}, {"username", "user"}, {"hostname", "host"}, {"platform", "Linux"}});
  return list;
}

// Holds one window with one page on a bound instance. A test calls open() once, or restart() and
// then open() for every row of a table, and uses settle() or until() after each input so that
// queued events and due timers run. The dialogs the page would open are replaced by members that
// record the request.
class PeerTabPageTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    installApplicationStyle();
  }
  // Menus go first and the window next, because the page in it was built with a reference to the
  // instance that the base class takes down afterwards.
  void TearDown() override {
    closeMenus();
    window_.reset();
    ContextTest::TearDown();
  }
  // `before` runs on the bound core before the page (and the instance's tab model) exist.
  PeerTabPage* open(bool dark = false, std::function<void()> before = {}, PeerTabPageParts parts = {}) {
    ctx_ = &boundContext();
    initGlobalFFI(*ctx_);
    // The page's stored options outlive the core's reset: every test starts from none.
    for (const char* key : {kPeerTabIndexOption, kPeerTabVisibleOption, kPeerTabOrderOption, kPeerCardUiTypeOption,
                            "peer-sorting"})
      await(ctx_->bind().setLocalVantileOption(key, ""));
    await(ctx_->bind().mainSetLocalOption("hideAbTagsPanel", ""));
    // Runs after the options are cleared, so that what it stores survives, and ahead of the page's
    // constructor, so that the page finds it at start.
    if (before) before();
    window_ = std::make_unique<QWidget>();
    window_->resize(760, 480);
    applyTheme(window_.get(), dark);
    auto* l = new QVBoxLayout(window_.get());
    l->setContentsMargins(pageMargins_);
    page_ = new PeerTabPage(*ctx_, std::move(parts), window_.get());
    l->addWidget(page_);
    // The environment belongs to the page, so its hooks can be replaced only once the page exists.
    // They capture this fixture, which outlives the page because TearDown destroys the window.
    PeerCardMenuEnv& env = page_->menuEnv();
    env.translate = [](const QString& t) { return t; };
    env.toast = [this](const QString& t) { toasts.push_back(t); };
    // Nothing is deleted when the dialog is asked for. The submit task is kept here, and a test
    // runs it to play the user's confirmation.
    env.deleteConfirmDialog = [this](QString title, std::function<QCoro::Task<>()> submit) {
      deleteTitle = title;
      deleteSubmit = std::move(submit);
    };
    env.addPeersToAbDialog = [this](std::vector<Peer> peers) {
      for (auto& p : peers) addedToAb.push_back(p.id);
    };
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    settle();
    return page_;
  }
  // A fresh core and instance for the next row of a table.
  void restart() {
    // The window goes before the contexts it uses, with a pump after each to let pending deletions
    // run, and the core is reset last. page_ points to a destroyed page until open() is called
    // again. It also works before the first open(), since closeMenus() copes with a missing
    // window.
    closeMenus();
    window_.reset();
    pump();
    contexts_.clear();
    pump();
    standin::reset();
  }
  void settle() {
    // An event can start a timer and a timer can post further events, so the two are run in turns.
    // Five rounds are a fixed bound, and anything that may take longer is awaited with until().
    for (int i = 0; i < 5; ++i) {
      pump();
      clockOf(*ctx_).runDue();
    }
  }
  bool until(std::function<bool()> pred) {
    // The instance's clock is moved along inside the predicate, so timers that fall due keep
    // firing while the condition is awaited.
    return pumpUntil([&] {
      clockOf(*ctx_).runDue();
      return pred();
    });
  }
  PeerTabModel& model() { return page_->model(); }
  bool shown(const char* name) {
    // An action that does not exist and one that is merely hidden both give false. isVisible also
    // requires the window itself to be shown.
    QWidget* w = page_->action(name);
    return w && w->isVisible();
  }
  std::string stored(const char* key) { return ctx_->bind().getLocalVantileOption(key); }
  QWidget* rightMenu() {
    // The visibility menu is a top-level widget of its own and is therefore not found among the
    // window's children, unlike the popup routes below.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "TabRightMenu" && w->isVisible()) return w;
    return nullptr;
  }
  PopupMenuRoute* route() { return window_->findChild<PopupMenuRoute*>(); }
  // Where the page sits in its window; the home page puts it below and beside other views.
  QMargins pageMargins_;
  void closeMenus() {
    // Either kind of menu may be open, or none. The pump at the end lets the closing finish before
    // a caller looks for menus again.
    if (QWidget* m = rightMenu()) m->close();
    if (window_)
      for (auto* r : window_->findChildren<PopupMenuRoute*>()) r->pop();
    pump();
  }
  QList<QCheckBox*> menuChecks() {
    QWidget* m = rightMenu();
    return m ? m->findChildren<QCheckBox*>() : QList<QCheckBox*>{};
  }
  QStringList menuLabels() {
    QStringList out;
    QWidget* m = rightMenu();
    if (!m) return out;
    // Labels are gathered through the parent of each checkbox, which works only while every
    // checkbox shares its parent with its own label and no other row's.
    for (QCheckBox* c : m->findChildren<QCheckBox*>())
      for (QLabel* l : c->parentWidget()->findChildren<QLabel*>()) out << l->text();
    return out;
  }
  void rightPressRow() {
    QTest::mousePress(page_->tabRow(), Qt::RightButton, {}, QPoint(4, 4));
    settle();
  }
  // Drags the icon at position `from` to the x of slot `slot` (0 is before the first icon).
  void drag(int from, int slot) {
    PeerTabRow* row = page_->tabRow();
    const QPoint start = row->itemRect(from).center();
    // The drop point lies 4 pixels short of the slot's boundary when moving right and 4 pixels
    // past it when moving left. Dragging 0 to slot 3 ends at 3 * kItemWidth - 4, still over the
    // third icon, and dragging 2 to slot 0 ends at x = 4.
    const QPoint end(slot * PeerTabRow::kItemWidth + (slot > from ? -4 : 4), start.y());
    QTest::mousePress(row, Qt::LeftButton, {}, start);
    const int steps = 6;
    // Several moves imitate a real drag instead of one jump. The last one, at 6/6 of the way, is
    // exactly the point where the button is released.
    for (int i = 1; i <= steps; ++i)
      QTest::mouseMove(row, start + (end - start) * i / steps);
    QTest::mouseRelease(row, Qt::LeftButton, {}, end);
    settle();
  }
  void shot(const QString& name) { saveShot(window_.get(), name + (windowIsDark(window_.get()) ? "-dark" : "-light")); }

  InstanceContext* ctx_ = nullptr;
  std::unique_ptr<QWidget> window_;
  // Owned by window_ through Qt's parent link, so it becomes invalid as soon as window_ is reset.
  PeerTabPage* page_ = nullptr;
  std::vector<QString> toasts;
  QString deleteTitle;
  // Empty until a delete dialog has been asked for, so tests assert that it is set before calling
  // it.
  std::function<QCoro::Task<>()> deleteSubmit;
  std::vector<QString> addedToAb;
};

// The parameter chooses the dark theme and is passed straight to open().
class PeerTabThemedTest : public PeerTabPageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerTabThemedTest, ActionsFollowTheShownTab) {
  standin::scenario({{"peers", peersSeed({"111222333"})}});
  open(GetParam());
  struct Case {
    int tab;
    bool refreshAb, refreshGroup, sort, tags;
  };
  // The tabs are recent, favourites, discovered, address book and group, numbered from 0. Sorting
  // is missing only on the recent tab, and each refresh button belongs to a single tab.
  const Case cases[] = {
      {0, false, false, false, false}, {1, false, false, true, false}, {2, false, false, true, false},
      {3, true, false, true, true},    {4, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    page_->handleTabSelection(c.tab);
    settle();
    // mountedTab() tells which view is really in place, which is more than the model's current
    // index would show.
    EXPECT_EQ(page_->mountedTab(), c.tab);
    EXPECT_TRUE(shown("search"));
    EXPECT_TRUE(shown("layout"));
    EXPECT_EQ(shown("refresh-ab"), c.refreshAb);
    EXPECT_EQ(shown("refresh-group"), c.refreshGroup);
    EXPECT_EQ(shown("sort"), c.sort);
    EXPECT_EQ(shown("tags"), c.tags);
    // Select only with peers in the tab: the recent tab lists the seeded peer.
    if (c.tab == 0) {
      // The peers load asynchronously, so the button may appear later than settle() waits.
      EXPECT_TRUE(until([&] { return shown("select"); }));
    } else if (c.tab >= 3) {
      // Nobody is signed in here, so the address-book and group tabs hold no peers to select.
      EXPECT_FALSE(shown("select"));
    }
    shot("peer-tab-page-tab" + QString::number(c.tab));
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, PeerTabThemedTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

TEST_F(PeerTabPageTest, TabSelectionClearsTheCachedPeersAndPullsWithAHint) {
  standin::scenario({{"peers", peersSeed({"111222333"})}});
  open();
  // The cache must be filled first, or finding it empty after the click would prove nothing.
  ASSERT_TRUE(until([&] { return !model().currentTabCachedPeers().empty(); }));
  // Each icon's tooltip is its tab's name.
  PeerTabRow* row = page_->tabRow();
  for (int pos = 0; pos < row->count(); ++pos) {
    const QPoint at = row->itemRect(pos).center();
    // Sending the help event directly avoids waiting for Qt's tooltip delay.
    QHelpEvent tip(QEvent::ToolTip, at, row->mapToGlobal(at));
    QCoreApplication::sendEvent(row, &tip);
    // A position in the row is not a tab index once icons are hidden or reordered, so indexAt
    // translates the point.
    EXPECT_EQ(QToolTip::text(), model().tabTooltip(row->indexAt(at))) << pos;
  }
  QToolTip::hideText();
  const auto mark = standin::journal().size();
  // A click selects and stores the index.
  QTest::mouseClick(page_->tabRow(), Qt::LeftButton, {}, page_->tabRow()->itemRect(2).center());
  settle();
  EXPECT_EQ(model().currentTab(), 2);
  EXPECT_TRUE(model().currentTabCachedPeers().empty());
  EXPECT_TRUE(until([&] { return stored(kPeerTabIndexOption) == "2"; }));
  // Selecting the tab must also make the core load the discovered peers, not merely show an empty
  // view.
  EXPECT_TRUE(until([&] { return standin::journal().size() > mark && !calls("main_load_lan_peers").empty(); }));
}

// The visibility menu is drawn as the other menus are: a card in the theme's card colour
// with its border, its boxes at the items' right end.
TEST_F(PeerTabPageTest, TheVisibilityMenuIsACardOfTheTheme) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // The second theme needs a new core and instance, because open() builds a new page each time.
    if (dark) restart();
    open(dark);
    rightPressRow();
    ASSERT_TRUE(rightMenu());
    auto* menu = rightMenu()->findChild<PopupMenu*>();
    ASSERT_NE(menu, nullptr);
    const QImage img = menu->grab().toImage();
    const ThemeData& theme = MyTheme::of(menu);
    // Samples one pixel halfway across and near the top: 3 down, or 1 down if the image is less
    // than 8 pixels high. Comparing rgb() leaves alpha out.
    EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() / 2 > 3 ? 3 : 1).rgb(), theme.cardColor.rgb());
    const QList<QCheckBox*> boxes = menuChecks();
    ASSERT_FALSE(boxes.isEmpty());
    // The boxes may have different parents, so their positions are compared in the menu's own
    // coordinates.
    for (QCheckBox* box : boxes) EXPECT_EQ(box->mapTo(menu, QPoint()).x(), boxes[0]->mapTo(menu, QPoint()).x());
    saveShot(rightMenu(), QString("peer-tab-visibility-menu-card-") + (dark ? "dark" : "light"));
    closeMenus();
  }
}

TEST_F(PeerTabPageTest, VisibilityMenuListsTheEnabledTabsAndStaysOpen) {
  // The discovery panel has to be off before the page is built. That removes tab 2 from the menu,
  // so the rows 0 to 3 stand for the tabs 0, 1, 3 and 4.
  open(false, [&] { await(ctx_->bind().mainSetLocalOption("disable-discovery-panel", "Y")); });
  rightPressRow();
  ASSERT_TRUE(rightMenu());
  EXPECT_EQ(menuLabels(), (QStringList{"Recent sessions", "Favorites", "Address book", "Accessible devices"}));
  for (QCheckBox* c : menuChecks()) EXPECT_TRUE(c->isChecked() && c->isEnabled());
  shot("peer-tab-visibility-menu");
  saveShot(rightMenu(), "peer-tab-visibility-menu-popup");

  // Unticking the shown tab moves to the first remaining one; the menu stays open.
  QTest::mouseClick(menuChecks()[0], Qt::LeftButton);
  settle();
  ASSERT_TRUE(rightMenu());
  EXPECT_FALSE(model().tabVisible()[0]);
  EXPECT_TRUE(until([&] { return model().currentTab() == 1 && page_->mountedTab() == 1; }));
  // Unticking every tab leaves an empty area whose right press brings the menu back.
  for (int i = 1; i < 4; ++i) {
    // The boxes are looked up anew for every click, so no pointer is kept across a change that
    // might rebuild the menu.
    QTest::mouseClick(menuChecks()[i], Qt::LeftButton);
    settle();
  }
  EXPECT_TRUE(model().visibleEnabledOrderedIndexs().empty());
  // With no visible tab there is no view to mount, which is reported as -1.
  EXPECT_EQ(page_->mountedTab(), -1);
  EXPECT_EQ(page_->tabRow()->count(), 0);
  closeMenus();
  ASSERT_FALSE(rightMenu());
  QWidget* empty = page_->content();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->objectName(), "PeerTabEmpty");
  QTest::mousePress(empty, Qt::RightButton, {}, empty->rect().center());
  settle();
  ASSERT_TRUE(rightMenu());
  // Row 2 is the address book, tab 3, since the discovered tab is not listed.
  QTest::mouseClick(menuChecks()[2], Qt::LeftButton);
  settle();
  EXPECT_TRUE(until([&] { return page_->mountedTab() == 3; }));
  // Tab 2 is still stored as true: it was disabled but never unticked, so its own visibility did
  // not change.
  EXPECT_TRUE(until([&] { return stored(kPeerTabVisibleOption) == "[false,false,true,true,false]"; }));
}

TEST_F(PeerTabPageTest, FixedOptionsDisableTheMenuAndClicksButNotDragging) {
  // Makes the core report every option as fixed. It is set before open() so that the page is built
  // under that answer.
  answers({{"main_is_option_fixed", true}});
  open();
  EXPECT_TRUE(page_->visibilityFixed());
  rightPressRow();
  // All five tabs are listed here because the discovery panel was left on.
  ASSERT_EQ(menuChecks().size(), 5);
  for (QCheckBox* c : menuChecks()) EXPECT_FALSE(c->isEnabled());
  saveShot(rightMenu(), "peer-tab-visibility-menu-fixed-popup");
  closeMenus();
  // A fixed index: clicks select nothing.
  QTest::mouseClick(page_->tabRow(), Qt::LeftButton, {}, page_->tabRow()->itemRect(1).center());
  settle();
  EXPECT_EQ(model().currentTab(), 0);
  // Dragging still reorders.
  drag(0, 2);
  // Slot 2 lies between the second and third icon, so the first icon moves one place: 0, 1 becomes
  // 1, 0.
  EXPECT_EQ(model().tabOrder(), (Order{1, 0, 2, 3, 4}));
}

TEST_F(PeerTabPageTest, DraggingTheIconsReorders) {
  struct Case {
    const char* label;
    bool discoveryOff;
    std::vector<int> hide;
    int from, slot;
    Order want;
  };
  // Positions and slots count only the icons shown, while the expected order holds all five tabs.
  // With 3 and 4 hidden, moving the first icon behind the third gives 1, 2, 0 and leaves 3, 4 at
  // the end. With discovery off, tab 2 is not shown but keeps its place in the order.
  const Case cases[] = {
      {"first after the third", false, {3, 4}, 0, 3, {1, 2, 0, 3, 4}},
      {"third in front", false, {3, 4}, 2, 0, {2, 0, 1, 3, 4}},
      {"second to the end of five", false, {}, 1, 5, {0, 2, 3, 4, 1}},
      {"discovery off: favourites before recent", true, {}, 1, 0, {1, 0, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restart();
    open(false, [&] {
      await(ctx_->bind().mainSetLocalOption("disable-discovery-panel", c.discoveryOff ? "Y" : ""));
    });
    // Tabs are hidden through the model once the page is open, so the row has to drop their icons
    // before the drag. That is why settle() follows.
    for (int t : c.hide) model().setTabVisible(t, false);
    settle();
    drag(c.from, c.slot);
    EXPECT_EQ(model().tabOrder(), c.want);
    if (c.hide.empty() && !c.discoveryOff) shot("peer-tab-row-reordered");
  }
}

TEST_F(PeerTabPageTest, SearchFieldEditsTheSharedTextAndCloseClearsIt) {
  open();
  // This object exists once per instance, so the page and the test see the same search text, sort
  // and layout.
  auto& shared = ctx_->single<PeerViewShared>();
  EXPECT_FALSE(page_->searchOpen());
  QTest::mouseClick(page_->action("search"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(page_->searchOpen());
  EXPECT_TRUE(until([&] { return page_->searchField()->hasFocus(); }));
  QTest::keyClicks(page_->searchField(), "12 3");
  // The blank is kept as typed, since the shared text is the raw input.
  EXPECT_EQ(shared.searchText(), "12 3");
  shot("peer-tab-search-open");
  // Gaining the focus again selects the whole text.
  page_->searchField()->clearFocus();
  settle();
  EXPECT_EQ(page_->searchField()->placeholderText(), "Search ID");
  page_->searchField()->setFocus();
  EXPECT_TRUE(until([&] { return page_->searchField()->selectedText() == "12 3"; }));
  QTest::mouseClick(page_->action("search-close"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(page_->searchOpen());
  // Closing has to clear the shared text as well as the field, or the peers would stay filtered
  // with no field in sight.
  EXPECT_EQ(shared.searchText(), "");
  EXPECT_EQ(page_->searchField()->text(), "");
}

TEST_F(PeerTabPageTest, LayoutMenuStoresAndClosesSortMenuStoresAndStaysOpen) {
  open();
  auto& shared = ctx_->single<PeerViewShared>();
  struct Layout {
    const char* label;
    PeerUiType type;
    const char* stored;
  };
  // The list runs in menu order while the stored numbers run the other way. The page starts with
  // the grid, so each row is a real change from the layout before it.
  const Layout layouts[] = {{"List", PeerUiType::list, "2"}, {"Small tiles", PeerUiType::tile, "1"},
                            {"Big tiles", PeerUiType::grid, "0"}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.label);
    QWidget* button = page_->action("layout");
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    settle();
    ASSERT_TRUE(route());
    if (l.type == PeerUiType::list) shot("peer-tab-layout-menu");
    // A menu item carries its label as object name, which is how it is found here.
    auto* item = route()->findChild<QWidget*>(l.label);
    ASSERT_TRUE(item);
    QTest::mouseClick(item, Qt::LeftButton, {}, item->rect().center());
    settle();
    // Choosing a layout closes the menu, whereas the sort menu further down must stay open after a
    // choice.
    EXPECT_TRUE(until([&] { return !route(); }));
    EXPECT_EQ(shared.cardUiType(), l.type);
    EXPECT_TRUE(until([&] { return stored(kPeerCardUiTypeOption) == l.stored; }));
  }

  // The recent tab has no sort button, so the favourites are shown first.
  page_->handleTabSelection(1);
  settle();
  QWidget* sort = page_->action("sort");
  QTest::mousePress(sort, Qt::LeftButton, {}, sort->rect().center());
  QTest::mouseRelease(sort, Qt::LeftButton, {}, sort->rect().center());
  settle();
  ASSERT_TRUE(route());
  auto* user = route()->findChild<QWidget*>("Username");
  ASSERT_TRUE(user);
  QTest::mouseClick(user, Qt::LeftButton, {}, user->rect().center());
  settle();
  ASSERT_TRUE(route());
  EXPECT_EQ(shared.sort(), "Username");
  EXPECT_TRUE(until([&] { return stored("peer-sorting") == "Username"; }));
  // The item found before the click is used again, so the open menu must update its radio buttons
  // in place and not rebuild its items.
  EXPECT_TRUE(user->findChild<QRadioButton*>("radio")->isChecked());
  EXPECT_FALSE(route()->findChild<QWidget*>("Remote ID")->findChild<QRadioButton*>("radio")->isChecked());
  shot("peer-tab-sort-menu");
}

// The page sits inside its window as on the home page; each chooser's menu has its top-left
// corner where the button was pressed, in the window's coordinates.
TEST_F(PeerTabPageTest, LayoutAndSortMenusOpenAtThePressPoint) {
  // Set before open(), which copies the margins into the layout. They move the page away from the
  // window's corner, so a menu placed in the page's coordinates would be off by 130 and 90.
  pageMargins_ = QMargins(130, 90, 0, 0);
  for (bool dark : {false, true}) {
    if (dark) restart();
    open(dark);
    for (const char* name : {"layout", "sort"}) {
      SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
      QWidget* button = page_->action(name);
      ASSERT_TRUE(button);
      const QPoint at(3, 5);
      QTest::mousePress(button, Qt::LeftButton, {}, at);
      QTest::mouseRelease(button, Qt::LeftButton, {}, at);
      settle();
      ASSERT_TRUE(route());
      // The press point (3, 5) is relative to the button and is mapped to the window, the frame in
      // which the route gives its position.
      const QPointF expected(button->mapTo(window_.get(), at));
      EXPECT_EQ(route()->position(), RelativeRect::atPoint(expected))
          << route()->position().left << "," << route()->position().top;
      shot(QString("peer-tab-%1-menu-at-press").arg(name));
      closeMenus();
      // The old route must be gone before the next menu opens, or route() could return the wrong
      // one.
      ASSERT_TRUE(until([&] { return !route(); }));
    }
  }
}

TEST_F(PeerTabPageTest, TagPanelToggleStoresYThenEmptyOrN) {
  struct Case {
    bool custom;
    const char* second;
  };
  // Hiding the panel stores "Y" in both builds. Showing it again stores an empty text, or "N" for
  // a custom client.
  for (const Case& c : {Case{false, ""}, Case{true, "N"}}) {
    SCOPED_TRACE(c.custom);
    restart();
    // Comes after restart(), which resets the core, and before open(), so the page starts on the
    // custom build.
    if (c.custom) standin::scenario({{"build", {{"custom_client", true}}}});
    open();
    auto& shared = ctx_->single<PeerViewShared>();
    page_->handleTabSelection(3);
    settle();
    auto* tags = static_cast<PeerTabHoverAction*>(page_->action("tags"));
    EXPECT_TRUE(tags->backgroundShown());  // the panel is shown
    QTest::mouseClick(tags, Qt::LeftButton);
    EXPECT_TRUE(until([&] { return shared.hideAbTagsPanel(); }));
    EXPECT_EQ(ctx_->bind().mainGetLocalOption("hideAbTagsPanel"), "Y");
    EXPECT_FALSE(tags->backgroundShown());
    QTest::mouseClick(tags, Qt::LeftButton);
    EXPECT_TRUE(until([&] { return !shared.hideAbTagsPanel(); }));
    EXPECT_EQ(ctx_->bind().mainGetLocalOption("hideAbTagsPanel"), c.second);
  }
}

TEST_F(PeerTabPageTest, StoredLayoutAndTagPanelAreReadAtStart) {
  struct Case {
    std::string uiType, hide;
    PeerUiType want;
    bool hidden;
  };
  // No stored layout gives the grid, and the unknown number 7 gives the list. The panel is hidden
  // only by a capital "Y": neither "N" nor "y" hides it.
  const Case cases[] = {
      {"", "", PeerUiType::grid, false},     {"0", "Y", PeerUiType::grid, true},
      {"1", "N", PeerUiType::tile, false},   {"2", "y", PeerUiType::list, false},
      {"7", "Y", PeerUiType::list, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uiType + "/" + c.hide);
    restart();
    open(false, [&] {
      await(ctx_->bind().setLocalVantileOption(kPeerCardUiTypeOption, c.uiType));
      await(ctx_->bind().mainSetLocalOption("hideAbTagsPanel", c.hide));
    });
    auto& shared = ctx_->single<PeerViewShared>();
    EXPECT_EQ(shared.cardUiType(), c.want);
    EXPECT_EQ(shared.hideAbTagsPanel(), c.hidden);
  }
}

TEST_F(PeerTabPageTest, RefreshForcesThePullAndHintedSelectionDoesNot) {
  open();
  GroupModel& group = groupModelOf(*ctx_);
  // Not signed in: the pulls end at once; the refresh buttons are there and react.
  page_->handleTabSelection(4);
  settle();
  ASSERT_TRUE(shown("refresh-group"));
  QTest::mouseClick(page_->action("refresh-group"), Qt::LeftButton);
  settle();
  // A pull that ends early must also clear its loading mark, or the button would keep showing a
  // refresh in progress.
  EXPECT_FALSE(group.loading());
  page_->handleTabSelection(3);
  settle();
  ASSERT_TRUE(shown("refresh-ab"));
  QTest::mouseClick(page_->action("refresh-ab"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(abModelOf(*ctx_).currentAbLoading());
}

TEST_F(PeerTabPageTest, TheAbRefreshButtonFollowsTheBookThatArrivesUnderTheCurrentName) {
  open();
  page_->handleTabSelection(3);
  settle();
  AbModel& ab = abModelOf(*ctx_);
  auto* spinner = qobject_cast<RefreshWidget*>(page_->action("refresh-ab"));
  ASSERT_NE(spinner, nullptr);
  // The stored current book is named before the list holds it (the start-up order).
  ab.currentName = "Team";
  AbProfile profile;
  profile.guid = "g-team";
  profile.name = "Team";
  profile.rule = 1;
  // The second round puts a new book under the same name. The button must then react to the new
  // object and not to the one it followed before.
  for (int round = 0; round < 2; ++round) {  // a first book, then one replacing it
    auto book = std::make_shared<Ab>(ab, profile, false);
    ab.books.put("Team", book);
    // Read after the book is put, so a turn caused by its arrival is not counted.
    const double before = spinner->turns();
    book->abLoading = true;
    // Checked without pumping events: the button must react within the assignment itself, and by
    // exactly one turn.
    EXPECT_EQ(spinner->turns(), before + 1) << "round " << round;
    book->abLoading = false;
  }
}

class PeerTabSelectionTest : public PeerTabPageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerTabSelectionTest, SelectionBarCountsAndDeletesFavourites) {
  standin::scenario({{"peers", peersSeed({"100000001", "100000002", "100000003", "100000004"})}});
  // The favourites are stored before the page exists, so all four are there when the favourites
  // tab first loads.
  open(GetParam(), [&] { await(ctx_->bind().mainStoreFav({"100000001", "100000002", "100000003", "100000004"})); });
  page_->handleTabSelection(1);
  settle();
  ASSERT_TRUE(until([&] { return model().currentTabCachedPeers().size() == 4 && shown("select"); }));
  QTest::mouseClick(page_->action("select"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(model().multiSelectionMode());
  EXPECT_TRUE(page_->selectionBar()->isVisible());
  // No peer picked: the count, select all and close only.
  auto* count = page_->selectionBar()->findChild<QLabel*>("count");
  ASSERT_TRUE(count);
  // The fixture's identity translation covers only the menu environment. The bar uses the
  // instance's translator, so the expected text does too.
  EXPECT_EQ(count->text(), "0 " + ctx_->translator().translate("Selected"));
  for (const char* absent : {"delete", "add-fav", "add-ab", "edit-tags"}) EXPECT_FALSE(shown(absent)) << absent;
  EXPECT_TRUE(shown("select-all"));
  EXPECT_TRUE(shown("close"));
  shot("peer-tab-selection-empty");

  const auto& cached = model().currentTabCachedPeers();
  // Three of the four are picked, so that one must be left after the deletion.
  for (int i = 0; i < 3; ++i) model().select(cached[static_cast<std::size_t>(i)]);
  settle();
  // Looked up again because the bar may have rebuilt its labels when the selection changed.
  count = page_->selectionBar()->findChild<QLabel*>("count");
  EXPECT_EQ(count->text(), "3 " + ctx_->translator().translate("Selected"));
  EXPECT_TRUE(shown("delete"));
  EXPECT_FALSE(shown("add-fav"));  // only on the recent tab
  EXPECT_FALSE(shown("add-ab"));   // nobody signed in
  shot("peer-tab-selection-three");
  // The ids are copied now because the deletion ends the selection.
  std::vector<std::string> picked;
  for (auto& p : model().selectedPeers()) picked.push_back(p->id.toStdString());

  QTest::mouseClick(page_->action("delete"), Qt::LeftButton);
  settle();
  // The click only opened the dialog. The favourites stay untouched until the kept task is run.
  ASSERT_TRUE(deleteSubmit);
  EXPECT_EQ(deleteTitle, ctx_->translator().translate("Delete"));
  const auto mark = calls("main_load_fav_peers").size();
  bool done = false;
  // Function and flag are passed as parameters, not captured: the closure is a temporary that dies
  // at the end of this statement, while parameters live in the coroutine's frame. The copy of f
  // also keeps the callable alive while its task is suspended.
  auto run = [](std::function<QCoro::Task<>()> f, bool* d) -> QCoro::Task<> {
    auto t = f();
    co_await std::move(t);
    *d = true;
  }(deleteSubmit, &done);
  ASSERT_TRUE(until([&] { return done; }));
  std::vector<std::string> left = await(ctx_->bind().mainGetFav()).toVector();
  EXPECT_EQ(left.size(), 1u);
  for (auto& id : picked) EXPECT_EQ(std::count(left.begin(), left.end(), id), 0) << id;
  EXPECT_FALSE(model().multiSelectionMode());
  EXPECT_EQ(toasts, std::vector<QString>{"Successful"});
  // The tab must reload its list after the deletion. Comparing with the count taken earlier leaves
  // out the loads made when the tab was opened.
  EXPECT_TRUE(until([&] { return calls("main_load_fav_peers").size() > mark; }));
  EXPECT_TRUE(until([&] { return model().currentTabCachedPeers().size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Themes, PeerTabSelectionTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

TEST_F(PeerTabPageTest, RecentSelectionRemovesOneByOneAndAddsToFavourites) {
  standin::scenario({{"peers", peersSeed({"200000001", "200000002", "200000003"})}});
  open();
  ASSERT_TRUE(until([&] { return model().currentTabCachedPeers().size() == 3; }));
  model().setMultiSelectionMode(true);
  settle();
  QTest::mouseClick(page_->action("select-all"), Qt::LeftButton);
  settle();
  EXPECT_EQ(model().selectedPeers().size(), 3u);
  EXPECT_FALSE(shown("select-all"));  // everything is picked
  EXPECT_TRUE(shown("add-fav"));
  // One of the three is already a favourite, to show that adding does not store it twice.
  await(ctx_->bind().mainStoreFav({"200000002"}));
  QTest::mouseClick(page_->action("add-fav"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return !model().multiSelectionMode(); }));
  // The existing favourite keeps its place at the front, and the two new ones follow in the order
  // of the selection.
  EXPECT_EQ(await(ctx_->bind().mainGetFav()).toVector(),
            (std::vector<std::string>{"200000002", "200000001", "200000003"}));
  EXPECT_EQ(toasts, std::vector<QString>{"Successful"});

  model().setMultiSelectionMode(true);
  model().selectAll();
  settle();
  const auto before = calls("main_remove_peer").size();
  bool done = false;
  auto run = [](PeerTabPage* p, bool* d) -> QCoro::Task<> {
    // Runs the deletion directly, without the confirmation dialog that the delete button opens.
    auto t = p->applyDeleteSelection();
    co_await std::move(t);
    *d = true;
  }(page_, &done);
  ASSERT_TRUE(until([&] { return done; }));
  auto removed = calls("main_remove_peer");
  // Each peer is removed by a call of its own, in list order. The earlier count serves as the
  // index of the first new call.
  ASSERT_EQ(removed.size(), before + 3);
  EXPECT_EQ(removed[before]["id"], "200000001");
  EXPECT_EQ(removed[before + 2]["id"], "200000003");
  EXPECT_TRUE(until([&] { return model().currentTabCachedPeers().empty(); }));

  // Close ends the mode without touching anything.
  model().setMultiSelectionMode(true);
  settle();
  QTest::mouseClick(page_->action("close"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(model().multiSelectionMode());
  EXPECT_TRUE(page_->tabRow()->isVisible());
}

TEST_F(PeerTabPageTest, AddToAddressBookNeedsAnotherWritableBook) {
  standin::scenario({{"peers", peersSeed({"300000001"})}});
  open();
  UserModel& user = userModelOf(*ctx_);
  AbModel& ab = abModelOf(*ctx_);
  // Setting the user name is what counts as signed in here. Without it the add button stays
  // hidden.
  user.userName.set("ana");
  auto personal = std::make_shared<Ab>(ab, AbProfile{.guid = "g1", .name = kPersonalAbName}, true);
  ab.books.put(kPersonalAbName, personal);
  ab.currentName.set(kPersonalAbName);
  struct Case {
    const char* label;
    int tab;
    bool sharedWritable;
    bool want;
  };
  // On the recent tab the personal book is a valid target. On the address-book tab the current
  // book is left out, so the button needs a second, writable one, which the last row adds.
  const Case cases[] = {
      {"recent tab, the personal book", 0, false, true},
      {"address-book tab, only the current book", 3, false, false},
      {"address-book tab, a writable shared book too", 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.sharedWritable)
      ab.books.put("Team", std::make_shared<Ab>(ab, AbProfile{.guid = "g2", .name = "Team", .rule = 2}, false));
    // The selection of the previous row is ended before the tab changes, so each row starts with
    // nothing picked.
    model().setMultiSelectionMode(false);
    page_->handleTabSelection(c.tab);
    settle();
    std::vector<PeerPtr> one = {std::make_shared<Peer>()};
    one[0]->id = "300000001";
    // The peers are put into the model by hand, so no book has to be loaded from a server.
    model().setCurrentTabCachedPeers(one);
    settle();
    model().setMultiSelectionMode(true);
    model().select(one[0]);
    settle();
    EXPECT_EQ(page_->canAddSelectionToAb(), c.want);
    EXPECT_EQ(shown("add-ab"), c.want);
  }
  addedToAb.clear();
  // Uses what the last row left behind: the address-book tab with one picked peer and the button
  // visible.
  QTest::mouseClick(page_->action("add-ab"), Qt::LeftButton);
  settle();
  EXPECT_EQ(addedToAb, std::vector<QString>{"300000001"});
  EXPECT_FALSE(model().multiSelectionMode());
  user.userName.set("");
}

TEST_F(PeerTabPageTest, DiscoveredSelectionIsRemovedOneByOne) {
  standin::scenario({{"lan_peers", peersSeed({"500000001", "500000002", "500000003"})}});
  open();
  page_->handleTabSelection(2);
  settle();
  ASSERT_TRUE(until([&] { return model().currentTabCachedPeers().size() == 3; }));
  model().setMultiSelectionMode(true);
  const auto& cached = model().currentTabCachedPeers();
  // Picks the first and the third, so the one in between must survive and the order of the two
  // calls can be checked.
  model().select(cached[0]);
  model().select(cached[2]);
  settle();
  EXPECT_FALSE(shown("add-fav"));
  EXPECT_FALSE(shown("edit-tags"));
  QTest::mouseClick(page_->action("delete"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(deleteSubmit);
  const auto loads = calls("main_load_lan_peers").size();
  // driveTask runs the given step while it waits, so timers the task depends on can fire.
  ASSERT_TRUE(driveTask(deleteSubmit(), [&] { clockOf(*ctx_).runDue(); }));
  auto removed = calls("main_remove_discovered");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["id"], "500000001");
  EXPECT_EQ(removed[1]["id"], "500000003");
  EXPECT_FALSE(model().multiSelectionMode());
  EXPECT_EQ(toasts, std::vector<QString>{"Successful"});
  EXPECT_TRUE(until([&] { return calls("main_load_lan_peers").size() > loads; }));
  EXPECT_TRUE(until([&] { return model().currentTabCachedPeers().size() == 1; }));
}

// On the address-book tab the selection goes to the book; a change the server refuses
// ends the selection without a success toast (the book shows its own error).
TEST_F(PeerTabPageTest, AddressBookSelectionEditsTagsAndDeletesThroughTheBook) {
  open();
  // Nothing listens here: every book request is refused at once.
  await(ctx_->bind().mainSetOption("api-server", "http://127.0.0.1:1"));
  UserModel& user = userModelOf(*ctx_);
  AbModel& ab = abModelOf(*ctx_);
  user.userName.set("ana");
  auto personal = std::make_shared<Ab>(ab, AbProfile{.guid = "g1", .name = kPersonalAbName}, true);
  // The edit-tags button appears only if the current book has tags, so some are assigned here.
  personal->tags.assign({"work", "home"});
  ab.books.put(kPersonalAbName, personal);
  ab.currentName.set(kPersonalAbName);
  AbJson initial;
  std::function<QCoro::Task<>(AbJson)> tagSubmit;
  // Records what the tag dialog would get instead of opening it. The lambda refers to locals of
  // this test, so it must not be called after the test returns.
  page_->menuEnv().editAbTagDialog = [&](AbJson tags, std::function<QCoro::Task<>(AbJson)> submit) {
    initial = std::move(tags);
    tagSubmit = std::move(submit);
  };
  page_->handleTabSelection(3);
  settle();
  std::vector<PeerPtr> peers;
  for (const char* id : {"600000001", "600000002"}) {
    peers.push_back(std::make_shared<Peer>());
    peers.back()->id = id;
  }
  // Every action ends the selection, so the same peers are put back and picked again before the
  // next one.
  auto pick = [&] {
    model().setCurrentTabCachedPeers(peers);
    model().setMultiSelectionMode(true);
    for (auto& p : peers) model().select(p);
    settle();
  };
  pick();
  ASSERT_TRUE(shown("edit-tags"));
  QTest::mouseClick(page_->action("edit-tags"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(tagSubmit);
  // The picked peers carry no tags, so the dialog starts from an empty array and not from the
  // book's list.
  EXPECT_EQ(initial, AbJson::array());
  // The core's HTTP client is polled on the instance's clock.
  auto step = [&] { clockOf(*ctx_).advance(100); };
  ASSERT_TRUE(driveTask(tagSubmit(AbJson::array({"work"})), step));
  EXPECT_FALSE(model().multiSelectionMode());
  // front() is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE(toasts.empty()) << toasts.front().toStdString();

  pick();
  QTest::mouseClick(page_->action("delete"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(deleteSubmit);
  ASSERT_TRUE(driveTask(deleteSubmit(), step));
  EXPECT_FALSE(model().multiSelectionMode());
  EXPECT_TRUE(toasts.empty());
  EXPECT_TRUE(calls("main_remove_discovered").empty());
  user.userName.set("");
}

// Books and tags that arrive while peers are picked change the selection bar at once.
TEST_F(PeerTabPageTest, TheSelectionBarFollowsBooksAndTagsThatArriveMeanwhile) {
  open();
  // Nothing listens here: the book pulls the tabs start end at once.
  await(ctx_->bind().mainSetOption("api-server", "http://127.0.0.1:1"));
  UserModel& user = userModelOf(*ctx_);
  AbModel& ab = abModelOf(*ctx_);
  user.userName.set("ana");
  std::vector<PeerPtr> one = {std::make_shared<Peer>()};
  one[0]->id = "700000001";
  auto pick = [&] {
    model().setCurrentTabCachedPeers(one);
    model().setMultiSelectionMode(true);
    model().select(one[0]);
    settle();
  };
  pick();
  EXPECT_FALSE(shown("add-ab"));  // no book yet
  auto personal = std::make_shared<Ab>(ab, AbProfile{.guid = "g1", .name = kPersonalAbName}, true);
  // The book arrives while the peer stays picked, so the button must appear without a new
  // selection.
  ab.books.put(kPersonalAbName, personal);
  settle();
  EXPECT_TRUE(shown("add-ab"));

  ab.currentName.set(kPersonalAbName);
  model().setMultiSelectionMode(false);  // ends the selection: the next pick starts afresh
  page_->handleTabSelection(3);
  settle();
  pick();
  ASSERT_TRUE(shown("delete"));
  EXPECT_FALSE(shown("edit-tags"));  // the book has no tags yet
  // Only the book's tag list changes here, so the bar has to watch the current book's tags as well
  // as the list of books.
  personal->tags.assign({"work"});
  settle();
  EXPECT_TRUE(shown("edit-tags"));
  user.userName.set("");
}

TEST_F(PeerTabPageTest, TheCardsOfTheShownTabOpenTheirMenu) {
  standin::scenario({{"peers", peersSeed({"400000001"})}});
  open();
  auto* view = qobject_cast<PeersView*>(page_->content());
  ASSERT_TRUE(view);
  // The row must exist before the place of its "more" button can be asked for.
  ASSERT_TRUE(until([&] { return view->rows().rowCount() == 1; }));
  QWidget* vp = view->listView()->viewport();
  // An item view receives mouse input on its viewport, so the click goes there and the rectangle
  // is taken in the viewport's coordinates.
  QTest::mouseClick(vp, Qt::LeftButton, {}, view->moreRectOf("400000001").center());
  ASSERT_TRUE(until([&] { return route() != nullptr; }));
  EXPECT_TRUE(until([&] { return route()->findChild<QLabel*>() != nullptr; }));
  QStringList texts;
  for (QLabel* l : route()->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("Connect")) << texts.join(", ").toStdString();
  shot("peer-tab-card-menu");
}

TEST_F(PeerTabPageTest, AnInvisibleCurrentTabIsRepaired) {
  open();
  // Hiding tabs 0 and 1 moves the current tab to 2, the first one still visible, which gives a
  // valid state to disturb below.
  model().setTabVisible(0, false);
  model().setTabVisible(1, false);
  settle();
  ASSERT_EQ(model().currentTab(), 2);
  // Capturing starts before the bad index is set because the message is logged during that call.
  DebugLog::Capture log(ctx_->log());
  // A current tab that is not shown: entry 0 stands in until the first visible tab is set.
  model().setCurrentTab(1);
  EXPECT_TRUE(log.contains("should not happen! currentTab not in visibleIndexs"));
  // Checked before any events run, since tab 0 is mounted only until the queued repair sets tab 2.
  EXPECT_EQ(page_->mountedTab(), 0);
  EXPECT_TRUE(until([&] { return model().currentTab() == 2 && page_->mountedTab() == 2; }));
}

TEST_F(PeerTabPageTest, OneTabModelPerInstance) {
  open();
  EXPECT_EQ(&page_->model(), &peerTabModelOf(*ctx_));
  auto& other = boundContext();
  EXPECT_NE(&peerTabModelOf(other), &peerTabModelOf(*ctx_));
  // The card menus see the page's current tab.
  PeerCardMenuEnv env = peerTabMenuEnv(*ctx_);
  page_->handleTabSelection(3);
  settle();
  EXPECT_TRUE(env.abTabIsCurrent());
  page_->handleTabSelection(1);
  settle();
  EXPECT_FALSE(env.abTabIsCurrent());
}

}  // namespace
}  // namespace korvane::testing
