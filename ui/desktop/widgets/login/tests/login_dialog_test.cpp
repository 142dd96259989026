// The sign-in dialog against the fake account server on loopback: the shared result of
// concurrent callers, the password sign-in, the e-mailed and authenticator codes, every
// failure text of a refused or malformed reply, cancel, and the providers' area with its
// error view.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "common/widgets/dialog/dialog_fields.hpp"
#include "desktop/widgets/login/oidc_auth.hpp"
#include "dialog_fixture.hpp"
#include "main/main.hpp"
#include "main/theme.hpp"
#include "sign_in_fixture.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;
using Outcome = SignInOutcome;

// Drives the sign-in dialog through its widgets and checks three sides of each sign-in: what the
// dialog shows, which requests the account server logged, and what the outcome object and the
// local options hold afterwards. A test opens the dialog, types into the fields of the topmost
// frame and then waits, because replies arrive through the event loop. The server answers from its
// account state unless a test scripts replies for a path. The helpers look at the top frame alone,
// so a code dialog hides the sign-in dialog below it from them until it closes.
class LoginDialogTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // No login options by default, so the providers' area stays empty unless a test sets or
    // scripts some.
    server.setState(accounts(Json::array()));
  }
  void TearDown() override {
    // An EXPECT, not an ASSERT: an ASSERT would return here and skip the base teardown. It makes a
    // test fail for a request the server objected to, even when the dialog itself looked right.
    EXPECT_EQ(server.violations(), Json::array()) << server.violations().dump();
    SignInTest::TearDown();
  }
  // Each user takes another path after the password: "ana" gets her token at once, "mail" has to
  // give the e-mailed code and "otp" the authenticator code. The argument becomes the server's
  // list of login options unchanged.
  static Json accounts(const Json& loginOptions) {
    return {{"accounts",
             {{"users",
               {{"ana", {{"password", "pw-ana"}, {"display_name", "Ana B"}, {"email", "ana@example.org"}}},
                {"mail", {{"password", "pw-mail"}, {"email_code", "24681X"}, {"email", "mail@example.org"}}},
                {"otp", {{"password", "pw-otp"}, {"tfa_code", "135791"}}}}},
              {"login_options", loginOptions}}}};
  }
  // Null when no dialog is open or another one is on top, so it serves as a wait condition both
  // for a dialog to appear and for the one above it to close.
  QWidget* dialogContent(const char* name) {
    CustomAlertDialog* f = topFrame();
    if (!f || !f->content() || f->content()->objectName() != name) return nullptr;
    return f->content();
  }
  QWidget* loginContent() { return dialogContent("LoginDialog"); }
  // Null when the top frame has no field of that name. Tests use this to show that the code dialog
  // leaves out its e-mail field.
  QLineEdit* edit(const char* name) {
    CustomAlertDialog* f = topFrame();
    return f ? f->findChild<QLineEdit*>(name) : nullptr;
  }
  // Finds the field that owns the line edit by comparing controllers and returns its error line;
  // no value means no message. A dialog must be open.
  std::optional<QString> fieldError(QLineEdit* e) {
    for (auto* f : topFrame()->findChildren<DialogTextField*>())
      if (f->controller() == e) return f->errorText();
    // Without this failure a line edit that belongs to no field would look like a field without a
    // message, and checks for an absent message would pass for the wrong reason.
    ADD_FAILURE() << "no field for " << e->objectName().toStdString();
    return std::nullopt;
  }
  // The dialog opened and its providers' area settled.
  void openDialog(std::shared_ptr<Outcome>& o) {
    // The outcome is handed back through the parameter because the ASSERT macros return without a
    // value and so work only in a void function.
    o = startLogin();
    ASSERT_TRUE(waitFor([&] { return loginContent() != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return !requestsTo("/api/login-options").empty(); }));
    pump(50);
  }
  // Replaces the text by input events, so the dialog reacts as it does to a user: the Delete alone
  // already counts as an edit of a filled field, and every typed character is a further one.
  void typeInto(const char* name, const QString& text) {
    QLineEdit* e = edit(name);
    ASSERT_NE(e, nullptr) << name;
    click(e);
    e->selectAll();
    key(Qt::Key_Delete);
    type(text);
  }
  // Matches the whole path, so "/api/login" does not count the requests to "/api/login-options".
  // The result is a copy in the order of the log, which lets tests index the first or last
  // request.
  std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> out;
    for (const Json& r : server.requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }
  std::string option(const char* key) { return ctx->bind().mainGetLocalOption(key); }
};

// The second call joins the open dialog instead of stacking another. One Escape gives both callers
// false, and the pull count of 1 shows that closing acts once per dialog, not once per caller,
// even when nobody signed in.
TEST_F(LoginDialogTest, TwoCallersShareOneResultAndTheNextCallOpensANewDialog) {
  auto first = startLogin();
  ASSERT_TRUE(waitFor([&] { return loginContent() != nullptr; }));
  auto second = startLogin();
  pump(50);
  EXPECT_EQ(openDialogs(), 1);
  shots("login_dialog");
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return first->done && second->done; }));
  EXPECT_EQ(first->value, std::optional<bool>(false));
  EXPECT_EQ(second->value, std::optional<bool>(false));
  EXPECT_EQ(pulls, 1);

  auto third = startLogin();
  ASSERT_TRUE(waitFor([&] { return loginContent() != nullptr; }));
  // The earlier result must not be handed out again: if it were still shared, this call would be
  // done at once with false.
  EXPECT_FALSE(third->done);
  // Closed by the manager: no result, and no pulls.
  manager->dismissAll();
  ASSERT_TRUE(waitFor([&] { return third->done; }));
  EXPECT_EQ(third->value, std::nullopt);
  EXPECT_EQ(pulls, 1);
}

// The stored user_info is written before the dialog opens, since the dialog fills in the user name
// from it. The test therefore types the password only.
TEST_F(LoginDialogTest, PasswordSignInStoresTheTokenAndUserThenPulls) {
  (void)await(ctx->bind().mainSetLocalOption("user_info", R"({"name":"ana"})"));
  pump();
  std::shared_ptr<Outcome> o;
  openDialog(o);
  EXPECT_EQ(edit("UserName")->text(), "ana");
  EXPECT_EQ(edit("UserName")->echoMode(), QLineEdit::Normal);
  typeInto("Password", "pw-ana");
  // The password is bullets while typed.
  EXPECT_EQ(edit("Password")->echoMode(), QLineEdit::Password);
  EXPECT_NE(edit("Password")->displayText(), "pw-ana");
  key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return o->done; }));
  EXPECT_EQ(o->value, std::optional<bool>(true));
  EXPECT_EQ(pulls, 1);
  const std::string token = option("access_token");
  // rfind with position 0 can match only at the start, so a result of 0 means that the token
  // begins with "tok-". The rest of the token is left open.
  EXPECT_EQ(token.rfind("tok-", 0), 0u) << token;
  Json info = Json::parse(option("user_info"));
  EXPECT_EQ(info["name"], "ana");
  EXPECT_EQ(info["display_name"], "Ana B");
  auto logins = requestsTo("/api/login");
  ASSERT_EQ(logins.size(), 1u);
  // The log keeps the request body as text, hence the second parse.
  Json body = Json::parse(logins[0]["body"].get<std::string>());
  EXPECT_EQ(body["username"], "ana");
  EXPECT_EQ(body["password"], "pw-ana");
  EXPECT_EQ(body["type"], "account");
  EXPECT_EQ(body["autoLogin"], true);
  // The key has to be missing altogether in the password step; an empty value would fail here too.
  EXPECT_FALSE(body.contains("tfaCode"));
}

// Return is pressed first with both fields empty and the message lands on the user name. Only
// after that field is filled does the second Return report the password.
TEST_F(LoginDialogTest, EmptyUserNameOrPasswordSaySoAndSendNothing) {
  std::shared_ptr<Outcome> o;
  openDialog(o);
  key(Qt::Key_Return);
  pump();
  EXPECT_EQ(fieldError(edit("UserName")), std::optional<QString>("Username missed"));
  typeInto("UserName", "ana");
  // Editing clears the message.
  EXPECT_EQ(fieldError(edit("UserName")), std::nullopt);
  key(Qt::Key_Return);
  pump();
  EXPECT_EQ(fieldError(edit("Password")), std::optional<QString>("Password missed"));
  shots("login_dialog_missing_password");
  typeInto("Password", "x");
  EXPECT_EQ(fieldError(edit("Password")), std::nullopt);
  EXPECT_TRUE(requestsTo("/api/login").empty());
  EXPECT_FALSE(o->done);
}

// All rows run in one open dialog, so each also checks that the failure of the row before leaves
// nothing behind. A refusal counts by its error member, whether the status is 200 or 401.
TEST_F(LoginDialogTest, EveryRefusedOrMalformedReplyShowsItsTextAndKeepsTheDialog) {
  struct Row {
    const char* label;
    Json reply;
    QString error;  // a prefix when ending in '*'; empty optional: no message
    // When false, the error text of the row is not compared; the field must then show no message.
    bool message;
    // When true, an "HTTP 502" toast must come in addition to the field's message. Rows with false
    // do not check the toasts.
    bool toast502;
  };
  // The byte in the last row follows from its body: up to the colon before the token are 38 bytes,
  // the opening quote and "s3cr3t" make 45, and the parser fails on the end of the input, counted
  // as byte 46.
  const Row rows[] = {
      {"refusal in a 200", {{"status", 200}, {"json", {{"error", "Wrong credentials"}}}}, "Wrong credentials", true, false},
      {"refusal with 401", {{"status", 401}, {"json", {{"error", "Too many attempts"}}}}, "Too many attempts", true, false},
      {"502 html", {{"status", 502}, {"body", "<html>bad gateway</html>"}}, "Unknown Error: *", true, true},
      {"not an object", {{"status", 200}, {"body", "[1,2]"}}, "Unknown Error: *", true, false},
      {"unknown type", {{"status", 200}, {"json", {{"type", "sms"}}}}, "Failed, bad response from server", true, false},
      {"no type", {{"status", 200}, {"json", Json::object()}}, "Failed, bad response from server", true, false},
      {"bad tfa type",
       {{"status", 200}, {"json", {{"type", "email_check"}, {"tfa_type", "sms"}, {"secret", "s"}}}},
       "Failed, bad tfa type from server", true, false},
      {"token of the wrong type", {{"status", 200}, {"json", {{"type", "access_token"}, {"access_token", 5}}}},
       "Unknown Error: *", true, false},
      {"access_token without token", {{"status", 200}, {"json", {{"type", "access_token"}}}}, "", false, false},
      // Where the reply broke, never the parser's quote of it.
      {"cut inside the token", {{"status", 200}, {"body", R"({"type":"access_token","access_token":"s3cr3t)"}},
       "Unknown Error: malformed login reply at byte 46", true, false},
  };
  std::shared_ptr<Outcome> o;
  openDialog(o);
  typeInto("UserName", "  ");
  typeInto("Password", "secret-pw");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    toasts.clear();
    // Editing clears the last failure.
    typeInto("Password", "secret-pw");
    EXPECT_FALSE(fieldError(edit("Password")).has_value());
    server.script("POST", "/api/login", Json::array({r.reply}));
    // The log grows from row to row, so the wait compares with the count taken just before Return.
    const std::size_t before = requestsTo("/api/login").size();
    key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return requestsTo("/api/login").size() == before + 1; }));
    QPushButton* login = topFrame()->findChild<QPushButton*>("LoginButton");
    // The logged request shows only that the server was reached. The button is enabled again once
    // the reply has been dealt with, so the message is read after that and not while it may still
    // change.
    ASSERT_TRUE(waitFor([&] { return login->isEnabled(); }));
    pump();
    std::optional<QString> shown = fieldError(edit("Password"));
    if (!r.message) {
      EXPECT_FALSE(shown.has_value()) << shown.value_or("").toStdString();
    } else if (r.error.endsWith('*')) {
      // The value must exist before it is read. For a pattern such as "Unknown Error: *" the last
      // character is dropped and the rest has to be the start of the message.
      ASSERT_TRUE(shown.has_value());
      EXPECT_TRUE(shown->startsWith(r.error.chopped(1))) << shown->toStdString();
    } else {
      EXPECT_EQ(shown, std::optional<QString>(r.error));
    }
    if (r.toast502) {
      EXPECT_NE(std::find(toasts.begin(), toasts.end(), "HTTP 502"), toasts.end());
    }
    // The dialog stays open with the typed text.
    EXPECT_FALSE(o->done);
    EXPECT_EQ(edit("UserName")->text(), "  ");
    EXPECT_EQ(edit("Password")->text(), "secret-pw");
  }
  shots("login_dialog_refused");
  // A user name of spaces only is sent as typed.
  Json body = Json::parse(requestsTo("/api/login").back()["body"].get<std::string>());
  EXPECT_EQ(body["username"], "  ");
  // One check after the loop covers the rows, since nothing in this test removes a stored token.
  // It matters most for the row that names access_token as its type but brings no token.
  EXPECT_TRUE(option("access_token").empty());
}

// Runs three refusals in each of two window sizes and expects cutOff to list nothing, both before
// a message is shown and with each message in place.
TEST_F(LoginDialogTest, TheDialogFitsItsWindowAndWrapsWhereItIsNarrow) {
  struct Size {
    const char* label;
    QSize size;
  };
  // The guest layout's window, and the signed-in one.
  const Size sizes[] = {{"guest", {282, 316}}, {"wide", {1000, 640}}};
  struct Refusal {
    const char* label;
    QString text;
  };
  // With "Refused:" in front this gives 128 characters without a space, so wrapping at spaces
  // alone would not make it fit the narrow window.
  QString longWord(120, QChar('x'));
  const Refusal refusals[] = {
      {"short", "Wrong credentials"},
      {"sentence", QString("The account server refused the sign-in for a reason it explains at length. ").repeated(6)},
      {"one_word", "Refused:" + longWord},
  };
  for (const Size& sz : sizes) {
    SCOPED_TRACE(sz.label);
    setResizable(window, true);
    window->resize(sz.size);
    pump();
    // If the window did not take the size, the checks below would measure another layout than the
    // label says, so the test stops here.
    ASSERT_EQ(window->size(), sz.size);
    std::shared_ptr<Outcome> o;
    openDialog(o);
    CustomAlertDialog* f = topFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_LE(f->width(), window->width());
    EXPECT_EQ(cutOff(f), std::vector<std::string>());
    // A lower bound for the fields as well: a dialog could fit 282 pixels by squeezing them until
    // the typed text can no longer be read.
    for (const char* name : {"UserName", "Password"}) {
      QLineEdit* e = edit(name);
      EXPECT_GE(e->width(), 150) << name;
    }
    // In a wide window the dialog is as wide as its content asks.
    if (sz.size.width() > 520) {
      EXPECT_GE(loginContent()->width(), 400);
    }
    shots(QString("login_dialog_") + sz.label);
    typeInto("UserName", "ana");
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.label);
      typeInto("Password", "wrong");
      server.script("POST", "/api/login", Json::array({{{"status", 200}, {"json", {{"error", r.text.toStdString()}}}}}));
      key(Qt::Key_Return);
      // Typing the password has cleared the message of the refusal before, so a message found here
      // belongs to the current reply.
      ASSERT_TRUE(waitFor([&] { return fieldError(edit("Password")).has_value(); }));
      pump();
      EXPECT_EQ(fieldError(edit("Password")), std::optional<QString>(r.text));
      EXPECT_EQ(cutOff(topFrame()), std::vector<std::string>());
      shots(QString("login_dialog_") + sz.label + "_refused_" + r.label);
    }
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return o->done; }));
  }
}

// Reaching six characters sends the code without a press on Verify. That is why the seven
// characters go in with a single insert: typed one by one they would pass through six and send a
// request.
TEST_F(LoginDialogTest, AnEmailedCodeOfSixCharactersVerifiesByItself) {
  std::shared_ptr<Outcome> o;
  openDialog(o);
  typeInto("UserName", "mail");
  typeInto("Password", "pw-mail");
  key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return dialogContent("VerificationCodeDialog") != nullptr; }));
  QLineEdit* email = edit("Email");
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->text(), "mail@example.org");
  EXPECT_TRUE(email->isReadOnly());
  QAbstractButton* verify = button(topFrame(), "Verify");
  ASSERT_NE(verify, nullptr);
  // Seven characters: the error line, no request.
  edit("Code")->insert("1234567");
  pump();
  EXPECT_FALSE(verify->isEnabled());
  EXPECT_TRUE(topFrame()->findChild<DialogEmailCodeField*>()->codeField()->field()->errorText().has_value());
  key(Qt::Key_Return);
  pump(50);
  // Still only the password request: neither the insert nor Return sent the overlong code.
  EXPECT_EQ(requestsTo("/api/login").size(), 1u);
  // A wrong code first: the server's refusal stays in the code dialog.
  typeInto("Code", "11111");
  EXPECT_FALSE(verify->isEnabled());
  shots("login_code_email");
  // The sixth character completes 111111, which is sent at once and makes the second request.
  type("1");
  ASSERT_TRUE(waitFor([&] { return requestsTo("/api/login").size() == 2; }));
  ASSERT_TRUE(waitFor([&] {
    auto* f = topFrame()->findChild<DialogEmailCodeField*>();
    return f && f->codeField()->field()->errorText().has_value();
  }));
  shots("login_code_email_refused");
  typeInto("Code", "24681X");
  ASSERT_TRUE(waitFor([&] { return o->done; }));
  EXPECT_EQ(o->value, std::optional<bool>(true));
  EXPECT_EQ(pulls, 1);
  EXPECT_EQ(option("access_token").rfind("tok-", 0), 0u);
  auto logins = requestsTo("/api/login");
  // The password, the refused code and the accepted code, in this order; index 2 is the accepted
  // one.
  ASSERT_EQ(logins.size(), 3u);
  Json first = Json::parse(logins[0]["body"].get<std::string>());
  Json code = Json::parse(logins[2]["body"].get<std::string>());
  EXPECT_EQ(code["type"], "email_code");
  EXPECT_EQ(code["username"], "mail");
  EXPECT_EQ(code["verificationCode"], "24681X");
  EXPECT_FALSE(code.contains("tfaCode"));
  // The code step does not repeat the password. It carries the secret instead, which the first
  // request did not have yet.
  EXPECT_FALSE(code.contains("password"));
  EXPECT_TRUE(code["secret"].is_string());
  EXPECT_FALSE(first.contains("secret"));
}

TEST_F(LoginDialogTest, AnEmailedCodeWithoutAUserHidesTheEmailAndSendsNoUserName) {
  std::shared_ptr<Outcome> o;
  openDialog(o);
  typeInto("UserName", "someone");
  typeInto("Password", "pw");
  // The replies are used in order: the first answers the password and names no user, the second
  // answers the code. Without a user there is no address to show and no name to send back, only
  // the secret.
  server.script("POST", "/api/login",
                Json::array({{{"status", 200}, {"json", {{"type", "email_check"}, {"secret", "sec-1"}}}},
                             {{"status", 200},
                              {"json", {{"type", "access_token"}, {"access_token", "tok-z"}, {"user", {{"name", "z"}}}}}}}));
  key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return dialogContent("VerificationCodeDialog") != nullptr; }));
  EXPECT_EQ(edit("Email"), nullptr);
  typeInto("Code", "abcdef");
  ASSERT_TRUE(waitFor([&] { return o->done; }));
  EXPECT_EQ(o->value, std::optional<bool>(true));
  EXPECT_EQ(option("access_token"), "tok-z");
  Json code = Json::parse(requestsTo("/api/login").back()["body"].get<std::string>());
  EXPECT_FALSE(code.contains("username"));
  EXPECT_EQ(code["secret"], "sec-1");
  EXPECT_EQ(code["verificationCode"], "abcdef");
}

// Six characters are not enough here, they must all be digits. The code then goes out by itself,
// under verificationCode and again under tfaCode, with the same type as an e-mailed code.
TEST_F(LoginDialogTest, AnAuthenticatorCodeTakesSixDigitsOnlyAndSendsTheTfaCode) {
  std::shared_ptr<Outcome> o;
  openDialog(o);
  typeInto("UserName", "otp");
  typeInto("Password", "pw-otp");
  key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return dialogContent("VerificationCodeDialog") != nullptr; }));
  EXPECT_EQ(edit("Email"), nullptr);
  QAbstractButton* verify = button(topFrame(), "Verify");
  struct Bad {
    const char* text;
    bool pasted;
    bool message;  // the field's error line
  };
  // The overlong codes are pasted because typing 1357912 would pass through 135791, the valid
  // code, and sign in. The typed rows stay at six characters or fewer and disable Verify without
  // an error line.
  for (const Bad& b : {Bad{"1357", false, false}, Bad{"13579a", false, false}, Bad{"1357912", true, true},
                       Bad{"12a45678", true, true}}) {
    SCOPED_TRACE(b.text);
    if (b.pasted) {
      // The field is emptied first, since insert adds to the text that is already there.
      typeInto("Code", "");
      edit("Code")->insert(b.text);
    } else {
      typeInto("Code", b.text);
    }
    pump();
    EXPECT_FALSE(verify->isEnabled());
    auto* f = topFrame()->findChild<Dialog2FaField*>();
    EXPECT_EQ(f->codeField()->field()->errorText().has_value(), b.message);
    key(Qt::Key_Return);
  }
  pump(50);
  // The Return after each bad code sent nothing, so the password request is still the only one.
  EXPECT_EQ(requestsTo("/api/login").size(), 1u);
  shots("login_code_tfa");
  typeInto("Code", "135791");
  ASSERT_TRUE(waitFor([&] { return o->done; }));
  EXPECT_EQ(o->value, std::optional<bool>(true));
  Json code = Json::parse(requestsTo("/api/login").back()["body"].get<std::string>());
  EXPECT_EQ(code["type"], "email_code");
  EXPECT_EQ(code["verificationCode"], "135791");
  EXPECT_EQ(code["tfaCode"], "135791");
}

TEST_F(LoginDialogTest, CancellingTheCodeDialogKeepsTheSignInDialogOpen) {
  std::shared_ptr<Outcome> o;
  openDialog(o);
  typeInto("UserName", "otp");
  typeInto("Password", "pw-otp");
  key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return dialogContent("VerificationCodeDialog") != nullptr; }));
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] {
    // loginContent is null while the code dialog is on top, so this waits for that dialog to close
    // and then for the Login button to be usable again.
    QPushButton* b = loginContent() ? loginContent()->findChild<QPushButton*>("LoginButton") : nullptr;
    return b && b->isEnabled();
  }));
  EXPECT_FALSE(o->done);
  // Keys reach the dialog through the focused field.
  click(edit("UserName"));
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return o->done; }));
  EXPECT_EQ(o->value, std::optional<bool>(false));
  // The single pull belongs to the close of the sign-in dialog; cancelling the code dialog added
  // none.
  EXPECT_EQ(pulls, 1);
}

// An unreadable provider list is treated as an error, not as an empty one: it brings Retry and the
// network tip. An empty list shows neither providers nor an error.
TEST_F(LoginDialogTest, TheProvidersAreaShowsProvidersOrItsErrorViewWithRetry) {
  struct Row {
    const char* label;
    Json reply;  // of /api/login-options
    bool retry;
    bool networkTip;
    int providers;
    // When empty, the text of the error label is not compared.
    QString error;
  };
  // Two providers come about in two ways: one "common-oidc/" entry that holds a JSON array of two,
  // or two "oidc/" entries of one name each. A single provider without a name spoils its whole
  // list.
  const Row rows[] = {
      {"none configured", {{"status", 200}, {"json", Json::array()}}, false, false, 0, ""},
      {"refused", {{"status", 500}, {"json", {{"error", "x"}}}}, true, false, 0, "Request failed"},
      {"invalid provider list", {{"status", 200}, {"json", Json::array({"common-oidc/[{bad"})}}, true, true, 0, ""},
      {"provider without a name", {{"status", 200}, {"json", Json::array({R"(common-oidc/[{"icon":null}])"})}},
       true, true, 0, ""},
      {"two providers",
       {{"status", 200}, {"json", Json::array({R"(common-oidc/[{"name":"github"},{"name":"Azure","icon":null}])"})}},
       false, false, 2, ""},
      {"plain oidc entries", {{"status", 200}, {"json", Json::array({"oidc/okta", "oidc/keycloak"})}}, false, false, 2, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    server.script("GET", "/api/login-options", Json::array({r.reply}));
    const std::size_t before = requestsTo("/api/login-options").size();
    auto o = startLogin();
    ASSERT_TRUE(waitFor([&] { return loginContent() != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return requestsTo("/api/login-options").size() == before + 1; }));
    QWidget* area = loginContent()->findChild<QWidget*>("ThirdAuthArea");
    // With no providers and no error nothing will appear, so the condition is true at once for
    // that row and the short pump after it gives the reply time to be handled.
    ASSERT_TRUE(waitFor([&] {
      return r.retry ? area->findChild<QLabel*>("OptionsError") != nullptr
                     : (r.providers == 0 || area->findChild<LoginWidgetOP*>() != nullptr);
    }));
    pump(20);
    auto* retry = area->findChild<QPushButton*>("OptionsRetry");
    EXPECT_EQ(retry != nullptr, r.retry);
    EXPECT_EQ(area->findChild<QLabel*>("NetworkErrorTip") != nullptr, r.networkTip);
    EXPECT_EQ(area->findChild<QLabel*>("OidcOr") != nullptr, r.providers > 0);
    auto* list = area->findChild<LoginWidgetOP*>();
    EXPECT_EQ(list ? static_cast<int>(list->providers().size()) : 0, r.providers);
    if (!r.error.isEmpty()) {
      EXPECT_EQ(area->findChild<QLabel*>("OptionsError")->text(), r.error);
    }
    shots(QString("login_options_") + QString(r.label).replace(' ', '_'));
    if (retry) {
      // The server recovers: Retry shows its providers.
      server.setState(accounts(Json::array({"oidc/github"})));
      click(retry);
      ASSERT_TRUE(waitFor([&] { return area->findChild<LoginWidgetOP*>() != nullptr; }));
      // Looked up again instead of using the pointer from before the click, as the area has been
      // rebuilt since.
      EXPECT_EQ(area->findChild<QPushButton*>("OptionsRetry"), nullptr);
      server.setState(accounts(Json::array()));
    }
    click(edit("UserName"));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return o->done; }));
  }
}

// The dialog is opened twice: Escape must leave the token in place, Return must remove it.
TEST_F(LoginDialogTest, SignOutConfirmationSignsOutOnOk) {
  (void)await(ctx->bind().mainSetLocalOption("access_token", "tok-ana"));
  (void)await(ctx->bind().mainSetLocalOption("user_info", R"({"name":"ana"})"));
  server.setState({{"accounts",
                    {{"users", {{"ana", {{"password", "pw-ana"}}}}}, {"tokens", {{"tok-ana", "ana"}}}}}});
  logOutConfirmDialog(*ctx, *model);
  pump();
  ASSERT_NE(topFrame(), nullptr);
  shots("logout_confirm");
  key(Qt::Key_Escape);
  pump();
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_EQ(option("access_token"), "tok-ana");
  logOutConfirmDialog(*ctx, *model);
  pump();
  key(Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return option("access_token").empty(); }));
  // The local token and the request to the server are waited for separately, so the test does not
  // depend on which comes first.
  EXPECT_TRUE(waitFor([&] { return !requestsTo("/api/logout").empty(); }));
  EXPECT_TRUE(waitFor([&] { return signOutsEnded == 1; }));
}

}  // namespace
}  // namespace korvane::testing
