// The dialog input fields in a dialog on a real window: code-field rules as a table, then
// typing, pasting, focus timers and error lines driven with keys and the virtual clock.
#include <QAction>
#include <QClipboard>
#include <QLabel>
#include <QVBoxLayout>

#include "main/translate.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "dialog_fixture.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

using E = CodeFieldStep::Error;

// Both rules are pure functions of the text and of whether a message is showing. The first member
// of a step says whether the code is ready, the second what happens to the message: keep it, clear
// it or set it.
TEST(CodeFieldRulesTest, TwoFaAndEmailCodes) {
  struct Row {
    const char* text;
    bool hasMessage;
    CodeFieldStep twoFa, email;
  };
  // Six characters make a code ready and seven set the message. A short code clears a message that
  // is showing, but a full one keeps it. "12a" is short too, yet it sets the message for 2FA
  // because of the letter, while the email rule accepts any character. "ab cd " is ready here
  // because the email rule counts the trailing blank; the trimming seen in the widget test happens
  // before the rule is asked.
  const Row rows[] = {
      {"", false, {false, E::keep}, {false, E::keep}},
      {"12345", false, {false, E::keep}, {false, E::keep}},
      {"12345", true, {false, E::clear}, {false, E::clear}},
      {"123456", false, {true, E::keep}, {true, E::keep}},
      {"123456", true, {true, E::keep}, {true, E::keep}},
      {"1234567", false, {false, E::set}, {false, E::set}},
      {"12a", false, {false, E::set}, {false, E::keep}},
      {"abcdef", true, {false, E::set}, {true, E::keep}},
      {"ab cd ", false, {false, E::set}, {true, E::keep}},
      {"\xd9\xa1\xd9\xa2", false, {false, E::set}, {false, E::keep}},  // Arabic-Indic digits are not 0-9
  };
  for (const Row& r : rows) {
    // The last row is written as UTF-8 bytes and has to be decoded into two characters first.
    // QChar::isDigit would accept both, so a rule built on it would fail this row.
    const QString t = QString::fromUtf8(r.text);
    EXPECT_EQ(twoFaCodeStep(t, r.hasMessage), r.twoFa) << r.text << " " << r.hasMessage;
    EXPECT_EQ(emailCodeStep(t, r.hasMessage), r.email) << r.text << " " << r.hasMessage;
  }
  // Empty text passes, which fits the first row, where an empty code raises no message.
  EXPECT_TRUE(isAllDigits(""));
  EXPECT_TRUE(isAllDigits("0123456789"));
  EXPECT_FALSE(isAllDigits("12 3"));
}

class FieldsTest : public DialogTest {
 protected:
  // Shows `build`'s widgets in a dialog frame.
  QWidget* showFields(const std::function<void(QVBoxLayout*, QWidget*)>& build) {
    // The builder writes to this local by reference and also holds `build` by reference, so it has
    // to run before showFields returns. The pump below gives it that chance.
    QWidget* view = nullptr;
    manager->show<bool>([&](DialogRebuild, DialogClose<bool>, QWidget*) -> QWidget* {
      auto* content = new QWidget;
      auto* l = new QVBoxLayout(content);
      // The caller's lambda creates its widgets here and keeps raw pointers to them. Those
      // pointers are good only as long as the dialog that holds the widgets.
      build(l, content);
      CustomAlertDialog::Fields f;
      f.content = content;
      f.maxContentWidth = 500;
      view = new CustomAlertDialog(std::move(f));
      return view;
    });
    pump();
    return view;
  }
  // Replaces the whole text in one step, as a program would, where type() goes key by key and
  // gives one change for each character.
  void setText(QLineEdit* e, const QString& t) {
    e->setText(t);
    pump();
  }
  void focusAndType(QLineEdit* e, const QString& t) {
    e->setFocus();
    pump();
    type(t);
  }
};

TEST_F(FieldsTest, TheSixthDigitMakesATwoFaCodeReadyOnce) {
  auto* code = new QLineEdit;
  // Separate counters, because most edits call only the first callback. Typing 1 to 6 gives six
  // changes but a single ready call, at the last digit.
  int changed = 0, ready = 0;
  Dialog2FaField* field = nullptr;
  showFields([&](QVBoxLayout* l, QWidget*) {
    field = new Dialog2FaField(*ctx, code, [&] { ++changed; }, std::nullopt, std::nullopt, [&] { ++ready; });
    l->addWidget(field);
  });
  const QString message = "2FA code must be 6 digits.";
  EXPECT_EQ(field->message(), message);
  // Fetched again at each use, so the checks do not rely on the field keeping one label for its
  // whole life.
  auto errorLine = [&] { return field->codeField()->field()->errorLine(); };
  EXPECT_TRUE(errorLine()->isHidden());
  EXPECT_EQ(field->codeField()->field()->titleLabel()->text(), "2FA code");

  clock().advance(50);  // the field takes the focus
  EXPECT_EQ(QApplication::focusWidget(), code);
  type("12345");
  EXPECT_EQ(changed, 5);
  EXPECT_EQ(ready, 0);
  type("6");
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(field->isReady());
  // The same trimmed text again changes nothing.
  setText(code, "123456 ");
  EXPECT_EQ(changed, 6);
  EXPECT_EQ(ready, 1);
  // A seventh digit shows the message and is not ready.
  code->setCursorPosition(6);
  // The digit goes in right behind the sixth one and makes 1234567. The text is different but not
  // a code, so the ready count stays at 1.
  type("7");
  EXPECT_EQ(ready, 1);
  EXPECT_FALSE(errorLine()->isHidden());
  EXPECT_EQ(errorLine()->text(), message);
  saveShot(window, "fields-2fa-too-long");
  // Back to six: ready again, the message stays; to five: it goes.
  key(Qt::Key_Backspace);
  // The text went from 1234567 to 123456, which is a change to a full code, so the callback runs a
  // second time. The rule for a full code keeps a message that is showing.
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(errorLine()->text(), message);
  key(Qt::Key_Backspace);
  // Five digits with a message showing is the case where the rule clears it.
  EXPECT_TRUE(errorLine()->isHidden());
  EXPECT_EQ(ready, 2);
}

TEST_F(FieldsTest, LettersNeverReachATwoFaCode) {
  auto* code = new QLineEdit;
  int ready = 0;
  showFields([&](QVBoxLayout* l, QWidget*) {
    // The change callback is null here, so the field must do its filtering and its ready call
    // without one.
    l->addWidget(new Dialog2FaField(*ctx, code, nullptr, std::nullopt, QString("Code"), [&] { ++ready; }));
  });
  clock().advance(50);
  // Letters are dropped as they come in, so five keys leave three digits and the field never holds
  // a text with letters for the rule to reject.
  type("1a2b3");
  EXPECT_EQ(code->text(), "123");
  QGuiApplication::clipboard()->setText("x4-5 6y");
  QTest::keyClick(handle(), Qt::Key_V, Qt::ControlModifier);
  pump();
  // The paste adds only 4, 5 and 6 from "x4-5 6y" behind the 123 already there. It counts as one
  // edit, so ready runs once.
  EXPECT_EQ(code->text(), "123456");
  EXPECT_EQ(ready, 1);
  // Text set by the program is filtered as well, not only keys and pastes: "98z7" becomes 987.
  setText(code, "98z7");
  EXPECT_EQ(code->text(), "987");
}

TEST_F(FieldsTest, AnEmailCodeCompletesAtSixCharactersOfAnyKind) {
  auto* code = new QLineEdit;
  int changed = 0, completed = 0;
  DialogEmailCodeField* field = nullptr;
  showFields([&](QVBoxLayout* l, QWidget*) {
    field = new DialogEmailCodeField(*ctx, code, std::nullopt, [&] { ++changed; }, [&] { ++completed; });
    l->addWidget(field);
  });
  clock().advance(50);
  // The trimmed text goes through "a", "ab", "ab" and "ab c", so four keys give three changes.
  type("ab c");
  EXPECT_EQ(changed, 3);  // "ab " trims to "ab": no change
  type("d");
  EXPECT_EQ(changed, 4);
  // A trailing blank after five characters changes nothing and calls nothing.
  type(" ");
  EXPECT_EQ(code->text(), "ab cd ");
  EXPECT_EQ(changed, 4);
  // The raw text has six characters, but the trimmed one, "ab cd", has five, and completion goes
  // by the trimmed text.
  EXPECT_EQ(completed, 0);
  key(Qt::Key_Backspace);
  // Now the text is "ab cde". The blank inside it counts as one of the six characters, since
  // trimming touches only the ends.
  type("e");
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(field->isReady());
  type("f");
  EXPECT_EQ(field->codeField()->field()->errorLine()->text(), "Email verification code must be 6 characters.");
  EXPECT_EQ(completed, 1);
  auto* helper = field->codeField()->field()->findChild<QLabel*>("FieldHelper");
  // Compared with the translator's answer and not with fixed words, so the check is about which
  // key the field uses and survives a new wording.
  EXPECT_EQ(helper->text(), ctx->translator().translate("verification_tip"));
  saveShot(window, "fields-email-code");
}

TEST_F(FieldsTest, AHelperTextWrapsToAtMostEightLines) {
  QStringList twelve;
  for (int i = 1; i <= 12; ++i) twelve << "line " + QString::number(i);
  QStringList eight = twelve.mid(0, 8);
  // The repeated sentence ends in a blank, which is why the row below trims it. It has no line
  // breaks, so its lines come from word wrap alone.
  const QString paragraph = QString("A helper text that goes on and on about the field it helps with. ").repeated(12);
  struct Row {
    const char* label;
    QString text;
    bool cut;
  };
  // Eight lines is the boundary and must stay whole. The two long rows cover both ways of passing
  // it: explicit line breaks and wrapping.
  const Row rows[] = {{"one_line", "One line.", false},
                      {"eight_lines", eight.join("\n"), false},
                      {"twelve_lines", twelve.join("\n"), true},
                      {"long_paragraph", paragraph.trimmed(), true}};
  std::vector<DialogTextField*> fields;
  showFields([&](QVBoxLayout* l, QWidget*) {
    for (const Row& r : rows) {
      DialogTextFieldOptions o;
      o.helperText = r.text;
      auto* f = new DialogTextField(new QLineEdit, std::nullopt, r.label, std::move(o));
      // A fixed width makes the paragraph wrap past eight lines whatever width the dialog would
      // give it.
      f->setFixedWidth(300);
      l->addWidget(f);
      // Kept in the order of `rows`, because the checks below pair the two by index.
      fields.push_back(f);
    }
  });
  pump();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.label);
    MaxLinesLabel* helper = fields[i]->helperLine();
    // The line count below is worked out from this width, so a label that has not been laid out
    // yet must stop the test.
    ASSERT_GT(helper->width(), 0);
    EXPECT_EQ(helper->fullText(), r.text);
    // The height the label takes at its width, in lines of its font.
    const int lineSpacing = QFontMetrics(helper->font()).lineSpacing();
    // Adding half a line rounds to the nearest count. With a spacing of 15, a height of 119 gives
    // 126 / 15 = 8, where plain division would give 7.
    const int lines = (helper->heightForWidth(helper->width()) + lineSpacing / 2) / lineSpacing;
    EXPECT_LE(lines, 8);
    if (r.cut) {
      EXPECT_EQ(lines, 8);
      // A cut text ends in one ellipsis character, not three dots, while fullText() still returns
      // everything.
      EXPECT_TRUE(helper->text().endsWith(QChar(0x2026))) << helper->text().toStdString();
      EXPECT_EQ(helper->text().left(20), r.text.left(20));
    } else {
      EXPECT_EQ(helper->text(), r.text);
    }
  }
  EXPECT_TRUE(fields[2]->helperLine()->text().startsWith("line 1\nline 2\n"));
  EXPECT_TRUE(fields[2]->helperLine()->text().contains("line 7\nline 8"));
  EXPECT_FALSE(fields[2]->helperLine()->text().contains("line 9"));
  saveShot(window, "fields-helper-eight-lines");
}

TEST_F(FieldsTest, ADialogsErrorHidesTheFieldsOwnMessage) {
  auto* code = new QLineEdit;
  Dialog2FaField* field = nullptr;
  showFields([&](QVBoxLayout* l, QWidget*) {
    field = new Dialog2FaField(*ctx, code, nullptr, QString("Wrong code"));
    l->addWidget(field);
  });
  auto* line = field->codeField()->field()->errorLine();
  EXPECT_EQ(line->text(), "Wrong code");
  // Seven digits raise the field's own message, but the error given by the dialog has priority and
  // stays on the line.
  setText(code, "1234567");
  EXPECT_EQ(line->text(), "Wrong code");
  field->setErrorText(std::nullopt);
  // The field's message was raised while it was covered, so taking the dialog's error away reveals
  // it with no further edit.
  EXPECT_EQ(line->text(), "2FA code must be 6 digits.");
}

TEST_F(FieldsTest, PasswordFieldsTakeTheFocusLateAndShowTheirText) {
  // QLineEdit asks the style for its mask character, so the bullet expected below depends on the
  // style installed here.
  installApplicationStyle();
  auto* first = new QLineEdit;
  auto* pw = new QLineEdit;
  PasswordWidget* widget = nullptr;
  showFields([&](QVBoxLayout* l, QWidget* parent) {
    // This field gives the dialog something else to focus at first, so the later move to the
    // password field can be seen.
    l->addWidget(new DialogTextField(first, std::nullopt, "Name"));
    widget = new PasswordWidget(*ctx, pw, true, std::nullopt, std::nullopt, std::nullopt, parent);
    l->addWidget(widget);
  });
  EXPECT_EQ(QApplication::focusWidget(), first);
  // Stopping at 49 ms and then adding 1 pins the delay to exactly 50 ms.
  clock().advance(49);
  EXPECT_EQ(QApplication::focusWidget(), first);
  clock().advance(1);
  EXPECT_EQ(QApplication::focusWidget(), pw);
  EXPECT_EQ(widget->field()->titleLabel()->text(), "Password");
  EXPECT_EQ(pw->placeholderText(), "Enter your password");
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
  type("secret");
  // displayText() is what the user sees: six bullets for six letters. The real text stays in
  // text(), as the last check on it shows.
  EXPECT_EQ(pw->displayText(), QString(6, QChar(0x2022)));
  widget->eyeButton()->trigger();
  EXPECT_EQ(pw->echoMode(), QLineEdit::Normal);
  saveShot(window, "fields-password-shown");
  widget->eyeButton()->trigger();
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
  EXPECT_EQ(pw->text(), "secret");
  // Gone before its timer fired: the timer goes too.
  const std::size_t timersBefore = clock().activeCount();
  auto* other = new QLineEdit;
  auto* early = new PasswordWidget(*ctx, other, true);
  // The timer starts in the constructor, so it counts even though this widget was never shown.
  EXPECT_EQ(clock().activeCount(), timersBefore + 1);
  delete early;
  // A timer left running would fire for a widget that no longer exists.
  EXPECT_EQ(clock().activeCount(), timersBefore);
}

TEST_F(FieldsTest, AnErrorLineShowsForAnyGivenErrorEvenEmpty) {
  struct Row {
    std::optional<QString> error;
    bool shown;
  };
  // No error and an empty error are different states: nullopt hides the line, while an empty
  // string shows a line without words.
  for (const Row& r : {Row{std::nullopt, false}, Row{QString(""), true}, Row{QString("Bad"), true}}) {
    auto* edit = new QLineEdit;
    DialogTextField* f = nullptr;
    showFields([&](QVBoxLayout* l, QWidget*) {
      f = new DialogTextField(edit, r.error, "Title", {.hintText = QString("hint"), .helperText = QString("help")});
      l->addWidget(f);
    });
    EXPECT_EQ(!f->errorLine()->isHidden(), r.shown);
    EXPECT_EQ(f->errorLine()->font().pixelSize(), 12);
    if (r.error) {
      EXPECT_EQ(f->errorLine()->text(), *r.error);
    }
    EXPECT_EQ(f->errorLine()->palette().color(QPalette::WindowText), MyTheme::of(f).error);
    // Each round ends with its dialog closed, so the next one starts alone. `f` and `edit` must
    // not be used after this.
    manager->dismissAll();
    pump();
  }
}

}  // namespace
}  // namespace korvane::testing
