// The instance's account state as the shell builds it, against the fake account server:
// a refresh of the current user pulls the address books and the accessible devices, the
// lists' texts come in the instance's language, and a 401 of a list signs out and resets
// both lists.
#include "account_server_fixture.hpp"
#include "common/tasks.hpp"
#include "instance_context_fixture.hpp"
#include "main/account_state.hpp"
#include "models/http_service.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

Json devicePeer(const std::string& id) {
  return {{"id", id}, {"info", {{"username", "u"}, {"device_name", "h" + id}, {"os", "linux"}}},
          {"device_group_name", "g"}};
}

class AccountStateTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx_ = &boundContext();
    pointCoreAt(ctx_->bind(), server_);
    server_.setState({{"accounts", {{"users", {{"ana", {{"password", "pw"}, {"display_name", "Ana"}}}}},
                                    {"tokens", {{"tok-ana", "ana"}}}}},
                      {"ab", {{"personal_guid", "g-me"}, {"books", {{"g-me", {{"peers", Json::array()}}}}}}},
                      {"groups", {{"device_groups", {{{"name", "g"}}}},
                                  {"users", {{{"name", "bob"}}, {{"name", "ana"}}}},
                                  {"peers", {devicePeer("p1"), devicePeer("p2")}}}}});
    (void)await(ctx_->bind().mainSetLocalOption("access_token", "tok-ana"));
  }
  void TearDown() override {
    EXPECT_EQ(server_.violations(), Json::array()) << server_.violations().dump();
    ContextTest::TearDown();
  }
  // Runs the task to its end, moving the instance's clock for the core's HTTP polls.
  void drive(QCoro::Task<> task) {
    EXPECT_TRUE(driveTask(std::move(task), [&] { clockOf(*ctx_).advance(5); }));
  }
  bool asked(const std::string& path) {
    for (const Json& r : server_.requests())
      if (r.value("path", "") == path) return true;
    return false;
  }
  static std::vector<QString> userNames(GroupModel& g) {
    std::vector<QString> out;
    for (auto& u : g.users.items()) out.push_back(u.name);
    return out;
  }

  FakeAccountServer server_;
  InstanceContext* ctx_ = nullptr;
};

TEST_F(AccountStateTest, ARefreshPullsBothListsAndA401SignsOutAndResetsThem) {
  drive(userModelOf(*ctx_).refreshCurrentUser());
  UserModel& user = userModelOf(*ctx_);
  GroupModel& groups = groupModelOf(*ctx_);
  AbModel& books = abModelOf(*ctx_);
  EXPECT_EQ(user.userName(), "ana");
  EXPECT_TRUE(asked("/api/ab/personal"));
  EXPECT_TRUE(asked("/api/peers"));
  // The signed-in user comes first.
  EXPECT_EQ(userNames(groups), (std::vector<QString>{"ana", "bob"}));
  EXPECT_EQ(groups.peers.size(), 2u);
  EXPECT_TRUE(books.books.contains(kPersonalAbName));
  EXPECT_EQ(books.currentName(), kPersonalAbName);
  // The address books see the accessible devices (the legacy book fills entries from them).
  ASSERT_TRUE(books.env().groupPeers);
  EXPECT_EQ(books.env().groupPeers().size(), 2u);

  server_.script("GET", "/api/peers", Json::array({{{"status", 401}, {"json", {{"error", "Unauthorized"}}}}}));
  drive(groups.pull());
  EXPECT_TRUE(pumpUntil([&] { return !user.isLogin(); }));
  EXPECT_EQ(ctx_->bind().mainGetLocalOption("access_token"), "");
  EXPECT_TRUE(groups.users.empty());
  EXPECT_TRUE(groups.peers.empty());
  EXPECT_FALSE(groups.initialized);
  EXPECT_EQ(books.books.size(), 0u);
  EXPECT_FALSE(calls("main_clear_ab").empty());
  EXPECT_FALSE(calls("main_clear_group").empty());
  // Signed out, a pull asks nothing.
  std::size_t before = server_.requests().size();
  drive(groups.pull());
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(AccountStateTest, ListErrorsComeInTheInstanceLanguage) {
  drive(userModelOf(*ctx_).refreshCurrentUser());
  standin::scenario({{"translations",
                      {{"de_DE", {{"pull_group_failed_tip", "Laden fehlgeschlagen"},
                                  {"upgrade_korvane_server_pro_to_{1.1.10}_tip", "Server zu alt"}}}}}});
  GroupModel& groups = groupModelOf(*ctx_);
  struct Case {
    const char* error;
    QString shown;
  } cases[] = {
      {"Admin required!", "Laden fehlgeschlagen: Server zu alt"},
      {"kaputt", "Laden fehlgeschlagen: kaputt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_.script("GET", "/api/users", Json::array({{{"json", {{"error", c.error}}}}}));
    drive(groups.pull());
    EXPECT_EQ(groups.loadError(), c.shown);
    EXPECT_EQ(groups.users.size(), 2u);
  }
}

TEST_F(AccountStateTest, TheModelsAreTheInstancesOwn) {
  EXPECT_EQ(&abModelOf(*ctx_), &abModelOf(*ctx_));
  EXPECT_EQ(&groupModelOf(*ctx_), &ctx_->single<AccountState>().groupModel());
  ASSERT_TRUE(groupModelOf(*ctx_).peersModel);
  EXPECT_EQ(groupModelOf(*ctx_).peersModel->loadEvent(), "load_group_peers");
}

}  // namespace
}  // namespace korvane::testing
