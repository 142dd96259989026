// Sign-in through an identity provider with the stand-in core's scripted states: the
// order of the core calls and the generation that supersedes a step, what a close
// cancels, the handling of every state the core reports (good and malformed), the
// browser launch rule, the copy of an earlier attempt, and the branding table.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "desktop/widgets/login/oidc_auth.hpp"
#include "sign_in_fixture.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// Checks sign-in through a provider at two levels. Plain tests feed tables to the functions for
// branding, icons, state parsing and the launch rule; the OidcTest cases run the controller, the
// provider widgets or the whole dialog against a scripted core. A sign-in goes from the provider's
// button through a cancel to main_account_auth, then main_account_auth_result is polled until a
// reply, a failure or a close ends it. The core's journal gives the order of the calls, and the
// shared current provider decides which buttons are enabled. Tests move the clock themselves when
// they need a number of polls.
TEST(OidcBrandingTest, LabelAndIconKeyFollowTheLowerCasedName) {
  struct Row {
    const char* name;
    const char* label;
    const char* key;
    const char* asset;
  };
  // The name is lower-cased before the lookup, so "AzUrE" becomes "azure" and gets the label
  // Microsoft. An unknown name keeps its lower-cased form as key, gets a capital first letter as
  // label and uses the default asset. The capital must also work beyond ASCII, as "élan" shows,
  // and an empty name stays empty.
  const Row rows[] = {
      {"azure", "Microsoft", "microsoft", "microsoft"}, {"AzUrE", "Microsoft", "microsoft", "microsoft"},
      {"GitHub", "GitHub", "github", "github"},         {"gitlab", "GitLab", "gitlab", "gitlab"},
      {"google", "Google", "google", "google"},         {"Okta", "Okta", "okta", "okta"},
      {"keycloak", "Keycloak", "keycloak", "default"},  {"", "", "", "default"},
      {"élan", "Élan", "élan", "default"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OidcBranding b = oidcProviderBranding(QString::fromUtf8(r.name));
    EXPECT_EQ(b.label, QString::fromUtf8(r.label));
    EXPECT_EQ(b.iconKey, QString::fromUtf8(r.key));
    EXPECT_EQ(oidcIconAssetKey(b.iconKey), r.asset);
  }
}

TEST(OidcIconTest, TheServersSvgOnlyWhenSmallAndReadable) {
  app();  // pixmaps need the application, also when this test runs alone
  const QString good = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="red"/></svg>)";
  QString huge = good;
  // The padding sits inside an XML comment, so the text is still a valid drawing and only its size
  // can be the reason to refuse it.
  huge.insert(good.indexOf("<rect"), "<!--" + QString(kMaxProviderIconBytes, 'x') + "-->");
  struct Row {
    const char* label;
    std::optional<QString> icon;
    bool own;
  };
  const Row rows[] = {
      {"small svg", good, true},
      {"oversize svg", huge, false},
      {"not svg", QString("<html>no</html>"), false},
      {"empty", QString(), false},
      {"none", std::nullopt, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Starts as the opposite of the expected value, so the check fails if the function leaves the
    // flag untouched.
    bool own = !r.own;
    QPixmap pm = oidcProviderIcon(ConfigOP{"keycloak", r.icon}, &own);
    EXPECT_EQ(own, r.own);
    // The width is fixed: the server's drawing is 10 wide and still gives a pixmap of 20, the same
    // as the default asset.
    EXPECT_EQ(pm.width(), 20);
    // The default asset is there and drawn.
    EXPECT_FALSE(pm.toImage().pixelColor(10, 10).alpha() == 0);
  }
}

TEST(OidcConfigTest, ProviderMapsOfTheWrongShapeAreRefused) {
  EXPECT_EQ(ConfigOP::fromJson(Json{{"name", "github"}}).name, "github");
  EXPECT_EQ(ConfigOP::fromJson(Json{{"name", "x"}, {"icon", nullptr}}).icon, std::nullopt);
  EXPECT_EQ(ConfigOP::fromJson(Json{{"name", "x"}, {"icon", "<svg/>"}}).icon, std::optional<QString>("<svg/>"));
  // A missing name has to raise type_error as well, although the library's own at() would raise
  // out_of_range for a missing key. Callers can then catch one type for each wrong shape. A null
  // icon is no error and counts as absent, as checked above.
  for (const Json& bad : {Json::array(), Json{{"icon", "a"}}, Json{{"name", 5}}, Json{{"name", "x"}, {"icon", 1}}})
    EXPECT_THROW(ConfigOP::fromJson(bad), Json::type_error) << bad.dump();
}

// A null url_launched reads as false and a null auth_body as none. The second state has no url
// member at all and is accepted too.
TEST(OidcStateTest, ReadsTheCoresStateAndRefusesWrongTypes) {
  auto s = parseOidcAuthState(
      R"({"state_msg":"Waiting account auth","failed_msg":"","url":"https://a/b","url_launched":null,"auth_body":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stateMsg, "Waiting account auth");
  EXPECT_EQ(s->url, "https://a/b");
  EXPECT_FALSE(s->urlLaunched);
  EXPECT_FALSE(s->authBody);
  s = parseOidcAuthState(R"({"state_msg":"x","failed_msg":"","url_launched":true,"auth_body":{"type":"access_token"}})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->urlLaunched);
  ASSERT_TRUE(s->authBody);
  EXPECT_EQ((*s->authBody)["type"], "access_token");
  EXPECT_FALSE(parseOidcAuthState(""));
  EXPECT_FALSE(parseOidcAuthState("null"));
  // Covers broken JSON, values that are not objects and members of the wrong type. Any exception
  // passes here; the type and text for malformed JSON are pinned in a later test.
  const char* bad[] = {
      "{bad", "[1]", "\"text\"", R"({"state_msg":5})", R"({"failed_msg":null})", R"({"url":7})",
      R"({"url_launched":"yes"})", R"({"auth_body":"tok"})", R"({"auth_body":[1]})",
  };
  for (const char* b : bad) EXPECT_ANY_THROW(parseOidcAuthState(b)) << b;
}

TEST(OidcLaunchRuleTest, HttpsOrHttpForAPlainHttpServerOnly) {
  struct Row {
    const char* url;
    const char* api;
    bool open;
  };
  // https opens whatever the account server uses; http opens only when the server's own address is
  // http, so an empty address refuses it. The upper-case scheme is refused as well, though QUrl
  // lower-cases schemes, so a check of QUrl::scheme() alone would let that row through. An address
  // without a host does not open either.
  const Row rows[] = {
      {"https://idp.test/auth?x=1", "https://acc.test", true},
      {"https://idp.test/auth", "http://acc.test:21114", true},
      {"http://idp.test/auth", "http://acc.test:21114", true},
      {"http://idp.test/auth", "https://acc.test", false},
      {"http://idp.test/auth", "", false},
      {"ftp://idp.test/auth", "http://acc.test", false},
      {"javascript:alert(1)", "http://acc.test", false},
      {"file:///etc/passwd", "http://acc.test", false},
      {"HTTPS://idp.test/auth", "https://acc.test", false},
      {"https:///nohost", "https://acc.test", false},
  };
  for (const Row& r : rows) EXPECT_EQ(mayLaunchAuthUrl(r.url, r.api), r.open) << r.url << " " << r.api;
}

using Done = SignInOutcome;

class OidcTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    server.setState({{"accounts", {{"users", Json::object()}, {"login_options", Json::array({"oidc/github", "oidc/gitlab"})}}}});
  }
  // A fresh journal with the scenario.
  void scenario(const Json& s) {
    // The reset comes first so that authCalls and cancels count only what happens in this
    // scenario. The core is then pointed at the account server, as the tests here do after each
    // reset.
    standin::reset();
    standin::scenario(s);
    pointCoreAt(ctx->bind(), server);
  }
  // The names of the sign-in calls to the core, in order.
  std::vector<std::string> authCalls() {
    // Reduces the journal to starts and cancels, so the expected lists do not depend on how often
    // the state was polled. A start for github that is remembered reads "auth:github:true"; a
    // rememberMe that is missing or not true gives ":false".
    std::vector<std::string> out;
    for (auto& e : standin::journal()) {
      std::string c = e["call"].get<std::string>();
      if (c == "main_account_auth") {
        out.push_back("auth:" + e["args"]["op"].get<std::string>() + (e["args"]["rememberMe"] == true ? ":true" : ":false"));
      } else if (c == "main_account_auth_cancel") {
        out.push_back("cancel");
      }
    }
    return out;
  }
  int cancels() {
    int n = 0;
    // The comparison is done before the addition, so each "cancel" adds 1 and each start adds 0.
    for (auto& c : authCalls()) n += c == "cancel";
    return n;
  }
  // Starts the task and returns at once; the test waits for done. The outcome is shared because
  // the coroutine may still write to it after the caller has moved on. An exception leaves the
  // value empty and puts its text in error, and done is set last in both cases, so the rest can be
  // read once it is true.
  std::shared_ptr<Done> run(QCoro::Task<bool> task) {
    auto d = std::make_shared<Done>();
    spawn([d, t = std::move(task)]() mutable -> QCoro::Task<> {
      try {
        d->value = co_await t;
      } catch (const std::exception& e) {
        d->error = e.what();
      }
      d->done = true;
    });
    return d;
  }
  // Like run, for a close, which has no result to keep. The closure holds a reference to the
  // controller so that the controller does not depend on the test's own pointer.
  std::shared_ptr<Done> runClose(std::shared_ptr<OidcAuthController> ctl) {
    auto d = std::make_shared<Done>();
    spawn([d, ctl]() -> QCoro::Task<> {
      auto t = ctl->close();
      co_await t;
      d->done = true;
    });
    return d;
  }
  // The sign-in dialog with its providers shown; the provider of `name`.
  WidgetOP* openWith(std::shared_ptr<Done>& o, const QString& name) {
    // Null when the provider did not appear in time, which callers check themselves: this function
    // returns a value and so cannot use an ASSERT. The search is repeated because the provider
    // widgets come only after the reply with the login options.
    o = startLogin();
    WidgetOP* found = nullptr;
    EXPECT_TRUE(waitFor([&] {
      CustomAlertDialog* f = topFrame();
      if (!f) return false;
      for (auto* w : f->findChildren<WidgetOP*>())
        if (w->op().name == name) found = w;
      return found != nullptr;
    }));
    pump(20);
    return found;
  }
  WidgetOP* provider(const QString& name) {
    for (auto* w : topFrame()->findChildren<WidgetOP*>())
      if (w->op().name == name) return w;
    return nullptr;
  }
  // A pointer click on the button itself, wherever the scrolling column placed it.
  void press(QAbstractButton* b) {
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    pump();
  }
  // Moves the clock by whole poll periods.
  void polls(int n) {
    // One period at a time, with events handled in between, so that the answer to one poll is
    // processed before the next one is due. The condition that is always false makes the last call
    // simply process events until its limit.
    for (int i = 0; i < n; ++i) {
      clock().advance(1000);
      pump(20);
      pumpUntil([] { return false; }, 10);
    }
  }
};

// Each start cancels what the core may still be doing before it signs in, and returns false
// without signing in when a later start has taken its place meanwhile.
TEST_F(OidcTest, StartCancelsThenSignsInAndALaterStartSupersedes) {
  auto op = std::make_shared<Rx<QString>>();
  auto ctl = std::make_shared<OidcAuthController>(*ctx, op);
  auto a = run(ctl->start("github"));
  ASSERT_TRUE(waitFor([&] { return a->done; }));
  EXPECT_EQ(a->value, std::optional<bool>(true));
  EXPECT_EQ(authCalls(), (std::vector<std::string>{"cancel", "auth:github:true"}));
  EXPECT_EQ(op->value(), "github");

  standin::reset();
  pointCoreAt(ctx->bind(), server);
  // Both starts are issued before either has finished. Each sends its cancel, but only gitlab goes
  // on, so the journal shows two cancels and one sign-in.
  auto b = run(ctl->start("github"));
  auto c = run(ctl->start("gitlab"));
  ASSERT_TRUE(waitFor([&] { return b->done && c->done; }));
  EXPECT_EQ(b->value, std::optional<bool>(false));
  EXPECT_EQ(c->value, std::optional<bool>(true));
  EXPECT_EQ(authCalls(), (std::vector<std::string>{"cancel", "cancel", "auth:gitlab:true"}));
  EXPECT_EQ(op->value(), "gitlab");

  // Cancelling another provider's sign-in does nothing; the running one's is current.
  standin::reset();
  pointCoreAt(ctx->bind(), server);
  auto wrong = run(ctl->cancelCurrent("github"));
  ASSERT_TRUE(waitFor([&] { return wrong->done; }));
  EXPECT_EQ(wrong->value, std::optional<bool>(false));
  auto right = run(ctl->cancelCurrent("gitlab"));
  // Read before the test waits for anything: the flag is up as soon as the cancel has begun, and
  // no start is allowed until it has ended.
  EXPECT_TRUE(ctl->cancelling());
  EXPECT_FALSE(ctl->canStart());
  ASSERT_TRUE(waitFor([&] { return right->done; }));
  EXPECT_EQ(right->value, std::optional<bool>(true));
  EXPECT_FALSE(ctl->cancelling());
  // The one cancel is from the matching call. Had the call for github reached the core, there
  // would be two.
  EXPECT_EQ(authCalls(), (std::vector<std::string>{"cancel"}));
}

// Only a provider's sign-in concerns the core, so idle and password rows expect no call at all. In
// the third row the first cancel and the auth belong to the start, and the last two cancels to the
// close.
TEST_F(OidcTest, CloseCancelsAProviderSignInTwiceAndAPasswordSignInNever) {
  struct Row {
    const char* label;
    QString currentOp;  // before the close; "start" starts github first
    bool startRunning;  // close while the start's step is under way
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"idle", "", false, {}},
      {"password sign-in", "korvane", false, {}},
      {"provider signed in", "start", false, {"cancel", "auth:github:true", "cancel", "cancel"}},
      // The start's own step gives up after its cancel; the close cancels before and after.
      {"start under way", "start", true, {"cancel", "cancel", "cancel"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    standin::reset();
    pointCoreAt(ctx->bind(), server);
    auto op = std::make_shared<Rx<QString>>();
    auto ctl = std::make_shared<OidcAuthController>(*ctx, op);
    std::shared_ptr<Done> started;
    if (r.currentOp == "start") {
      started = run(ctl->start("github"));
      if (!r.startRunning) {
        ASSERT_TRUE(waitFor([&] { return started->done; }));
      }
    } else {
      op->set(r.currentOp);
    }
    // With startRunning set the start has only just been issued, so the close overtakes it. In the
    // other rows nothing is running by now.
    auto closing = runClose(ctl);
    ASSERT_TRUE(waitFor([&] { return closing->done && (!started || started->done); }));
    EXPECT_EQ(authCalls(), r.calls);
    EXPECT_EQ(op->value(), "");
    // Closing is final for a controller: the current provider is emptied, yet a start remains
    // refused, as the late one below confirms by adding nothing to the journal.
    EXPECT_FALSE(ctl->canStart());
    if (r.startRunning) {
      EXPECT_EQ(started->value, std::optional<bool>(false));
    }
    // Nothing starts after the close.
    auto late = run(ctl->start("github"));
    ASSERT_TRUE(waitFor([&] { return late->done; }));
    EXPECT_EQ(late->value, std::optional<bool>(false));
    EXPECT_EQ(authCalls(), r.calls);
  }
}

// Follows a whole sign-in in the dialog: press, address, browser, waiting view, reply. The
// scripted core hands out the address and lets some polls pass before the reply, so there are
// further states that could wrongly open the browser again.
TEST_F(OidcTest, AProviderSignInPollsOpensTheBrowserOnceAndClosesTheDialogWithTrue) {
  const std::string url = "https://idp.test/authorize?state=abc&client=korvane";
  scenario({{"account_auth",
             {{"github",
               {{"url", url},
                {"polls", 3},
                {"auth_body",
                 {{"type", "access_token"}, {"access_token", "tok-oidc"}, {"user", {{"name", "octo"}}}}}}}}}});
  std::shared_ptr<Done> o;
  WidgetOP* gh = openWith(o, "github");
  ASSERT_NE(gh, nullptr);
  WidgetOP* gl = provider("gitlab");
  QPushButton* login = topFrame()->findChild<QPushButton*>("LoginButton");
  EXPECT_EQ(gh->findChild<QLabel*>("LabelOP")->text(), "Continue with {GitHub}");
  EXPECT_TRUE(gh->button()->isEnabled());
  EXPECT_TRUE(login->isEnabled());
  EXPECT_FALSE(gh->statusArea()->isVisible());
  shots("oidc_providers");

  press(gh->button());
  ASSERT_TRUE(waitFor([&] { return gh->authUrl() == QString::fromStdString(url); }));
  pump(20);
  // The address was opened once at this point; the count is checked again after the dialog has
  // closed, when the later polls have repeated it.
  EXPECT_EQ(opened, (std::vector<QString>{QString::fromStdString(url)}));
  EXPECT_TRUE(gh->polling());
  EXPECT_TRUE(gh->statusArea()->isVisible());
  EXPECT_EQ(gh->status()->stateLabel()->text(), "Requesting account auth");
  EXPECT_TRUE(gh->status()->fallback()->isVisible());
  // A provider sign-in disables the Login button, not the other providers.
  EXPECT_FALSE(login->isEnabled());
  EXPECT_TRUE(gl->button()->isEnabled());
  shots("oidc_waiting");

  ASSERT_TRUE(waitFor([&] { return o->done; }, 250));
  EXPECT_EQ(o->value, std::optional<bool>(true));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(pulls, 1);
  // The reply's user is taken over; the token is the core's to store.
  EXPECT_EQ(model->userName(), "octo");
  EXPECT_TRUE(ctx->bind().mainGetLocalOption("access_token").empty());
}

TEST_F(OidcTest, EachReportedStateIsHandledAsTheRulesSay) {
  // Builds one scripted answer. The core returns its state as text, so the object is dumped into a
  // string instead of being nested in the answer.
  auto st = [](const char* msg, Json url, Json launched = nullptr, const char* failed = "") {
    return Json{{"value", Json{{"state_msg", msg}, {"failed_msg", failed}, {"url", url}, {"url_launched", launched}}.dump()}};
  };
  // Passes the text on unchanged, for answers that the other helper cannot produce, such as broken
  // JSON or a member of the wrong type.
  auto raw = [](const char* text) { return Json{{"value", text}}; };
  const QString u1 = "https://idp.test/a";
  const QString u2 = "https://idp.test/b";
  struct Row {
    const char* label;
    Json states;
    QString stateText;
    QString failedText;
    QString authUrl;
    std::vector<QString> opened;
    bool polling;
    bool failedCancel;  // the failure cancelled the core's sign-in
  };
  // The first address wins: a different one in a later state is neither shown nor opened. An
  // address that may not be launched is still shown and polling goes on, so the user can copy it.
  // A failure the core reports itself needs no cancel, but after an unreadable state or a failed
  // query the core may still be signing in and is told to stop.
  const Row rows[] = {
      {"requesting without url", Json::array({st("Requesting account auth", nullptr)}), "Waiting account auth", "", "", {}, true, false},
      {"requesting with empty url", Json::array({st("Requesting account auth", "")}), "Waiting account auth", "", "", {}, true, false},
      {"first url opens once", Json::array({st("Waiting account auth", u1.toStdString()), st("Waiting account auth", u1.toStdString()),
                                            st("Waiting account auth", u2.toStdString())}),
       "Waiting account auth", "", u1, {u1}, true, false},
      {"opened by the core", Json::array({st("Waiting account auth", u1.toStdString(), true)}), "Waiting account auth", "", u1, {}, true, false},
      {"empty state text", Json::array({raw(""), raw("null")}), "Waiting account auth", "", "", {}, true, false},
      {"failure from the core", Json::array({st("Waiting account auth", u1.toStdString()), st("Waiting account auth", u1.toStdString(), nullptr, "Timeout")}),
       "Waiting account auth", "Timeout", "", {u1}, false, false},
      {"url not https", Json::array({st("Waiting account auth", "ftp://idp.test/a")}), "Waiting account auth", "", "ftp://idp.test/a", {}, true, false},
      {"script url", Json::array({st("Waiting account auth", "javascript:alert(1)")}), "Waiting account auth", "", "javascript:alert(1)", {}, true, false},
      {"http url for an http server", Json::array({st("Waiting account auth", "http://idp.test/a")}), "Waiting account auth", "",
       "http://idp.test/a", {"http://idp.test/a"}, true, false},
      {"invalid json", Json::array({raw("{bad")}), "Waiting account auth", "Failed", "", {}, false, true},
      {"not an object", Json::array({raw("[1,2]")}), "Waiting account auth", "Failed", "", {}, false, true},
      {"state_msg a number", Json::array({raw(R"({"state_msg":5,"failed_msg":""})")}), "Waiting account auth", "Failed", "", {}, false, true},
      {"url_launched a text", Json::array({raw(R"({"state_msg":"x","failed_msg":"","url":"https://a/b","url_launched":"yes"})")}),
       "Waiting account auth", "Failed", "", {}, false, true},
      {"auth_body a text", Json::array({raw(R"({"state_msg":"x","failed_msg":"","auth_body":"tok"})")}), "Waiting account auth", "Failed", "", {},
       false, true},
      {"query fails", Json::array({Json{{"error", Json::array({1, "core down", nullptr})}}}), "Waiting account auth", "Failed", "", {}, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The list collects over the whole test, so it is emptied for each row.
    opened.clear();
    scenario({{"calls", {{"main_account_auth_result", {{"sequence", r.states}}}}}});
    std::shared_ptr<Done> o;
    WidgetOP* gh = openWith(o, "github");
    ASSERT_NE(gh, nullptr);
    press(gh->button());
    // The clock moves only after the core has been asked to sign in; periods that pass earlier
    // would not be polls.
    ASSERT_TRUE(waitFor([&] {
      auto calls = authCalls();
      return std::find(calls.begin(), calls.end(), "auth:github:true") != calls.end();
    }));
    // One period more than there are states, so that the last state is surely read. The row with
    // three addresses gets four periods and must still open the browser once.
    polls(static_cast<int>(r.states.size()) + 1);
    ASSERT_TRUE(waitFor([&] { return gh->failedText() == r.failedText && gh->authUrl() == r.authUrl; }));
    if (r.failedCancel) {
      // The first cancel is the one every start sends, the second comes from the failure.
      ASSERT_TRUE(waitFor([&] { return cancels() == 2; }));
    }
    pump(20);
    EXPECT_EQ(gh->stateText(), r.stateText);
    EXPECT_EQ(gh->polling(), r.polling);
    EXPECT_EQ(opened, r.opened);
    // Login is disabled exactly as long as the provider is polled, so a failure gives it back.
    EXPECT_EQ(topFrame()->findChild<QPushButton*>("LoginButton")->isEnabled(), !r.polling);
    if (!r.failedText.isEmpty()) {
      EXPECT_TRUE(gh->errorText()->isVisible());
      EXPECT_EQ(gh->errorText()->text(), r.failedText);
      EXPECT_TRUE(gh->button()->isEnabled());
    }
    if (std::string(r.label) == "failure from the core" || std::string(r.label) == "invalid json" ||
        std::string(r.label) == "url not https")
      shots(QString("oidc_state_") + QString(r.label).replace(' ', '_'));
    // Taken before Escape, so that the cancels sent by the start or by a failure are not counted
    // as the close's.
    const int before = cancels();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return o->done; }));
    EXPECT_EQ(o->value, std::optional<bool>(false));
    // A close during a running sign-in cancels it twice; after a failure there is none.
    ASSERT_TRUE(waitFor([&] { return cancels() == before + (r.polling ? 2 : 0); }));
  }
}

// Here the core refuses the start itself, so polling does not go on. The user sees the short text
// while the log names the step that failed, and the Login button is usable again.
TEST_F(OidcTest, AFailingStartShowsFailedAndLogsTheAction) {
  scenario({{"calls", {{"main_account_auth", {{"error", Json::array({1, "no provider", nullptr})}}}}}});
  DebugLog::Capture capture(ctx->log());
  std::shared_ptr<Done> o;
  WidgetOP* gh = openWith(o, "github");
  ASSERT_NE(gh, nullptr);
  press(gh->button());
  ASSERT_TRUE(waitFor([&] { return gh->failedText() == "Failed"; }));
  ASSERT_TRUE(waitFor([&] { return capture.contains("Failed to start account authentication"); }));
  EXPECT_FALSE(gh->polling());
  ASSERT_TRUE(waitFor([&] { return topFrame()->findChild<QPushButton*>("LoginButton")->isEnabled(); }));
}

// A state that is not JSON is logged by where it broke, never by what it held: a token
// cut short, or a number beyond a double (which the parser's own message quotes).
TEST_F(OidcTest, AMalformedStateIsLoggedWithoutItsText) {
  // The JSON ends inside the token, with neither the quote nor the braces closed, so an error
  // message that quotes the input would put the token into the log.
  const char* text = R"({"auth_body":{"access_token":"s3cr3t-t0ken)";
  scenario({{"calls", {{"main_account_auth_result", {{"value", text}}}}}});
  DebugLog::Capture capture(ctx->log());
  std::shared_ptr<Done> o;
  WidgetOP* gh = openWith(o, "github");
  ASSERT_NE(gh, nullptr);
  press(gh->button());
  polls(2);
  ASSERT_TRUE(waitFor([&] { return gh->failedText() == "Failed"; }));
  ASSERT_TRUE(waitFor([&] {
    return capture.contains("Failed to query account authentication malformed account authentication state at byte");
  }));
  EXPECT_FALSE(capture.contains("s3cr3t")) << ::testing::PrintToString(capture.lines());

  // A second attempt, whose state holds a number beyond a double.
  scenario({{"calls", {{"main_account_auth_result", {{"value", R"({"state_msg":"x","failed_msg":"","ttl":7e31337})"}}}}}});
  press(gh->button());
  polls(2);
  // The value of ttl fills bytes 40 to 46, so 46 is its last digit. The capture still holds the
  // line of the first attempt, but that text was only 42 bytes long, so the number tells the two
  // apart.
  ASSERT_TRUE(waitFor([&] {
    return capture.contains("Failed to query account authentication malformed account authentication state at byte 46");
  })) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(gh->failedText(), "Failed");
  EXPECT_FALSE(capture.contains("31337")) << ::testing::PrintToString(capture.lines());
}

TEST(OidcStateTest, ANumberBeyondADoubleIsMalformedAtItsByte) {
  // Both texts follow the JSON grammar; only the exponent puts the number beyond a double, whose
  // largest value is about 1.8e308. They must be refused like broken JSON, in an object and in an
  // array.
  for (const char* text : {R"({"state_msg":"x","failed_msg":"","expires":7e31337})", R"([-1e31337])"}) {
    try {
      parseOidcAuthState(text);
      // Reached only when the text was accepted. An exception of another type is not caught below
      // and fails the test as well.
      ADD_FAILURE() << text;
    } catch (const MalformedJson& e) {
      EXPECT_EQ(std::string(e.what()).find("31337"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("malformed account authentication state at byte ", 0), 0u) << e.what();
    }
  }
}

TEST_F(OidcTest, TheFailureStaysUntilAnotherSignInStartsAndThePasswordSignInDisablesProviders) {
  auto op = std::make_shared<Rx<QString>>();
  // These hooks stand in for the controller and call no core for a start or a cancel. The test can
  // therefore set the current provider by hand and see how the buttons follow it.
  OidcHooks hooks;
  hooks.currentOp = op;
  hooks.canStart = [] { return true; };
  hooks.onStart = [op](QString name) -> QCoro::Task<bool> {
    op->set(name);
    co_return true;
  };
  hooks.onCancel = [](QString) -> QCoro::Task<bool> { co_return true; };
  // The state carries a failure from the first poll on, so each click ends in "Denied" without an
  // address or a browser.
  scenario({{"calls", {{"main_account_auth_result", {{"value", R"({"state_msg":"x","failed_msg":"Denied"})"}}}}}});
  auto* list = new LoginWidgetOP(*ctx, {ConfigOP{"github", {}}, ConfigOP{"gitlab", {}}}, hooks, window);
  list->show();
  WidgetOP* gh = list->providers()[0];
  WidgetOP* gl = list->providers()[1];
  gh->onClick();
  ASSERT_TRUE(waitFor([&] { return gh->failedText() == "Denied"; }));
  // A failure frees the shared current provider, which is what enables the other ways to sign in
  // again, while the message stays visible.
  EXPECT_EQ(op->value(), "");
  EXPECT_TRUE(gh->statusArea()->isVisible());
  // The password sign-in disables every provider; its start empties the failure.
  op->set("korvane");
  EXPECT_FALSE(gh->button()->isEnabled());
  EXPECT_FALSE(gl->button()->isEnabled());
  EXPECT_EQ(gh->failedText(), "");
  // Freeing the current provider enables the buttons, but the message does not return: it was
  // emptied for good when the password sign-in began.
  op->set("");
  EXPECT_TRUE(gh->button()->isEnabled());
  EXPECT_FALSE(gh->statusArea()->isVisible());
  gh->onClick();
  ASSERT_TRUE(waitFor([&] { return gh->failedText() == "Denied"; }));
  // Another provider's start empties it.
  op->set("gitlab");
  EXPECT_EQ(gh->failedText(), "");
  EXPECT_FALSE(gh->statusArea()->isVisible());
  // The area of gitlab opens although its button was never pressed; it follows the shared current
  // provider.
  EXPECT_TRUE(gl->statusArea()->isVisible());
  // Deleted here, before the hooks and the current provider that the widgets work with go out of
  // scope.
  delete list;
}

TEST_F(OidcTest, TheCopyOfAnEarlierAttemptDoesNothing) {
  const QString url = "https://idp.test/authorize?state=copy-me&a_rather_long_query=1234567890abcdef";
  // With 1000 polls before an end the sign-in is still running through both attempts.
  scenario({{"account_auth", {{"github", {{"url", url.toStdString()}, {"polls", 1000}}}}}});
  std::shared_ptr<Done> o;
  WidgetOP* gh = openWith(o, "github");
  ASSERT_NE(gh, nullptr);
  press(gh->button());
  ASSERT_TRUE(waitFor([&] { return gh->authUrl() == url; }));
  // The action is tied to the attempt that is current now. The second press starts a new one,
  // after which this action is out of date although the address is the same.
  std::function<void()> earlier = gh->copyActionNow();
  press(gh->button());
  ASSERT_TRUE(waitFor([&] { return gh->authUrl() == url && gh->polling(); }));
  // A marker, so that a copy by the outdated action would show; the clipboard could otherwise hold
  // the same address already.
  QGuiApplication::clipboard()->setText("before");
  earlier();
  pump();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  // The link of the current attempt expands the box and copies.
  OidcAuthFallback* fallback = gh->status()->fallback();
  EXPECT_FALSE(fallback->expanded());
  shots("oidc_fallback_collapsed");
  // One press does both: it opens the box with the full address and puts that address on the
  // clipboard.
  press(fallback->link());
  EXPECT_TRUE(fallback->expanded());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), url);
  EXPECT_EQ(fallback->fullText()->text(), url);
  EXPECT_TRUE(fallback->fullText()->isVisible());
  shots("oidc_fallback_expanded");
}

}  // namespace
}  // namespace korvane::testing
