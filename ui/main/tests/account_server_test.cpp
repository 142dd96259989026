// The user model against the fake account server on loopback, through the core's HTTP
// route and through the UI's own client: the current user, sign-in, sign-out and the
// login options.
#include <QLabel>
#include <QPushButton>

#include "account_server_fixture.hpp"
#include "instance_context_fixture.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/network_error_widget.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

using Route = testing::HttpRoute;

// Drives the user model through refresh, sign-in, sign-out and the login options query, with the
// HTTP route as the test parameter. SetUp points the core at the fake server, picks the route and
// seeds the accounts; a test then stores local options, scripts replies where it needs special
// ones, and runs the model's coroutines while moving the instance's virtual clock. Results are
// read back from the model, the stored options, the log and the server's recorded requests. A
// token has to be stored and a reply scripted before the call that uses them.
class AccountServerTest : public ContextTest, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx_ = &boundContext();
    pointCoreAt(ctx_->bind(), server_);
    useRoute(ctx_->bind(), GetParam());
    // tok-ana is valid from the start, so a test gets a signed-in user by storing that token and
    // refreshing, with no login request. mail and otp carry a second code, which makes their
    // sign-in take two steps.
    server_.setState({{"accounts",
                       {{"users",
                         {{"ana", {{"password", "pw-ana"}, {"display_name", "Ana B"}, {"note", "Técnica"}}},
                          {"root", {{"password", "pw-root"}, {"is_admin", true}}},
                          {"mail", {{"password", "pw-mail"}, {"email_code", "246810"}}},
                          {"otp", {{"password", "pw-otp"}, {"tfa_code", "135791"}}}}},
                        {"tokens", {{"tok-ana", "ana"}}},
                        {"login_options", Json::array()}}},
                      // A refresh pulls the address books too: the personal one exists, empty.
                      {"ab", {{"books", {{"personal-guid", Json::object()}}}}}});
  }
  // The violations are compared while the context is still up, and the dump puts the server's own
  // list into the failure message.
  void TearDown() override {
    EXPECT_EQ(server_.violations(), Json::array()) << server_.violations().dump();
    ContextTest::TearDown();
  }
  // Waits for the write to finish, so that a refresh started on the next line already reads the
  // new value.
  void store(const char* key, const std::string& value) { (void)await(ctx_->bind().mainSetLocalOption(key, value)); }
  std::string option(const char* key) { return ctx_->bind().mainGetLocalOption(key); }
  UserModel& user() { return userModelOf(*ctx_); }
  // Runs the task to its end, moving the instance's clock so that polls and limits fire.
  template <typename T>
  // The clock moves in small steps, so that a real reply comes long before the own
  // client's limit of virtual time.
  std::optional<T> drive(QCoro::Task<T> task, int64_t stepMs = 5) {
    // Stays empty when the task throws, so a caller can tell failure from a result and then read
    // the text in lastError_.
    std::optional<T> out;
    bool done = false;
    std::optional<std::string> failed;
    // The wrapper is detached and nobody awaits it, so it has to catch the exception itself and
    // hand the text over through a local.
    auto wrap = [&]() -> QCoro::Task<> {
      try {
        out.emplace(co_await task);
      } catch (const std::exception& e) {
        failed = e.what();
      }
      // Set last, after the result or the error is in place, because the loop below stops as soon
      // as it sees the flag.
      done = true;
    };
    detach(wrap());
    EXPECT_TRUE(pumpUntil([&] {
      // The clock stands still once the task is done, so virtual time measured around a call holds
      // no extra step.
      if (!done) clockOf(*ctx_).advance(stepMs);
      return done;
    }, 20000));
    // Assigned on success too, which clears the error of an earlier run.
    lastError_ = failed;
    return out;
  }
  // Gives a task without a result a bool, so that it can go through the template above, which
  // needs a value to store. An exception does not leave this call either; it is found in
  // lastError_.
  void drive(QCoro::Task<> task, int64_t stepMs = 5) {
    auto wrap = [&]() -> QCoro::Task<bool> {
      co_await task;
      co_return true;
    };
    drive(wrap(), stepMs);
  }
  // Compares the whole path and keeps the order of the server's list. An entry without a path
  // counts as an empty one.
  std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> out;
    for (const Json& r : server_.requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }

  FakeAccountServer server_;
  // Borrowed from boundContext, not owned here; null until SetUp has run.
  InstanceContext* ctx_ = nullptr;
  std::optional<std::string> lastError_;
};

TEST_P(AccountServerTest, RefreshShowsTheStoredUserThenTheServersOne) {
  store("access_token", "tok-ana");
  store("user_info", R"({"name":"ana","display_name":"cached","note":"","is_admin":false})");
  // The listener is added before the refresh, because the stored name is shown while the refresh
  // is still running and would otherwise be missed.
  std::vector<QString> shown;
  user().displayName.addListener([&] { shown.push_back(user().displayName()); });
  drive(user().refreshCurrentUser());
  // Exactly two notifications are expected: the stored name first, then the server's. A further
  // one with an unchanged name would fail the comparison.
  EXPECT_EQ(shown, (std::vector<QString>{"cached", "Ana B"}));
  EXPECT_EQ(user().userName(), "ana");
  EXPECT_EQ(user().accessProfile(), AccessProfile::technician);
  EXPECT_EQ(user().networkError(), "");
  // The option may be written after the refresh has returned, so the test waits for it. The text
  // is compared as a whole, field order included, and holds an avatar and a status although the
  // seeded account names neither.
  EXPECT_TRUE(pumpUntil([&] {
    return option("user_info") ==
           R"({"name":"ana","display_name":"Ana B","avatar":"","note":"Técnica","is_admin":false,"status":1})";
  })) << option("user_info");
  EXPECT_EQ(requestsTo("/api/currentUser").size(), 1u);
}

struct ReplyCase {
  const char* label;
  int status;
  const char* body;
  bool signedIn;       // still signed in afterwards
  bool tokenKept;
  const char* error;   // networkError, or a prefix of it ending in '*'
  // Set in the rows where the reply carries an error text and the user stays signed in. The 401
  // row has an error text too but ends in a sign-out, and an HTTP status alone does not count.
  bool serverError;
};

// A suite of its own over the same fixture, which is why it needs its own instantiation at the
// end.
class RefreshReplies : public AccountServerTest {};

TEST_P(RefreshReplies, EachReplyAsTheTableSays) {
  // 401 and 400 end the session and leave no error to show. The other rows keep user and token,
  // whatever the status; an error text in the body is preferred to the status, so 503 with
  // "maintenance" shows that word and not "HTTP 503".
  const ReplyCase cases[] = {
      {"401", 401, R"({"error":"Invalid token"})", false, false, "", false},
      {"400", 400, "{}", false, false, "", false},
      {"200 with error", 200, R"({"error":"Account disabled"})", true, true, "Account disabled", true},
      {"500 object", 500, R"({"message":"down"})", true, true, "HTTP 500", false},
      {"503 error wins", 503, R"({"error":"maintenance"})", true, true, "maintenance", true},
      {"html", 200, "<html>gateway</html>", true, true, "*", false},
      {"empty", 200, "", true, true, "*", false},
      {"502 html", 502, "<html>bad gateway</html>", true, true, "HTTP 502", false},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.label);
    server_.reset();
    store("access_token", "tok-x");
    // Stored anew for each row, so that a sign-out has something to clear and a kept session has
    // something to keep.
    store("user_info", R"({"name":"ana","display_name":"Ana","note":"","is_admin":false})");
    server_.script("POST", "/api/currentUser", Json::array({{{"status", c.status}, {"body", c.body}}}));
    drive(user().refreshCurrentUser());
    // The sign-out of 401 and 400 is started, not awaited, by the refresh.
    if (!c.signedIn) {
      EXPECT_TRUE(pumpUntil([&] { return !user().isLogin() && option("user_info").empty(); }));
    }
    EXPECT_EQ(user().isLogin(), c.signedIn);
    EXPECT_EQ(!option("access_token").empty(), c.tokenKept);
    // A lone star accepts any text that is not empty; everything else is compared whole, so an
    // empty string demands that no error is shown.
    if (std::string(c.error) == "*") {
      EXPECT_FALSE(user().networkError().isEmpty());
    } else {
      EXPECT_EQ(user().networkError(), c.error);
    }
    EXPECT_EQ(user().serverReportedError(), c.serverError);
    if (c.signedIn) {
      EXPECT_NE(option("user_info"), "");
    }
    // The rows share one model, so the name left by this row is emptied before the next one
    // refreshes.
    user().userName.set("");
  }
}

TEST_P(AccountServerTest, ASecondRefreshWhileOneIsInFlightSendsNothing) {
  store("access_token", "tok-ana");
  // The delay keeps the first request open while the second refresh is started.
  server_.script("POST", "/api/currentUser", Json::array({{{"status", 200}, {"delay_ms", 800},
                                                            {"body", R"({"name":"ana"})"}}}));
  // Both refreshes run together; only the first asks the server and pulls.
  auto both = [&]() -> QCoro::Task<> {
    // A QCoro task starts running when it is called, not when it is awaited, so both refreshes are
    // under way before the first co_await.
    auto first = user().refreshCurrentUser();
    auto second = user().refreshCurrentUser();
    // The second is awaited first: it has to end by itself, without anyone having waited for the
    // first.
    co_await second;
    co_await first;
  };
  drive(both());
  EXPECT_EQ(requestsTo("/api/currentUser").size(), 1u);
  EXPECT_EQ(user().userName(), "ana");
}

TEST_P(AccountServerTest, SignInWithPasswordAndWithCodes) {
  struct Case {
    const char* user;
    const char* password;
    const char* code;  // none: the password alone gives the token
    const char* tfaType;
  };
  // root gets its token from the password alone. The other two rows differ in the tfa_type that
  // the first reply names.
  const Case cases[] = {{"root", "pw-root", nullptr, nullptr},
                        {"mail", "pw-mail", "246810", "email_check"},
                        {"otp", "pw-otp", "135791", "tfa_check"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    LoginRequest r;
    r.username = c.user;
    r.password = c.password;
    auto req = drive(user().makeLoginRequest(r));
    ASSERT_TRUE(req);
    auto reply = drive(user().login(*req));
    ASSERT_TRUE(reply) << lastError_.value_or("");
    // The first reply has type email_check for both kinds of code; tfa_type tells them apart. The
    // second request carries no password but hands back the secret of the first reply.
    if (c.code) {
      EXPECT_EQ(reply->type, QString("email_check"));
      EXPECT_EQ(reply->tfa_type, QString(c.tfaType));
      LoginRequest v;
      v.username = c.user;
      v.type = "email_code";
      v.verificationCode = c.code;
      // The authenticator kind sends its code in tfaCode as well as in verificationCode, the mail
      // kind in verificationCode alone.
      if (std::string(c.tfaType) == "tfa_check") v.tfaCode = c.code;
      v.secret = reply->secret;
      auto vreq = drive(user().makeLoginRequest(v));
      reply = drive(user().login(*vreq));
      ASSERT_TRUE(reply) << lastError_.value_or("");
    }
    EXPECT_EQ(reply->type, QString("access_token"));
    EXPECT_TRUE(reply->access_token && !reply->access_token->isEmpty());
    EXPECT_EQ(user().userName(), c.user);
    EXPECT_EQ(option("access_token"), "");  // the dialogs store the token
  }
  // This is the profile of the last row, otp, which is seeded without a note and without is_admin.
  EXPECT_EQ(user().accessProfile(), AccessProfile::client);
}

TEST_P(AccountServerTest, SignInRefusals) {
  struct Case {
    const char* label;
    Json reply;  // scripted, or null for the server's own answer to a wrong password
    const char* want;
    bool toast;
  };
  // An error text in a 200 reply is thrown with statusCode 0, not 200, while a 401 with an empty
  // object keeps its status and gives an empty error text.
  const Case cases[] = {
      {"wrong password", nullptr, "RequestException, statusCode: 401, error: Wrong credentials", false},
      {"200 with error", {{"status", 200}, {"body", R"({"error":"Too many attempts"})"}},
       "RequestException, statusCode: 0, error: Too many attempts", false},
      {"401 without error", {{"status", 401}, {"body", "{}"}}, "RequestException, statusCode: 401, error: ", false},
      {"502 not json", {{"status", 502}, {"body", "<html>bad gateway</html>"}}, "*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.reset();
    if (!c.reply.is_null()) server_.script("POST", "/api/login", Json::array({c.reply}));
    DebugLog::Capture log(ctx_->log());
    LoginRequest r;
    r.username = "ana";
    r.password = "wrong";
    auto req = drive(user().makeLoginRequest(r));
    auto reply = drive(user().login(*req));
    EXPECT_FALSE(reply);
    ASSERT_TRUE(lastError_);
    if (std::string(c.want) != "*") {
      EXPECT_EQ(*lastError_, c.want);
    }
    // The flag is checked through the log: the decode line has to appear for the body that is not
    // JSON and must be absent in the other rows.
    EXPECT_EQ(log.contains("login: jsonDecode resp body failed: "), c.toast);
  }
}

// A reply that is not JSON is logged and shown by where it broke: the parser's own message
// quotes what it last read, here the token.
TEST_P(AccountServerTest, AMalformedReplyIsReportedWithoutItsText) {
  struct Case {
    const char* label;
    const char* body;
    const char* at;      // the byte where it broke
    const char* hidden;  // what no line or error text may hold
  };
  // Positions count from 1. In the first row the text before the token takes 17 bytes and the
  // token 12, so the input ends after byte 29 and breaks at 30. In the second, 17 and the 6 bytes
  // of s3cr3t put the control character at 24. In the third, the number's last digit is byte 60.
  const Case cases[] = {
      {"cut inside the token", R"({"access_token":"s3cr3t-t0ken)", "30", "s3cr3t"},
      {"control character in the token", "{\"access_token\":\"s3cr3t\x01t0ken\",\"type\":\"access_token\"}", "24",
       "s3cr3t"},
      // The parser's own message quotes the number.
      {"a number beyond a double", R"({"access_token":"s3cr3t","type":"access_token","ttl":7e31337})", "60", "31337"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.reset();
    server_.script("POST", "/api/login", Json::array({{{"status", 200}, {"body", c.body}}}));
    // Opened before both calls, so that the search for hidden text at the end of the row covers
    // the login's lines and the refresh's.
    DebugLog::Capture log(ctx_->log());
    LoginRequest r;
    r.username = "ana";
    r.password = "pw-ana";
    auto req = drive(user().makeLoginRequest(r));
    EXPECT_FALSE(drive(user().login(*req)));
    ASSERT_TRUE(lastError_);
    EXPECT_EQ(*lastError_, std::string("malformed login reply at byte ") + c.at);
    EXPECT_EQ(log.matching(std::string("login: jsonDecode resp body failed: malformed login reply at byte ") + c.at).size(), 1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(lastError_->find(c.hidden), std::string::npos);

    // The failed login left no token, so one is stored to make the refresh ask the server; the
    // same body then goes through the other parser call.
    store("access_token", "tok-ana");
    server_.script("POST", "/api/currentUser", Json::array({{{"status", 200}, {"body", c.body}}}));
    drive(user().refreshCurrentUser());
    EXPECT_EQ(user().networkError().toStdString(), std::string("malformed current user reply at byte ") + c.at);
    EXPECT_EQ(log.matching("Failed to refreshCurrentUser: malformed current user reply at byte ").size(), 1u);

    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(c.hidden), std::string::npos) << line;
    EXPECT_FALSE(user().networkError().contains(c.hidden));
  }
}

TEST_P(AccountServerTest, LogOutAgainstASilentServerEndsAfterTwoSeconds) {
  store("access_token", "tok-ana");
  store("user_info", R"({"name":"ana"})");
  drive(user().refreshCurrentUser());
  ASSERT_TRUE(user().isLogin());
  // Silent for far longer than the limit of virtual time; the request ends before the test does.
  server_.script("POST", "/api/logout", Json::array({{{"status", 200}, {"delay_ms", 1500}, {"body", ""}}}));
  DebugLog::Capture log(ctx_->log());
  // Read from the virtual clock, since the limit runs in virtual time. The server's delay is real
  // time, and each 5 ms step of the clock takes far less than that.
  const int64_t start = clockOf(*ctx_).nowMs();
  drive(user().logOut());
  const int64_t took = clockOf(*ctx_).nowMs() - start;
  EXPECT_GE(took, UserModel::kLogoutTimeoutMs);
  // The margin of 200 leaves room for 40 steps of the clock.
  EXPECT_LE(took, UserModel::kLogoutTimeoutMs + 200);
  EXPECT_FALSE(user().isLogin());
  EXPECT_EQ(option("access_token"), "");
  EXPECT_EQ(option("user_info"), "");
  EXPECT_EQ(log.matching("request /api/logout failed: err=").size(), 1u);
  EXPECT_EQ(requestsTo("/api/logout").size(), 1u);
  // logOut has returned but its request is still open. Waiting for the count to reach zero keeps
  // the reply from arriving during teardown.
  EXPECT_TRUE(pumpUntil([&] {
    clockOf(*ctx_).advance(5);  // the core route polls on the instance's clock
    return user().pendingLogoutRequests() == 0;
  }, 10000));
}

TEST_P(AccountServerTest, LogOutTellsTheServer) {
  store("access_token", "tok-ana");
  drive(user().refreshCurrentUser());
  drive(user().logOut());
  EXPECT_FALSE(user().isLogin());
  ASSERT_EQ(requestsTo("/api/logout").size(), 1u);
  // The token is gone on the server as well.
  store("access_token", "tok-ana");
  // Storing the old token again does not bring the user back, because the server has dropped it.
  drive(user().refreshCurrentUser());
  EXPECT_FALSE(user().isLogin());
}

TEST_P(AccountServerTest, LoginOptions) {
  struct Case {
    Json list;
    const char* want;
  };
  // Entries starting with oidc/ give their remainder as a name, and unknown ones are dropped. A
  // common-oidc/ entry brings a whole list, which replaces the plain names: google is gone in the
  // second row.
  const Case cases[] = {
      {Json::array({"oidc/google", "x", "oidc/github"}), R"([{"name":"google"},{"name":"github"}])"},
      {Json::array({"oidc/google", R"(common-oidc/[{"name":"Okta","icon":"i"}])"}), R"([{"name":"Okta","icon":"i"}])"},
      {Json::array({"other"}), "[]"},
  };
  for (const Case& c : cases) {
    server_.setState({{"accounts", {{"login_options", c.list}}}});
    auto got = drive(user().queryOidcLoginOptions());
    ASSERT_TRUE(got) << lastError_.value_or("");
    EXPECT_EQ(Json(*got).dump(), c.want) << c.list.dump();
  }
  server_.script("GET", "/api/login-options", Json::array({{{"status", 503}, {"body", ""}}}));
  auto failed = drive(user().queryOidcLoginOptions());
  EXPECT_FALSE(failed);
  ASSERT_TRUE(lastError_);
  // rfind with position 0 tests for a prefix; what follows the status is left open.
  EXPECT_EQ(lastError_->rfind("RequestException, statusCode: 503, error: ", 0), 0u) << *lastError_;
}

TEST_P(AccountServerTest, TheNetworkErrorViewFollowsTheModel) {
  store("access_token", "tok-ana");
  store("user_info", R"({"name":"ana"})");
  server_.script("POST", "/api/currentUser", Json::array({{{"status", 500}, {"body", "{}"}}}));
  // Built before the refresh, so the text checked below can only come from the view following the
  // model.
  std::unique_ptr<QWidget> view(netWorkErrorWidget(*ctx_));
  drive(user().refreshCurrentUser());
  EXPECT_EQ(view->findChild<QLabel*>("NetworkErrorText")->text(), "HTTP 500");
  // The view is not shown in this test, and isVisible would be false for its children anyway;
  // isHidden tells whether the label itself was hidden.
  EXPECT_FALSE(view->findChild<QLabel*>("NetworkErrorTip")->isHidden());
  view->resize(360, 200);
  // One name per route, so that the second run does not overwrite the picture of the first.
  saveShot(view.get(), GetParam() == Route::core ? "network-error-core" : "network-error-own");
  // Retry asks again; the server now answers.
  view->findChild<QPushButton*>("Retry")->click();
  // The click returns before the reply is there. Two requests in all, the scripted 500 and the
  // retry, show that the error went away because of a new answer.
  ASSERT_TRUE(pumpUntil([&] {
    clockOf(*ctx_).advance(20);
    return user().networkError().isEmpty() && requestsTo("/api/currentUser").size() == 2u;
  }));
}

// Test names may hold letters, digits and underscores, hence own_client and not a hyphen.
INSTANTIATE_TEST_SUITE_P(Routes, AccountServerTest, ::testing::Values(Route::core, Route::own),
                         [](const ::testing::TestParamInfo<Route>& p) { return std::string(p.param == Route::core ? "core" : "own_client"); });
INSTANTIATE_TEST_SUITE_P(Routes, RefreshReplies, ::testing::Values(Route::core, Route::own),
                         [](const ::testing::TestParamInfo<Route>& p) { return std::string(p.param == Route::core ? "core" : "own_client"); });

}  // namespace
}  // namespace korvane::testing
