// The prompts of a connecting session in a remote-desktop window: which fields each shows,
// the submit rules, and the calls the stand-in core receives.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/login_dialogs.hpp"
#include "dialog_fixture.hpp"

namespace korvane::testing {
namespace {

class LoginTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
    standin::reset();
  }
  // Runs the routing of a message-box type and waits until its dialog is shown.
  CustomAlertDialog* prompt(const QString& type, const QString& title = "Title", const QString& text = "Text") {
    EXPECT_TRUE(showLoginDialogFor(session, *manager, type, title, text));
    // A prompt may open only after the core has answered. The loading box of an earlier login can
    // still be on top meanwhile, so it does not count as the prompt.
    EXPECT_TRUE(pumpUntil([&] { return topFrame() != nullptr && !isLoading(); }));
    pump();
    return topFrame();
  }
  bool isLoading() { return topFrame() && topFrame()->findChild<QLabel*>("LoadingText"); }
  // Needs an open dialog. The result is null when the dialog has no such field, which the table
  // test uses to check for absence.
  QLineEdit* edit(const char* name) { return topFrame()->findChild<QLineEdit*>(name); }
  std::vector<json> logins() { return ContextCalls("session_login"); }
  static std::vector<json> ContextCalls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  void setText(const char* field, const QString& t) {
    edit(field)->setText(t);
    pump();
  }
};

TEST_F(LoginTest, EachPromptShowsItsFields) {
  struct Row {
    const char* type;
    bool username, osPassword, password, remember, tip;
  };
  // The third prompt is the first two put together: account fields with the tip, then the
  // connection password with its check box.
  const Row rows[] = {
      {"input-password", false, false, true, true, false},
      {"terminal-admin-login", true, true, false, false, true},
      {"terminal-admin-login-password", true, true, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    CustomAlertDialog* f = prompt(r.type);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(edit("OsUsername") != nullptr, r.username);
    EXPECT_EQ(edit("OsPassword") != nullptr, r.osPassword);
    EXPECT_EQ(edit("Password") != nullptr, r.password);
    EXPECT_EQ(f->findChild<QCheckBox*>("Remember password") != nullptr, r.remember);
    auto* tip = f->findChild<QLabel*>("AccountTip");
    EXPECT_EQ(tip != nullptr, r.tip);
    if (tip) {
      EXPECT_EQ(tip->text(), "Enter the user name and password of an administrator of the remote device.");
    }
    EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Password Required");
    EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel", "OK"}));
    // The remember flag is asked only when there is a password field.
    EXPECT_EQ(ContextCalls("session_get_remember").size(), r.password ? 1u : 0u);
    // The password field takes the focus only without a user name field.
    clock().advance(50);
    QWidget* focus = QApplication::focusWidget();
    if (r.username) {
      EXPECT_EQ(focus, edit("OsUsername"));
    } else {
      EXPECT_EQ(focus, edit("Password"));
    }
    saveShot(window, QString("login-") + r.type);
    manager->dismissAll();
    pump();
    // Empties the journal, so the count of remember calls starts from zero in the next row.
    standin::reset();
  }
}

TEST_F(LoginTest, ThePasswordPromptSendsTheTrimmedPasswordAndTheRememberFlag) {
  // Must come before the prompt, which asks the core for the flag while it opens.
  standin::scenario({{"calls", {{"session_get_remember", {{"value", true}}}}}});
  CustomAlertDialog* f = prompt("input-password");
  auto* remember = f->findChild<QCheckBox*>("Remember password");
  EXPECT_TRUE(remember->isChecked());
  // A blank password does nothing.
  setText("Password", "   ");
  key(Qt::Key_Return);
  EXPECT_TRUE(logins().empty());
  EXPECT_EQ(topFrame(), f);
  // Only the ends are trimmed: "  pa ss  " is sent as "pa ss", with the inner blank kept.
  setText("Password", "  pa ss  ");
  // The core said true and the user unticks the box; the login must carry the state of the box,
  // not the stored flag.
  remember->setChecked(false);
  click(button(f, "OK"));
  ASSERT_TRUE(pumpUntil([&] { return logins().size() == 1; }));
  json a = logins()[0];
  EXPECT_EQ(a["password"], "pa ss");
  // This prompt has no account fields, and the call still carries them as empty strings.
  EXPECT_EQ(a["osUsername"], "");
  EXPECT_EQ(a["osPassword"], "");
  EXPECT_EQ(a["remember"], false);
  EXPECT_EQ(a["sessionId"], session.toString(QUuid::WithoutBraces).toStdString());
  // "Logging in..." covers the session; its Cancel ends it.
  ASSERT_TRUE(isLoading());
  EXPECT_EQ(openDialogs(), 1);
  saveShot(window, "login-logging-in");
  click(topFrame()->findChild<QAbstractButton*>("Cancel"));
  EXPECT_EQ(closed, std::vector<QString>{"t0"});
  EXPECT_EQ(openDialogs(), 0);
  pump();
  // Cancelling the loading box must not send the login again.
  EXPECT_EQ(logins().size(), 1u);
}

TEST_F(LoginTest, TheAccountPromptNeedsAUserNameAndSendsNoConnectionPassword) {
  CustomAlertDialog* f = prompt("terminal-admin-login");
  auto* userField = qobject_cast<DialogTextField*>(edit("OsUsername")->parentWidget());
  ASSERT_NE(userField, nullptr);
  EXPECT_TRUE(userField->errorLine()->isHidden());
  // Two blanks trim to nothing, so this counts as an empty user name.
  setText("OsUsername", "  ");
  key(Qt::Key_Return);
  EXPECT_FALSE(userField->errorLine()->isHidden());
  EXPECT_EQ(userField->errorLine()->text(), "Empty Username");
  EXPECT_TRUE(logins().empty());
  saveShot(window, "login-empty-username");
  // Editing clears it at once.
  setText("OsUsername", " admin ");
  EXPECT_TRUE(userField->errorLine()->isHidden());
  // A blank OS password is sent as it is.
  key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return logins().size() == 1; }));
  json a = logins()[0];
  EXPECT_EQ(a["osUsername"], "admin");
  EXPECT_EQ(a["osPassword"], "");
  // Without a password field there is nothing to remember either, so both values go out in their
  // empty form.
  EXPECT_EQ(a["password"], "");
  EXPECT_EQ(a["remember"], false);
  (void)f;
}

TEST_F(LoginTest, TheFullPromptBlocksABlankPasswordEvenWithAUserName) {
  prompt("terminal-admin-login-password");
  setText("OsUsername", "root");
  setText("OsPassword", " os-pw ");
  // The account is complete, but the connection password has its own field here and is still
  // blank, so Enter sends nothing.
  key(Qt::Key_Return);
  EXPECT_TRUE(logins().empty());
  // Trimming also takes tabs and line breaks, such as those that come along with a copied
  // password.
  setText("Password", "\tpw\n");
  // Key_Enter is the key on the number pad. It has to submit just like Key_Return in the other
  // tests.
  key(Qt::Key_Enter);
  ASSERT_TRUE(pumpUntil([&] { return logins().size() == 1; }));
  json a = logins()[0];
  EXPECT_EQ(a["osUsername"], "root");
  EXPECT_EQ(a["osPassword"], "os-pw");
  EXPECT_EQ(a["password"], "pw");
}

TEST_F(LoginTest, CancellingAPromptEndsTheSession) {
  for (const char* type : {"input-password", "terminal-admin-login", "input-2fa", "re-input-password"}) {
    SCOPED_TRACE(type);
    // The list grows over the rows, so it is emptied to let the count below mean one close for
    // each cancel.
    closed.clear();
    prompt(type);
    key(Qt::Key_Escape);
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(closed.size(), 1u);
  }
  // A plain error box is not a login prompt, so the routing leaves it to the caller.
  EXPECT_FALSE(showLoginDialogFor(session, *manager, "error", "t", "x"));
}

TEST_F(LoginTest, TheTwoFaPromptAcceptsOnlySixDigits) {
  struct Row {
    bool trusted;
  };
  for (const Row& r : {Row{false}, Row{true}}) {
    SCOPED_TRACE(r.trusted);
    // Comes before the scenario, so the calls of the first round are gone and the new answer is in
    // place when the prompt asks for it.
    standin::reset();
    standin::scenario({{"calls", {{"session_get_enable_trusted_devices", {{"value", r.trusted}}}}}});
    CustomAlertDialog* f = prompt("input-2fa");
    EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "enter-2fa-title");
    auto* trust = f->findChild<QCheckBox*>("Trust this device");
    // The box is offered only when the core says that trusted devices are enabled.
    EXPECT_EQ(trust != nullptr, r.trusted);
    auto* ok = button(f, "OK");
    EXPECT_FALSE(ok->isEnabled());
    clock().advance(50);
    type("12345");
    // Enter must obey the same rule as the disabled button: five digits send nothing.
    key(Qt::Key_Return);
    EXPECT_TRUE(ContextCalls("session_send2fa").empty());
    type("6");
    EXPECT_TRUE(ok->isEnabled());
    if (trust) trust->setChecked(true);
    saveShot(window, r.trusted ? "login-2fa-trusted" : "login-2fa");
    key(Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return ContextCalls("session_send2fa").size() == 1; }));
    json a = ContextCalls("session_send2fa")[0];
    EXPECT_EQ(a["code"], "123456");
    // With the box ticked the flag is true; in the round without a box it goes out as false.
    EXPECT_EQ(a["trustThisDevice"], r.trusted);
    EXPECT_TRUE(isLoading());
    manager->dismissAll();
    pump();
  }
}

TEST_F(LoginTest, RetryAfterAWrongPasswordOpensAFreshPrompt) {
  CustomAlertDialog* first = prompt("input-password");
  setText("Password", "wrong");
  key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return logins().size() == 1; }));
  // The loading box from the first login is still up at this point, and prompt() waits until the
  // error has replaced it.
  CustomAlertDialog* wrong = prompt("re-input-password", "Password Error", "Wrong Password");
  EXPECT_NE(wrong, first);
  EXPECT_EQ(openDialogs(), 1);  // the loading box went
  EXPECT_EQ(buttonNames(wrong), (std::vector<QString>{"Cancel", "Retry"}));
  EXPECT_EQ(wrong->findChild<QLabel*>("MsgBoxIcon")->property("iconColor").toUInt(), 0xFFE04F5Fu);
  saveShot(window, "login-wrong-password");
  click(button(wrong, "Retry"));
  // The new prompt opens after another question to the core, so its field is not there right after
  // the click.
  ASSERT_TRUE(pumpUntil([&] { return edit("Password") != nullptr; }));
  EXPECT_EQ(openDialogs(), 1);
  // The wrong password is not carried over into the new prompt.
  EXPECT_EQ(edit("Password")->text(), "");
  // One question for each password prompt; the error box in between asks nothing.
  EXPECT_EQ(ContextCalls("session_get_remember").size(), 2u);
}

}  // namespace
}  // namespace korvane::testing
