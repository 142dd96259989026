// The wait, block and elevation notices of a remote-desktop session and the close
// confirmation of its page: which dialog each event opens, its buttons and keys, the tags
// later events test, and what reaches the stand-in core.
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "main/translate.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/elevation_dialogs.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "dialog_fixture.hpp"

namespace korvane::testing {
namespace {

class ElevationTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
    // Done after open(), so that calls made while the window opens do not count in a test.
    standin::reset();
  }
  // Dialog tags start with the session id in this form, without braces. The core receives the id
  // in the same form.
  QString sid() const { return session.toString(QUuid::WithoutBraces); }
  std::vector<json> calls(const std::string& name) {
    // The journal is read afresh on every call, so a pumpUntil condition built on this sees calls
    // that arrive while it waits. The order of the calls is kept.
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  QString contentText(CustomAlertDialog* f) { return f->findChild<QLabel*>("DialogContent")->text(); }
  CustomAlertDialog* route(const QString& type, const QString& title = "Title", const QString& text = "Text") {
    // Fails the test for a type that the routing does not know. A known type returns true even
    // when it opens nothing, and then the frame returned is the one that was already on top.
    EXPECT_TRUE(showElevationDialogFor(session, *manager, type, title, text));
    pump();
    return topFrame();
  }
};

TEST_F(ElevationTest, EachEventOpensItsDialog) {
  struct Row {
    const char* type;
    const char* text;
    std::vector<QString> buttons;
    QString tag;  // empty: an automatic tag
  };
  const QString s = sid();
  // elevation-error is listed twice because its text decides the buttons: "No permission" leaves
  // out Retry, since asking again would not help.
  const Row rows[] = {
      {"wait-remote-accept-nook", "Text", {"Cancel"}, ""},
      {"on-uac", "Text", {"Wait", "Request Elevation"}, s + "-on-uac"},
      {"on-foreground-elevated", "Text", {"Wait", "Request Elevation"}, s + "-on-foreground-elevated"},
      {"wait-uac", "Text", {"OK"}, s + "-wait-uac"},
      {"elevation-error", "Failed", {"Cancel", "Retry"}, s + "-elevation-error"},
      {"elevation-error", "No permission", {"Cancel"}, s + "-elevation-error"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.text);
    // Two rows share a tag, so a dialog left from the row before could satisfy the tag check in
    // place of the new one.
    manager->dismissAll();
    pump();
    CustomAlertDialog* f = route(r.type, "Title", r.text);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(buttonNames(f), r.buttons);
    // An automatic tag cannot be known in advance, so only the fixed ones are looked up.
    if (!r.tag.isEmpty()) {
      EXPECT_TRUE(manager->existing(r.tag));
    }
    saveShot(window, QString("elevation-") + r.type + (QString(r.text) == "No permission" ? "-no-permission" : ""));
  }
  // False tells the caller that the type belongs elsewhere; this one is a login prompt.
  EXPECT_FALSE(showElevationDialogFor(session, *manager, "input-password", "t", "x"));
}

TEST_F(ElevationTest, ABlockNoticeJoinsTextAndTipByTheTypesLineBreaks) {
  struct Row {
    const char* type;
    const char* expected;
  };
  // The type decides the gap: one line break for on-uac, an empty line in between for
  // on-foreground-elevated.
  const Row rows[] = {
      {"on-uac", "Blocked\nrequest_elevation_tip"},
      {"on-foreground-elevated", "Blocked\n\nrequest_elevation_tip"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    manager->dismissAll();
    CustomAlertDialog* f = route(r.type, "Title", "Blocked");
    // The key in the expected text is swapped for its translation, so the row checks the joining
    // and not the wording of the tip.
    EXPECT_EQ(contentText(f), QString(r.expected).replace("request_elevation_tip", ctx->translator().translate("request_elevation_tip")));
  }
  // It does not dismiss what is open.
  manager->dismissAll();
  pump();
  showWaitAcceptDialog("wait-remote-accept-nook", "t", "x", *manager);
  route("on-uac");
  // The wait dialog stays open under the notice, which makes two.
  EXPECT_EQ(openDialogs(), 2);
}

TEST_F(ElevationTest, BlockNoticesWaitWhileAnElevationIsAskedForOrAwaited) {
  struct Row {
    const char* name;
    std::function<void()> openFirst;
  };
  // Either of these two dialogs means that the user is already dealing with elevation, so a new
  // notice would only get in the way.
  const Row rows[] = {
      {"wait-uac", [&] { showWaitUacDialog(session, *manager, "wait-uac"); }},
      {"request", [&] { showRequestElevationDialog(session, *manager); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    manager->dismissAll();
    pump();
    r.openFirst();
    pump();
    // Comparing the tags catches a dialog that was swapped for another, which a bare count would
    // miss.
    const auto before = manager->tags();
    // The routing still returns true for a notice it holds back, as the check inside route()
    // requires.
    for (const char* type : {"on-uac", "on-foreground-elevated"}) route(type);
    EXPECT_EQ(manager->tags(), before);
  }
  // Another session's dialogs do not hold this one's notices back.
  manager->dismissAll();
  pump();
  // A new id stands for a second session. Its tag has another prefix, so it must not match the
  // lookup for this session.
  showWaitUacDialog(QUuid::createUuid(), *manager, "wait-uac");
  route("on-uac");
  EXPECT_TRUE(manager->existing(sid() + "-on-uac"));
}

TEST_F(ElevationTest, WaitAndRequestFromABlockNotice) {
  CustomAlertDialog* f = route("on-uac");
  key(Qt::Key_Escape);  // Wait
  EXPECT_EQ(openDialogs(), 0);
  f = route("on-uac");
  key(Qt::Key_Return);  // Request Elevation
  ASSERT_NE(topFrame(), nullptr);
  // The notice may already be destroyed, so `f` is only compared as an address and never used.
  EXPECT_NE(topFrame(), f);
  EXPECT_TRUE(manager->existing(sid() + "-request-elevation"));
  // One open dialog means that the request took the place of the notice and did not stack on top
  // of it.
  EXPECT_EQ(openDialogs(), 1);
}

TEST_F(ElevationTest, TheRequestDialogChecksTheAdministratorAccount) {
  // The 14-pixel text of every window of the App.
  QFont windowFont = window->font();
  // Sets a known size to compare with. The platform's default font could be 13 pixels or smaller
  // and would make the comparison below meaningless.
  windowFont.setPixelSize(14);
  window->setFont(windowFont);
  showRequestElevationDialog(session, *manager);
  pump();
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Request Elevation");
  auto* ask = f->findChild<QRadioButton*>("AskRemoteUser");
  // The note under the first choice is 13 pixels, smaller than the window's text.
  auto* note = f->findChild<QLabel*>("AskRemoteUserNote");
  ASSERT_NE(note, nullptr);
  // QFontInfo reports the size really in use. QFont::pixelSize() would give -1 for a font whose
  // size was set in points.
  EXPECT_EQ(QFontInfo(note->font()).pixelSize(), 13);
  EXPECT_LT(QFontInfo(note->font()).pixelSize(), QFontInfo(window->font()).pixelSize());
  auto* logon = f->findChild<QRadioButton*>("Logon");
  QWidget* fields = f->findChild<QWidget*>("LogonFields");
  EXPECT_TRUE(ask->isChecked());
  // The account fields exist from the start and are only hidden until the second choice is made,
  // so they can be looked up at any time.
  EXPECT_TRUE(fields->isHidden());
  saveShot(window, "elevation-request-ask");
  click(logon);
  EXPECT_TRUE(logon->isChecked());
  EXPECT_FALSE(fields->isHidden());
  EXPECT_EQ(f->findChild<QLabel*>("StillClickUacTip")->text(), ctx->translator().translate("still_click_uac_tip"));
  auto* user = f->findChild<QLineEdit*>("ElevationUsername");
  auto* password = f->findChild<QLineEdit*>("ElevationPassword");
  // The object name sits on the line edit, while the error line belongs to the field around it, so
  // the test goes up to the parent.
  auto* userField = qobject_cast<DialogTextField*>(user->parentWidget());
  auto* passwordField = qobject_cast<DialogTextField*>(password->parentWidget());
  ASSERT_NE(userField, nullptr);
  ASSERT_NE(passwordField, nullptr);
  EXPECT_TRUE(userField->errorLine()->isHidden());

  struct Row {
    const char* user;
    const char* password;
    const char* userError;  // nullptr: no error line
    const char* passwordError;
  };
  // The user name is checked before the password. The second row fills it in, so the check moves
  // on to the password.
  const Row rows[] = {
      {"", "", "Empty Username", nullptr},
      {"admin", "", nullptr, "Empty Password"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.user) + "/" + r.password);
    user->setText(r.user);
    password->setText(r.password);
    click(button(f, "OK"));
    if (r.userError) {
      EXPECT_EQ(userField->errorLine()->text(), r.userError);
    }
    if (r.passwordError) {
      EXPECT_FALSE(passwordField->errorLine()->isHidden());
      EXPECT_EQ(passwordField->errorLine()->text(), r.passwordError);
    }
    // A refused OK leaves the same dialog open for correction.
    EXPECT_EQ(topFrame(), f);
  }
  saveShot(window, "elevation-request-empty-password");
  EXPECT_TRUE(calls("session_elevate_with_logon").empty());
  // Blanks at the ends are sent unchanged here, unlike in the login prompts, which trim what they
  // send.
  user->setText("  admin ");
  password->setText(" pw ");
  click(button(f, "OK"));
  // The call reaches the core only after the event loop has run, so the test waits for it before
  // reading its arguments.
  ASSERT_TRUE(pumpUntil([&] { return calls("session_elevate_with_logon").size() == 1; }));
  json a = calls("session_elevate_with_logon")[0];
  EXPECT_EQ(a["username"], "  admin ");
  EXPECT_EQ(a["password"], " pw ");
  EXPECT_EQ(a["sessionId"], sid().toStdString());
  // The wait dialog follows; its keys do nothing.
  EXPECT_TRUE(manager->existing(sid() + "-wait-uac"));
  EXPECT_EQ(openDialogs(), 1);
  CustomAlertDialog* wait = topFrame();
  EXPECT_EQ(contentText(wait), ctx->translator().translate("wait_accept_uac_tip"));
  saveShot(window, "elevation-wait-uac");
  key(Qt::Key_Escape);
  key(Qt::Key_Return);
  EXPECT_EQ(topFrame(), wait);
  // Only the button closes this dialog, so a stray Enter or Escape cannot dismiss the notice by
  // accident.
  click(button(wait, "OK"));
  EXPECT_EQ(openDialogs(), 0);
  // The two choices exclude each other: logging on with an account must not send the direct
  // request as well.
  EXPECT_TRUE(calls("session_elevate_direct").empty());
}

TEST_F(ElevationTest, AskingTheRemoteUserSendsTheDirectRequest) {
  showRequestElevationDialog(session, *manager);
  pump();
  // Asking the remote user is the choice made at the start, so a bare Enter takes that path.
  key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return calls("session_elevate_direct").size() == 1; }));
  EXPECT_EQ(calls("session_elevate_direct")[0]["sessionId"], sid().toStdString());
  EXPECT_TRUE(manager->existing(sid() + "-wait-uac"));
  // Cancel sends nothing.
  showRequestElevationDialog(session, *manager);
  pump();
  key(Qt::Key_Escape);
  // Zero also shows that the wait dialog from the first half is gone: opening the request again
  // had replaced it.
  EXPECT_EQ(openDialogs(), 0);
  // Gives a call sent by mistake time to arrive before the count is checked.
  pump();
  EXPECT_EQ(calls("session_elevate_direct").size(), 1u);
}

TEST_F(ElevationTest, RetryAfterAnElevationErrorAsksAgain) {
  route("elevation-error", "Elevation Error", "Failed");
  // With two buttons, Enter takes the second one, Retry, which opens the request dialog again.
  key(Qt::Key_Return);
  EXPECT_TRUE(manager->existing(sid() + "-request-elevation"));
  manager->dismissAll();
  // Without Retry, Enter does nothing and Escape cancels.
  CustomAlertDialog* f = route("elevation-error", "Elevation Error", "No permission");
  // There is no button here for Enter to press, so the dialog must stay.
  key(Qt::Key_Return);
  EXPECT_EQ(topFrame(), f);
  key(Qt::Key_Escape);
  EXPECT_EQ(openDialogs(), 0);
}

TEST_F(ElevationTest, WaitingForTheRemoteUserReplacesOtherDialogsAndItsCancelEndsTheSession) {
  showWaitUacDialog(session, *manager, "wait-uac");
  route("wait-remote-accept-nook", "Waiting", "wait_remote_accept");
  // Unlike a block notice, this dialog dismisses what is open, so the count is one and not two.
  EXPECT_EQ(openDialogs(), 1);
  key(Qt::Key_Escape);
  // Cancel here gives up the connection, so the tab closes together with the dialog.
  EXPECT_EQ(closed, std::vector<QString>{"t0"});
  EXPECT_EQ(openDialogs(), 0);
}

TEST_F(ElevationTest, ClosingWithoutAnAuditServerAsksForConfirmation) {
  // Held for the whole test, because clientClose is still waiting for an answer after run() has
  // returned.
  auto f0 = sessionFfi();
  run(clientClose(session, *f0));
  pump();
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(contentText(f), "Are you sure to close the connection?");
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel", "OK"}));
  saveShot(window, "elevation-client-close");
  key(Qt::Key_Escape);
  // Escape only answers the question; the session stays open, and the close can be asked for a
  // second time.
  EXPECT_TRUE(closed.empty());
  run(clientClose(session, *f0));
  pump();
  click(button(topFrame(), "OK"));
  EXPECT_EQ(closed, std::vector<QString>{"t0"});
}

}  // namespace
}  // namespace korvane::testing
