// The accessible devices against the fake account server, through both HTTP routes: the
// three paged GETs and their exact queries, the order and merge rules of the lists, the
// error texts and which lists they leave, the 401 sign-out and the cache in the core.
#include <QString>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "account_server_fixture.hpp"
#include "common/debug_log.hpp"
#include "instance_context_fixture.hpp"
#include "main/http_env.hpp"
#include "models/group_model.hpp"
#include "models/http_service.hpp"

namespace korvane {
namespace {

using testing::FakeAccountServer;
using testing::pumpUntil;
using json = nlohmann::ordered_json;

using Route = testing::HttpRoute;

// The lambdas of makeEnv read these fields by reference at call time, so a test can change them
// after the model is built. The struct therefore has to outlive the model.
struct EnvState {
  bool login = true;
  QString networkError;
  int signOuts = 0;
  // Not owned. It lets signOut reset the model under test; while it is null a sign-out is just
  // counted.
  GroupModel* model = nullptr;
};

// The returned AbEnv keeps references to ctx and st, so both must live as long as the model that
// holds it.
AbEnv makeEnv(InstanceContext& ctx, EnvState& st) {
  AbEnv env;
  env.send = abHttpSender(httpEnv(ctx));
  env.httpHeaders = [&ctx] { return http::getHttpHeaders(ctx.bind()); };
  // Wrapping the text shows which parts went through translation: "T(pull_group_failed_tip):
  // T(boom)" was put together from two separate translations.
  env.translate = [](const QString& t) { return "T(" + t + ")"; };
  env.toast = [](const QString&, AbToastKind) {};
  env.isLogin = [&st] { return st.login; };
  env.networkError = [&st] { return st.networkError; };
  env.userName = [] { return QString("alice"); };
  // As the user model's local sign-out: it resets the accessible devices too.
  env.signOut = [&st]() -> QCoro::Task<> {
    // Counted before the reset is awaited, so the count is right even if the reset suspends.
    ++st.signOuts;
    if (st.model) co_await st.model->reset();
  };
  env.isCustomClient = [] { return false; };
  env.core = &ctx.platformFFI();
  env.log = &ctx.log();
  env.timers = &ctx.timers();
  return env;
}

// Sets the flag on failure as well, so that run() ends with a test failure instead of pumping
// until its limit. The task is taken by value and so lives in the coroutine frame; the flag must
// outlive the coroutine.
QCoro::Task<> intoVoid(QCoro::Task<> task, bool* done) {
  try {
    co_await std::move(task);
  } catch (...) {
    ADD_FAILURE() << "the task failed";
  }
  *done = true;
}

// Zero padding makes string order equal to number order, as 7 becomes "007". The argument must lie
// between 0 and 999, because the unsigned 3 - s.size() has no room for a fourth digit.
std::string pad3(int i) {
  std::string s = std::to_string(i);
  return std::string(3 - s.size(), '0') + s;
}

// Without a host the device name comes from the id: "p1" gives the user name "up1" and the device
// name "hp1". A given host replaces the device name alone, which lets a test tell two entries with
// the same id apart.
json devicePeer(const std::string& id, const std::string& host = "") {
  return {{"id", id}, {"info", {{"username", "u" + id}, {"device_name", host.empty() ? "h" + id : host}, {"os", "linux"}}},
          {"user_name", "owner"}, {"device_group_name", "g1"}, {"note", ""}, {"status", 1}};
}

json user(const std::string& name, const std::string& display = "") {
  return {{"name", name}, {"display_name", display}, {"email", ""}, {"note", ""}, {"status", 1}, {"is_admin", false}};
}

// Paths without their query, as the fake server's scripts take them; the recorded targets have the
// query appended.
const char* kGroups = "/api/device-group/accessible";
const char* kUsers = "/api/users";
const char* kPeers = "/api/peers";

// Owns the server, the model and the state its environment refers to. A test fills the server with
// state(), calls signedIn() to set the context, then builds a model with model() and drives its
// coroutines with run().
class GroupModelTest : public testing::ContextTest, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    server_ = std::make_unique<FakeAccountServer>();
  }
  // The model goes first, since its environment refers to the context, and the pointer to it is
  // cleared before that so nothing can follow it to a destroyed model.
  void TearDown() override {
    st_.model = nullptr;
    model_.reset();
    server_.reset();
    ContextTest::TearDown();
  }
  // Must come before model() and run(), which both dereference the ctx_ set here.
  InstanceContext& signedIn() {
    auto& ctx = boundContext();
    testing::signInAt(ctx.bind(), *server_, GetParam());
    ctx_ = &ctx;
    return ctx;
  }
  // The one model of the test; the earlier one goes first, so that the new list gets the
  // window's load event.
  GroupModel& model() {
    // Cleared before the old model dies, so a sign-out in between cannot reach it.
    st_.model = nullptr;
    model_.reset();
    model_ = std::make_unique<GroupModel>(makeEnv(*ctx_, st_));
    st_.model = model_.get();
    return *model_;
  }
  // Pumps until the task has finished and fails the test if the limit passes first. On the core
  // route each check also moves the context's clock on by one poll interval, so that waits
  // measured on that clock come to an end.
  void run(QCoro::Task<> task) {
    bool done = false;
    auto w = intoVoid(std::move(task), &done);
    EXPECT_TRUE(pumpUntil([&] {
      if (!done && GetParam() == Route::core) clockOf(*ctx_).advance(http::kCorePollMs);
      return done;
    }, 20000));
  }
  void state(const json& groups) { server_->setState({{"groups", groups}}); }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& r : server_->requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }
  // Compares names without regard to case and counts repeats, so an expected 1 also rules out a
  // header sent twice.
  static int headerCount(const json& request, const std::string& name) {
    int n = 0;
    for (auto& h : request["headers"])
      if (QString::fromStdString(h[0]).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) ++n;
    return n;
  }
  // The cache texts handed to the core, in order.
  static std::vector<json> saves() {
    std::vector<json> out;
    // The argument is itself JSON text, hence the second parse. Text that is not valid JSON throws
    // and fails the test.
    for (auto& a : calls("main_save_group")) out.push_back(json::parse(a["json"].get<std::string>()));
    return out;
  }
  static std::vector<QString> names(const RxList<DeviceGroupPayload>& l) {
    std::vector<QString> out;
    for (auto& g : l.items()) out.push_back(g.name);
    return out;
  }
  static std::vector<QString> names(const RxList<UserPayload>& l) {
    std::vector<QString> out;
    for (auto& u : l.items()) out.push_back(u.name);
    return out;
  }
  static std::vector<QString> ids(const RxList<PeerPtr>& l) {
    std::vector<QString> out;
    for (auto& p : l.items()) out.push_back(p->id);
    return out;
  }
  void expectNoViolations() { EXPECT_EQ(server_->violations(), json::array()); }

  std::unique_ptr<FakeAccountServer> server_;
  // Not owned; null until signedIn() has run.
  InstanceContext* ctx_ = nullptr;
  // Declared before model_ so that it is destroyed after it. Tests assign a fresh EnvState in
  // place, which keeps the references held by the environment valid.
  EnvState st_;
  std::unique_ptr<GroupModel> model_;
};

// A small account: three groups out of order, the signed-in user in the middle.
json smallAccount() {
  // The bytes C3 84 are the UTF-8 form of "Ä", a name outside ASCII for the sort check. Groups and
  // users are both listed unsorted, so a list that merely kept the server's order would fail.
  return {{"device_groups", {{{"name", "b"}}, {{"name", "B"}}, {{"name", "\xC3\x84"}}, {{"name", "a"}}}},
          {"users", {user("bob"), user("alice", "Alice"), user("carol")}},
          {"peers", {devicePeer("p1"), devicePeer("p2"), devicePeer("p3")}}};
}

TEST_P(GroupModelTest, ThreeListsArePulledInPagesWithTheirExactQueries) {
  json peers = json::array();
  // The ids run from 000 to 249, which fills two pages of 100 and half of a third.
  for (int i = 0; i < 250; ++i) peers.push_back(devicePeer(pad3(i)));
  // Index 150 falls in the second page, which covers 100 to 199. The id "150" disappears from the
  // account, leaving 249 different ids.
  peers[150] = devicePeer("000", "later");  // a device listed twice, on page 2
  json account = smallAccount();
  account["peers"] = peers;
  account["tokens"] = {"tok"};
  state(account);
  auto& ctx = signedIn();
  auto& m = model();
  int updates = 0;
  m.addPeerUpdateListener([&] { ++updates; });
  run(m.pull());

  std::vector<std::string> expected = {"GET /api/device-group/accessible?current=1&pageSize=100",
                                       "GET /api/users?current=1&pageSize=100&accessible=&status=1"};
  // 250 devices at 100 a page take three requests, so the whole pull makes five: one for groups,
  // one for users and three for devices.
  for (int n = 1; n <= 3; ++n)
    expected.push_back("GET /api/peers?current=" + std::to_string(n) + "&pageSize=100&accessible=&status=1");
  EXPECT_EQ(targets(), expected);
  for (auto& r : server_->requests()) {
    EXPECT_EQ(headerCount(r, "Authorization"), 1) << r["target"];
    // These GETs have no body, so they must not announce a content type either.
    EXPECT_EQ(headerCount(r, "Content-Type"), 0) << r["target"];
    EXPECT_EQ(r["body"], "");
  }
  expectNoViolations();

  // UTF-16 code units: "B" < "a" < "b" < "Ä".
  EXPECT_EQ(names(m.deviceGroups), (std::vector<QString>{"B", "a", "b", "\u00C4"}));
  EXPECT_EQ(names(m.users), (std::vector<QString>{"alice", "bob", "carol"}));
  ASSERT_EQ(m.peers.size(), 250u - 1);
  EXPECT_EQ(m.peers.at(0)->id, "000");
  EXPECT_EQ(m.peers.at(0)->hostname, "later");  // first position, later data
  EXPECT_EQ(m.peers.at(0)->deviceGroupName, "g1");
  EXPECT_FALSE(m.loading());
  EXPECT_TRUE(m.initialized);
  EXPECT_EQ(m.loadError(), "");
  EXPECT_EQ(m.lastStatusCode, 200);
  // Listeners hear once about the whole pull, not once per page.
  EXPECT_EQ(updates, 1);

  // The tab's list follows the load event the pull sends.
  ASSERT_TRUE(m.peersModel);
  EXPECT_EQ(m.peersModel->name(), "group peer");
  EXPECT_TRUE(pumpUntil([&] { return m.peersModel->peers().size() == 249u; }));
  // Compares addresses: the tab's list shares the device objects with the model, so a change to
  // one shows in both.
  EXPECT_EQ(m.peersModel->peers().front().get(), m.peers.at(0).get());

  // The cache may reach the core after pull() has returned, so it is waited for.
  ASSERT_TRUE(pumpUntil([&] { return !saves().empty(); }));
  json cache = saves().back();
  std::vector<std::string> keys;
  for (auto& [k, v] : cache.items()) keys.push_back(k);
  // Checks the order of the keys in the text too, which works because json is the ordered variant.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "device_groups", "users", "peers"}));
  EXPECT_EQ(cache["access_token"], "tok");
  EXPECT_EQ(cache["device_groups"][0], json({{"name", "B"}}));
  // Only the name and display name of a user are stored; the email, note, status and admin flag
  // are left out.
  EXPECT_EQ(cache["users"][0], json({{"name", "alice"}, {"display_name", "Alice"}}));
  EXPECT_EQ(cache["peers"][0]["hostname"], "later");

  // Without force nothing is asked again; the default force always pulls.
  std::size_t before = server_->requests().size();
  run(m.pull(false));
  EXPECT_EQ(server_->requests().size(), before);
  run(m.pull());
  // Five more requests, so a forced pull starts again at the first page of each list.
  EXPECT_EQ(server_->requests().size(), before + 5);
  (void)ctx;
}

TEST_P(GroupModelTest, PullsAreSkippedWhenTheyCannotRun) {
  state(smallAccount());
  signedIn();
  struct Case {
    const char* name;
    std::function<void(EnvState&)> set;
  } cases[] = {
      {"signed out", [](EnvState& s) { s.login = false; }},
      {"network error", [](EnvState& s) { s.networkError = "offline"; }},
      {"panel disabled", [](EnvState&) { answers({{"is_disable_group_panel", true}}); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the switch set by the previous case. This also clears the model pointer, which
    // model() sets again below.
    st_ = EnvState{};
    // The panel answer belongs to the core and not to st_, so it needs its own reset.
    answers({{"is_disable_group_panel", false}});
    c.set(st_);
    auto& m = model();
    run(m.pull());
    // The server is not reset between the cases, so this also covers the requests of the earlier
    // ones.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(m.initialized);
  }
}

TEST_P(GroupModelTest, SelectionAndOnlineFlagsFollowTheNewLists) {
  json account = smallAccount();
  account["device_groups"] = {{{"name", "g1"}}, {{"name", "g2"}}};
  state(account);
  signedIn();
  auto& m = model();
  run(m.pull());
  ASSERT_EQ(m.peers.size(), 3u);
  // The flags are set by hand on the model's own objects. They must be carried over by id when a
  // pull replaces the list, since p1 is checked again after four more pulls.
  m.peers.at(0)->online = true;  // p1
  m.peers.at(2)->online = true;  // p3, gone after the next pull

  struct Case {
    QString selected;
    bool stays;
  } cases[] = {{"g2", true}, {"bob", true}, {"g1", false}, {"carol", false}};
  account["device_groups"] = {{{"name", "g2"}}};
  account["users"] = {user("bob"), user("alice")};
  account["peers"] = {devicePeer("p1"), devicePeer("p4")};
  state(account);
  for (auto& c : cases) {
    SCOPED_TRACE(c.selected.toStdString());
    // The selection is one name that may stand for a group or a user. It survives if either new
    // list has it: "g2" and "bob" remain, while "g1" and "carol" are gone and the selection
    // becomes empty.
    m.selectedAccessibleItemName = c.selected;
    run(m.pull());
    EXPECT_EQ(m.selectedAccessibleItemName(), c.stays ? c.selected : QString());
  }
  EXPECT_EQ(ids(m.peers), (std::vector<QString>{"p1", "p4"}));
  EXPECT_TRUE(m.peers.at(0)->online);
  // p4 is new and starts offline; it must not take over the flag of p3, which stood last in the
  // old list.
  EXPECT_FALSE(m.peers.at(1)->online);
  expectNoViolations();
}

TEST_P(GroupModelTest, ErrorsGiveTheirTextsAndLeaveTheListsAsTheRulesSay) {
  struct Case {
    const char* name;
    const char* path;
    json reply;
    QString error;
    // Whether the failure clears all three lists. It does for the two errors that contain
    // "disabled", in either letter case; after the others the lists of the previous pull stay.
    bool emptied;
  } cases[] = {
      {"old server: admin", kUsers, {{"json", {{"error", "Admin required!"}}}},
       "T(pull_group_failed_tip): T(upgrade_korvane_server_pro_to_{1.1.10}_tip)", false},
      {"old server: column", kUsers, {{"json", {{"error", "sql: ambiguous column name: status (1)"}}}},
       "T(pull_group_failed_tip): T(upgrade_korvane_server_pro_to_{1.1.10}_tip)", false},
      {"peers refused", kPeers, {{"json", {{"error", "boom"}}}}, "T(pull_group_failed_tip): T(boom)", false},
      {"peers 500 text", kPeers, {{"status", 500}, {"body", "oops"}}, "T(pull_group_failed_tip): T(HTTP 500, oops)",
       false},
      {"users 502 with a JSON map", kUsers, {{"status", 502}, {"json", json::object()}},
       "T(pull_group_failed_tip): T(HTTP 502)", false},
      {"users not a map", kUsers, {{"body", "[1]"}}, "T(pull_group_failed_tip): T([1])", false},
      {"disabled user", kUsers, {{"json", {{"error", "User is Disabled"}}}},
       "T(pull_group_failed_tip): T(User is Disabled)", true},
      {"disabled peers", kPeers, {{"json", {{"error", "the feature is disabled"}}}},
       "T(pull_group_failed_tip): T(the feature is disabled)", true},
  };
  state(smallAccount());
  signedIn();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model and a good pull give each case full lists, so that kept and emptied lists can be
    // told apart.
    auto& m = model();
    run(m.pull());
    ASSERT_EQ(m.peers.size(), 3u);
    ASSERT_EQ(m.deviceGroups.size(), 4u);
    json replies = json::array({c.reply});
    // One scripted reply overrides one request to this path. It is used up by the next pull, so
    // the following case begins with normal answers.
    server_->script("GET", c.path, replies);
    run(m.pull());
    EXPECT_EQ(m.loadError(), c.error);
    EXPECT_FALSE(m.loading());
    EXPECT_TRUE(m.initialized);
    EXPECT_EQ(m.peers.size(), c.emptied ? 0u : 3u);
    EXPECT_EQ(m.users.size(), c.emptied ? 0u : 3u);
    EXPECT_EQ(m.deviceGroups.size(), c.emptied ? 0u : 4u);
  }
  // None of the replies is a 401, so even the 500 and 502 must leave the user signed in.
  EXPECT_EQ(st_.signOuts, 0);
  expectNoViolations();
}

// Groups are optional to a pull: when their request fails, users and devices are still fetched and
// no error is shown.
TEST_P(GroupModelTest, AFailedDeviceGroupRequestIsSilent) {
  struct Case {
    const char* name;
    json reply;
  } cases[] = {
      {"error", {{"json", {{"error", "no groups here"}}}}},
      {"500", {{"status", 500}, {"body", ""}}},
  };
  state(smallAccount());
  signedIn();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& m = model();
    server_->script("GET", kGroups, json::array({c.reply}));
    run(m.pull());
    EXPECT_TRUE(m.deviceGroups.empty());
    EXPECT_EQ(m.users.size(), 3u);
    EXPECT_EQ(m.peers.size(), 3u);
    EXPECT_EQ(m.loadError(), "");
  }
}

TEST_P(GroupModelTest, A401AsTheLastReplySignsOutWithoutWritingTheCache) {
  signedIn();
  struct Case {
    const char* name;
    std::vector<const char*> refused;  // paths answered 401
    // A 401 for the groups is followed by good replies for users and devices, so it is no longer
    // the last status when the pull ends and nobody is signed out.
    int signOuts;
  } cases[] = {
      {"users refused", {kUsers}, 1},
      {"peers refused", {kPeers}, 1},
      {"only the groups refused", {kGroups}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    // Set again for each case because the server has just been reset.
    state(smallAccount());
    st_ = EnvState{};
    auto& m = model();
    // Lets work left over from the previous case finish before the calls are counted, or a late
    // save would be taken for one of this case.
    testing::pump();
    std::size_t savesBefore = saves().size();
    std::size_t clearsBefore = calls("main_clear_group").size();
    for (auto* path : c.refused)
      server_->script("GET", path, json::array({{{"status", 401}, {"json", {{"error", "Unauthorized"}}}}}));
    // Gives the sign-out a selection to clear; otherwise the check for an empty one would prove
    // nothing.
    m.selectedAccessibleItemName = "bob";
    run(m.pull());
    EXPECT_EQ(st_.signOuts, c.signOuts);
    if (c.signOuts) {
      EXPECT_EQ(m.lastStatusCode, 401);
      EXPECT_FALSE(m.initialized);  // reset by the sign-out
      EXPECT_TRUE(m.users.empty());
      EXPECT_EQ(m.selectedAccessibleItemName(), "");
      EXPECT_GT(calls("main_clear_group").size(), clearsBefore);
      // The next good pull writes the only cache of this case.
      run(m.pull());
      ASSERT_TRUE(pumpUntil([&] { return saves().size() > savesBefore; }));
      // Gives a wrongly written second cache time to arrive before the exact count is checked.
      testing::pump();
      EXPECT_EQ(saves().size(), savesBefore + 1);
    } else {
      ASSERT_TRUE(pumpUntil([&] { return saves().size() > savesBefore; }));
      EXPECT_TRUE(m.deviceGroups.empty());
    }
    EXPECT_EQ(saves().back()["users"].size(), 3u);
  }
}

// After a 401 sign-out the user signs in again; a pull whose requests then get no answer at
// all (the server is unreachable) fails, and the earlier 401 does not sign out again.
TEST_P(GroupModelTest, APullWithoutAnyReplyDoesNotActOnAnEarlier401) {
  auto& ctx = signedIn();
  state(smallAccount());
  auto& m = model();
  server_->script("GET", kUsers, json::array({{{"status", 401}, {"json", {{"error", "Unauthorized"}}}}}));
  run(m.pull());
  ASSERT_EQ(st_.signOuts, 1);
  ASSERT_EQ(m.lastStatusCode, 401);

  // A loopback port that nothing listens on any more.
  QTcpServer probe;
  // Port 0 lets the system pick a free port. Closing the probe frees it again, so a connection
  // there finds no listener.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  QCoro::waitFor(ctx.bind().mainSetOption("api-server", "http://127.0.0.1:" + std::to_string(port)));
  // Stands for the new sign-in. The model is kept on purpose, as it still holds the 401 in
  // lastStatusCode.
  QCoro::waitFor(ctx.bind().mainSetLocalOption("access_token", "tok2"));
  run(m.pull());
  // Still the one sign-out from before: with no reply in this pull, the old status must not be
  // acted on.
  EXPECT_EQ(st_.signOuts, 1);
  EXPECT_TRUE(m.initialized);  // not reset by a second sign-out
}

// The reported total alone must not drive the paging. With a total of 1000000 the first page
// brings three devices and the second is empty, which ends it after two requests. A page that
// brings only known ids ends it as well, and a reply without a usable list or total ends it at
// once.
TEST_P(GroupModelTest, PagingEndsOnServersThatReportHugeTotals) {
  struct Case {
    const char* name;
    // Goes into the account's "totals", keyed by path, so the server reports a total that differs
    // from the devices it has.
    json peersState;
    json script;
    std::size_t peerRequests;
    std::size_t peers;
  } cases[] = {
      {"huge total, empty pages", {{"/api/peers", 1000000}}, json::array(), 2, 3},
      {"no data member", json::object(), json::array({{{"json", {{"total", 900}}}}}), 1, 0},
      {"data not a list", json::object(), json::array({{{"json", {{"total", 900}, {"data", "x"}}}}}), 1, 0},
      {"only repeats", json::object(),
       json::array({{{"json", {{"total", 900}, {"data", {devicePeer("p1")}}}}},
                    {{"json", {{"total", 900}, {"data", {devicePeer("p1")}}}}}}),
       2, 1},
      {"no total", json::object(), json::array({{{"json", {{"data", {devicePeer("p1")}}}}}}), 1, 0},
  };
  signedIn();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    json account = smallAccount();
    account["totals"] = c.peersState;
    state(account);
    // Replies are used in order, one per page; with an empty script the pages come from the
    // account state.
    if (!c.script.empty()) server_->script("GET", kPeers, c.script);
    auto& m = model();
    run(m.pull());
    std::size_t n = 0;
    // rfind with position 0 tests for a prefix, and the comparison adds 1 for a match.
    for (auto& t : targets()) n += t.rfind("GET /api/peers?", 0) == 0;
    EXPECT_EQ(n, c.peerRequests);
    EXPECT_EQ(m.peers.size(), c.peers);
    EXPECT_EQ(m.loadError(), "");
  }
}

TEST_P(GroupModelTest, TheCacheFillsTheListsOnlyForTheSameToken) {
  state(smallAccount());
  auto& ctx = signedIn();
  auto& first = model();
  run(first.pull());
  ASSERT_TRUE(pumpUntil([&] { return !saves().empty(); }));
  // Taken from a real pull, so the text carries the access token that loadCache() compares with
  // the current one.
  std::string text = calls("main_save_group").back()["json"];

  struct Case {
    const char* name;
    std::string token;
    std::string stored;
    std::size_t peers;
  } cases[] = {
      {"same token", "tok", text, 3},
      {"another token", "other", text, 0},
      {"empty token", "", text, 0},
      {"not JSON", "tok", "{oops", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token and the stored text are both in place before the load runs, as the case depends on
    // how they match.
    QCoro::waitFor(ctx.bind().mainSetLocalOption("access_token", c.token));
    QCoro::waitFor(ctx.bind().mainSaveGroup(c.stored));
    auto& m = model();
    int updates = 0;
    m.addPeerUpdateListener([&] { ++updates; });
    run(m.loadCache());
    // Set even when the cache was refused, so a mismatch or broken text is not tried again.
    EXPECT_TRUE(m.cacheLoadTried);
    EXPECT_EQ(m.peers.size(), c.peers);
    if (c.peers) {
      EXPECT_EQ(names(m.deviceGroups), (std::vector<QString>{"B", "a", "b", "\u00C4"}));
      EXPECT_EQ(names(m.users), (std::vector<QString>{"alice", "bob", "carol"}));
      EXPECT_EQ(m.users.at(0).displayName, "Alice");
      EXPECT_EQ(ids(m.peers), (std::vector<QString>{"p1", "p2", "p3"}));
      EXPECT_EQ(m.peers.at(0)->deviceGroupName, "g1");
      EXPECT_FALSE(m.peers.at(0)->online);
      EXPECT_EQ(updates, 1);
      // Filling the lists from the cache does not count as a pull.
      EXPECT_FALSE(m.initialized);
      // Loading keeps the stored cache.
      EXPECT_EQ(QCoro::waitFor(ctx.bind().mainLoadGroup()), text);
    }
    // A second load does nothing.
    m.peers.clear();
    run(m.loadCache());
    EXPECT_TRUE(m.peers.empty());
  }
  // Not after a pull.
  QCoro::waitFor(ctx.bind().mainSetLocalOption("access_token", "tok"));
  QCoro::waitFor(ctx.bind().mainSaveGroup(text));
  auto& m = model();
  run(m.pull());
  // Emptied by hand so that a refill would show. After a pull, loadCache() returns before it even
  // marks the attempt, hence the false flag below.
  m.peers.clear();
  run(m.loadCache());
  EXPECT_FALSE(m.cacheLoadTried);
  EXPECT_TRUE(m.peers.empty());
}

// The start-up's cache load and a pull overlap: a cache that the core hands over only after
// a whole pull has run is older than the lists and is dropped.
TEST_P(GroupModelTest, ACacheArrivingAfterAFinishedPullIsDropped) {
  state(smallAccount());
  signedIn();
  auto& first = model();
  run(first.pull());
  ASSERT_TRUE(pumpUntil([&] { return !saves().empty(); }));
  std::string text = calls("main_save_group").back()["json"];
  // The account now differs from the saved text, which has p1 to p3, so the lists show which
  // source filled them.
  state({{"device_groups", json::array()}, {"users", {user("alice")}}, {"peers", {devicePeer("p9")}}});

  // The core holds back its answer to this call until the release below, then gives the old text.
  standin::scenario({{"calls", {{"main_load_group", {{"hold", true}, {"value", text}}}}}});
  auto& m = model();
  bool loaded = false;
  auto load = intoVoid(m.loadCache(), &loaded);
  // The load must have asked the core before the pull starts; otherwise the two would not overlap.
  ASSERT_TRUE(pumpUntil([&] { return !calls("main_load_group").empty(); }));
  run(m.pull());
  ASSERT_EQ(ids(m.peers), (std::vector<QString>{"p9"}));
  EXPECT_EQ(standin::control({{"op", "release"}, {"call", "main_load_group"}})["released"], 1);
  // The checks below count only once the load has ended, since the late text could still be
  // applied until then.
  EXPECT_TRUE(pumpUntil([&] { return loaded; }));
  EXPECT_EQ(ids(m.peers), (std::vector<QString>{"p9"}));
  EXPECT_EQ(names(m.users), (std::vector<QString>{"alice"}));
  EXPECT_TRUE(m.deviceGroups.empty());
}

TEST_P(GroupModelTest, ResetEmptiesTheListsAndTheStoredCache) {
  state(smallAccount());
  auto& ctx = signedIn();
  auto& m = model();
  run(m.pull());
  // Waiting for the save first makes sure there is a stored cache for the reset to clear.
  ASSERT_TRUE(pumpUntil([&] { return !saves().empty(); }));
  ASSERT_TRUE(m.peersModel);
  // The list has to be filled first, or finding it empty at the end would say nothing about the
  // reset.
  ASSERT_TRUE(pumpUntil([&] { return !m.peersModel->peers().empty(); }));
  m.selectedAccessibleItemName = "bob";
  m.searchAccessibleItemNameText = "bo";
  m.isSelectedDeviceGroup = true;
  run(m.reset());
  EXPECT_TRUE(m.peers.empty());
  EXPECT_TRUE(m.users.empty());
  EXPECT_TRUE(m.deviceGroups.empty());
  EXPECT_FALSE(m.initialized);
  EXPECT_EQ(m.selectedAccessibleItemName(), "");
  // The search text and the choice between groups and users are view settings and outlast the
  // reset; the selected name does not.
  EXPECT_EQ(m.searchAccessibleItemNameText(), "bo");
  EXPECT_TRUE(m.isSelectedDeviceGroup());
  EXPECT_EQ(QCoro::waitFor(ctx.bind().mainLoadGroup()), "");
  // The devices list lets go of the old devices too.
  EXPECT_TRUE(pumpUntil([&] { return m.peersModel->peers().empty(); }));
}

// Becomes the suffix of the test names, so the values must be unique and made of letters, digits
// or underscores.
std::string routeName(const ::testing::TestParamInfo<Route>& p) { return p.param == Route::core ? "core" : "own"; }

// Runs every test of the suite once per route, so expectations in the tests must hold for both.
INSTANTIATE_TEST_SUITE_P(Routes, GroupModelTest, ::testing::Values(Route::core, Route::own), routeName);

}  // namespace
}  // namespace korvane
