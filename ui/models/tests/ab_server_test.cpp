// The address books against the fake account server, through both HTTP routes (the
// core's and the UI's own client): every request's bytes, the paging, the reply tables,
// the legacy book and the recent-session sync on the virtual clock.
#include <QString>

#include <zlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "account_server_fixture.hpp"
#include "common/debug_log.hpp"
#include "instance_context_fixture.hpp"
#include "main/http_env.hpp"
#include "models/ab_model.hpp"
#include "models/http_service.hpp"

namespace korvane {
namespace {

using testing::FakeAccountServer;
using testing::pumpUntil;
using json = nlohmann::ordered_json;

using Route = testing::HttpRoute;

// One message the model showed, kept in the order shown, so back() is the newest one.
struct Toast {
  QString text;
  AbToastKind kind;
};

// What the environment's callbacks write to and read from. The callbacks hold it by reference, so
// a test can change login under a living model, and the table tests clear it in place with st_ =
// {}.
struct EnvState {
  bool login = true;
  std::vector<Toast> toasts;
  int signOuts = 0;
};

// Builds the model's environment around ctx and st. The lambdas and raw pointers refer to both
// without owning them, so both must outlive the model built from the result.
AbEnv makeEnv(InstanceContext& ctx, EnvState& st, bool mainWindow = false) {
  AbEnv env;
  env.send = abHttpSender(httpEnv(ctx));
  env.httpHeaders = [&ctx] { return http::getHttpHeaders(ctx.bind()); };
  // The wrapping makes translation visible in the expected texts: "T(pull_ab_failed_tip): T(boom)"
  // shows that both halves were translated, while a plain "no rights" shows a text passed on as it
  // came.
  env.translate = [](const QString& t) { return "T(" + t + ")"; };
  env.toast = [&st](const QString& t, AbToastKind k) { st.toasts.push_back({t, k}); };
  env.isLogin = [&st] { return st.login; };
  env.networkError = [] { return QString(); };
  env.userName = [] { return QString("alice"); };
  // Counts the call and leaves login as it is, so the rest of a test still runs as a signed-in
  // user after a 401.
  env.signOut = [&st]() -> QCoro::Task<> {
    ++st.signOuts;
    co_return;
  };
  env.isCustomClient = [] { return false; };
  env.groupPeers = [] { return std::vector<PeerPtr>{}; };
  env.core = &ctx.platformFFI();
  env.log = &ctx.log();
  env.timers = &ctx.timers();
  env.mainWindow = mainWindow;
  return env;
}

// Stores the task's result and then raises the flag; with this order a caller that sees *done true
// can read *out. The task is taken by value so that it lives in this coroutine's frame, while out
// and done must stay alive until the flag is raised.
template <typename T>
QCoro::Task<> into(QCoro::Task<T> task, std::optional<T>* out, bool* done) {
  *out = co_await std::move(task);
  *done = true;
}
QCoro::Task<> intoVoid(QCoro::Task<> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

// A peer with the members a server-side book sends. json is an ordered type here, so the order
// written below is the order dump() gives, and tests that compare request bodies byte by byte
// depend on it.
json peerJson(const std::string& id, const std::string& alias = "") {
  return {{"id", id}, {"hash", ""}, {"password", ""}, {"username", "u" + id}, {"hostname", "h" + id},
          {"platform", "Linux"}, {"alias", alias}, {"tags", json::array()}, {"forceAlwaysRelay", "false"},
          {"rdpPort", ""}, {"rdpUsername", ""}, {"loginName", ""}, {"device_group_name", ""},
          {"note", ""}, {"same_server", nullptr}};
}

// Pads to three digits, 7 becoming "007", so that ids and names sort as their numbers do. i must
// lie in 0 to 999: with four digits the unsigned subtraction wraps and the string constructor
// throws.
std::string pad3(int i) {
  std::string s = std::to_string(i);
  return std::string(3 - s.size(), '0') + s;
}

// Runs each test once per HTTP route. A test first describes the server's data with state(), then
// calls signedIn(), which sets ctx_, then model(), which builds on ctx_; run() and pull() drive
// the model's coroutines from the test body until they end.
class AbServerTest : public testing::ContextTest, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    server_ = std::make_unique<FakeAccountServer>();
  }
  void TearDown() override {
    // The model goes first because its environment points at the context's timers, log and core,
    // and its requests go to the server. The base class takes the context down last.
    model_.reset();
    server_.reset();
    ContextTest::TearDown();
  }
  // A signed-in context pointed at the fake server, on the route of the test.
  InstanceContext& signedIn() {
    auto& ctx = boundContext();
    testing::signInAt(ctx.bind(), *server_, GetParam());
    // model() and step() use this pointer, so signedIn() has to come before either of them.
    ctx_ = &ctx;
    return ctx;
  }
  // Replaces the model of an earlier call; the new one is built before the old one is destroyed.
  // References taken from the earlier model, or from its books, are invalid afterwards.
  AbModel& model(bool mainWindow = false) {
    model_ = std::make_unique<AbModel>(makeEnv(*ctx_, st_, mainWindow));
    return *model_;
  }
  // Waits (bounded) for a task; the core route's polls move on the virtual clock.
  template <typename T>
  T run(QCoro::Task<T> task) {
    std::optional<T> out;
    bool done = false;
    // The wrapper task is kept in a local until the wait ends, together with the out and done it
    // writes to.
    auto w = into(std::move(task), &out, &done);
    EXPECT_TRUE(pumpUntil([&] { return step(done); }, 20000));
    return *out;
  }
  // Overload for tasks without a result. As a non-template it wins over the template above, which
  // would need std::optional<void>, a type that cannot exist.
  void run(QCoro::Task<> task) {
    bool done = false;
    auto w = intoVoid(std::move(task), &done);
    EXPECT_TRUE(pumpUntil([&] { return step(done); }, 20000));
  }
  // A list pull; the current book chosen on the way is pulled alongside it.
  void pull(AbModel& m) {
    run(m.pullAb(ForcePullAb::listAndCurrent));
    EXPECT_TRUE(pumpUntil([&] {
      bool busy = false;
      // The books are looked up afresh on each check, and one book still pulling is enough to go
      // on waiting.
      for (auto& [k, b] : m.books.items()) busy = busy || b->pulling;
      return step(!busy);
    }, 20000));
  }
  // Meant as the condition of pumpUntil: it passes done through and, while that is false on the
  // core route, moves the virtual clock on by one poll interval. Without this the core route's
  // polls would not come due and the wait would run into its limit. The other route needs no clock
  // movement.
  bool step(bool done) {
    if (!done && GetParam() == Route::core) clockOf(*ctx_).advance(http::kCorePollMs);
    return done;
  }
  void state(const json& ab) { server_->setState({{"ab", ab}}); }
  // Method and target of each logged request, query included, in the order the server received
  // them.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : server_->requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }
  json lastRequest() { return server_->requests().back(); }
  // Finds a header by name, ignoring case, and gives its value only when it occurs exactly once.
  // Otherwise the text tells the count, such as "<0 times>" or "<2 times>", so one equality check
  // catches a missing header and a doubled one as well as a wrong value.
  static std::string header(const json& request, const std::string& name) {
    std::string out;
    int n = 0;
    for (auto& h : request["headers"])
      if (QString::fromStdString(h[0]).toLower() == QString::fromStdString(name).toLower()) {
        out = h[1];
        ++n;
      }
    return n == 1 ? out : "<" + std::to_string(n) + " times>";
  }
  // The server notes requests that break its rules; an empty array means it noted none.
  void expectNoViolations() { EXPECT_EQ(server_->violations(), json::array()); }

  std::unique_ptr<FakeAccountServer> server_;
  // Not owned; null until signedIn() has run.
  InstanceContext* ctx_ = nullptr;
  // Declared before model_, so it is destroyed after the model whose callbacks refer to it.
  EnvState st_;
  std::unique_ptr<AbModel> model_;
};

// ---- the list and the book -------------------------------------------------------------

TEST_P(AbServerTest, ListAndBookArePulledInPages) {
  // 250 entries at 100 a page make three pages of 100, 100 and 50, so the last one is a partial
  // page.
  json profiles = json::array();
  for (int i = 0; i < 250; ++i)
    profiles.push_back({{"guid", "gs" + pad3(i)}, {"name", "S" + pad3(i)}, {"owner", "bob"}, {"rule", 1}});
  json peers = json::array();
  for (int i = 0; i < 250; ++i) peers.push_back(peerJson(pad3(i)));
  // Index 150 lies in the second page (100 to 199). The entry takes the place of id "150", so 250
  // rows carry 249 different ids.
  peers[150] = peerJson("000", "again");  // repeats the first id on page 2
  state({{"tokens", {"tok"}}, {"personal_guid", "g-me"}, {"max_peer_one_ab", 7}, {"profiles", profiles},
         {"books", {{"g-me", {{"peers", peers}, {"tags", {{{"name", "t1"}, {"color", 4294198070}}, {{"name", "t2"}}}}}}}}});
  auto& ctx = signedIn();
  auto& m = model();
  // The peers of the current book each update announces (its id suggestions read them).
  std::vector<std::size_t> announced;
  m.addPeerUpdateListener([&] { announced.push_back(m.currentAbPeers().items().size()); });
  pull(m);

  // The exact order matters: the personal guid, the settings, the three pages of shared profiles,
  // then the current book's three peer pages and last its tags. That is nine requests in all.
  std::vector<std::string> expected = {"POST /api/ab/personal", "POST /api/ab/settings"};
  for (int n = 1; n <= 3; ++n)
    expected.push_back("POST /api/ab/shared/profiles?current=" + std::to_string(n) + "&pageSize=100");
  for (int n = 1; n <= 3; ++n)
    expected.push_back("POST /api/ab/peers?current=" + std::to_string(n) + "&pageSize=100&ab=g-me");
  expected.push_back("POST /api/ab/tags/g-me");
  EXPECT_EQ(targets(), expected);
  // These requests are POSTs without a body, and they must still state a length of 0, exactly
  // once, on both routes.
  for (auto& r : server_->requests()) {
    EXPECT_EQ(header(r, "Content-Length"), "0") << r["target"];
    EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r["body"], "");
  }
  expectNoViolations();

  // The 250 shared books and the personal one.
  EXPECT_EQ(m.books.size(), 251u);
  EXPECT_EQ(m.addressBookNames().front(), kPersonalAbName);
  EXPECT_EQ(m.addressBookNames().back(), "S249");
  EXPECT_EQ(m.currentName(), kPersonalAbName);
  EXPECT_EQ(m.maxPeerOneAb, 7);
  auto& mine = m.current();
  EXPECT_TRUE(mine.initialized);
  ASSERT_EQ(mine.peers.size(), 249u);
  EXPECT_EQ(mine.peers.at(0)->alias, "again");  // replaced in place
  EXPECT_EQ(mine.tags.items(), (std::vector<QString>{"t1", "t2"}));
  EXPECT_EQ(mine.tagColors.value("t1"), 4294198070);
  EXPECT_EQ(mine.tagColors.value("t2"), str2color2("t2", {4294198070}));  // no colour sent
  // The list pull ends while the book it chose is still coming: the book's own pull
  // announces its peers when it ends.
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back(), 249u);
  EXPECT_LE(announced.size(), 2u);
  EXPECT_FALSE(m.pullInProgress);
  // The cache is written after the pull without being awaited by it, so the call to the core has
  // to be waited for.
  ASSERT_TRUE(pumpUntil([&] { return testing::lastCall("main_save_ab").is_object(); }));
  // S000 was offered with rule 1, which does not permit writing; the tests further down use rule 2
  // for a writable book.
  EXPECT_FALSE(m.isWritable(*m.books.find("S000")));

  // A pull without force does nothing now; the settings are asked only while unknown.
  run(m.pullAb());
  EXPECT_EQ(server_->requests().size(), expected.size());
  (void)ctx;
}

// The address-book tab's list shows the current book's very records, refilled by the
// model's load event when the pull ends and when the current book changes.
TEST_P(AbServerTest, TheTabListFollowsTheCurrentBook) {
  state({{"personal_guid", "g-me"},
         {"profiles", {{{"guid", "g-t"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2}}}},
         {"books", {{"g-me", {{"peers", {peerJson("a"), peerJson("b")}}}}, {"g-t", {{"peers", {peerJson("c")}}}}}}});
  signedIn();
  auto& m = model();
  ASSERT_TRUE(m.peersModel);
  EXPECT_EQ(m.peersModel->name(), "address book peer");
  EXPECT_EQ(m.peersModel->loadEvent(), "load_address_book_peers");
  pull(m);
  auto ids = [&] {
    std::vector<QString> out;
    for (auto& p : m.peersModel->peers()) out.push_back(p->id);
    return out;
  };
  // The list is refilled by an event that arrives after the pull has ended, hence the wait instead
  // of a direct comparison.
  EXPECT_TRUE(pumpUntil([&] { return ids() == std::vector<QString>{"a", "b"}; }));
  // Compares the pointers: the tab shares the book's record and does not hold a copy of it.
  EXPECT_EQ(m.peersModel->peers().front().get(), m.currentAbPeers().at(0).get());
  run(m.setCurrentName("Team"));
  EXPECT_TRUE(pumpUntil([&] { return ids() == std::vector<QString>{"c"}; }));
  expectNoViolations();
}

// The start-up's cache load and a pull overlap: a cache that the core hands over only after
// a whole pull has run is older than the books and is dropped.
TEST_P(AbServerTest, ACacheArrivingAfterAFinishedPullIsDropped) {
  state({{"personal_guid", "g-me"}, {"books", {{"g-me", {{"peers", {peerJson("a"), peerJson("b")}}}}}}});
  signedIn();
  // This first model exists to produce a real cache text with peers a and b; the text is read from
  // the save call below and handed to the second model.
  pull(model());
  ASSERT_TRUE(pumpUntil([&] { return testing::lastCall("main_save_ab").is_object(); }));
  std::string text = testing::lastCall("main_save_ab")["args"]["json"];
  // The server now has other peers than the cache, so the ids show which of the two filled the
  // book.
  state({{"personal_guid", "g-me"}, {"books", {{"g-me", {{"peers", {peerJson("c")}}}}}}});

  // With "hold" the core keeps its answer to the cache request back until the release further
  // down.
  standin::scenario({{"calls", {{"main_load_ab", {{"hold", true}, {"value", text}}}}}});
  auto& m = model();
  bool loaded = false;
  auto load = intoVoid(m.loadCache(), &loaded);
  // The pull may start only after the core has been asked for the cache; otherwise the two would
  // not overlap.
  ASSERT_TRUE(pumpUntil([&] { return !calls("main_load_ab").empty(); }));
  pull(m);
  auto ids = [&] {
    std::vector<QString> out;
    for (auto& p : m.currentAbPeers().items()) out.push_back(p->id);
    return out;
  };
  ASSERT_EQ(ids(), std::vector<QString>{"c"});
  // The count of 1 shows that the cache request was still waiting when the whole pull had
  // finished.
  EXPECT_EQ(standin::control({{"op", "release"}, {"call", "main_load_ab"}})["released"], 1);
  EXPECT_TRUE(pumpUntil([&] { return loaded; }));
  // Still c: had the late cache been applied, a and b would be back.
  EXPECT_EQ(ids(), std::vector<QString>{"c"});
  EXPECT_TRUE(m.pulledOnce);
}

TEST_P(AbServerTest, ASharedProfileNamedLikeThePersonalBookReplacesIt) {
  state({{"personal_guid", "g-me"},
         {"profiles", {{{"guid", "g-x"}, {"name", "My address book"}, {"owner", "bob"}, {"rule", 3}},
                       {{"guid", "g-t"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2},
                        {"info", {{"password", "pw"}}}}}},
         {"books", {{"g-x", json::object()}, {"g-t", json::object()}}}});
  signedIn();
  auto& m = model();
  pull(m);
  // Two names for three books: the shared profile called "My address book" shares its key with the
  // personal book and takes its place, at the front of the list.
  EXPECT_EQ(m.addressBookNames(), (std::vector<QString>{kPersonalAbName, "Team"}));
  // The profile belongs to the server-side book type, so the cast also proves that the entry is
  // one. Its guid g-x shows that the shared book won over g-me.
  auto* mine = dynamic_cast<Ab*>(m.books.find(kPersonalAbName));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->sharedProfile().guid, "g-x");
  EXPECT_TRUE(m.isWritable(*m.books.find("Team")));
  run(m.setCurrentName("Team"));
  // The default password comes from the "info" member of the current book's profile.
  EXPECT_EQ(m.getdefaultSharedPassword(), "pw");
  // Shared books go when the server stops offering them.
  state({{"personal_guid", "g-me"}, {"profiles_404", true}, {"books", {{"g-me", json::object()}}}});
  pull(m);
  // Team was the current book when it vanished, so the choice has to fall back to the personal
  // book, which is now the user's own again.
  EXPECT_EQ(m.addressBookNames(), std::vector<QString>{kPersonalAbName});
  EXPECT_EQ(m.currentName(), kPersonalAbName);
  expectNoViolations();
}

// Two answers mark an old server: a 404 for the personal book, and a 200 without a guid in it.
TEST_P(AbServerTest, OldServersGiveTheLegacyBookAlone) {
  struct Case {
    const char* name;
    json state;
  } cases[] = {
      {"404 on the personal book", {{"personal_404", true}, {"legacy", nullptr}}},
      {"200 without guid", {{"personal_guid", nullptr}, {"legacy", nullptr}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also empties the request log, so targets() below shows this case alone.
    server_->reset();
    state(c.state);
    signedIn();
    auto& m = model();
    pull(m);
    EXPECT_TRUE(m.legacyMode());
    EXPECT_EQ(m.addressBookNames(), std::vector<QString>{kLegacyAbName});
    EXPECT_EQ(m.currentName(), kLegacyAbName);
    // After the first answer the model goes straight to the legacy address and asks for neither
    // settings nor shared profiles.
    EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/ab/personal", "GET /api/ab"}));
    EXPECT_EQ(header(lastRequest(), "Accept-Encoding"), "gzip");
    EXPECT_FALSE(m.isCurrentAbFull());
    expectNoViolations();
  }
}

// The first request of the list pull fails in several ways. The message comes from the error
// member if there is one, otherwise from the status, followed by the body if that is not JSON.
TEST_P(AbServerTest, AFailedListRequestEndsThePull) {
  struct Case {
    const char* name;
    json reply;
    QString error;  // prefix of listPullError
    int signOuts;
  } cases[] = {
      {"error member", {{"status", 500}, {"json", {{"error", "boom"}}}}, "T(pull_ab_failed_tip): T(boom)", 0},
      {"status alone", {{"status", 503}, {"json", json::object()}}, "T(pull_ab_failed_tip): T(HTTP 503)", 0},
      {"long non-JSON body", {{"status", 502}, {"body", std::string(300, 'x')}},
       "T(pull_ab_failed_tip): T(HTTP 502, ", 0},
      {"short non-JSON body", {{"status", 502}, {"body", "bad gateway"}},
       "T(pull_ab_failed_tip): T(HTTP 502, bad gateway)", 0},
      {"401", {{"status", 401}, {"json", {{"error", "expired"}}}}, "T(pull_ab_failed_tip): T(expired)", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    // Clears the core's call log too, since the count of main_save_ab below must not include an
    // earlier case.
    standin::reset();
    st_ = {};
    server_->script("POST", "/api/ab/personal", json::array({c.reply}));
    signedIn();
    auto& m = model();
    int updates = 0;
    m.addPeerUpdateListener([&] { ++updates; });
    pull(m);
    // Compared as a prefix because the 300-byte body makes a long message whose end this test
    // leaves open.
    EXPECT_TRUE(m.listPullError().startsWith(c.error)) << m.listPullError().toStdString();
    EXPECT_EQ(m.abPullError(), m.listPullError());
    EXPECT_EQ(st_.signOuts, c.signOuts);
    EXPECT_EQ(updates, 0);
    EXPECT_FALSE(m.pullInProgress);
    // A failed pull must not overwrite the stored cache.
    EXPECT_EQ(calls("main_save_ab").size(), 0u);
    // Just the failed request: neither the settings and profiles nor the legacy book are asked for
    // after it.
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

TEST_P(AbServerTest, BookPagesStopOnFailureAndOnPagesThatBringNothing) {
  // One full page of 100 different ids, shared by the cases below.
  json page1 = json::array();
  for (int i = 0; i < 100; ++i) page1.push_back(peerJson(pad3(i)));
  // Paging ends when the total is reached, when a request fails or when a page adds no new id. The
  // last rule bounds a wrong total: 1000000000 at 100 a page would mean ten million requests, yet
  // an empty page ends it after one and a repeated page after two. Without a total the rows are
  // not taken; with total 0 they are, and no second page is asked for.
  struct Case {
    const char* name;
    json replies;
    // How many peer pages are requested, and how many peers the book holds afterwards. When page 2
    // fails, the 100 peers of page 1 stay, but the book does not count as initialized.
    std::size_t requests, peers;
    bool initialized;
  } cases[] = {
      {"second page fails", {{{"json", {{"total", 250}, {"data", page1}}}}, {{"status", 500}, {"json", {{"error", "down"}}}}},
       2, 100, false},
      {"no total", {{{"json", {{"data", page1}}}}}, 1, 0, true},
      {"total 0", {{{"json", {{"total", 0}, {"data", page1}}}}}, 1, 100, true},
      {"huge total, empty page", {{{"json", {{"total", 1000000000}, {"data", json::array()}}}}}, 1, 0, true},
      {"huge total, data missing", {{{"json", {{"total", 1000000000}}}}}, 1, 0, true},
      {"401 signs out", {{{"status", 401}, {"json", {{"error", "expired"}}}}}, 1, 0, false},
      {"huge total, repeated page",
       {{{"json", {{"total", 1000000000}, {"data", page1}}}}, {{"json", {{"total", 1000000000}, {"data", page1}}}}},
       2, 100, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    st_ = {};
    state({{"personal_guid", "g-me"}, {"books", {{"g-me", json::object()}}}});
    signedIn();
    auto& m = model();
    pull(m);  // an empty book
    // Drops the requests of the first pull from the log so that only the scripted pull is counted;
    // the state is set again after the reset.
    server_->reset();
    state({{"personal_guid", "g-me"}, {"books", {{"g-me", json::object()}}}});
    server_->script("POST", "/api/ab/peers", c.replies);
    // An expired sign-in answers the tags request the same way.
    if (std::string(c.name) == "401 signs out") server_->script("POST", "/api/ab/tags/g-me", c.replies);
    auto& book = m.current();
    run(book.pullAb(false));
    std::size_t pageRequests = 0;
    // Tests for the prefix, since the tags request is in the same log and must not count as a
    // page.
    for (auto& t : targets()) pageRequests += t.rfind("POST /api/ab/peers", 0) == 0;
    EXPECT_EQ(pageRequests, c.requests);
    EXPECT_EQ(book.peers.size(), c.peers);
    EXPECT_EQ(book.initialized, c.initialized);
    // The error text and the initialized flag exclude each other: in each case exactly one of them
    // is set.
    EXPECT_EQ(book.pullError().isEmpty(), c.initialized);
    EXPECT_EQ(st_.signOuts, std::string(c.name) == "401 signs out" ? 1 : 0);
    // A quiet pull neither clears nor sets the error.
    QString before = book.pullError();
    // In the good cases the error is empty here and must stay so; in the failed ones it holds the
    // earlier message, which "quiet" must not replace.
    server_->script("POST", "/api/ab/peers", json::array({{{"status", 500}, {"json", {{"error", "quiet"}}}}}));
    run(book.pullAb(true));
    EXPECT_EQ(book.pullError(), before);
  }
}

TEST_P(AbServerTest, ASecondPullOfTheSameBookReturnsAtOnce) {
  state({{"personal_guid", "g-me"}, {"books", {{"g-me", json::object()}}}});
  signedIn();
  auto& m = model();
  pull(m);
  server_->reset();
  state({{"personal_guid", "g-me"}, {"books", {{"g-me", json::object()}}}});
  // The delay keeps the first pull under way while the second one is started.
  server_->script("POST", "/api/ab/peers", json::array({{{"delay_ms", 300}, {"json", {{"total", 0}}}}}));
  auto& book = m.current();
  bool firstDone = false, secondDone = false;
  auto first = intoVoid(book.pullAb(false), &firstDone);
  auto second = intoVoid(book.pullAb(false), &secondDone);
  // Checked without any pumping: the second call has to finish inside the call itself, before the
  // event loop gets a turn.
  EXPECT_TRUE(secondDone);
  EXPECT_TRUE(pumpUntil([&] { return step(firstDone); }, 20000));
  // One request for peers and one for tags; a second real pull would have doubled both.
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/ab/peers?current=1&pageSize=100&ab=g-me",
                                                 "POST /api/ab/tags/g-me"}));
}

// ---- edits of a server-side book ---------------------------------------------------------

struct EditCase {
  const char* name;
  // Starts the edit on the model it is given; run() then drives the returned task.
  std::function<QCoro::Task<bool>(AbModel&)> op;
  // Empty when the edit must be settled without the server.
  std::vector<std::string> requests;  // "METHOD target body"
  bool result;
};

// Bodies are compared as raw text, so member order, unescaped UTF-8 and number format all count.
// Tag edits of several peers send one request per peer in the order given, while a deletion sends
// one list. "Untagged" is left out when tags are added. An unknown id on a hash change sends
// nothing and still succeeds, whereas a rename to a taken name sends nothing and fails.
TEST_P(AbServerTest, EveryEditSendsItsExactRequest) {
  const EditCase cases[] = {
      {"alias", [](AbModel& m) { return m.changeAlias("1", "Bob's"); },
       {R"(PUT /api/ab/peer/update/g-me {"id":"1","alias":"Bob's"})"}, true},
      {"note", [](AbModel& m) { return m.changeNote("1", "ü note"); },
       {R"(PUT /api/ab/peer/update/g-me {"id":"1","note":"ü note"})"}, true},
      {"tags of peers", [](AbModel& m) { return m.changeTagForPeers({"2", "1"}, json::array({"a"})); },
       {R"(PUT /api/ab/peer/update/g-me {"id":"2","tags":["a"]})",
        R"(PUT /api/ab/peer/update/g-me {"id":"1","tags":["a"]})"}, true},
      {"delete peers", [](AbModel& m) { return m.deletePeers({"1", "2"}); },
       {R"(DELETE /api/ab/peer/g-me ["1","2"])"}, true},
      {"add tags", [](AbModel& m) { return m.addTags({"Untagged", "red", "n"}); },
       {R"(POST /api/ab/tag/add/g-me {"name":"red","color":4294198070})",
        "POST /api/ab/tag/add/g-me {\"name\":\"n\",\"color\":" + std::to_string(str2color2("n", {1})) + "}"},
       true},
      {"rename tag", [](AbModel& m) { return m.renameTag("a", "b"); },
       {R"(PUT /api/ab/tag/rename/g-me {"old":"a","new":"b"})"}, true},
      {"rename to an existing tag", [](AbModel& m) { return m.renameTag("b", "a"); }, {}, false},
      {"tag colour", [](AbModel& m) { return m.setTagColor("a", 4278190080); },
       {R"(PUT /api/ab/tag/update/g-me {"name":"a","color":4278190080})"}, true},
      {"delete tag", [](AbModel& m) { return m.deleteTag("a"); }, {R"(DELETE /api/ab/tag/g-me ["a"])"}, true},
      {"hash", [](AbModel& m) { return m.changePersonalHashPassword("1", "H2"); },
       {R"(PUT /api/ab/peer/update/g-me {"id":"1","hash":"H2"})"}, true},
      {"hash of an unknown id", [](AbModel& m) { return m.changePersonalHashPassword("9", "H2"); }, {}, true},
      {"shared password on the personal book",
       [](AbModel& m) { return m.changeSharedPassword(kPersonalAbName, "1", "pw"); }, {}, false},
  };
  // Colour 1 of tag "a" is the colour that the expected value for the new tag "n" is computed
  // against; "red", added in the same call, is not part of that computation.
  json book = {{"peers", {peerJson("1"), peerJson("2")}}, {"tags", {{{"name", "a"}, {"color", 1}}}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    st_ = {};
    state({{"personal_guid", "g-me"}, {"books", {{"g-me", book}}}});
    signedIn();
    auto& m = model();
    pull(m);
    // Taken after the pull, so the loop below sees just what the edit caused.
    std::size_t before = server_->requests().size();
    bool ok = run(c.op(m));
    EXPECT_EQ(ok, c.result);
    std::vector<std::string> sent;
    auto log = server_->requests();
    for (std::size_t i = before; i < log.size(); ++i) {
      auto& r = log[i];
      std::string target = r["target"];
      // The prefixes must be this exact: the edits go to /api/ab/peer/ and /api/ab/tag/, which
      // differ from the pull's targets by one letter.
      if (target.rfind("/api/ab/peers?", 0) == 0 || target.rfind("/api/ab/tags/", 0) == 0) continue;  // re-pull
      sent.push_back(r["method"].get<std::string>() + " " + target + " " + r["body"].get<std::string>());
      EXPECT_EQ(header(r, "Content-Type"), "application/json");
      EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    }
    EXPECT_EQ(sent, c.requests);
    expectNoViolations();
  }
}

// An edit succeeds on an empty 200 reply. A 200 with "{}" is a failure shown as "null", and a body
// that is not JSON becomes the message itself, with the status in front unless it is 200.
TEST_P(AbServerTest, EditRepliesFollowTheDecodingTable) {
  struct Case {
    const char* name;
    json reply;
    bool ok;
    // The whole toast text, empty when none may appear. It carries no T(), so the server's message
    // is shown untranslated.
    QString toast;
  } cases[] = {
      {"200 empty", {{"status", 200}}, true, ""},
      {"200 {}", {{"status", 200}, {"body", "{}"}}, false, "null"},
      {"500 empty", {{"status", 500}}, false, "HTTP 500"},
      {"500 not JSON", {{"status", 500}, {"body", "broken"}}, false, "HTTP 500, broken"},
      {"200 not JSON", {{"status", 200}, {"body", "broken"}}, false, "broken"},
      {"200 error", {{"status", 200}, {"json", {{"error", "no rights"}}}}, false, "no rights"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    st_ = {};
    state({{"personal_guid", "g-me"}, {"books", {{"g-me", {{"peers", {peerJson("1")}}}}}}});
    signedIn();
    auto& m = model();
    pull(m);
    // Takes the place of the server's normal answer for the next edit; the pull before it was
    // answered from the state.
    server_->script("PUT", "/api/ab/peer/update/g-me", json::array({c.reply}));
    EXPECT_EQ(run(m.changeAlias("1", "x")), c.ok);
    if (c.ok) {
      EXPECT_TRUE(st_.toasts.empty());
    } else {
      ASSERT_EQ(st_.toasts.size(), 1u);
      EXPECT_EQ(st_.toasts[0].text, c.toast);
      EXPECT_EQ(st_.toasts[0].kind, AbToastKind::red);
    }
  }
}

TEST_P(AbServerTest, AddingPeersStripsByBookKindAndStopsAtCapacity) {
  json profiles = {{{"guid", "g-t"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2}}};
  // Capacity 2 with one peer present leaves room for exactly one more in the personal book.
  state({{"personal_guid", "g-me"}, {"max_peer_one_ab", 2}, {"profiles", profiles},
         {"books", {{"g-me", {{"peers", {peerJson("1")}}, {"tags", {{{"name", "a"}, {"color", 1}}}}}},
                    {"g-t", json::object()}}}});
  signedIn();
  auto& m = model();
  pull(m);
  auto full = peerJson("5");
  // "a" is a tag of the personal book and "zz" is not; Team has no tags at all.
  full["tags"] = {"a", "zz"};
  full["password"] = "pw";
  full["hash"] = "hh";
  std::size_t before = server_->requests().size();
  // Into the personal book: present ids are skipped, "password" goes, unknown tags go.
  auto r = run(m.addPeersTo({peerJson("1"), full}, kPersonalAbName));
  // An empty optional means success; otherwise it holds the text of the error.
  EXPECT_FALSE(r) << r->toStdString();
  auto log = server_->requests();
  // Stops the test if nothing was sent, as the next line reads the first request after the mark.
  ASSERT_GT(log.size(), before);
  auto add = log[before];
  EXPECT_EQ(add["target"], "/api/ab/peer/add/g-me");
  // The book's tags are put back behind the other members.
  auto expected = full;
  // Erasing "tags" and setting it again moves the member to the end of the ordered object, which
  // is where the request has it.
  expected.erase("password");
  expected.erase("tags");
  expected["tags"] = {"a"};
  EXPECT_EQ(add["body"], expected.dump());
  // Into the shared book, "hash" goes.
  before = server_->requests().size();
  r = run(m.addPeersTo({full}, "Team"));
  EXPECT_FALSE(r);
  auto shared = server_->requests()[before];
  EXPECT_EQ(shared["target"], "/api/ab/peer/add/g-t");
  // The shared book is the mirror case: "password" stays, "hash" goes, and the tag list ends up
  // empty because Team knows neither tag.
  auto expectedShared = full;
  expectedShared.erase("hash");
  expectedShared.erase("tags");
  expectedShared["tags"] = json::array();
  EXPECT_EQ(shared["body"], expectedShared.dump());
  // The personal book now holds 2 = its capacity: nothing is sent.
  before = server_->requests().size();
  r = run(m.addPeersTo({peerJson("7")}, kPersonalAbName));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "T(exceed_max_devices)");
  // Other requests may appear after the mark, so the check looks for the add target alone.
  for (std::size_t i = before; i < server_->requests().size(); ++i)
    EXPECT_NE(server_->requests()[i]["target"], "/api/ab/peer/add/g-me");
  EXPECT_TRUE(m.isCurrentAbFull());
  EXPECT_EQ(st_.toasts.back().text, "T(exceed_max_devices)");
  // An id already in the current book is refused before anything is sent.
  before = server_->requests().size();
  auto again = run(m.addIdToCurrent("1", "", "", json::array(), ""));
  EXPECT_EQ(again, QString("1 already exists in address book My address book"));
  EXPECT_EQ(server_->requests().size(), before);
  // An unknown book name comes back as an error text, untranslated.
  EXPECT_EQ(run(m.addPeersTo({peerJson("8")}, "Nope")), QString("no such addressbook: Nope"));
  expectNoViolations();
}

// ---- the legacy book ----------------------------------------------------------------------

TEST_P(AbServerTest, LegacyBookIsReadGzippedAndPushedWhole) {
  // tag_colors is a JSON text inside the JSON text, hence the escaped quotes. The "note" member is
  // read into the peer but is not among those written back.
  std::string text =
      R"({"tags":["work"],"peers":[{"id":"1","username":"u","hostname":"h","platform":"Linux","alias":"A",)"
      R"("tags":["work"],"hash":"H","note":"kept locally"}],"tag_colors":"{\"work\":4294198070}"})";
  state({{"personal_404", true}, {"legacy", text}});
  signedIn();
  auto& m = model();
  pull(m);
  auto& book = m.current();
  ASSERT_EQ(book.name(), kLegacyAbName);
  ASSERT_TRUE(book.initialized) << book.pullError().toStdString();
  ASSERT_EQ(book.peers.size(), 1u);
  EXPECT_EQ(book.peers.at(0)->note, "kept locally");
  auto get = lastRequest();
  EXPECT_EQ(header(get, "Accept-Encoding"), "gzip");
  EXPECT_EQ(header(get, "Content-Type"), "application/json");

  // An edit pushes the whole book; members the book does not write are gone.
  std::size_t before = server_->requests().size();
  auto added = run(m.addPeersTo({{{"id", "2"}, {"alias", "B"}, {"tags", {"work"}}, {"password", "pw"}}},
                                kLegacyAbName));
  EXPECT_FALSE(added);
  auto log = server_->requests();
  ASSERT_EQ(log.size(), before + 1);  // no re-pull of the legacy book
  auto push = log.back();
  EXPECT_EQ(push["method"], "POST");
  EXPECT_EQ(push["target"], "/api/ab");
  // Peer 1 has lost its note and peer 2 its password; the members that peer 2 was added without
  // are written as empty strings. The order of the members is fixed, as the text is compared byte
  // for byte.
  std::string book2 =
      R"({"tags":["work"],"peers":[{"id":"1","username":"u","hostname":"h","platform":"Linux","alias":"A",)"
      R"("tags":["work"],"hash":"H"},{"id":"2","username":"","hostname":"","platform":"","alias":"B",)"
      R"("tags":["work"],"hash":""}],"tag_colors":"{\"work\":4294198070}"})";
  // The book travels as a string in "data", so its quotes are escaped once more by dump().
  EXPECT_EQ(push["body"], json({{"data", book2}}).dump());
  EXPECT_EQ(server_->state()["ab"]["legacy"], book2);
  EXPECT_EQ(st_.toasts.back().text, "T(Successful)");
  expectNoViolations();

  // Renaming to an existing name shows the toast and pushes nothing.
  before = server_->requests().size();
  EXPECT_FALSE(run(m.renameTag("x", "work")));
  EXPECT_EQ(st_.toasts.back().text, "Tag work already exists");
  EXPECT_EQ(server_->requests().size(), before);
  // Deleting a tag removes it from the selection too.
  book.selectedTags.assign({"work"});
  EXPECT_TRUE(run(m.deleteTag("work")));
  EXPECT_TRUE(book.selectedTags.empty());
  // The tag is taken off the peers that carried it as well.
  EXPECT_TRUE(book.peers.at(0)->tags.empty());
}

// Three outcomes are told apart. Readable data fills the book, even under status 500. "NULL" and
// an empty body leave it uninitialized without an error, the first emptying it and the second
// keeping its peer. Anything else is a failure that keeps the old peer and blocks edits.
TEST_P(AbServerTest, LegacyPullRepliesFollowTheirTable) {
  std::string good = R"({"tags":["t"],"peers":[{"id":"1"}],"tag_colors":"{}"})";
  struct Case {
    const char* name;
    json reply;
    std::size_t peers;  // after the pull, from a book of one peer
    bool initialized;
    bool failed;  // pullError set, edits refused
  } cases[] = {
      {"NULL", {{"status", 200}, {"body", "NULL"}}, 0, false, false},
      {"empty", {{"status", 200}}, 1, false, false},
      {"500 with data", {{"status", 500}, {"json", {{"data", "{}"}}}}, 0, true, false},
      {"gzip", {{"status", 200}, {"json", {{"data", good}}}, {"gzip", true}}, 1, true, false},
      {"error", {{"status", 200}, {"json", {{"error", "nope"}}}}, 1, false, true},
      {"data not a text", {{"status", 200}, {"json", {{"data", 5}}}}, 1, false, true},
      {"a peer that is no object",
       {{"status", 200}, {"json", {{"data", R"({"tags":["x"],"peers":[{"id":"2"},7]})"}}}}, 1, false, true},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, 1, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    st_ = {};
    state({{"personal_404", true}, {"legacy", good}});
    signedIn();
    auto& m = model();
    pull(m);
    auto& book = m.current();
    ASSERT_EQ(book.peers.size(), 1u);
    // Scripts one reply; later pulls are answered from the state again, which the recovery at the
    // end of the loop relies on.
    server_->script("GET", "/api/ab", json::array({c.reply}));
    run(book.pullAb(false));
    EXPECT_EQ(book.peers.size(), c.peers);
    EXPECT_EQ(book.initialized, c.initialized);
    EXPECT_EQ(!book.pullError().isEmpty(), c.failed) << book.pullError().toStdString();
    // After a failed pull nothing is pushed until a pull succeeds.
    std::size_t before = server_->requests().size();
    bool edited = run(m.addTags({"new"}));
    EXPECT_EQ(edited, !c.failed);
    std::size_t pushes = 0;
    // The legacy book is read with GET and pushed with POST, so counting POSTs counts pushes.
    for (std::size_t i = before; i < server_->requests().size(); ++i)
      pushes += server_->requests()[i]["method"] == "POST";
    EXPECT_EQ(pushes, c.failed ? 0u : 1u);
    if (c.failed) {
      // The server's copy is unchanged, so a book that could not be read has not been overwritten
      // with a partial one.
      EXPECT_EQ(server_->state()["ab"]["legacy"], good);
      run(book.pullAb(false));
      // One good pull lifts the block, and the same edit now goes through.
      EXPECT_TRUE(book.initialized);
      EXPECT_TRUE(run(m.addTags({"new"})));
    }
    expectNoViolations();
  }
}

// gzip of `size` zero bytes: a few tens of KiB that inflate to `size`.
QByteArray gzipOfZeros(std::size_t size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  static const char zeros[64 * 1024] = {};
  char buf[64 * 1024];
  QByteArray out;
  std::size_t left = size;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::size_t n = std::min(left, sizeof zeros);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros));
    z.avail_in = static_cast<uInt>(n);
    // Reduced before deflate runs, so the last piece is already compressed with Z_FINISH. For 100
    // KiB the rounds take 64 KiB with left = 36 KiB, then 36 KiB with left = 0, which ends the
    // stream. Size 0 finishes in the first round.
    left -= n;
    // A completely filled buffer means deflate may hold more output for the same input, so it is
    // called again until some room is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, static_cast<qsizetype>(sizeof buf - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// A gzip body the reader cannot use says why: damaged, or inflating beyond the limit.
TEST_P(AbServerTest, AGzipBodyThatCannotBeReadSaysWhy) {
  if (GetParam() == Route::core) GTEST_SKIP() << "the core's client inflates the body itself";
  // One byte above the limit, the smallest body that has to be refused. Base64 carries the binary
  // data inside the JSON script.
  const std::string bomb = gzipOfZeros(std::size_t(http::kMaxResponseBody) + 1).toBase64().toStdString();
  struct Case {
    const char* name;
    json reply;
    const char* error;
  } cases[] = {
      {"damaged", {{"status", 200}, {"json", {{"data", "{}"}}}, {"corrupt_gzip", true}},
       "gzip: the compressed body is damaged"},
      {"inflates beyond 64 MiB",
       {{"status", 200}, {"body_b64", bomb}, {"headers", {{"Content-Encoding", "gzip"}}}},
       "gzip: the body is too large, it inflates to more than 64 MiB"},
  };
  std::string good = R"({"tags":["t"],"peers":[{"id":"1"}],"tag_colors":"{}"})";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    st_ = {};
    state({{"personal_404", true}, {"legacy", good}});
    signedIn();
    auto& m = model();
    pull(m);
    auto& book = m.current();
    server_->script("GET", "/api/ab", json::array({c.reply}));
    run(book.pullAb(false));
    EXPECT_EQ(book.pullError(), QString("T(pull_ab_failed_tip): T(%1)").arg(c.error));
    // The peer from the earlier good pull survives the unreadable reply.
    EXPECT_EQ(book.peers.size(), 1u);
  }
}

// A push counts as done on a 200 whose body is "null"; an error member or a bad status is kept as
// the push error, with the status as the message when the body names none.
TEST_P(AbServerTest, LegacyPushRepliesAndSignIn) {
  struct Case {
    const char* name;
    json reply;
    bool ok;
    QString error;
  } cases[] = {
      {"200 null", {{"status", 200}, {"body", "null"}}, true, ""},
      {"200 error", {{"status", 200}, {"json", {{"error", "x"}}}}, false, "T(push_ab_failed_tip): T(x)"},
      {"403 {}", {{"status", 403}, {"body", "{}"}}, false, "T(push_ab_failed_tip): T(HTTP 403)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    st_ = {};
    state({{"personal_404", true}, {"legacy", nullptr}});
    signedIn();
    auto& m = model();
    pull(m);
    // pushAb() and pushError() belong to the legacy type, hence the cast from the general book.
    auto* book = dynamic_cast<LegacyAb*>(&m.current());
    ASSERT_TRUE(book);
    server_->script("POST", "/api/ab", json::array({c.reply}));
    EXPECT_EQ(run(book->pushAb()), c.ok);
    EXPECT_EQ(book->pushError(), c.error);
  }
  // Without a signed-in user nothing is sent or shown.
  st_.login = false;
  st_.toasts.clear();
  // model_ is still the one from the last row of the table, and its environment reads st_ by
  // reference, so the changed login applies to it.
  auto* book = dynamic_cast<LegacyAb*>(&model_->current());
  std::size_t before = server_->requests().size();
  EXPECT_FALSE(run(book->pushAb()));
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_TRUE(st_.toasts.empty());
}

// ---- the recent-session sync ----------------------------------------------------------------

TEST_P(AbServerTest, RecentSessionsSyncOnTheClock) {
  if (GetParam() == Route::core) GTEST_SKIP() << "the core route's polls move the same clock";
  // Peer 1 has the full set of members, peer 2 is marked as belonging to the same server.
  json book = {{"peers", json::array({peerJson("1"), json{{"id", "2"}, {"same_server", true}}})}};
  state({{"personal_guid", "g-me"}, {"books", {{"g-me", book}}}});
  standin::scenario({{"peers", {{{"id", "1"}, {"username", "nu"}, {"hostname", "h1"}, {"platform", "Linux"},
                                 {"hash", "HASH"}},
                                {{"id", "2"}, {"username", "x"}, {"hash", "H2"}}}}});
  auto& ctx = signedIn();
  // The sync runs only while this local option is "Y"; it is set before the model is built.
  QCoro::waitFor(ctx.bind().mainSetLocalOption("sync-ab-with-recent-sessions", "Y"));
  auto& m = model(true);
  pull(m);
  // Empties the log so that the first two entries below are the sync's own updates.
  server_->reset();
  state({{"personal_guid", "g-me"}, {"books", {{"g-me", book}}}});
  auto& clock = clockOf(ctx);
  clock.advance(499);
  testing::pump();
  EXPECT_EQ(calls("main_load_recent_peers_for_ab").size(), 0u);
  clock.advance(1);  // the first tick, at 0.5 s, asks for all recent peers
  ASSERT_TRUE(pumpUntil([&] { return server_->requests().size() >= 2; }));
  EXPECT_EQ(calls("main_load_recent_peers_for_ab").at(0), json({{"filter", "[]"}}));
  auto log = server_->requests();
  // Only members that differ are sent. The book has username "u1" and an empty hash, so both
  // change; hostname "h1" and platform "Linux" already match and are left out.
  EXPECT_EQ(log[0]["body"], R"({"username":"nu","hash":"HASH","id":"1"})");
  EXPECT_EQ(log[1]["body"], R"({"hash":"H2","id":"2"})");  // same server: only the hash
  EXPECT_EQ(m.current().peers.at(0)->username, "nu");
  // The next tick must find the lock released, so the first sync has to be over before the clock
  // moves on.
  ASSERT_TRUE(pumpUntil([&] { return !m.syncFromRecentLock; }));
  // Later ticks ask for the newly stored peers only, every 3 s.
  clock.advance(2500);
  testing::pump();
  // The clock stands at 3000 ms, half a second short of the second tick at 500 + 3000 = 3500 ms.
  EXPECT_EQ(calls("main_get_new_stored_peers").size(), 0u);
  clock.advance(500);
  ASSERT_TRUE(pumpUntil([&] { return calls("main_get_new_stored_peers").size() == 1u; }));
  // Off: no sync although the timer's conditions hold.
  QCoro::waitFor(m.setShouldAsync(false));
  // Switching off stores an empty value under the option's key.
  EXPECT_EQ(calls("main_set_local_option").back(), json({{"key", "sync-ab-with-recent-sessions"}, {"value", ""}}));
  // Reaches 6500 ms, when the third tick would be due.
  clock.advance(3000);
  testing::pump(50);
  EXPECT_EQ(calls("main_load_recent_peers_for_ab").size(), 1u);
  expectNoViolations();
}

TEST_P(AbServerTest, ADeletedPeerStillAmongRecentSessionsIsReportedOnce) {
  if (GetParam() == Route::core) GTEST_SKIP() << "the core route's polls move the same clock";
  std::string text = R"({"tags":[],"peers":[{"id":"1"},{"id":"2"}],"tag_colors":"{}"})";
  state({{"personal_404", true}, {"legacy", text}});
  // Of the two peers in the book, just "2" is also known to the core.
  standin::scenario({{"peers", {{{"id", "2"}}}}});
  auto& ctx = signedIn();
  QCoro::waitFor(ctx.bind().mainSetLocalOption("sync-ab-with-recent-sessions", "Y"));
  auto& m = model();
  pull(m);
  EXPECT_TRUE(run(m.deletePeers({"1", "2"})));
  // Set to false so that the check at the end proves the report turned it back on.
  m.syncAllFromRecent = false;
  auto& clock = clockOf(ctx);
  // One millisecond short of the two seconds that pass between the deletion and the look at the
  // core's peers.
  clock.advance(1999);
  testing::pump(50);
  EXPECT_EQ(calls("main_peer_exists").size(), 0u);
  clock.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return !st_.toasts.empty() && st_.toasts.back().kind == AbToastKind::lightBlue; }));
  EXPECT_EQ(st_.toasts.back().text, "T(synced_peer_readded_tip)");
  EXPECT_TRUE(m.syncAllFromRecent);
  // Both deleted ids were looked up, in the order of deletion, although one of them was enough for
  // the toast.
  EXPECT_EQ(calls("main_peer_exists"), (std::vector<json>{{{"id", "1"}}, {{"id", "2"}}}));
}

// Without this line the parameterized tests above would not run at all. The name function ends
// each test's name in "core" or "own", so a failure shows its route.
INSTANTIATE_TEST_SUITE_P(Routes, AbServerTest, ::testing::Values(Route::core, Route::own),
                         [](const auto& p) { return p.param == Route::core ? "core" : "own"; });

}  // namespace
}  // namespace korvane
