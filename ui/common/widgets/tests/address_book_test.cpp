// The address-book pane in a main window, against the instance's real AbModel and the fake
// account server: what the pane shows per account state, the selector's order and search,
// the chips' order and gestures, the pane menu per book, the permission marks, the add-ID
// and add-tag dialogs and the tag menu's requests, with pictures light and dark.
#include <QColorDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>

#include "main/translate.hpp"
#include "account_server_fixture.hpp"
#include "common/tasks.hpp"
#include "common/widgets/address_book.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/peer_card.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "dialog_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/theme.hpp"
#include "models/peer_tab_model.hpp"

namespace korvane::testing {
namespace {

using json = nlohmann::ordered_json;

// One peer record as the fake server keeps it. Only the ID and the tags differ between callers;
// the other fields hold plain values so that a record has its full set of keys.
json bookPeer(const std::string& id, json tags = json::array()) {
  return {{"id", id}, {"hash", ""}, {"password", ""}, {"username", "u"}, {"hostname", "h"},
          {"platform", "Linux"}, {"alias", ""}, {"tags", tags}, {"forceAlwaysRelay", "false"},
          {"rdpPort", ""}, {"rdpUsername", ""}, {"loginName", ""}, {"device_group_name", ""},
          {"note", ""}, {"same_server", nullptr}};
}

// Every tag gets the same colour. The recolour test counts on that number: it expects the colour
// dialog to open on it, and picks it again to show that an unchanged colour sends nothing.
json tagsOf(std::initializer_list<const char*> names) {
  json out = json::array();
  for (auto* n : names) out.push_back({{"name", n}, {"color", 4294198070}});
  return out;
}

// Personal, read/write, full-control and read-only books of bob's.
json books(json personalTags = tagsOf({"work", "home"})) {
  // The rule number decides which marks and menu a shared book gets: 1 shows as Read-only, 2 as
  // Read/Write and 3 as Full Control. "books" is keyed by the guids in "personal_guid" and
  // "profiles", so a new book needs an entry in both places.
  return {{"personal_guid", "g-me"},
          {"profiles", {{{"guid", "g-t"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2}},
                        {{"guid", "g-f"}, {"name", "full"}, {"owner", "bob"}, {"rule", 3}},
                        {{"guid", "g-r"}, {"name", "Readers"}, {"owner", "bob"}, {"rule", 1}}}},
          {"books", {{"g-me", {{"peers", {bookPeer("m1", {"work"})}}, {"tags", personalTags}}},
                     {"g-t", {{"peers", {bookPeer("t1")}}, {"tags", tagsOf({"ops"})}}},
                     {"g-f", {{"peers", json::array()}, {"tags", json::array()}}},
                     {"g-r", {{"peers", {bookPeer("r1")}}, {"tags", tagsOf({"ro"})}}}}}};
}

// The single book of the older server form, passed as text rather than as a JSON object. Inside it
// "tag_colors" is again a string that holds JSON, hence the escaped quotes.
std::string legacyText() {
  return R"({"tags":["work"],"peers":[{"id":"1","username":"u","hostname":"h","platform":"Linux","alias":"A",)"
         R"("tags":["work"],"hash":"H"}],"tag_colors":"{\"work\":4294198070}"})";
}

// Gives each test a signed-out instance with a stored token, pointed at its own fake server. A
// test normally calls signIn with a server state, then reads the pane through the finders below,
// which look widgets up anew on every call. Waiting goes through drive and until, which move the
// test clock, so timers run without real delays.
class AddressBookTest : public DialogTest {
 public:
  void SetUp() override {
    DialogTest::SetUp();
    pointCoreAt(ctx->bind(), server_);
    // The token is stored before any test signs in, so it is already there when signIn starts its
    // pull.
    drive(storeToken());
    tabModel_ = std::make_unique<PeerTabModel>(ctx->platformFFI(), ctx->log(), ctx->timers());
  }
  void TearDown() override {
    // Requests that the fake server objected to fail the test here, even when the test's own
    // checks passed; the dump names them in the message.
    EXPECT_EQ(server_.violations(), json::array()) << server_.violations().dump();
    // The pane was built on *tabModel_ and is a child of the window, so it goes first, then the
    // model, then the base fixture's objects. Deleting a null pane_ is harmless for tests that
    // never built one.
    delete pane_;
    tabModel_.reset();
    DialogTest::TearDown();
  }
  QCoro::Task<> storeToken() {
    auto p = ctx->bind().mainSetLocalOption("access_token", "tok");
    co_await p;
  }
  // Runs a coroutine to its end, moving the clock by 5 at each step so that a task waiting on a
  // timer can go on. A task that does not finish marks the test as failed but does not stop it.
  void drive(QCoro::Task<> task) {
    EXPECT_TRUE(driveTask(std::move(task), [&] { clock().advance(5); }));
  }
  // Polls pred until it holds or the limit is reached, and returns the outcome. The clock moves
  // only after a failed try, so no further timer is run once pred is true. Since pred runs many
  // times, it must not change anything.
  bool until(const std::function<bool()>& pred) {
    return pumpUntil([&] {
      bool ok = pred();
      if (!ok) clock().advance(5);
      return ok;
    }, 20000);
  }
  AbModel& ab() { return abModelOf(*ctx); }
  // The pane lies over the window's overlay container here, so a click goes to the widget
  // itself rather than to whatever is on top at its place.
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    pump();
  }
  // Puts the server in the given state, names the user, pulls the book list and waits for the
  // books to load. The ASSERT returns from this function only, so after a failure here the calling
  // test still runs on.
  void signIn(const json& abState) {
    server_.setState({{"ab", abState}});
    userModelOf(*ctx).userName.set("alice");
    drive(ab().pullAb(ForcePullAb::listAndCurrent));
    // The pull's task may end while single books are still loading, so the wait looks at each
    // book's own flag. With no books at all it passes at once.
    ASSERT_TRUE(until([&] {
      for (auto& [k, b] : ab().books.items())
        if (b->pulling) return false;
      return true;
    }));
  }
  void current(const QString& name) {
    drive(ab().setCurrentName(name));
    pump();
  }
  // Builds the pane on first use, so a test can prepare the state before it exists. Every later
  // call pumps events first, which lets pending model changes reach the widgets before the caller
  // searches them.
  AddressBook* pane() {
    if (!pane_) {
      pane_ = new AddressBook(*ctx, *tabModel_, window);
      pane_->setGeometry(0, 0, 800, 600);
      pane_->show();
    }
    pump();
    return pane_;
  }
  // Names in the order of the row's children, which is the order the chip tests compare. Only
  // direct children count. An empty result means the row itself is absent, since a row that exists
  // has at least the Untagged chip.
  std::vector<QString> chipNames() {
    std::vector<QString> out;
    auto* row = pane()->findChild<QWidget*>("AbTags");
    if (!row) return out;
    for (auto* chip : row->findChildren<AddressBookTag*>(Qt::FindDirectChildrenOnly)) out.push_back(chip->tagName());
    return out;
  }
  // Searches inside the pane only. The add-ID dialog has chips with the same object names, and
  // those are looked up from its own frame instead. Gives nullptr for an unknown tag.
  AddressBookTag* chip(const QString& name) { return pane()->findChild<AddressBookTag*>("AbTag:" + name); }
  // Reads the marks by their tooltips, since that is where the permission and owner texts are. A
  // pane without the marks row gives an empty list, the same as a row without marks.
  std::vector<QString> permissions() {
    std::vector<QString> out;
    auto* row = pane()->findChild<QWidget*>("AbPermissions");
    if (!row) return out;
    for (auto* l : row->findChildren<QLabel*>("AbPermission")) out.push_back(l->toolTip());
    return out;
  }
  std::vector<QString> menuTitles() {
    std::vector<QString> out;
    for (auto& e : abPaneMenuEntries(*ctx)) out.push_back(menuEntryTitle(e));
    return out;
  }
  // The first entry with that title, or nullptr. The title must be the shown text, so a
  // translation key has to be translated first. A null result is caught by the ASSERT in press and
  // toggle, whose casts then give null too.
  std::shared_ptr<MenuEntryBase> entry(const std::vector<std::shared_ptr<MenuEntryBase>>& entries, const QString& t) {
    for (auto& e : entries)
      if (menuEntryTitle(e) == t) return e;
    return nullptr;
  }
  // Fires a button entry without opening a menu: the navigator's two callbacks do nothing, so
  // there is no route to close. A switch entry fails the cast; use toggle for those.
  void press(const std::shared_ptr<MenuEntryBase>& e) {
    auto b = std::dynamic_pointer_cast<MenuEntryButton>(e);
    ASSERT_TRUE(b);
    MenuNavigator nav{[] { return false; }, [] {}};
    b->press(nav);
    pump();
  }
  // Flips a switch entry and runs the returned task to its end. Stored options are still awaited
  // by the callers with until.
  void toggle(const std::shared_ptr<MenuEntryBase>& e) {
    auto sw = std::dynamic_pointer_cast<MenuEntrySwitchBase>(e);
    ASSERT_TRUE(sw);
    MenuNavigator nav{[] { return false; }, [] {}};
    drive(sw->pressText(nav, sw->isEnabled()));
  }
  // Requests with this method whose path starts with prefix; rfind with position 0 only matches at
  // the start. "/api/ab/tag/add/" takes in all books, while "/api/ab/tag/add/g-me" narrows it to
  // the personal one. The results are copies, so later traffic does not alter them.
  std::vector<json> requestsTo(const std::string& method, const std::string& prefix) {
    std::vector<json> out;
    for (auto& r : server_.requests())
      if (r["method"] == method && r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  // Looks through the whole window, because a toast is not part of the pane. Text and kind must
  // both match on the same label.
  bool hasToast(const QString& text, const QString& kind) {
    for (auto* l : window->findChildren<QLabel*>())
      if (l->objectName() == "Toast" && l->text() == text && l->property("toastKind").toString() == kind) return true;
    return false;
  }
  // Saves the light picture, then the dark one, and goes back to light so that the steps after it
  // run in the theme they started with.
  void shots(const QString& name) {
    pump();
    saveShot(window, name + "-light");
    applyTheme(window, true);
    pump();
    saveShot(window, name + "-dark");
    applyTheme(window, false);
    pump();
  }
  QString localOption(const std::string& key) { return QString::fromStdString(ctx->bind().mainGetLocalOption(key)); }

  FakeAccountServer server_;
  std::unique_ptr<PeerTabModel> tabModel_;
  AddressBook* pane_ = nullptr;
};

// ---- what the pane shows ------------------------------------------------------------------

TEST_F(AddressBookTest, TheFourStatesOfThePane) {
  int logins = 0;
  setLoginDialogOpener([&](InstanceContext&) { ++logins; });
  auto* login = pane()->findChild<QPushButton*>("Login");
  ASSERT_TRUE(login);
  EXPECT_FALSE(pane()->findChild<QWidget*>("AbBody"));
  shots("ab-pane-signed-out");
  login->click();
  EXPECT_EQ(logins, 1);
  // The opener refers to the local counter, so it is taken out before that variable goes away.
  setLoginDialogOpener({});

  // With a user name set the Login button is gone, but the network error still keeps the body
  // away. Both are checked, since either alone would also fit another state.
  userModelOf(*ctx).userName.set("alice");
  userModelOf(*ctx).networkError.set("connection refused");
  EXPECT_TRUE(until([&] { return pane()->findChild<QWidget*>("Login") == nullptr; }));
  EXPECT_FALSE(pane()->findChild<QWidget*>("AbBody"));
  shots("ab-pane-network-error");

  userModelOf(*ctx).networkError.set("");
  signIn(books());
  EXPECT_TRUE(until([&] { return pane()->findChild<QWidget*>("AbBody") != nullptr; }));
  EXPECT_TRUE(pane()->findChild<QWidget*>("AbPeersView"));
  shots("ab-pane-personal");

  // The tag panel follows the instance's flag.
  auto& hide = ctx->single<PeerViewShared>().hideAbTagsPanel;
  hide.set(true);
  pump();
  // isHidden asks whether the panel itself was hidden, whatever its parents' state, so the check
  // does not depend on the window being on screen.
  EXPECT_TRUE(pane()->sidePanel()->isHidden());
  shots("ab-pane-tags-hidden");
  hide.set(false);
  pump();
  EXPECT_FALSE(pane()->sidePanel()->isHidden());
}

TEST_F(AddressBookTest, EveryBookStateHasItsSelectorMarksChipsAndMenu) {
  // The menu that the three writable books of the newer server form share. "-" is the divider, and
  // the last entry is a translation key; the loop translates the whole list before comparing.
  const QStringList writable{"Add ID", "Add Tag", "Unselect all tags", "Sync with recent sessions",
                             "Filter by intersection", "-", "ab_web_console_tip"};
  // One row per kind of book: how to reach it, whether the selector shows, the permission marks,
  // the exact menu, and whether tag chips offer a menu. The rows run in order on one instance, so
  // each setUp must undo what the previous row left behind.
  struct Case {
    const char* shot;
    std::function<void(AddressBookTest&)> setUp;
    bool selector;
    std::vector<QString> marks;
    QStringList menu;
    bool chipMenus;
  } cases[] = {
      {"ab-pane-book-personal", [](AddressBookTest& t) { t.signIn(books()); }, true, {"Personal"}, writable, true},
      {"ab-pane-book-read-write",
       [](AddressBookTest& t) {
         t.signIn(books());
         t.current("Team");
       },
       true, {"Read/Write", "Owner: bob"}, writable, true},
      {"ab-pane-book-full-control",
       [](AddressBookTest& t) {
         t.signIn(books());
         t.current("full");
       },
       true, {"Full Control", "Owner: bob"}, writable, true},
      {"ab-pane-book-read-only",
       [](AddressBookTest& t) {
         t.signIn(books());
         t.current("Readers");
       },
       true, {"Read-only", "Owner: bob"}, {"Unselect all tags", "Filter by intersection"}, false},
      {"ab-pane-book-legacy",
       [](AddressBookTest& t) {
         // The rows before this one left the model in the newer mode, so it is reset before the
         // server answers that there is no personal book and hands out the legacy one.
         t.drive(t.ab().reset());
         t.signIn({{"personal_404", true}, {"legacy", legacyText()}});
       },
       false, {},
       {"Add ID", "Add Tag", "Unselect all tags", "Sort tags", "Sync with recent sessions", "Filter by intersection"},
       true},
      {"ab-pane-book-none",
       [](AddressBookTest& t) {
         // Resets the legacy state of the row above, signs in normally and then empties the model
         // by hand. That leaves the newer mode without a book, so "Sort tags" is missing from the
         // expected menu.
         t.drive(t.ab().reset());
         t.signIn(books());
         t.ab().books.clear();
         t.ab().currentName.set("");
       },
       false, {}, {"Unselect all tags", "Filter by intersection"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.shot);
    // Each row gets a pane built from its own state. pane() builds only while the pointer is null,
    // so without clearing it the next call would use a deleted widget.
    delete pane_;
    pane_ = nullptr;
    c.setUp(*this);
    pump();
    EXPECT_EQ(pane()->findChild<AbBookSelector*>() != nullptr, c.selector);
    EXPECT_EQ(permissions(), c.marks);
    QStringList menu, want;
    for (auto& t : menuTitles()) menu << t;
    for (auto& t : c.menu) want << ctx->translator().translate(t);
    EXPECT_EQ(menu, want);
    std::vector<QString> names = chipNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), kUntaggedTag);
    EXPECT_FALSE(chip(kUntaggedTag)->offersMenu());
    // Starts at 1 because the Untagged chip, checked above, has no menu even in a writable book.
    // The row without a book has nothing to loop over, so its single chip is checked separately
    // below.
    for (std::size_t i = 1; i < names.size(); ++i) EXPECT_EQ(chip(names[i])->offersMenu(), c.chipMenus) << names[i].toStdString();
    if (std::string(c.shot) == "ab-pane-book-none") {
      EXPECT_EQ(names, std::vector<QString>{kUntaggedTag});
    }
    shots(c.shot);
  }
}

// The counterpart of the "none" row above: the mode outlasts the books, so "Sort tags" still
// shows, while the entries that would need a writable book do not.
TEST_F(AddressBookTest, NoBookInLegacyModeOffersTheSortSwitch) {
  signIn({{"personal_404", true}, {"legacy", nullptr}});
  ASSERT_TRUE(ab().legacyMode());
  ab().books.clear();
  ab().currentName.set("");
  QStringList menu;
  for (auto& t : menuTitles()) menu << t;
  EXPECT_EQ(menu, (QStringList{"Unselect all tags", "Sort tags", "Filter by intersection"}));
  EXPECT_EQ(permissions(), std::vector<QString>{});
}

// ---- selector -----------------------------------------------------------------------------

TEST_F(AddressBookTest, SelectorOrderDividerAndSearch) {
  signIn(books());
  // The personal book comes first, the others follow by lower-cased name, and nullopt is the
  // divider, present only when there is something on both sides. So beta, My address book, Alpha
  // gives My address book, divider, Alpha, beta, while zeta and Beta alone give just Beta, zeta.
  struct Case {
    std::vector<QString> names;
    std::vector<std::optional<QString>> items;
  } cases[] = {
      {{"beta", "My address book", "Alpha"}, {"My address book", std::nullopt, "Alpha", "beta"}},
      {{"My address book"}, {"My address book"}},
      {{"zeta", "Beta"}, {"Beta", "zeta"}},
      {{"b", "B", "a"}, {"a", "b", "B"}},  // equal lower-cased names keep the book order
  };
  for (auto& c : cases) {
    // Fills the model directly instead of through the server, so the order in which the books were
    // put in is exactly the order of the row; the last row depends on that.
    ab().books.clear();
    for (auto& n : c.names)
      ab().books.put(n, std::make_shared<Ab>(ab(), AbProfile{.guid = "g-" + n, .name = n, .rule = 2},
                                             n == kPersonalAbName));
    EXPECT_EQ(abSelectorItems(ab()), c.items);
  }
}

TEST_F(AddressBookTest, ChoosingABookStoresItsNameAndTheSearchFilters) {
  signIn(books());
  auto* sel = pane()->findChild<AbBookSelector*>();
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->button()->isEnabled());
  EXPECT_EQ(sel->button()->text(), "My address book");
  sel->openList();
  pump();
  ASSERT_TRUE(sel->list());
  // The visible rows as text. A row without item flags is the divider and reads "-"; the others
  // give the name kept in their user data.
  auto shown = [&] {
    std::vector<QString> out;
    for (int i = 0; i < sel->list()->count(); ++i) {
      auto* it = sel->list()->item(i);
      out.push_back(it->flags() == Qt::NoItemFlags ? QString("-") : it->data(Qt::UserRole).toString());
    }
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<QString>{"My address book", "-", "full", "Readers", "Team"}));
  EXPECT_EQ(sel->searchField()->placeholderText(), "Search");
  saveShot(sel->popup(), "ab-pane-selector-open");
  // Capitals on purpose: the search ignores case and matches inside a name, so "EA" keeps Readers
  // and Team. The divider drops out together with the personal book.
  sel->searchField()->setText("EA");
  EXPECT_EQ(shown(), (std::vector<QString>{"Readers", "Team"}));
  // Raises the list's signal directly instead of aiming a mouse at the popup. Row 1 is Team only
  // because the filter has left two rows.
  sel->list()->itemClicked(sel->list()->item(1));
  EXPECT_TRUE(until([&] { return ab().currentName() == "Team"; }));
  EXPECT_TRUE(until([&] { return QString::fromStdString(ctx->bind().getLocalVantileOption("current-ab-name")) == "Team"; }));
  EXPECT_TRUE(until([&] {
    // Looks the selector up again on each try, since the pane may have replaced it when the
    // current book changed.
    auto* s = pane()->findChild<AbBookSelector*>();
    return s && s->button()->text() == "Team";
  }));
}

TEST_F(AddressBookTest, FixedOptionsDisableTheSelectorAndTheSwitches) {
  signIn(books());
  // From here on the core reports options as fixed. It comes after signing in but before the pane
  // is first built, so the selector is created under this answer.
  standin::scenario({{"calls", {{"main_is_option_fixed", {{"value", true}}}}}});
  auto* sel = pane()->findChild<AbBookSelector*>();
  ASSERT_TRUE(sel);
  EXPECT_FALSE(sel->button()->isEnabled());
  auto entries = abPaneMenuEntries(*ctx);
  for (const char* t : {"Sync with recent sessions", "Filter by intersection"}) {
    auto e = entry(entries, t);
    ASSERT_TRUE(e) << t;
    EXPECT_FALSE(e->isEnabled()) << t;
  }
  // Adding an ID is an action and not a stored option, so fixed options leave it enabled.
  EXPECT_TRUE(entry(entries, "Add ID")->isEnabled());
}

// ---- chips --------------------------------------------------------------------------------

TEST_F(AddressBookTest, ChipOrderWithSortingOnAndOff) {
  signIn(books(tagsOf({"b", "A", "a"})));
  // Untagged leads in both orders. Without sorting, the book's own order b, A, a follows; with it,
  // A, a, b.
  struct Case {
    bool sort;
    std::vector<QString> order;
  } cases[] = {
      {true, {"Untagged", "A", "a", "b"}},
      {false, {"Untagged", "b", "A", "a"}},
  };
  for (auto& c : cases) {
    // Set on the model while the pane stays the same, so the second row also shows that an
    // existing chip row follows the change.
    ab().sortTags = c.sort;
    EXPECT_EQ(abChipNames(ab()), c.order);
    EXPECT_TRUE(until([&] { return chipNames() == c.order; })) << c.sort;
  }
}

TEST_F(AddressBookTest, TheUntaggedChipTogglesLikeAnyOtherAndHasNoMenu) {
  signIn(books());
  pane();
  // The first chip stays selected while the second is clicked, so this also shows that selections
  // add up, and the picture below has both.
  for (const QString& name : {kUntaggedTag, QString("work")}) {
    SCOPED_TRACE(name.toStdString());
    ASSERT_TRUE(chip(name));
    EXPECT_FALSE(chip(name)->selectedTag());
    click(chip(name));
    EXPECT_TRUE(ab().selectedTags().contains(name));
    EXPECT_TRUE(chip(name)->selectedTag());
  }
  EXPECT_EQ(chip(kUntaggedTag)->tagColor().rgba(), 0xFF0071FFu);
  shots("ab-pane-chips-selected");
  click(chip(kUntaggedTag));
  EXPECT_FALSE(ab().selectedTags().contains(kUntaggedTag));
  // A secondary click on the Untagged chip opens nothing.
  QWidget* untagged = chip(kUntaggedTag);
  QTest::mouseClick(untagged, Qt::RightButton, {}, untagged->rect().center());
  pump();
  EXPECT_EQ(window->findChild<PopupMenuRoute*>(), nullptr);
  // "Unselect all tags" empties the selection.
  press(entry(abPaneMenuEntries(*ctx), "Unselect all tags"));
  // "work" was still selected up to this point, so the empty selection comes from the menu entry.
  EXPECT_TRUE(ab().selectedTags().empty());
  EXPECT_FALSE(chip("work")->selectedTag());
}

TEST_F(AddressBookTest, SecondaryClickOpensTheTagMenuOfAWritableBook) {
  signIn(books());
  QWidget* work = chip("work");
  ASSERT_TRUE(work);
  QTest::mouseClick(work, Qt::RightButton, {}, work->rect().center());
  pump();
  auto* route = window->findChild<PopupMenuRoute*>();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->menu()->items().size(), 3u);
  shots("ab-pane-tag-menu");
  // Closes the menu here so that it is not left open when the fixture takes the window down.
  route->pop();
  pump();
}

// ---- switches -----------------------------------------------------------------------------

TEST_F(AddressBookTest, SwitchesStoreTheirOptionsAndApplyAtOnce) {
  // A legacy book is used because "Sort tags" is offered only in that mode.
  signIn({{"personal_404", true}, {"legacy", legacyText()}});
  // applied reads the model flag that should change along with the option. The last row has none,
  // so only its stored text is checked.
  struct Case {
    const char* title;
    const char* key;
    std::function<bool()> applied;
  } cases[] = {
      {"Sort tags", "sync-ab-tags", [&] { return ab().sortTags(); }},
      {"Filter by intersection", "filter-ab-by-intersection", [&] { return ab().filterByIntersection(); }},
      {"Sync with recent sessions", "sync-ab-with-recent-sessions", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.title);
    toggle(entry(abPaneMenuEntries(*ctx), c.title));
    EXPECT_TRUE(until([&] { return localOption(c.key) == "Y"; }));
    if (c.applied) {
      EXPECT_TRUE(c.applied());
    }
    auto again = entry(abPaneMenuEntries(*ctx), c.title);
    // The entries are built anew and their value may arrive later. Waiting for it to read as on
    // makes sure the second toggle starts from on and so switches off.
    EXPECT_TRUE(until([&] { return std::dynamic_pointer_cast<MenuEntrySwitchBase>(again)->currentValue(); }));
    toggle(again);
    EXPECT_TRUE(until([&] { return localOption(c.key) == ""; }));  // not a custom client
    if (c.applied) {
      EXPECT_FALSE(c.applied());
    }
  }
}

TEST_F(AddressBookTest, TheWebConsoleOpensTheApiServer) {
  signIn(books());
  press(entry(abPaneMenuEntries(*ctx), ctx->translator().translate("ab_web_console_tip")));
  EXPECT_TRUE(until([&] { return !opened.empty(); }));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].startsWith(QString::fromStdString(server_.base()))) << opened[0].toStdString();
}

TEST_F(AddressBookTest, ThePaneMenuOpensAtTheMoreButton) {
  signIn(books());
  // Before any click the anchor is the whole window; clicking the More button turns it into a
  // rectangle without size, the point where the menu opens.
  EXPECT_EQ(pane()->menuAnchor(), window->rect());
  auto* more = pane()->findChild<QToolButton*>("AbMore");
  ASSERT_TRUE(more);
  click(more);
  auto* route = window->findChild<PopupMenuRoute*>();
  ASSERT_TRUE(route);
  EXPECT_EQ(pane()->menuAnchor().size(), QSize(0, 0));
  // The seven entries of the writable menu, with the divider counted as one.
  EXPECT_EQ(route->menu()->items().size(), 7u);
  shots("ab-pane-menu");
  route->pop();
  pump();
}

// ---- add-tag dialog -----------------------------------------------------------------------

// Python's re.split on the trimmed text is the reference for the separator rule.
std::vector<QString> pythonSplit(const QString& text) {
  // The text travels as a one-element JSON array through standard input, so quotes, line breaks
  // and unusual blanks arrive unchanged. The answer comes back as JSON too, which keeps empty
  // parts apart from missing ones. Text that is empty after trimming gives no parts, where
  // re.split alone would give one empty part.
  QProcess p;
  p.start(KORVANE_SYSTEM_PYTHON,
          {"-c", "import json,re,sys; t=json.loads(sys.stdin.read())[0].strip(); "
                 "print(json.dumps([] if not t else re.split(r'[\\s,;\\n]+', t)))"});
  p.write(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
  // Python reads to the end of its input, so without closing this side it would keep waiting and
  // run into the timeout below.
  p.closeWriteChannel();
  p.waitForFinished(60000);
  std::vector<QString> out;
  for (auto v : QJsonDocument::fromJson(p.readAllStandardOutput()).array()) out.push_back(v.toString());
  return out;
}

TEST_F(AddressBookTest, AddTagTextsSplitLikeTheReference) {
  // Trimming removes blanks but not commas or semicolons, so ",a;" is split at both ends and keeps
  // two empty parts: "", "a", "". A run of separators counts once, as in "; " or a line break
  // followed by a tab. The no-break space and the line separator count as blanks.
  struct Case {
    QString text;
    std::vector<QString> parts;
  } cases[] = {
      {"red, blue; green  teal", {"red", "blue", "green", "teal"}},
      {",a;", {"", "a", ""}},
      {"  one\n\ttwo ", {"one", "two"}},
      {QString::fromUtf16(u"x\u00A0y\u2028z"), {"x", "y", "z"}},
      {"   ", {}},
      {"Untagged2", {"Untagged2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(splitAbTagText(c.text), c.parts);
    EXPECT_EQ(pythonSplit(c.text), c.parts);
  }
}

TEST_F(AddressBookTest, AddTagRefusesTheReservedNameAndAddsTheParts) {
  signIn(books(json::array()));
  // One part equal to the reserved name is enough to refuse the whole text, as in "x Untagged y".
  // "Untagged2" passes because parts are compared whole. Blank text is not refused: the dialog
  // closes and no request goes out.
  struct Case {
    QString text;
    std::optional<QString> refused;
    std::vector<std::string> added;
  } cases[] = {
      {"x Untagged y", "Tag name cannot be \"Untagged\"", {}},
      {"red, blue; green  teal", std::nullopt, {"red", "blue", "green", "teal"}},
      {"Untagged2", std::nullopt, {"Untagged2"}},
      {"   ", std::nullopt, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // Requests pile up over the rows, so each row counts from here. The number also serves as an
    // index into the personal book's requests below, which works because this test adds tags to
    // that book only: after the four colours it is 4, and "Untagged2" is found at index 4.
    std::size_t before = requestsTo("POST", "/api/ab/tag/add/").size();
    abAddTag(*ctx);
    ASSERT_TRUE(topFrame());
    auto* field = topFrame()->findChild<QPlainTextEdit*>("TagText");
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->hasFocus());
    field->setPlainText(c.text);
    if (c.text.startsWith("red")) shots("ab-add-tag");
    click(button(topFrame(), "OK"));
    if (c.refused) {
      EXPECT_TRUE(hasToast(*c.refused, "red"));
      EXPECT_EQ(openDialogs(), 1);
      EXPECT_TRUE(topFrame()->findChild<QWidget*>("DialogProgress")->isHidden());
      shots("ab-add-tag-refused");
      // A refusal leaves the dialog open, so it is closed by hand; otherwise the next row would
      // start with two.
      key(Qt::Key_Escape);
      continue;
    }
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_TRUE(until([&] { return requestsTo("POST", "/api/ab/tag/add/").size() == before + c.added.size(); }));
    auto adds = requestsTo("POST", "/api/ab/tag/add/g-me");
    for (std::size_t i = 0; i < c.added.size(); ++i)
      EXPECT_EQ(json::parse(adds.at(before + i)["body"].get<std::string>())["name"], c.added[i]);
  }
  EXPECT_EQ(openDialogs(), 0);
}

// ---- add-ID dialog ------------------------------------------------------------------------

TEST_F(AddressBookTest, AddIdRules) {
  signIn(books());
  // script is the server's reply to the add, error the text expected under the ID field, and
  // addedId the ID expected in the request. A row with neither error nor addedId, like "blanks
  // only", must close the dialog without sending anything.
  struct Case {
    const char* name;
    QString book;
    QString id;
    std::optional<json> script;  // reply to the add
    std::optional<QString> error;
    std::optional<std::string> addedId;
  } cases[] = {
      {"grouped id", kPersonalAbName, "123 456 789", std::nullopt, std::nullopt, "123456789"},
      {"blanks only", kPersonalAbName, "   ", std::nullopt, std::nullopt, std::nullopt},
      {"existing id", kPersonalAbName, "m1", std::nullopt, "ID already exists", std::nullopt},
      {"server error", kPersonalAbName, "555", json::array({{{"json", {{"error", "book is locked"}}}}}),
       "book is locked", std::nullopt},
      {"shared book", "Team", "777", std::nullopt, std::nullopt, "777"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    current(c.book);
    const std::string guid = c.book == "Team" ? "g-t" : "g-me";
    if (c.script) server_.script("POST", "/api/ab/peer/add/" + guid, *c.script);
    // Earlier rows have sent adds too, so success is measured as exactly one more than this count,
    // and its request is the last one in the list.
    std::size_t before = requestsTo("POST", "/api/ab/peer/add/").size();
    addIdToCurrentAb(*ctx);
    ASSERT_TRUE(topFrame());
    const bool shared = c.book == "Team";
    // The password field and the sharing warning belong to shared books only; the personal book
    // must show neither.
    EXPECT_EQ(topFrame()->findChild<QWidget*>("PasswordRow") != nullptr, shared);
    EXPECT_EQ(topFrame()->findChild<QWidget*>("ShareWarning") != nullptr, shared);
    EXPECT_TRUE(topFrame()->findChild<QWidget*>("TagsHeading"));
    auto* id = topFrame()->findChild<QLineEdit*>("Id");
    ASSERT_TRUE(id);
    id->setFocus();
    // Typed key by key rather than set, so the field handles the blanks as it would for a user:
    // "123 456 789" must reach the server as "123456789".
    QTest::keyClicks(id, c.id);
    // The outer blanks are there to be trimmed; the request must carry "Office".
    topFrame()->findChild<QLineEdit*>("Alias")->setText("  Office  ");
    if (shared) {
      topFrame()->findChild<QLineEdit*>("Password")->setText("pw1");
      shots("ab-add-id-shared");
    }
    // A chosen tag goes with the entry.
    auto* tag = topFrame()->findChild<AddressBookTag*>("AbTag:" + QString(shared ? "ops" : "work"));
    ASSERT_TRUE(tag);
    click(tag);
    EXPECT_TRUE(tag->selectedTag());
    if (std::string(c.name) == "grouped id") shots("ab-add-id-personal");
    click(button(topFrame(), "OK"));
    if (c.error) {
      // The server's refusal arrives later, so the field is looked up on each try, and a moment
      // without a dialog counts as not yet.
      EXPECT_TRUE(until([&] {
        auto* f = topFrame() ? topFrame()->findChild<DialogTextField*>("IdField") : nullptr;
        return f && f->errorText() == *c.error;
      }));
      EXPECT_EQ(openDialogs(), 1);
      shots(QString("ab-add-id-error-") + (c.script ? "server" : "exists"));
      key(Qt::Key_Escape);
      EXPECT_EQ(openDialogs(), 0);
      continue;
    }
    EXPECT_TRUE(until([&] { return openDialogs() == 0; }));
    auto adds = requestsTo("POST", "/api/ab/peer/add/");
    // The dialog has closed, but for blank input the number of requests must not have grown.
    if (!c.addedId) {
      EXPECT_EQ(adds.size(), before);
      continue;
    }
    ASSERT_EQ(adds.size(), before + 1);
    EXPECT_EQ(adds.back()["path"], "/api/ab/peer/add/" + guid);
    json body = json::parse(adds.back()["body"].get<std::string>());
    EXPECT_EQ(body["id"], *c.addedId);
    EXPECT_EQ(body["alias"], "Office");
    EXPECT_EQ(body["tags"], json::array({shared ? "ops" : "work"}));
    if (shared) {
      EXPECT_EQ(body["password"], "pw1");
    } else {
      // For a personal book the key must be absent altogether, not just empty.
      EXPECT_FALSE(body.contains("password"));
    }
  }
}

// The personal book already holds m1, so a limit of one makes it full. The check comes before the
// dialog is built: the user gets the toast instead of a form that could not be sent.
TEST_F(AddressBookTest, AFullBookShowsTheToastAndNoDialog) {
  json st = books();
  st["max_peer_one_ab"] = 1;
  signIn(st);
  // Confirms that the limit has reached the model; without it the rest of the test would have no
  // full book to work on.
  ASSERT_EQ(ab().maxPeerOneAb, 1);
  addIdToCurrentAb(*ctx);
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_TRUE(hasToast(ctx->translator().translate("exceed_max_devices"), "red"));
}

// ---- tag menu -----------------------------------------------------------------------------

TEST_F(AddressBookTest, RenameValidatorTable) {
  signIn(books());
  // "work" is being renamed and "home" is the book's other tag. Only the other tag's name clashes;
  // keeping its own name is allowed, and the next test shows that this sends no request.
  struct Case {
    QString name;
    std::optional<QString> error;
  } cases[] = {
      {"", "Can not be empty"},
      {"home", "Already exists"},
      {"work", std::nullopt},  // its own name
      {"office", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(abTagRenameError(*ctx, "work", c.name), c.error) << c.name.toStdString();
}

TEST_F(AddressBookTest, TheTagMenuRenamesRecoloursAndDeletes) {
  signIn(books());
  QWidget* context = chip("work");
  ASSERT_TRUE(context);
  auto entries = abTagMenuEntries(*ctx, "work", context);
  QStringList titles;
  for (auto& e : entries) titles << menuEntryTitle(e);
  EXPECT_EQ(titles, (QStringList{"Rename", "Change Color", "Delete"}));

  // Renaming to its own name closes without a request; an existing name is refused.
  press(entry(entries, "Rename"));
  ASSERT_TRUE(topFrame());
  auto* field = topFrame()->findChild<QLineEdit*>("Name");
  ASSERT_TRUE(field);
  // First the refused name, then the tag's own name in the same dialog, which shows that a refusal
  // leaves the dialog usable.
  field->setText("home");
  click(button(topFrame(), "OK"));
  EXPECT_EQ(openDialogs(), 1);
  shots("ab-tag-rename-refused");
  field->setText("work");
  click(button(topFrame(), "OK"));
  ASSERT_TRUE(until([&] { return openDialogs() == 0; }));
  EXPECT_TRUE(requestsTo("PUT", "/api/ab/tag/rename/").empty());
  press(entry(entries, "Rename"));
  ASSERT_TRUE(topFrame());
  topFrame()->findChild<QLineEdit*>("Name")->setText(" office ");
  click(button(topFrame(), "OK"));
  EXPECT_TRUE(until([&] { return requestsTo("PUT", "/api/ab/tag/rename/g-me").size() == 1; }));
  json body = json::parse(requestsTo("PUT", "/api/ab/tag/rename/g-me")[0]["body"].get<std::string>());
  // The request carries the trimmed name, although " office " was entered.
  EXPECT_EQ(body, json({{"old", "work"}, {"new", "office"}}));
  EXPECT_TRUE(until([&] { return ab().currentAbTags().contains("office"); }));

  // The colour: the same colour sends nothing; another one its integer ARGB.
  ASSERT_TRUE(until([&] { return chip("office") != nullptr; }));
  // The entries made earlier belong to "work", which no longer exists, so new ones are needed for
  // the renamed tag and its new chip.
  entries = abTagMenuEntries(*ctx, "office", chip("office"));
  // The first round picks the colour the tag already has and must send nothing; the second picks
  // another. Since the first round changes nothing, the dialog opens on the same colour both
  // times, and the single update expected below can only come from the second.
  for (QRgb chosen : {QRgb(4294198070u), QRgb(0xFF112233u)}) {
    press(entry(entries, "Change Color"));
    auto* dlg = window->findChild<QColorDialog*>("AbTagColorDialog");
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->currentColor().rgba(), 4294198070u);
    if (chosen != 4294198070u) saveShot(dlg, "ab-tag-colour-dialog");
    dlg->setCurrentColor(QColor::fromRgba(chosen));
    dlg->accept();
    // Ordinary event handling may leave objects marked with deleteLater alive. Clearing them here
    // keeps the next round's findChild from returning the closed dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pump();
  }
  EXPECT_TRUE(until([&] { return requestsTo("PUT", "/api/ab/tag/update/g-me").size() == 1; }));
  auto updates = requestsTo("PUT", "/api/ab/tag/update/g-me");
  ASSERT_EQ(updates.size(), 1u);
  json colour = json::parse(updates[0]["body"].get<std::string>());
  EXPECT_EQ(colour["name"], "office");
  // The colour must be sent as a number and not as text. It is read as 64 bits because 0xFF112233
  // does not fit a signed 32-bit integer.
  ASSERT_TRUE(colour["color"].is_number_unsigned() || colour["color"].is_number_integer());
  EXPECT_EQ(colour["color"].get<int64_t>(), 0xFF112233ll);

  // Delete goes at once, without a dialog.
  press(entry(entries, "Delete"));
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_TRUE(until([&] { return requestsTo("DELETE", "/api/ab/tag/g-me").size() == 1; }));
  // The body is a list of names, here with one element; the braces around a single string make a
  // JSON array.
  EXPECT_EQ(json::parse(requestsTo("DELETE", "/api/ab/tag/g-me")[0]["body"].get<std::string>()), json({"office"}));
}

// ---- banners ------------------------------------------------------------------------------

TEST_F(AddressBookTest, ThePullErrorBannerShowsAndCloses) {
  signIn(books());
  // The banner is found before there is any error, and the same widget is checked throughout: it
  // is shown and hidden rather than built when needed.
  auto* banner = pane()->findChild<QWidget*>("AbPullError");
  ASSERT_TRUE(banner);
  // Set on the model directly, as no failing pull is needed to show that the banner follows this
  // value.
  ab().listPullError = "pull_ab_failed_tip";
  pump();
  EXPECT_FALSE(banner->isHidden());
  shots("ab-pane-pull-error");
  ab().clearPullErrors();
  pump();
  EXPECT_TRUE(banner->isHidden());
}

}  // namespace
}  // namespace korvane::testing
