// The ID suggestions: the merge of the four sources, the debounced online queries on the
// virtual clock against the stand-in core, the online callbacks of any asker, the end of
// the loader, and the suggestion row.
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "common/debug_log.hpp"
#include "common/widgets/id_autocomplete.hpp"
#include "instance_context_fixture.hpp"
#include "main/theme.hpp"
#include "models/ab_model.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

PeerPtr rec(const json& j) { return std::make_shared<Peer>(Peer::fromJson(j)); }
// The flag is set on the finished record instead of going through the JSON, so a test states the
// online state directly.
PeerPtr rec(const char* id, bool online = false, const char* alias = "") {
  auto p = rec(json{{"id", id}, {"alias", alias}});
  p->online = online;
  return p;
}

// Writes a record as id, then "=alias" and "/platform" when not empty, then "+" or "-" and a
// space. An offline Linux record 111 with alias Office becomes "111=Office/Linux- ". The space
// follows the last record too, so expected texts must end with one.
std::string describe(const std::vector<PeerPtr>& list) {
  std::string out;
  for (auto& p : list) {
    out += p->id.toStdString();
    if (!p->alias.isEmpty()) out += "=" + p->alias.toStdString();
    if (!p->platform.isEmpty()) out += "/" + p->platform.toStdString();
    out += p->online ? "+ " : "- ";
  }
  return out;
}

TEST(AutocompleteMerge, OrderAndDuplicatesFollowTheSources) {
  struct Case {
    const char* label;
    std::vector<PeerPtr> ab, group, lan, recent;
    QStringList ids;
    std::string want;
  };
  // In the second case the book gives 1 as Box and offline, and the recent list gives it as other
  // and online: the first alias stays and the online flag is added, hence "1=Box+ ". In the
  // fourth, the ids 1, 9, empty, 9 add just one row, because 1 already has a record, the empty
  // text is skipped and the second 9 is a repeat.
  const Case cases[] = {
      {"sources in order", {rec("1")}, {rec("2")}, {rec("3")}, {rec("4")}, {}, "1- 2- 3- 4- "},
      {"the book's alias wins, online from a later source", {rec("1", false, "Box")}, {}, {},
       {rec("1", true, "other")}, {}, "1=Box+ "},
      {"an offline later record leaves it online", {}, {rec("7", true)}, {rec("7", false)}, {}, {}, "7+ "},
      {"a recent id without record", {}, {}, {}, {rec("1")}, {"1", "9", "", "9"}, "1- 9- "},
      {"empty ids skipped", {rec("")}, {rec("")}, {rec("5")}, {rec("")}, {""}, "5- "},
      {"repeats inside one source", {rec("1"), rec("1", true, "b")}, {}, {}, {}, {}, "1+ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The argument order is the ranking: an id takes its place and alias from the first list that
    // names it.
    auto merged = mergeAutocompletePeers(c.ab, c.group, c.lan, c.recent, c.ids);
    EXPECT_EQ(describe(merged), c.want);
  }
  // The merged records are copies: their flags never reach the sources.
  auto source = rec("1");
  auto merged = mergeAutocompletePeers({source}, {}, {}, {}, {});
  merged[0]->online = true;
  EXPECT_FALSE(source->online);
  // An id known from the recent ids alone still gets a full record, with empty texts for the rest.
  auto bare = mergeAutocompletePeers({}, {}, {}, {}, {"42"});
  EXPECT_EQ(bare[0]->platform, "");
  EXPECT_EQ(bare[0]->username, "");
}

TEST(AutocompleteMerge, QueryIdsAreTheFirstTwentyDistinct) {
  std::vector<PeerPtr> options;
  for (int i = 0; i < 30; ++i) {
    options.push_back(rec(std::to_string(i).c_str()));
    // Multiples of three come twice and an empty id follows multiples of five, so the first twenty
    // entries reach no further than id 12. Getting 0 to 19 therefore needs repeats and empties
    // dropped before the limit of twenty is counted.
    if (i % 3 == 0) options.push_back(rec(std::to_string(i).c_str()));
    if (i % 5 == 0) options.push_back(rec(""));
  }
  QStringList want;
  for (int i = 0; i < 20; ++i) want.push_back(QString::number(i));
  EXPECT_EQ(autocompleteOnlineQueryIds(options), want);
  EXPECT_TRUE(autocompleteOnlineQueryIds({rec(""), rec("")}).isEmpty());
}

TEST(AutocompleteMerge, OnlineStatesFromTheTwoSets) {
  struct Case {
    const char* label;
    bool before;
    bool inOnline, inOffline;
    bool after, changed;
  };
  // Being in the online set wins over being in the offline set, and an id in neither keeps its
  // state. The last column is the return value, which is true just when the flag really flipped:
  // "stays online" ends with true and false.
  const Case cases[] = {
      {"goes online", false, true, false, true, true},     {"stays online", true, true, false, true, false},
      {"goes offline", true, false, true, false, true},    {"stays offline", false, false, true, false, false},
      {"both lists: online", false, true, true, true, true}, {"both lists keep online", true, true, true, true, false},
      {"named nowhere", true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = rec("1", c.before);
    QSet<QString> on, off;
    if (c.inOnline) on.insert("1");
    if (c.inOffline) off.insert("1");
    // The offline set comes before the online set. Both have the same type, so swapping them would
    // compile and reverse the results. The record is updated in place, which is why p can be read
    // afterwards.
    EXPECT_EQ(updateAutocompletePeerOnlineStates({p}, off, on), c.changed);
    EXPECT_EQ(p->online, c.after);
  }
}

struct AbEnvState {
  std::vector<PeerPtr> group;
};

// Signed in as alice but without a server, so the book model can be used while a request through
// send fails.
AbEnv offlineAbEnv(InstanceContext& ctx) {
  AbEnv env;
  // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
  // exception then travels in the returned task and appears when that is awaited, not at the call.
  env.send = [](QUrl, AbMethod, AbHeaders, std::optional<QString>) -> QCoro::Task<AbReply> {
    throw std::runtime_error("no server");
    co_return AbReply{};
  };
  env.httpHeaders = [] { return AbHeaders{}; };
  env.translate = [](const QString& t) { return t; };
  env.toast = [](const QString&, AbToastKind) {};
  env.isLogin = [] { return true; };
  env.networkError = [] { return QString(); };
  env.userName = [] { return QString("alice"); };
  env.signOut = []() -> QCoro::Task<> { co_return; };
  env.isCustomClient = [] { return false; };
  env.groupPeers = [] { return std::vector<PeerPtr>{}; };
  // These three are plain pointers into the context, which has to outlive the model built from
  // this environment.
  env.core = &ctx.platformFFI();
  env.log = &ctx.log();
  env.timers = &ctx.timers();
  return env;
}

class AutocompleteTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx_ = &boundContext();
    ffi_ = &ctx_->platformFFI();
    recent_ = std::make_unique<Peers>(*ffi_, ctx_->log(), "recent peer", "load_recent_peers");
    lan_ = std::make_unique<Peers>(*ffi_, ctx_->log(), "lan peer", "load_lan_peers");
    ab_ = std::make_unique<AbModel>(offlineAbEnv(*ctx_));
    auto book = std::make_shared<Ab>(*ab_, AbProfile{"g-me", kPersonalAbName, "alice", "", std::nullopt, 1}, true);
    // Alias and platform are filled in so that a merged row shows whether the book's record or
    // another source's record for 111 was used.
    book->peers.assign({rec(json{{"id", "111"}, {"alias", "Office"}, {"platform", "Linux"}})});
    ab_->books.put(kPersonalAbName, book);
    // Kept so that tests can swap the book's records behind the model and then announce the change
    // themselves.
    book_ = book;
    // Has to come last, because sources() dereferences recent_ and lan_ and reads ab_.
    loader_ = std::make_unique<AllPeersLoader>(sources());
  }
  // Takes things down in the reverse order of SetUp and before the base class ends: the loader
  // before its sources, and the book handle before the model the book was constructed with.
  void TearDown() override {
    loader_.reset();
    book_.reset();
    ab_.reset();
    lan_.reset();
    recent_.reset();
    ContextTest::TearDown();
  }
  // The group source has a single listener slot. A later registration replaces the earlier one and
  // a removal empties the slot whoever filled it, so loaders made from these sources should be
  // used one after another.
  AllPeersSources sources() {
    return AllPeersSources{*ffi_,
                           ctx_->timers(),
                           ctx_->log(),
                           *recent_,
                           *lan_,
                           ab_.get(),
                           [this] { return group_; },
                           [this](std::function<void()> fn) { groupListener_ = std::move(fn); },
                           [this] { groupListener_ = nullptr; }};
  }
  // The loader passes its state change in as a function, so the callback must run it before
  // counting the redraw; without that call the change would be lost.
  void init() {
    loader_->init([this](const std::function<void()>& change) {
      change();
      ++redraws_;
    });
  }
  // Waits for the handler's task to finish, so a check on the next line sees what the event did.
  void send(const json& event) { QCoro::waitFor(ffi_->handleGlobalItem(event.dump())); }
  // The records travel as JSON text inside the event, not as a nested array, hence the inner dump.
  // The ids field is left out entirely when no ids are given.
  static json loadEvent(const char* name, const json& peers, const char* ids = nullptr) {
    json e = {{"name", name}, {"peers", peers.dump()}};
    if (ids) e["ids"] = ids;
    return e;
  }
  // A null argument leaves its field out, which is a different input from an empty text.
  static json onlines(const json& on, const json& off) {
    json e = {{"name", "callback_query_onlines"}};
    if (!on.is_null()) e["onlines"] = on;
    if (!off.is_null()) e["offlines"] = off;
    return e;
  }
  // The first load; when it asks the core for the discovered list, waits (bounded) for
  // that list's answer so that it cannot arrive in the middle of a later check.
  void firstLoad() {
    int loads = 0;
    auto c = lan_->addListener([&] { ++loads; });
    // Read before getAllPeers, since the answer to that call may fill the list and hide that a
    // request was made.
    const bool asks = lan_->peers().empty();
    loader_->getAllPeers();
    if (asks) {
      EXPECT_TRUE(pumpUntil([&] { return loads > 0; }));
    }
    // The listener refers to the local counter, so it must be gone before this function returns.
    Notifier::removeListener(c);
  }
  std::size_t queries() { return calls("query_onlines").size(); }
  // Every id the stand-in core's last query_onlines call asked for.
  std::set<std::string> lastQuery() {
    // A set, so the checks cover which ids were asked for and not their order. It stays empty when
    // no query has been made.
    std::set<std::string> out;
    auto all = calls("query_onlines");
    if (!all.empty())
      for (auto& id : all.back()["ids"]) out.insert(id.get<std::string>());
    return out;
  }
  VirtualTimerService& clock() { return clockOf(*ctx_); }
  // The suggestions of the page for the merged list.
  std::vector<PeerPtr> options() { return loader_->peers(); }

  InstanceContext* ctx_ = nullptr;
  PlatformFFI* ffi_ = nullptr;
  std::unique_ptr<Peers> recent_, lan_;
  std::unique_ptr<AbModel> ab_;
  std::shared_ptr<Ab> book_;
  std::vector<PeerPtr> group_;
  std::function<void()> groupListener_;
  std::unique_ptr<AllPeersLoader> loader_;
  int redraws_ = 0;
};

TEST_F(AutocompleteTest, FirstLoadMergesEverySourceAndFollowsTheirUpdates) {
  send(loadEvent("load_recent_peers", json::array({{{"id", "111"}, {"alias", "old"}}, {{"id", "222"}}}),
                 "111,222,333"));
  group_ = {rec(json{{"id", "444"}, {"platform", "Windows"}})};
  init();
  ASSERT_TRUE(groupListener_);
  EXPECT_FALSE(loader_->isPeersLoaded());
  firstLoad();
  EXPECT_TRUE(loader_->isPeersLoaded());
  EXPECT_FALSE(loader_->isPeersLoading());
  // 111 is in both the book and the recent list and takes the book's place and alias, 444 comes
  // from the group, 222 from the recent records, and 333 has no record, just its entry in the ids.
  EXPECT_EQ(describe(loader_->peers()), "111=Office/Linux- 444/Windows- 222- 333- ");
  // Only the empty discovered list was asked for.
  EXPECT_TRUE(calls("main_load_recent_peers").empty());
  loader_->getAllPeers();  // loaded: nothing again
  EXPECT_EQ(calls("main_load_lan_peers").size(), 1u);

  // Every source's notification merges again.
  send(loadEvent("load_lan_peers", json::array({{{"id", "555"}}})));
  EXPECT_EQ(describe(loader_->peers()), "111=Office/Linux- 444/Windows- 555- 222- 333- ");
  // Replacing the records is not relied on to notify anyone, so the model's update callback is
  // called by hand. With 111 gone from the book, its recent record takes over: the alias turns to
  // "old" and the row moves back among the recent ones.
  book_->peers.assign({rec(json{{"id", "666"}})});
  ab_->callbackPeerUpdate();
  EXPECT_EQ(describe(loader_->peers()), "666- 444/Windows- 555- 111=old- 222- 333- ");
  group_.clear();
  groupListener_();
  EXPECT_EQ(describe(loader_->peers()), "666- 555- 111=old- 222- 333- ");
  // The first load and the three source updates make four; more redraws are allowed.
  EXPECT_GE(redraws_, 4);
}

TEST_F(AutocompleteTest, QueriesWaitForTypingToPauseAndAreNotRepeatedWithinFiveSeconds) {
  json many = json::array();
  // Thirty records, so that the limit of twenty ids per query has something to cut off.
  for (int i = 0; i < 30; ++i) many.push_back({{"id", std::to_string(1000 + i)}});
  standin::scenario({{"ui", {{"onlines", {"1000", "1001"}}}}});
  send(loadEvent("load_recent_peers", many));
  init();
  firstLoad();
  // A baseline, so the checks below count just the queries made from here on.
  const std::size_t before = queries();

  // Each new text restarts the wait.
  loader_->queryOnlines(options());
  clock().advance(200);
  loader_->queryOnlines(options());
  clock().advance(200);
  EXPECT_TRUE(loader_->queryPending());
  EXPECT_EQ(queries(), before);
  // The second call restarted the wait at 200 ms, so 400 ms have passed without a query. These 100
  // ms bring the time since that call to 300, and the query goes out.
  clock().advance(100);
  EXPECT_TRUE(pumpUntil([&] { return queries() == before + 1; }));
  // The book's record first, then the first 19 recent ones.
  std::set<std::string> want = {"111"};
  for (int i = 0; i < 19; ++i) want.insert(std::to_string(1000 + i));
  EXPECT_EQ(lastQuery(), want);
  // The stand-in answers through the global stream; the suggestions follow.
  EXPECT_TRUE(pumpUntil([&] { return loader_->peers()[1]->online && loader_->peers()[2]->online; }));
  // The checks for repeats compare against this recorded set, so it must be in place before they
  // start.
  EXPECT_TRUE(pumpUntil([&] { return loader_->lastQueriedIds().size() == 20; }));
  // Index 0 is the book's 111, so 1 and 2 are the ids 1000 and 1001 that the scenario reports as
  // online.
  EXPECT_TRUE(loader_->currentOptions()[1]->online);
  EXPECT_FALSE(loader_->peers()[3]->online);

  // The same set again within 5 s: no query is even scheduled.
  clock().advance(3000);
  loader_->queryOnlines(options());
  EXPECT_FALSE(loader_->queryPending());
  // A different set is.
  const std::vector<PeerPtr> all = options();
  // Three ids instead of twenty make a different set, which is not held back by the five-second
  // rule.
  std::vector<PeerPtr> fewer(all.begin(), all.begin() + 3);
  loader_->queryOnlines(fewer);
  EXPECT_TRUE(loader_->queryPending());
  loader_->queryOnlines(options());  // back before it fired: cancelled, not asked
  EXPECT_FALSE(loader_->queryPending());
  // Back to the first set once 5 s have passed: asked again.
  clock().advance(2100);
  // 3000 and 2100 ms make 5100 since the query, just past the five seconds, so the same set may be
  // asked for again.
  loader_->queryOnlines(options());
  EXPECT_TRUE(loader_->queryPending());
  clock().advance(300);
  EXPECT_TRUE(pumpUntil([&] { return queries() == before + 2; }));
  EXPECT_EQ(lastQuery(), want);
  // Nothing to ask for: no timer.
  loader_->queryOnlines({rec("")});
  EXPECT_FALSE(loader_->queryPending());
}

TEST_F(AutocompleteTest, CallbacksOfAnyAskerUpdateAndBadFieldsChangeNothing) {
  send(loadEvent("load_recent_peers", json::array({{{"id", "1"}}, {{"id", "2"}}, {{"id", "3"}}})));
  init();
  firstLoad();
  loader_->queryOnlines(options());
  // An answer to a peer tab's query names some of the suggestions.
  send(onlines("1,,3", "2"));
  // The empty piece between the two commas is skipped. The clock has not moved since queryOnlines,
  // so the loader's own query is still waiting and these states come purely from the event.
  EXPECT_EQ(describe(loader_->peers()), "111=Office/Linux- 1+ 2- 3+ ");
  EXPECT_TRUE(loader_->currentOptions()[1]->online);
  send(onlines("2", "2,3"));  // in both lists: online
  // 1 is named in neither text and keeps its online state from the answer before.
  EXPECT_EQ(describe(loader_->peers()), "111=Office/Linux- 1+ 2+ 3- ");

  const int redraws = redraws_;
  struct Case {
    const char* label;
    json on, off;
  };
  // The lists case would turn 3 online and 1 offline if arrays were accepted, so unchanged rows
  // show that the fields are ignored unless they are texts.
  const Case cases[] = {
      {"both missing", nullptr, nullptr},
      {"numbers", 1, 3},
      {"lists", json::array({"3"}), json::array({"1"})},
      {"objects", json::object({{"1", true}}), json::object()},
      {"empty texts", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    send(onlines(c.on, c.off));
    EXPECT_EQ(describe(loader_->peers()), "111=Office/Linux- 1+ 2+ 3- ");
  }
  EXPECT_EQ(redraws_, redraws);
  // The last sets stay in force for a later merge.
  send(onlines("111", "1,2"));
  send(loadEvent("load_recent_peers", json::array({{{"id", "1"}}, {{"id", "2"}}})));
  // The new recent records and the book's record carry no online flag, so 111 can show as online
  // just because the last answer is applied again after the merge.
  EXPECT_EQ(describe(loader_->peers()), "111=Office/Linux+ 1- 2- ");
}

TEST_F(AutocompleteTest, NothingHappensAfterClear) {
  send(loadEvent("load_recent_peers", json::array({{{"id", "1"}}, {{"id", "2"}}})));
  init();
  firstLoad();
  loader_->queryOnlines(options());
  clock().advance(300);  // the query is sent; its return comes after the end
  loader_->clear();
  const int redraws = redraws_;
  const std::string before = describe(loader_->peers());
  EXPECT_FALSE(groupListener_);
  send(onlines("1,2", ""));
  send(loadEvent("load_recent_peers", json::array({{{"id", "9"}}})));
  ab_->callbackPeerUpdate();
  loader_->getAllPeers();
  loader_->queryOnlines({rec("5")});
  EXPECT_FALSE(loader_->queryPending());
  EXPECT_TRUE(loader_->currentOptions().empty());
  // Lets the query that was sent before clear reach the core, and the pump after it gives the late
  // return a chance to do harm. Checking sooner could pass before anything had happened.
  EXPECT_TRUE(pumpUntil([&] { return queries() >= 1; }));
  pump();
  EXPECT_EQ(describe(loader_->peers()), before);
  EXPECT_EQ(redraws_, redraws);
  EXPECT_TRUE(loader_->lastQueriedIds().isEmpty());

  // Pages made and ended many times leave one handler and no listeners behind.
  for (int i = 0; i < 50; ++i) {
    AllPeersLoader l(sources());
    l.init([](const std::function<void()>& c) { c(); });
    l.getAllPeers();
    l.queryOnlines(l.peers());
    l.clear();
  }
  EXPECT_TRUE(ab_->peerUpdateListeners.empty());
  EXPECT_FALSE(groupListener_);
  int fresh = 0;
  AllPeersLoader last(sources());
  last.init([&](const std::function<void()>& c) {
    c();
    ++fresh;
  });
  last.getAllPeers();
  send(onlines("9", ""));  // the recent list's record goes online and notifies
  // The single listener belongs to the loader in use, so the fifty before it left none.
  EXPECT_EQ(ab_->peerUpdateListeners.size(), 1u);
  // One redraw for the load and one for 9 going online, which is in the recent list since the
  // event sent after the first loader's clear.
  EXPECT_GE(fresh, 2);
  last.clear();
}

class AutocompleteTileTest : public ContextTest {};

TEST_F(AutocompleteTileTest, RowsWithAliasBareIdAndTags) {
  boundContext();
  json tags = json::array();
  // More tags than the 25 dots a row draws, while the tooltip is expected to name them up to t29.
  for (int i = 0; i < 30; ++i) tags.push_back("t" + std::to_string(i));
  auto tagged = rec(json{{"id", "123456789"}, {"alias", "Escritório"}, {"username", "ana"}, {"hostname", "pc1"},
                         {"platform", "Windows"}, {"tags", tags}});
  tagged->online = true;
  auto bare = rec(json{{"id", "987654321"}});
  // One tag is a number, and the tooltip must still show it, as the text 7.
  auto hostOnly = rec(json{{"id", "5"}, {"hostname", "srv"}, {"platform", "Linux"}, {"tags", json::array({"a", 7})}});

  for (bool dark : {false, true}) {
    QWidget page;
    applyTheme(&page, dark);
    page.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&page);
    std::vector<std::string> selected;
    std::vector<AutocompletePeerTile*> tiles;
    for (auto& p : {tagged, bare, hostOnly}) {
      // The click handler copies the shared pointer, so it holds the record after the loop is
      // over, but refers to the one list of selections shared by the rows.
      auto* t = new AutocompletePeerTile(
          p, [&selected, p] { selected.push_back(p->id.toStdString()); },
          [](const QString& tag) { return tag == "t0" ? 0xFFFF0000u : 0xFF2196F3u; },
          [](const QString& text) { return "T(" + text + ")"; }, &page);
      layout->addWidget(t);
      tiles.push_back(t);
    }
    page.resize(360, 170);
    page.show();
    pump();
    EXPECT_EQ(tiles[0]->titleText(), QString::fromUtf8("Escritório"));
    EXPECT_EQ(tiles[0]->subtitleText(), "ana@pc1");
    EXPECT_EQ(tiles[0]->tagDotCount(), 25);
    EXPECT_TRUE(tiles[0]->toolTip().startsWith("T(Tags): t0, t1, "));
    EXPECT_TRUE(tiles[0]->toolTip().endsWith(", t29"));
    // Without an alias the title is the id in groups of three digits; the selection below still
    // reports the plain id.
    EXPECT_EQ(tiles[1]->titleText(), "987 654 321");
    EXPECT_EQ(tiles[1]->subtitleText(), "");
    EXPECT_EQ(tiles[1]->toolTip(), "");
    EXPECT_EQ(tiles[2]->subtitleText(), "srv");
    EXPECT_EQ(tiles[2]->toolTip(), "T(Tags): a, 7");
    EXPECT_EQ(tiles[0]->height(), 47);
    // The second row is clicked before the first, so the expected order proves that each row
    // reports its own id.
    QTest::mouseClick(tiles[1], Qt::LeftButton, {}, QPoint(200, 20));
    QTest::mouseClick(tiles[0], Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(selected, (std::vector<std::string>{"987654321", "123456789"}));
    saveShot(&page, dark ? "id-autocomplete-dark" : "id-autocomplete-light");
  }
}

}  // namespace
}  // namespace korvane::testing
