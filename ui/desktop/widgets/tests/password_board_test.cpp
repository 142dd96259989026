// The password board of the home page and the set-password dialog, on a real main instance
// and the stand-in core.
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "common/tasks.hpp"
#include "common/widgets/animated_rotation_widget.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "desktop/pages/desktop_home_page.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "desktop/widgets/password_board.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/main.hpp"
#include "main/theme.hpp"
#include "models/server_model/server_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Starts a main instance showing the real home page and reaches the board and the set-password
// dialog through lookups by object name. startWith() comes first in each test: it fixes the core's
// answers, starts the instance, applies options and ticks the clock, and the other helpers rely on
// the instance and first window it leaves behind. Board tests then compare the shown field with
// the options or the model, while dialog tests type, submit, and check either the error lines or
// the flag the core reports. State settles asynchronously, so most steps wait for a condition.
class PasswordBoardTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Installed before a test calls startWith(), so the instance gets this factory for its tab
    // page. The home page is the real one; the settings page is a blank widget whose factory
    // records the requested page, which lets a test see where a click led.
    prepare = [this](InstanceContext& ctx) {
      shellOf(ctx).views.desktopTabPage = [this](InstanceContext& c) -> QWidget* {
        DesktopTabPageParts parts;
        // Copied as a pointer, so that the closures, which live on in the tab page, hold nothing
        // of this call's frame.
        InstanceContext* cp = &c;
        parts.homePage = [cp]() -> QWidget* { return new DesktopHomePage(*cp); };
        parts.userName = [cp] { return userModelOf(*cp).userName(); };
        parts.settingsPage = [this](const QString& page) -> QWidget* {
          settingsOpened.push_back(page);
          return new QWidget;
        };
        return new DesktopTabPage(c, std::move(parts));
      };
    };
  }
  // Advancing the clock runs the timers that are due; the pump after it gives the answers to their
  // calls time to arrive.
  void tickOnce(int64_t ms = 1000) {
    clockOf(*inst).advance(ms);
    pump(50);
  }
  // Looked up on each call, because the page may replace its board. A pointer kept across such a
  // change must be fetched again.
  PasswordBoard* board() { return hub->window(0)->findChild<PasswordBoard*>("PasswordBoard"); }
  // A started main window whose board shows the core's state.
  PasswordBoard* startWith(json calls, std::map<std::string, std::string> options = {}) {
    // Written after the caller's entries, so this fixed answer wins over one passed under the same
    // name, and the tests can compare against a known text.
    calls["main_get_temporary_password"] = {{"value", "k3y9x2"}};
    standin::scenario({{"calls", calls}});
    inst = &started({});
    // Each option is awaited before the next, so the core holds them all before the ticks below
    // make the board look.
    for (auto& [k, v] : options) (void)await(inst->bind().mainSetOption(k, v));
    for (int i = 0; i < 3; ++i) tickOnce();
    // ASSERT macros need a function that returns void, so this only records the failure. A caller
    // that uses the board has to check for null itself.
    EXPECT_NE(board(), nullptr);
    return board();
  }
  QWidget* dialog() { return hub->window(0)->findChild<QWidget*>("SetPasswordDialog"); }
  QLineEdit* edit(const char* name) { return dialog()->findChild<QLineEdit*>(name); }
  QPushButton* ok() { return dialog()->findChild<QPushButton*>("SubmitPassword"); }
  // Gives an empty string for a missing field as well as for one without an error. The dialog
  // itself has to be open, as its pointer is not checked.
  QString errorOf(const char* field) {
    auto* f = dialog()->findChild<DialogTextField*>(field);
    return f && f->errorText() ? *f->errorText() : QString();
  }
  void openDialog(std::function<void()> callback = {}) {
    // Detached and not awaited, since the test must go on to type and click while the dialog is
    // open.
    detach(setPasswordDialog(*inst, std::move(callback)), &inst->log(), "test");
    ASSERT_TRUE(pumpUntil([&] { return dialog() != nullptr && dialog()->isVisible(); }));
    pump();
  }
  // Asks the core, so a test sees what was really stored and not what the dialog claims.
  std::string commonFlag(const char* key) { return await(inst->bind().mainGetCommon(key)); }

  InstanceContext* inst = nullptr;
  std::vector<QString> settingsOpened;
};

// One row of the board's table: the label names the case and its screenshot, approveMode and
// method are the option values to set, oneTime tells whether the one-time section must be offered,
// and shown is the text expected in the field.
struct BoardCase {
  const char* label;
  const char* approveMode;
  const char* method;
  bool oneTime;
  const char* shown;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in its messages instead
// of the struct's bytes.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.label; }

class BoardModes : public PasswordBoardTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(BoardModes, ShowOrHideTheOneTimeSection) {
  const BoardCase& c = GetParam();
  PasswordBoard* b = startWith(json::object(), {{"approve-mode", c.approveMode}, {"verification-method", c.method}});
  ASSERT_NE(b, nullptr);
  QLineEdit* field = b->passwordField();
  // The condition moves the clock itself, because virtual time stands still otherwise: each try
  // gives the board another second to take in the options.
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce();
    return field->text() == c.shown;
  }, 20));
  // Comparing against the flag checks both directions: bullets when there is a one-time password,
  // and a readable "-" when there is none.
  EXPECT_EQ(field->echoMode() == QLineEdit::Password, c.oneTime);
  EXPECT_EQ(b->findChild<QPushButton*>("RevealPassword")->isVisible(), c.oneTime);
  EXPECT_EQ(b->findChild<QWidget*>("RefreshPassword")->isVisible(), c.oneTime);
  EXPECT_TRUE(b->findChild<QPushButton*>("ChangePassword")->isVisible());
  // A double click copies the password itself, even while it is hidden; without the
  // one-time section nothing.
  QGuiApplication::clipboard()->setText("before");
  // The marker put on the clipboard beforehand tells "nothing was copied" apart from "an empty
  // text or the dash was copied".
  QTest::mouseDClick(field, Qt::LeftButton);
  pump();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), c.oneTime ? "k3y9x2" : "before");
  saveShot(hub->window(0), QString("password-board-") + c.label);
}

// Approval by click hides the section even when both kinds of password are allowed, and the
// permanent method hides it without any approve mode. An unknown method, as in other_method,
// behaves as if one-time passwords were allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, BoardModes,
    ::testing::Values(BoardCase{"both", "", "use-both-passwords", true, "k3y9x2"},
                      BoardCase{"temporary", "password", "use-temporary-password", true, "k3y9x2"},
                      BoardCase{"other_method", "", "use-something-else", true, "k3y9x2"},
                      BoardCase{"click", "click", "use-both-passwords", false, "-"},
                      BoardCase{"permanent", "", "use-permanent-password", false, "-"}),
    [](const ::testing::TestParamInfo<BoardCase>& p) { return std::string(p.param.label); });

// The board shows what the global session's controlled-side model holds and follows it:
// a stopped service makes both read "-", a started one the core's password again.
TEST_F(PasswordBoardTest, ShowsThePasswordTheGlobalServerModelHolds) {
  PasswordBoard* b = startWith(json::object());
  ASSERT_NE(b, nullptr);
  ServerModel& server = inst->globalFFI()->serverModel();
  QLineEdit* field = b->passwordField();
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce();
    return field->text() == "k3y9x2";
  }, 20));
  EXPECT_EQ(server.serverPasswd(), "k3y9x2");
  (void)await(inst->bind().mainSetOption("stop-service", "Y"));
  // The wait watches the model alone, and the field is then compared without another tick, so the
  // board must have followed within the same one.
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce();
    return server.serverPasswd() == "-";
  }, 20));
  EXPECT_EQ(field->text(), "-");
  (void)await(inst->bind().mainSetOption("stop-service", ""));
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce();
    return field->text() == "k3y9x2";
  }, 20));
  EXPECT_EQ(server.serverPasswd(), "k3y9x2");
}

class BoardLooks : public PasswordBoardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BoardLooks, RevealRefreshAndTheThemes) {
  const bool dark = GetParam();
  PasswordBoard* b = startWith(json::object());
  ASSERT_NE(b, nullptr);
  applyTheme(hub->window(0), dark);
  QLineEdit* field = b->passwordField();
  ASSERT_TRUE(pumpUntil([&] {
    tickOnce();
    return field->text() == "k3y9x2";
  }, 20));
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  saveShot(hub->window(0), QString("password-board-hidden-") + (dark ? "dark" : "light"));
  auto* reveal = b->findChild<QPushButton*>("RevealPassword");
  reveal->click();
  pump();
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  // Nothing is cut: the whole text shows, the field lies inside the board, and the buttons
  // are bare grey glyphs on the board's background.
  const QRect inBoard(field->mapTo(b, QPoint(0, 0)), field->size());
  EXPECT_TRUE(b->rect().contains(inBoard)) << inBoard.x() << "," << inBoard.y() << " " << inBoard.width() << "x"
                                           << inBoard.height();
  EXPECT_GE(field->height(), field->fontMetrics().height());
  // A text wider than the contents rectangle would make the line edit scroll and cut it off.
  EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()), field->contentsRect().width());
  // A single grab of the whole board serves the samples below, which is why each position is
  // mapped into the board's coordinates first. The reference colour is taken close to the top
  // right corner.
  const QImage board = b->grab().toImage();
  const QColor background = board.pixelColor(b->width() - 2, 1);
  // No frame around the field: its right end, past the short text, is the board.
  const QPoint fieldEnd = field->mapTo(b, QPoint(field->width() - 1, field->height() / 2));
  EXPECT_EQ(board.pixelColor(fieldEnd).rgb(), background.rgb()) << "the field's right end";
  for (const char* name : {"RevealPassword", "ChangePassword"}) {
    auto* button = b->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    // The corner, and the middle of both sides beside the glyph, where a filled or rounded
    // button would show its own colour.
    for (const QPoint at : {QPoint(1, 1), QPoint(1, button->height() / 2), QPoint(button->width() - 2, button->height() / 2)}) {
      EXPECT_EQ(board.pixelColor(button->mapTo(b, at)).rgb(), background.rgb())
          << name << " at " << at.x() << "," << at.y();
    }
  }
  saveShot(hub->window(0), QString("password-board-revealed-") + (dark ? "dark" : "light"));
  // The state outlives a rebuild of the board.
  tickOnce();
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  reveal->click();
  pump();
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);

  auto* refresh = b->findChild<AnimatedRotationWidget*>("RefreshPassword");
  ASSERT_NE(refresh, nullptr);
  QTest::mouseClick(refresh, Qt::LeftButton);
  // lastCall() stays null until the core has recorded such a call, so this proves that the click
  // reached the core and did not just turn the icon.
  ASSERT_TRUE(pumpUntil([] { return !lastCall("main_update_temporary_password").is_null(); }));
}

INSTANTIATE_TEST_SUITE_P(Themes, BoardLooks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

TEST_F(PasswordBoardTest, EditOpensTheSecurityPageForAdminsAndTheDialogForOthers) {
  PasswordBoard* b = startWith(json::object());
  ASSERT_NE(b, nullptr);
  auto* edit = b->findChild<QPushButton*>("ChangePassword");
  // A guest gets the dialog.
  edit->click();
  ASSERT_TRUE(pumpUntil([&] { return dialog() != nullptr; }));
  EXPECT_TRUE(settingsOpened.empty());
  // The guest's dialog has to be gone before the second half, or the final check that no dialog
  // exists could not tell whether the administrator's click had opened one.
  dialogManagerOf(*inst).dismissAll();
  ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
  // An administrator gets the settings on their Security page.
  UserModel& user = userModelOf(*inst);
  // Set on the live user model without a login. The ticks after it let the page take in the
  // change.
  user.isAdmin.set(true);
  user.userName.set("root");
  for (int i = 0; i < 2; ++i) tickOnce();
  // Fetched again because the page may have built a new board during the ticks, which would leave
  // the old pointer dangling.
  b = board();
  ASSERT_NE(b, nullptr);
  b->findChild<QPushButton*>("ChangePassword")->click();
  ASSERT_TRUE(pumpUntil([&] { return !settingsOpened.empty(); }));
  EXPECT_EQ(settingsOpened.front(), "safety");
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(PasswordBoardTest, NoEditButtonWhenSettingsAreOff) {
  PasswordBoard* b = startWith({{"is_disable_settings", {{"value", true}}}});
  ASSERT_NE(b, nullptr);
  // The button is not created at all in this case, so the lookup gives null; a disabled or hidden
  // button would still be found.
  EXPECT_EQ(b->findChild<QPushButton*>("ChangePassword"), nullptr);
}

// One row of the dialog's table. canSubmit is the state of OK after typing and does not promise
// success: several rows may submit and still get an error. The two error texts are compared only
// where stored is false, since a stored password closes the dialog.
struct SubmitCase {
  const char* label;
  const char* password;
  const char* confirmation;
  bool canSubmit;
  const char* passwordError;
  const char* confirmationError;
  bool stored;
};

// Serves the same purpose as the printer for BoardCase: failures name the row.
void PrintTo(const SubmitCase& c, std::ostream* os) { *os << c.label; }

class SubmitRules : public PasswordBoardTest, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(SubmitRules, ErrorsOrStore) {
  const SubmitCase& c = GetParam();
  startWith(json::object());
  openDialog();
  EXPECT_EQ(dialog()->findChild<QPushButton*>("RemovePassword"), nullptr);
  QTest::keyClicks(edit("NewPassword"), QString::fromUtf8(c.password));
  QTest::keyClicks(edit("ConfirmPassword"), QString::fromUtf8(c.confirmation));
  pump();
  EXPECT_EQ(ok()->isEnabled(), c.canSubmit);
  saveShot(hub->window(0), QString("set-password-typed-") + c.label);
  // Return submits from the confirmation field. It is pressed even where OK is disabled, so the
  // only_spaces row also proves that the key does not get round the button: the dialog stays, with
  // no error.
  QTest::keyClick(edit("ConfirmPassword"), Qt::Key_Return);
  pump(50);
  // A stored password closes the dialog, so this branch must return; the lookups below would go
  // through a null dialog.
  if (c.stored) {
    ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
    EXPECT_EQ(commonFlag("local-permanent-password-set"), "true");
    return;
  }
  EXPECT_NE(dialog(), nullptr);
  EXPECT_EQ(errorOf("PasswordField").toStdString(), c.passwordError);
  EXPECT_EQ(errorOf("ConfirmationField").toStdString(), c.confirmationError);
  EXPECT_EQ(commonFlag("local-permanent-password-set"), "false");
  saveShot(hub->window(0), QString("set-password-error-") + c.label);
  // Editing the field clears its line.
  if (*c.passwordError) {
    // Only rows that expect a password error get here, as the condition tests whether that text
    // has a first character.
    QTest::keyClick(edit("NewPassword"), 'x');
    pump();
    EXPECT_EQ(errorOf("PasswordField"), "");
  }
}

// "abc" lacks a digit, an uppercase letter and length, so three rules are named, while "Ab1" lacks
// only the length. Spaces around a password do not count, which is why trimmed_match is stored.
// With a blank password and "x" as confirmation OK is enabled and the mismatch is reported; with
// both blank there is nothing to submit.
INSTANTIATE_TEST_SUITE_P(
    Table, SubmitRules,
    ::testing::Values(
        SubmitCase{"lowercase_only", "abc", "abc", true, "Prompt: digit, uppercase, length>=8", "", false},
        SubmitCase{"short", "Ab1", "Ab1", true, "Prompt: length>=8", "", false},
        SubmitCase{"mismatch", "Abcdefg1", "Abcdefg2", true, "", "Prompt: The confirmation is not identical.", false},
        SubmitCase{"blank_password", "   ", "x", true, "", "Prompt: The confirmation is not identical.", false},
        SubmitCase{"only_spaces", "  ", "   ", false, "", "", false},
        SubmitCase{"trimmed_match", " Abcdefg1 ", "Abcdefg1", true, "", "", true},
        SubmitCase{"good", "Abcdefg1", "Abcdefg1", true, "", "", true}),
    [](const ::testing::TestParamInfo<SubmitCase>& p) { return std::string(p.param.label); });

// Both entries stay bullets while typed, in the wide and the narrow layout alike.
TEST_F(PasswordBoardTest, BothDialogFieldsAreObscuredWhileTyped) {
  startWith(json::object());
  for (int width : {1000, 420}) {
    SCOPED_TRACE(width);
    NativeWindow* w = hub->window(0);
    setResizable(w, true);
    w->resize(width, 640);
    pump();
    openDialog();
    for (const char* name : {"NewPassword", "ConfirmPassword"}) {
      SCOPED_TRACE(name);
      QLineEdit* e = edit(name);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->echoMode(), QLineEdit::Password);
      QTest::keyClicks(e, "Secret12");
      EXPECT_EQ(e->echoMode(), QLineEdit::Password);
      EXPECT_EQ(e->text(), "Secret12");
      // displayText() is what the field paints: eight bullets for the eight typed characters,
      // while text() keeps the real ones.
      EXPECT_EQ(e->displayText(), QString(8, QChar(0x2022)));
    }
    saveShot(w, QString("set-password-typed-%1").arg(width));
    // Escape closes the dialog. Waiting for it to vanish matters, because in the next round
    // dialog() could otherwise find this one instead of the new one.
    QTest::keyClick(edit("NewPassword"), Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
  }
}

TEST_F(PasswordBoardTest, ChipsFollowTheTypedPassword) {
  startWith(json::object());
  openDialog();
  QTest::keyClicks(edit("NewPassword"), "abc");
  pump();
  // Collected in the order the dialog holds its chips, so the comparison fixes their order as well
  // as their state. For "abc" only the lowercase rule holds.
  std::vector<std::pair<QString, bool>> chips;
  for (QLabel* l : dialog()->findChildren<QLabel*>("RuleChip")) chips.emplace_back(l->text(), l->property("holds").toBool());
  EXPECT_EQ(chips, (std::vector<std::pair<QString, bool>>{
                       {"digit", false}, {"uppercase", false}, {"lowercase", true}, {"length>=8", false}}));
  // The meter follows the same text, estimated by libzxcvbn.
  auto* meter = dialog()->findChild<PasswordStrengthIndicator*>("PasswordStrength");
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(meter->level(), StrengthLevel::Weak);
  EXPECT_EQ(meter->labelText(), "Weak");
  saveShot(hub->window(0), "set-password-chips");
  // An empty field has a level of its own, with no label, and must not be rated as a weak
  // password.
  edit("NewPassword")->clear();
  pump();
  EXPECT_EQ(meter->level(), StrengthLevel::None);
  EXPECT_EQ(meter->labelText(), "");
  QTest::keyClicks(edit("NewPassword"), "k7#Pq2!vX9zL");
  pump();
  EXPECT_EQ(meter->level(), StrengthLevel::Strong);
  saveShot(hub->window(0), "set-password-strong");
}

// The parameter picks how the core fails: "value" makes it answer false, "error" makes the call
// itself fail. Both must lead to the same error line.
class CoreRefusal : public PasswordBoardTest, public ::testing::WithParamInterface<const char*> {};

// A refusal and a failed call alike leave the dialog open, with its error and a working OK.
TEST_P(CoreRefusal, KeepsTheDialogOpenAndUsable) {
  const json step = std::string(GetParam()) == "value" ? json{{"value", false}} : json{{"error", json::array({1, "store failed", ""})}};
  startWith({{"main_set_permanent_password_with_result", step}});
  openDialog();
  QTest::keyClicks(edit("NewPassword"), "Abcdefg1");
  QTest::keyClicks(edit("ConfirmPassword"), "Abcdefg1");
  ok()->click();
  ASSERT_TRUE(pumpUntil([&] { return errorOf("PasswordField") == "Prompt: Failed"; }));
  EXPECT_NE(dialog(), nullptr);
  saveShot(hub->window(0), QString("set-password-failed-") + GetParam());
  // Not stuck as busy: a second OK asks the core again.
  auto stores = [] {
    int n = 0;
    // Each comparison adds 1 or 0, so n counts the store calls. Looking at the last call would not
    // do, since the first and the second attempt are the same call.
    for (auto& e : standin::journal()) n += e["call"] == "main_set_permanent_password_with_result";
    return n;
  };
  // Taken after the first failure, so the wait below can be met only by a new call that the second
  // click caused.
  const int before = stores();
  ok()->click();
  ASSERT_TRUE(pumpUntil([&] { return stores() == before + 1; }));
}

INSTANTIATE_TEST_SUITE_P(Answers, CoreRefusal, ::testing::Values("value", "error"));

class DialogThemes : public PasswordBoardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DialogThemes, RemoveOnlyWhenALocalPasswordIsSetAndTheCallbackOnlyAfterAStore) {
  const bool dark = GetParam();
  startWith(json::object());
  applyTheme(hub->window(0), dark);
  int called = 0;
  openDialog([&] { ++called; });
  // Nothing is stored yet in this fresh instance, so there is nothing to remove or to give notice
  // of.
  EXPECT_EQ(dialog()->findChild<QPushButton*>("RemovePassword"), nullptr);
  EXPECT_EQ(dialog()->findChild<QLabel*>("PasswordNotice"), nullptr);
  saveShot(hub->window(0), QString("set-password-empty-") + (dark ? "dark" : "light"));
  QTest::keyClicks(edit("NewPassword"), "Abcdefg1");
  QTest::keyClicks(edit("ConfirmPassword"), "Abcdefg1");
  ok()->click();
  ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
  EXPECT_EQ(called, 1);

  // The second dialog opens with the password from the first one stored, and shares the same
  // counter. Removing a password also closes the dialog but must not run the callback, so the
  // count stays at 1.
  openDialog([&] { ++called; });
  auto* remove = dialog()->findChild<QPushButton*>("RemovePassword");
  ASSERT_NE(remove, nullptr);
  auto* notice = dialog()->findChild<QLabel*>("PasswordNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "A permanent password is set (hidden).");
  saveShot(hub->window(0), QString("set-password-remove-") + (dark ? "dark" : "light"));
  remove->click();
  ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
  EXPECT_EQ(called, 1);
  EXPECT_EQ(commonFlag("local-permanent-password-set"), "false");
}

INSTANTIATE_TEST_SUITE_P(Themes, DialogThemes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return std::string(p.param ? "dark" : "light"); });

TEST_F(PasswordBoardTest, NarrowWindowFillsItWithOkAndRemoveInTheContent) {
  startWith(json::object());
  (void)await(inst->bind().mainSetPermanentPasswordWithResult("Abcdefg1"));
  // The password was stored through the core and not through a dialog, so the one dialog of this
  // test already opens with its Remove button.
  NativeWindow* w = hub->window(0);
  setResizable(w, true);
  w->resize(420, 600);
  pump();
  openDialog();
  auto* okButton = ok();
  ASSERT_NE(okButton, nullptr);
  // Its set size; a short window may squeeze the laid-out content.
  EXPECT_EQ(okButton->minimumSize(), QSize(200, 38));
  // Equal minimum and maximum sizes make 200 x 38 a fixed size.
  EXPECT_EQ(okButton->maximumSize(), QSize(200, 38));
  // Both fields are still empty, so there is nothing to submit.
  EXPECT_FALSE(okButton->isEnabled());
  EXPECT_NE(dialog()->findChild<QPushButton*>("RemovePassword"), nullptr);
  // Searched from the window, unlike Remove, so the check does not require the close button to lie
  // inside the dialog widget.
  EXPECT_NE(w->findChild<QPushButton*>("ClosePasswordDialog"), nullptr);
  saveShot(w, "set-password-narrow");
  QTest::keyClick(edit("NewPassword"), Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return dialog() == nullptr; }));
}

}  // namespace
}  // namespace korvane::testing
