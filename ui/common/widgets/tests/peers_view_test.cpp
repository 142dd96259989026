// The peers view: which peers a tab shows (tags, sort, search, the cap), when the online
// states of the cards on screen are asked on the virtual clock, and the real view on the
// stand-in core: a load queries every shown peer, an online answer repaints one row, the
// narrowed visible set is queried once stable, and the card gestures.
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include "common/widgets/peers_view.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/ab_model.hpp"
#include "models/group_model.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// The callback is tested before it is called, so the default empty function is allowed and yields
// a peer with nothing but its id set.
PeerPtr peer(const QString& id, std::function<void(Peer&)> fill = {}) {
  auto p = std::make_shared<Peer>();
  p->id = id;
  if (fill) fill(*p);
  return p;
}

QString ids(const std::vector<PeerPtr>& peers) {
  QStringList out;
  for (auto& p : peers) out << p->id;
  return out.join(' ');
}

// With intersection on, a peer must carry each selected tag; with it off, one of them is enough.
// "Untagged" is not looked up as a tag: it accepts a peer whose tag list is empty, even beside "a"
// under intersection, and for a tagged peer it drops out of the selection. So {"Untagged", "a"}
// against ["a"] passes under intersection, while "Untagged" alone against ["a"] fails.
TEST(HitTag, SelectedTagsAgainstPeerTags) {
  struct Case {
    QStringList selected;
    const char* tags;
    bool intersection, want;
  };
  const Case cases[] = {
      {{}, "[]", false, true},
      {{}, R"(["a"])", true, true},
      {{"Untagged"}, "[]", false, true},
      {{"Untagged"}, R"(["a"])", false, false},
      {{"Untagged", "a"}, "[]", true, true},
      {{"Untagged", "a"}, R"(["a"])", true, true},
      {{"Untagged", "a"}, R"(["a"])", false, true},
      {{"Untagged", "a"}, R"(["b"])", false, false},
      {{"a", "b"}, R"(["a"])", false, true},
      {{"a", "b"}, R"(["a"])", true, false},
      {{"a", "b"}, R"(["b","a","c"])", true, true},
      {{"c"}, R"(["a","b"])", false, false},
      // Tags that are not texts count by their text form.
      {{"3"}, R"([3])", false, true},
      {{"true"}, R"([true,"x"])", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hitTag(c.selected, nlohmann::ordered_json::parse(c.tags), c.intersection), c.want)
        << c.selected.join(',').toStdString() << " " << c.tags << " " << c.intersection;
}

TEST(MatchPeers, SortSearchAndFilter) {
  // The order here matters: it is what the recent tab returns, and it decides ties under "Status".
  // The mix of upper and lower case, and of peers with and without an alias, makes the sort keys
  // give different orders.
  std::vector<PeerPtr> list = {
      peer("300", [](Peer& p) { p.hostname = "Beta"; p.username = "zed"; }),
      peer("100", [](Peer& p) { p.alias = "bob"; p.hostname = "alpha"; p.username = "Amy"; p.online = true; }),
      peer("200", [](Peer& p) { p.alias = "Zoe"; p.hostname = "gamma"; p.username = "carl"; p.note = "xy note"; }),
      peer("400", [](Peer& p) { p.hostname = "Delta"; p.username = "Bo"; p.online = true; }),
  };
  struct Case {
    const char* label;
    const char* loadEvent;
    PeerTabIndex tab;
    QString search, sort;
    const char* want;
    // True when the given sort key is not a known one, in which case matchPeers must hand the
    // replacement key to the storing callback.
    bool storesSort;
  };
  // For "Remote ID" the keys are "300", "bob", "Zoe" and "400" in list order. Compared by
  // character code, digits come first and "Z" comes before "b", which gives 300 400 200 100. For
  // "Status" the online peers 100 and 400 lead, and both halves keep the list order.
  const Case cases[] = {
      {"recent keeps the core's order", "load_recent_peers", PeerTabIndex::recent, "", "Remote ID", "300 100 200 400",
       false},
      {"alias or id, upper case first", "load_fav_peers", PeerTabIndex::fav, "", "Remote ID", "300 400 200 100", false},
      {"host lower-cased", "load_fav_peers", PeerTabIndex::fav, "", "Remote Host", "100 300 400 200", false},
      {"user lower-cased", "load_fav_peers", PeerTabIndex::fav, "", "Username", "100 400 200 300", false},
      {"online first", "load_fav_peers", PeerTabIndex::fav, "", "Status", "100 400 300 200", false},
      {"unknown key sorts by id and is replaced", "load_fav_peers", PeerTabIndex::fav, "", "Colour",
       "300 400 200 100", true},
      {"empty key is replaced", "load_fav_peers", PeerTabIndex::fav, "", "", "300 400 200 100", true},
      {"spaces only", "load_fav_peers", PeerTabIndex::fav, "   ", "Remote ID", "300 400 200 100", false},
      {"two letters in any case", "load_fav_peers", PeerTabIndex::fav, " BO ", "Remote ID", "400 100", false},
      {"host name", "load_fav_peers", PeerTabIndex::fav, "ALP", "Remote ID", "100", false},
      {"note only outside fav", "load_fav_peers", PeerTabIndex::fav, "xy", "Remote ID", "", false},
      {"note in the address book", "load_address_book_peers", PeerTabIndex::ab, "xy", "Remote ID", "200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QStringList storedKeys;
    // The callback records the keys passed to it instead of saving them, so a needless store shows
    // up just as a missing one does.
    PeerMatchRules rules{c.tab, c.loadEvent, {}, [&](const QString& k) { storedKeys << k; }};
    EXPECT_EQ(ids(matchPeers(c.search, c.sort, list, rules)), c.want);
    // Comparing the whole list also proves that a replaced key is stored once, and that a valid
    // key is not stored again.
    EXPECT_EQ(storedKeys, c.storesSort ? QStringList{"Remote ID"} : QStringList{});
  }
  // The filter leaves the online peers 100 and 400. Their sort keys are "bob" and "400", so 400
  // comes first. The storing callback may stay empty here because the sort key is a known one.
  PeerMatchRules filtered{PeerTabIndex::ab, "load_address_book_peers", [](const Peer& p) { return p.online; }, {}};
  EXPECT_EQ(ids(matchPeers("", "Remote ID", list, filtered)), "400 100");
}

// The loop with a recording query and a server answer given at once.
struct LoopRig {
  // Each query is recorded with the virtual time at which it was made, so tests can check gaps as
  // well as counts. The pump in the body lets the server answer arrive before a test touches the
  // loop; the answer decides the query interval.
  explicit LoopRig(bool publicServer)
      : loop(clock, [this](const std::vector<QString>& ids) { queries.push_back({clock.nowMs(), ids}); },
             [publicServer]() -> QCoro::Task<bool> { co_return publicServer; }) {
    pump();
  }
  std::vector<QString> lastIds() const { return queries.empty() ? std::vector<QString>{} : queries.back().second; }
  int count() const { return static_cast<int>(queries.size()); }
  // The clock and the query list are declared before the loop, so they are built before it and
  // destroyed after it. The loop's callback uses both, so this order must stay.
  VirtualTimerService clock;
  std::vector<std::pair<int64_t, std::vector<QString>>> queries;
  PeersOnlineLoop loop;
};

TEST(PeersOnlineLoop, QueriesOnTheClock) {
  app();
  const std::vector<QString> shown = {"a", "b", "c"};
  struct Case {
    const char* label;
    bool publicServer;
    bool blurred;
    // Virtual milliseconds to run after the load query; no real time is waited.
    int64_t runMs;
    int wantQueries;
  };
  // Counts include the load query. A public server gets 1 + 3 = 4 however long the run, as 120 s
  // would have room for more at 20 s apart. A private one has no such stop in this span: 60 s at 6
  // s gives ten more, 11 in total.
  const Case cases[] = {
      {"public: the load query and three more 20 s apart", true, false, 120000, 4},
      {"public, unfocused: only the load query", true, true, 120000, 1},
      {"private: every 6 s while focused", false, false, 60000, 11},
      {"private, unfocused: only the load query", false, true, 60000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopRig rig(c.publicServer);
    EXPECT_EQ(rig.loop.queryInterval(), c.publicServer ? 20000 : 6000);
    // The focus is taken away before the load, which shows that the load query does not depend on
    // focus while the repeating ones do.
    if (c.blurred) rig.loop.onWindowBlur();
    rig.loop.loadShown(shown);
    EXPECT_EQ(rig.count(), 1);
    EXPECT_EQ(rig.lastIds(), shown);
    rig.clock.advance(c.runMs);
    EXPECT_EQ(rig.count(), c.wantQueries);
    // Starts at 2, so gaps between repeated queries are compared; the gap between the load query
    // and the first repeat is not checked.
    for (std::size_t i = 2; i < rig.queries.size(); ++i)
      EXPECT_GE(rig.queries[i].first - rig.queries[i - 1].first, rig.loop.queryInterval());
  }
}

// A public server stops being asked after the load query and three repeats, so the count rests at
// 4. Regaining focus allows three more, giving 7; focus by itself makes no further load query.
TEST(PeersOnlineLoop, FocusResetsTheCountAndDisposalEndsTheLoop) {
  app();
  LoopRig rig(true);
  rig.loop.loadShown({"a"});
  rig.clock.advance(120000);
  EXPECT_EQ(rig.count(), 4);
  rig.loop.onWindowBlur();
  rig.loop.onWindowFocus();
  rig.clock.advance(120000);
  EXPECT_EQ(rig.count(), 7);
  rig.loop.dispose();
  // Disposal must leave no timer behind on the clock, beyond merely ignoring the ticks that still
  // come.
  EXPECT_EQ(rig.clock.activeCount(), 0u);
  rig.clock.advance(120000);
  EXPECT_EQ(rig.count(), 7);
}

TEST(PeersOnlineLoop, AChangedVisibleSetIsQueriedOnceStable) {
  app();
  LoopRig rig(true);
  rig.loop.onWindowBlur();  // change queries are made unfocused too
  rig.loop.loadShown({"a", "b", "c", "d"});
  rig.clock.advance(500);
  // Starts the wait for a stable set at t = 500. The second change at 900 starts it anew,
  // otherwise a query would have been due soon after 1500.
  rig.loop.onVisibilityChanged("d", false);
  rig.clock.advance(400);  // t = 900
  rig.loop.onVisibilityChanged("c", false);
  rig.clock.advance(1000);  // t = 1900: stable for 1000, not more
  EXPECT_EQ(rig.count(), 1);
  rig.clock.advance(300);
  ASSERT_EQ(rig.count(), 2);
  // The query is made 1200 ms after the last change at 900, not at the first instant past 1000 ms.
  // A test that waits for it must therefore advance by more than a bare second.
  EXPECT_EQ(rig.queries[1].first, 2100);
  // The ids left over from the loaded four, still in their loaded order.
  EXPECT_EQ(rig.lastIds(), (std::vector<QString>{"a", "b"}));
  rig.clock.advance(60000);
  // The set does not change again and the window is unfocused, so neither a change query nor a
  // repeating one may follow.
  EXPECT_EQ(rig.count(), 2);
}

TEST(PeersOnlineLoop, AnUnansweredServerQuestionStartsNoLoop) {
  app();
  VirtualTimerService clock;
  int queries = 0;
  {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then kept in the returned task and surfaces when that is awaited; in a plain
    // function it would escape from the call itself.
    PeersOnlineLoop loop(clock, [&](const std::vector<QString>&) { ++queries; },
                         []() -> QCoro::Task<bool> { throw std::runtime_error("no core"); co_return true; });
    pump();
    loop.loadShown({"a"});
    clock.advance(100000);
    // The failed question counts as the public server.
    EXPECT_EQ(queries, 4);
  }
  // The loop is gone by now while the clock lives on. A timer it had left behind would fire here
  // into a destroyed object.
  clock.advance(100000);
  EXPECT_EQ(queries, 4);
}

// Ids are padded to four digits, so sorting them as text equals sorting by number, and with from
// at 0 the row of "id0005" is 5. The list is returned as text because the events carry it as a
// string inside their own JSON.
std::string peersJson(int count, int from = 0) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = from; i < from + count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id%04d", i);
    list.push_back({{"id", id}, {"username", "user"}, {"hostname", "host"}, {"platform", i % 2 ? "Linux" : "Windows"}});
  }
  return list.dump();
}

class PeersViewTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    installApplicationStyle();
  }
  void open(bool dark = false) {
    ctx_ = &boundContext();
    tabs_ = std::make_unique<PeerTabModel>(ctx_->platformFFI(), ctx_->log(), ctx_->timers());
    window_ = std::make_unique<QWidget>();
    window_->resize(760, 560);
    applyTheme(window_.get(), dark);
  }
  // The tests create the view as a child of the window, which therefore owns it; the returned
  // pointer dies with the window. Waiting for exposure matters because the on-screen checks and
  // the pixel checks need a window that is really shown.
  PeersView* show(PeersView* v) {
    v->setGeometry(window_->rect());
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    pump();
    return v;
  }
  // Blocks until the event has been handled, so the effects on the list can be checked on the next
  // line.
  void send(const nlohmann::ordered_json& evt) { QCoro::waitFor(ctx_->platformFFI().handleGlobalItem(evt.dump())); }
  // Rebuilt from the recorded core calls each time, oldest first. Call it again inside a wait,
  // since an earlier result does not grow.
  std::vector<std::vector<std::string>> queries() {
    std::vector<std::vector<std::string>> out;
    for (auto& args : calls("query_onlines")) out.push_back(args["ids"].get<std::vector<std::string>>());
    return out;
  }
  std::set<std::string> asStd(const std::set<QString>& s) {
    std::set<std::string> out;
    for (auto& q : s) out.insert(q.toStdString());
    return out;
  }
  void TearDown() override {
    // Views refer to the tab model and to the context, so the window that owns them goes first,
    // then the model, then the context.
    window_.reset();
    tabs_.reset();
    ContextTest::TearDown();
  }

  InstanceContext* ctx_ = nullptr;
  std::unique_ptr<PeerTabModel> tabs_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(PeersViewTest, ALoadQueriesEveryShownPeerAndAnOnlineAnswerRepaintsOneRow) {
  // Set before the context is opened, so that the answer to the first online query already names
  // id0007.
  standin::scenario({{"ui", {{"onlines", {"id0007"}}}}});
  open();
  Peers fav(ctx_->platformFFI(), ctx_->log(), "fav peer", "load_fav_peers");
  auto* view = show(new PeersView(*ctx_, fav, *tabs_, {PeerTabIndex::fav, {}, {}}, nullptr, window_.get()));
  // Before the load event the list has no peers, and the favourites tab shows its own hint instead
  // of the general "Empty" text.
  EXPECT_TRUE(view->showsEmpty());
  EXPECT_EQ(view->emptyText()->text(), ctx_->translator().translate("empty_favorite_tip"));

  // 1500 peers are more than the view shows, so the row count below is set by kMaxPeersShown and
  // not by the list.
  send({{"name", "load_fav_peers"}, {"peers", peersJson(1500)}});
  EXPECT_FALSE(view->showsEmpty());
  ASSERT_EQ(view->rows().rowCount(), kMaxPeersShown);
  // Timers on the virtual clock fire when the test moves it, so work that is already due has to be
  // run before the tab model is read.
  clockOf(*ctx_).runDue();
  EXPECT_EQ(tabs_->currentTabCachedPeers().size(), static_cast<std::size_t>(kMaxPeersShown));
  tabs_->setMultiSelectionMode(true);
  // Selecting all must cover the peers the view shows, not the 1500 that were loaded.
  tabs_->selectAll();
  EXPECT_EQ(tabs_->selectedPeers().size(), static_cast<std::size_t>(kMaxPeersShown));
  tabs_->setMultiSelectionMode(false);
  // The stored empty sort key is replaced at the first match.
  EXPECT_TRUE(pumpUntil([&] { return ctx_->bind().getLocalVantileOption("peer-sorting") == "Remote ID"; }));

  ASSERT_TRUE(pumpUntil([&] { return !queries().empty(); }));
  EXPECT_EQ(queries().front().size(), static_cast<std::size_t>(kMaxPeersShown));
  // The stand-in's answer reaches the list.
  ASSERT_TRUE(pumpUntil([&] { return fav.peers()[7]->online; }));

  // Lets the repaint caused by the first answer finish before the spies are attached; otherwise it
  // could be counted as part of the next one.
  pump();
  QSignalSpy changed(&view->rows(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&view->rows(), &QAbstractItemModel::rowsInserted);
  QSignalSpy reset(&view->rows(), &QAbstractItemModel::modelReset);
  QSignalSpy moved(&view->rows(), &QAbstractItemModel::rowsMoved);
  send({{"name", "callback_query_onlines"}, {"onlines", "id0005"}, {"offlines", ""}});
  // An assertion that stops the test, because the lines below index into the first recorded
  // signal.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 5);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 5);
  // A size hint change would ask the list to lay out its items again; an online dot changes the
  // painting alone.
  EXPECT_FALSE(changed[0][2].value<QList<int>>().contains(Qt::SizeHintRole));
  // The row must be updated in place. A reset, for example, would make the list view drop its
  // selection and current item.
  EXPECT_EQ(inserted.count() + reset.count() + moved.count(), 0);
  EXPECT_TRUE(view->rows().at(5).online);
  // The view uses the local list declared above. That local is destroyed when this body ends,
  // before TearDown runs, so the window with its view must go here.
  window_.reset();
}

TEST_F(PeersViewTest, TheCardsOnScreenAreQueriedOnceTheyStandStill) {
  open();
  Peers fav(ctx_->platformFFI(), ctx_->log(), "fav peer", "load_fav_peers");
  auto* view = show(new PeersView(*ctx_, fav, *tabs_, {PeerTabIndex::fav, {}, {}}, nullptr, window_.get()));
  send({{"name", "load_fav_peers"}, {"peers", peersJson(200)}});
  ASSERT_TRUE(pumpUntil([&] { return queries().size() == 1; }));
  // Visibility is compared with the loop's own set below, so the loop must have started first.
  ASSERT_TRUE(pumpUntil([&] { return view->onlineLoop().started(); }));
  const std::set<QString> onScreen = view->cardsOnScreen();
  ASSERT_FALSE(onScreen.empty());
  EXPECT_LT(onScreen.size(), 200u);
  EXPECT_EQ(view->onlineLoop().visibleIds(), onScreen);
  // Queries go out asynchronously: wait for the one of the set on screen.
  const auto queried = [&](const std::set<QString>& want) {
    return pumpUntil([&] {
      for (auto& q : queries())
        if (std::set<std::string>(q.begin(), q.end()) == asStd(want)) return true;
      return false;
    });
  };
  // Longer than the one second of stability plus the delay before the loop notices it; the loop
  // test above needed 1200 ms.
  clockOf(*ctx_).advance(1500);
  EXPECT_TRUE(queried(onScreen));

  // Scrolling to the end replaces the visible set. The 200 peers run from id0000 to id0199, so the
  // last id must be among the cards now shown.
  view->listView()->verticalScrollBar()->setValue(view->listView()->verticalScrollBar()->maximum());
  pump();
  const std::set<QString> atEnd = view->cardsOnScreen();
  EXPECT_NE(atEnd, onScreen);
  EXPECT_TRUE(atEnd.count("id0199"));
  EXPECT_EQ(view->onlineLoop().visibleIds(), atEnd);
  clockOf(*ctx_).advance(1500);
  EXPECT_TRUE(queried(atEnd));
  window_.reset();
}

TEST_F(PeersViewTest, EmptyListsAndFiltersThatMatchNothing) {
  open();
  Peers group(ctx_->platformFFI(), ctx_->log(), "group peer", "load_group_peers", [] { return std::vector<PeerPtr>{}; });
  auto* empty = show(new PeersView(*ctx_, group, *tabs_, {PeerTabIndex::group, {}, {}}, nullptr, window_.get()));
  EXPECT_TRUE(empty->showsEmpty());
  EXPECT_EQ(empty->emptyText()->text(), ctx_->translator().translate("Empty"));
  saveShot(window_.get(), "peers-view-empty");
  // Deleting a child takes it out of its window, so the window will not delete it again. It also
  // has to go before the next view is shown in the same place.
  delete empty;

  AbEnv env;
  env.core = &ctx_->platformFFI();
  env.log = &ctx_->log();
  env.timers = &ctx_->timers();
  AbModel ab(env);
  std::vector<PeerPtr> book = {peer("1", [](Peer& p) { p.tags = nlohmann::ordered_json::array({"work"}); }), peer("2")};
  Peers abPeers(ctx_->platformFFI(), ctx_->log(), "address book peer", "load_address_book_peers",
                [&] { return book; });
  auto* view = show(makeAddressBookPeersView(*ctx_, abPeers, *tabs_, ab, window_.get()));
  EXPECT_EQ(view->rows().rowCount(), 2);
  // No peer carries "home", so no row is left, yet the empty hint stays hidden: it stands for a
  // list without peers, not for a filter that matches nothing.
  ab.selectedTags().assign({"home"});
  EXPECT_EQ(view->rows().rowCount(), 0);
  EXPECT_FALSE(view->showsEmpty());
  // Peer 1 is tagged "work", so the untagged peer 2 is the one that remains. The rows follow the
  // tag selection at once, without a pump.
  ab.selectedTags().assign({"Untagged"});
  ASSERT_EQ(view->rows().rowCount(), 1);
  EXPECT_EQ(view->rows().at(0).peer->id, "2");
  window_.reset();
}

TEST_F(PeersViewTest, TheTabViewsAskTheCoreForTheirLists) {
  open();
  Peers recent(ctx_->platformFFI(), ctx_->log(), "recent peer", "load_recent_peers");
  Peers lan(ctx_->platformFFI(), ctx_->log(), "discovered peer", "load_lan_peers");
  // These views have no parent window, so the pointers own them. They are declared after the lists
  // they use and are therefore destroyed first.
  std::unique_ptr<PeersView> a(makeRecentPeersView(*ctx_, recent, *tabs_));
  std::unique_ptr<PeersView> b(makeDiscoveredPeersView(*ctx_, lan, *tabs_));
  EXPECT_TRUE(pumpUntil([&] {
    return !calls("main_load_recent_peers").empty() && !calls("main_load_lan_peers").empty() &&
           !calls("main_discover").empty();
  }));
}

// The parameter picks the theme: true is dark.
class PeerCardsTest : public PeersViewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeerCardsTest, GesturesHoverAndTheThreeLayouts) {
  open(GetParam());
  AbEnv env;
  env.core = &ctx_->platformFFI();
  env.log = &ctx_->log();
  env.timers = &ctx_->timers();
  AbModel ab(env);
  AbProfile profile;
  profile.name = "Team";
  auto shared = std::make_shared<Ab>(ab, profile, false);
  shared->tagColors.set("work", 0xFFE53935);
  ab.books.put("Team", shared);
  ab.currentName = "Team";
  tabs_->setCurrentTab(static_cast<int>(PeerTabIndex::ab));
  std::vector<PeerPtr> book = {
      peer("123456789", [](Peer& p) {
        p.username = "ana";
        p.hostname = "studio";
        p.platform = "Linux";
        p.password = "secret";
        // The last tag is a number on purpose; the tooltip check below expects it as the text "7".
        p.tags = nlohmann::ordered_json::array({"work", "home", 7});
        p.note = "rack 3";
        p.online = true;
      }),
      peer("987654321", [](Peer& p) {
        p.alias = "Front desk";
        p.hostname = "desk";
        p.platform = "Windows";
      }),
      peer("555000111", [](Peer& p) {
        p.username = "bo";
        p.platform = "Mac OS";
        p.tags = nlohmann::ordered_json::array({"work"});
      }),
  };
  Peers abPeers(ctx_->platformFFI(), ctx_->log(), "address book peer", "load_address_book_peers",
                [&] { return book; });
  auto* view = show(makeAddressBookPeersView(*ctx_, abPeers, *tabs_, ab, window_.get()));
  std::vector<PeerPtr> connected;
  view->setConnect([&](const PeerPtr& p) { connected.push_back(p); });
  std::vector<QString> menus;
  // The hook records the id in place of a real menu, which could otherwise hold up the test.
  view->setMenuHook([&](const PeerPtr& p, QPoint) { menus.push_back(p->id); });
  clockOf(*ctx_).runDue();
  QWidget* vp = view->listView()->viewport();

  const QRect card = view->cardRectOf("987654321");
  ASSERT_EQ(card.size(), QSize(220, 140));
  QTest::mouseDClick(vp, Qt::LeftButton, {}, card.center());
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]->id, "987654321");

  // The pointer over a card draws the primary-coloured border.
  QMouseEvent move(QEvent::MouseMove, QPointF(card.center()), QPointF(vp->mapToGlobal(card.center())), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  // Sent straight to the viewport, so the result does not depend on where the real pointer is.
  QCoreApplication::sendEvent(vp, &move);
  pump();
  EXPECT_EQ(view->cardState().hoveredId, "987654321");
  const QImage shot = vp->grab().toImage();
  const QColor primary = MyTheme::of(view).primary;
  // One pixel inside the left edge at half height, which is on the border and clear of the rounded
  // corners.
  const QColor edge = shot.pixelColor(card.left() + 1, card.center().y());
  // The three channel differences are summed and may reach 60, which leaves room for a border
  // blended with what lies beneath it.
  EXPECT_LE(std::abs(edge.red() - primary.red()) + std::abs(edge.green() - primary.green()) +
                std::abs(edge.blue() - primary.blue()),
            60);

  // The "more" button opens the card's menu (by its hook).
  const QRect more = view->moreRectOf("123456789");
  // The list of connected peers is checked again at the end and must still hold one entry, so this
  // click must not connect.
  QTest::mouseClick(vp, Qt::LeftButton, {}, more.center());
  EXPECT_EQ(menus, std::vector<QString>{"123456789"});

  // Tooltips: the tags of the card, the state on the online dot.
  const QRect tagged = view->cardRectOf("123456789");
  QHelpEvent tip(QEvent::ToolTip, tagged.center(), vp->mapToGlobal(tagged.center()));
  QCoreApplication::sendEvent(vp, &tip);
  EXPECT_EQ(QToolTip::text(), ctx_->translator().translate("Tags") + ": work, home, 7");
  const QPoint dot = PeerCardDelegate::onlineDotCenter(PeerUiType::grid, tagged).toPoint();
  QHelpEvent dotTip(QEvent::ToolTip, dot, vp->mapToGlobal(dot));
  QCoreApplication::sendEvent(vp, &dotTip);
  // The stand-in's answer to the view's load query may have set the state meanwhile.
  EXPECT_EQ(QToolTip::text(), ctx_->translator().translate(book[0]->online ? "Online" : "Offline"));
  QToolTip::hideText();

  const QString dark = GetParam() ? "-dark" : "-light";
  saveShot(window_.get(), "peer-cards-grid" + dark);
  // The layout is held in an object shared through the context, not in the view. Changing it here
  // reaches the open view after a pump.
  auto& shared_ = ctx_->single<PeerViewShared>();
  shared_.cardUiType = PeerUiType::tile;
  pump();
  EXPECT_EQ(view->cardRectOf("987654321").size(), QSize(220, 42));
  saveShot(window_.get(), "peer-cards-tile" + dark);
  shared_.cardUiType = PeerUiType::list;
  pump();
  EXPECT_EQ(view->cardRectOf("987654321").height(), 45);
  // In the list layout a card stretches across the 760 pixel window instead of keeping the fixed
  // 220 of the other two.
  EXPECT_GT(view->cardRectOf("987654321").width(), 600);

  // Multi-selection: a click selects, a double click connects nothing.
  tabs_->setMultiSelectionMode(true);
  pump();
  QTest::mouseClick(vp, Qt::LeftButton, {}, view->cardRectOf("555000111").center());
  EXPECT_TRUE(tabs_->isPeerSelected("555000111"));
  // A long press selects too; its release does not toggle again.
  const QPoint held = view->cardRectOf("123456789").center();
  QTest::mousePress(vp, Qt::LeftButton, {}, held);
  // The long press runs on the virtual clock, so the button is held for the full time without a
  // real wait.
  clockOf(*ctx_).advance(PeersView::kLongPressMs);
  EXPECT_TRUE(tabs_->isPeerSelected("123456789"));
  QTest::mouseRelease(vp, Qt::LeftButton, {}, held);
  EXPECT_TRUE(tabs_->isPeerSelected("123456789"));
  QTest::mouseDClick(vp, Qt::LeftButton, {}, view->cardRectOf("987654321").center());
  // Still the one connection from the double click made before selection mode was on.
  EXPECT_EQ(connected.size(), 1u);
  pump();
  saveShot(window_.get(), "peer-cards-list-selecting" + dark);
  tabs_->setMultiSelectionMode(false);
  pump();
  saveShot(window_.get(), "peer-cards-list" + dark);
  // Puts the shared layout back to the one the test began with.
  shared_.cardUiType = PeerUiType::grid;
  window_.reset();
}

INSTANTIATE_TEST_SUITE_P(Themes, PeerCardsTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

// A device passes when it meets both the search and the selection. The search compares its login
// user and device group with the listed users and groups, so a name that is not listed finds
// nothing, though with no search such devices still pass.
TEST(MyGroupPeerView, FilterOnTheSearchTextAndTheSelection) {
  GroupModel group(AbEnv{});
  auto user = [](const char* name, const char* display) {
    UserPayload u;
    u.name = name;
    u.displayName = display;
    return u;
  };
  // The last two users have a blank and an empty display name, which makes the filter fall back on
  // the login name.
  group.users.assign({user("sam1", "Sam"), user("u7", "Dana"), user("zed", "  "), user("ops", "")});
  group.deviceGroups.assign({DeviceGroupPayload{"Ops Team"}, DeviceGroupPayload{"ops"}});
  auto device = [](const char* id, const char* login, const char* deviceGroup) {
    return peer(id, [&](Peer& p) {
      p.loginName = login;
      p.deviceGroupName = deviceGroup;
    });
  };
  // A: a listed user in a listed group; B: a listed user in a group nobody lists; C: a user
  // nobody lists in a listed group; D: the user and the group that share a name.
  const std::vector<PeerPtr> devices = {device("A", "sam1", "Ops Team"), device("B", "u7", "lab"),
                                        device("C", "ghost", "Ops Team"), device("D", "ops", "ops"),
                                        device("E", "zed", "lab"), device("F", "ops", "lab")};
  struct Case {
    const char* label;
    QString search, selected;
    // Tells which field the selected name is compared with: the device group when true, the login
    // user when false. "ops" therefore gives D as a group, but D and F as a user.
    bool groupSelected;
    const char* want;
  };
  // The search "ops" passes A and C through the group "Ops Team", F through the user "ops", and D
  // through both. With "team" and the user sam1, the search leaves A and C and the selection then
  // drops C, whose user is "ghost".
  const Case cases[] = {
      {"nothing narrows", "", "", false, "A B C D E F"},
      {"a user's name in any case", "SAM", "", false, "A"},
      {"a user's display name", "dan", "", false, "B"},
      {"a blank display name counts as the name", "ze", "", false, "E"},
      {"a listed group's name", "team", "", false, "A C"},
      {"a group nobody lists", "lab", "", false, ""},
      {"a login user nobody lists", "ghost", "", false, ""},
      {"user and group by one text", "ops", "", false, "A C D F"},
      {"the selected group", "", "Ops Team", true, "A C"},
      {"the selected user", "", "ops", false, "D F"},
      {"a group named like the user", "", "ops", true, "D"},
      {"a selection nothing carries", "", "nobody", true, ""},
      {"search and selection together", "team", "sam1", false, "A"},
      {"a selection the search hides", "dan", "Ops Team", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All three inputs are set for each case, because the model is shared and would otherwise keep
    // the values of the case before.
    group.searchAccessibleItemNameText = c.search;
    group.selectedAccessibleItemName = c.selected;
    group.isSelectedDeviceGroup = c.groupSelected;
    std::vector<PeerPtr> passed;
    for (const PeerPtr& p : devices)
      if (MyGroupPeerView::filter(group, *p)) passed.push_back(p);
    EXPECT_EQ(ids(passed), c.want);
  }
}

}  // namespace
}  // namespace korvane::testing
