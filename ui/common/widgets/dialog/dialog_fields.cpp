/*
 * Builds the text fields that dialogs share: a titled line edit with helper and error rows, a
 * password field with an eye button, and six-character code fields. The wrappers all place the
 * caller's line edit inside a DialogTextField, which becomes its parent, so the edit dies with the
 * field. In the code fields a text change goes to the owner's callback first, then to a pure step
 * function that decides about the error and readiness, and the step is applied through a refresh
 * function that redraws the error row. Delayed focus uses timers that the destructors cancel.
 */
#include "common/widgets/dialog/dialog_fields.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QTextLayout>
#include <QVBoxLayout>

#include <vector>

#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {
constexpr int kAutoFocusMs = 50;
}

// ---- FilteringValidator ----

FilteringValidator::FilteringValidator(QString allowedPattern, QObject* parent)
    : QValidator(parent), pattern_(std::move(allowedPattern)) {}

// Filters instead of rejecting: characters that do not match are dropped from the input and the
// rest is accepted. The pattern is tested against one character at a time, so it must describe a
// single character. The cursor moves back by the number of characters dropped before it: with
// "[0-9]", "12a4" and the cursor at 3 become "124" and 2.
QValidator::State FilteringValidator::validate(QString& input, int& pos) const {
  const QRegularExpression allowed("^" + pattern_ + "$");
  QString kept;
  int newPos = 0;
  for (qsizetype i = 0; i < input.size(); ++i) {
    if (allowed.match(QString(input[i])).hasMatch()) {
      kept += input[i];
      if (i < pos) ++newPos;
    }
  }
  input = kept;
  pos = newPos;
  // Acceptable even for empty or short text, so length has to be checked elsewhere, as the code
  // step functions do.
  return Acceptable;
}

// ---- MaxLinesLabel ----

MaxLinesLabel::MaxLinesLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
  setWordWrap(true);
  setTextFormat(Qt::PlainText);
}

// Keeps the uncut text apart from what the label shows, so a later widening can bring back lines
// that were cut.
void MaxLinesLabel::setFullText(const QString& text) {
  full_ = text;
  relayout();
}

void MaxLinesLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  relayout();
}

void MaxLinesLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange) relayout();
}

// Works out how many lines the full text takes at the present width and font, and cuts it after
// maxLines_ with an ellipsis. It starts from full_ each time, never from the text already
// shortened. With no width yet, the full text is set and the next resize sorts it out.
void MaxLinesLabel::relayout() {
  const int width = contentsRect().width();
  QString shown = full_;
  if (width > 0 && !full_.isEmpty()) {
    // Lay the text out as the label wraps it; keep maxLines_ lines.
    QString text = full_;
    // QTextLayout does not break at '\n', but does at a line separator. The swap is one character
    // for one, so positions found in `text` are also valid in full_.
    text.replace(QChar('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width must be set before the next line is created, because it decides where this line
      // ends and the next one starts.
      line.setLineWidth(width);
      starts.push_back(line.textStart());
    }
    layout.endLayout();
    // With maxLines_ 8 and ten lines, `last` is 7 and the kept line runs from starts[7] to
    // starts[8]; the size test guarantees that starts[8] exists. maxLines_ must be at least 1, or
    // `last` would wrap around to a huge index.
    if (static_cast<int>(starts.size()) > maxLines_) {
      // The last kept line ends in an ellipsis, cut further when it no longer fits.
      const auto last = static_cast<std::size_t>(maxLines_ - 1);
      QString line = text.mid(starts[last], starts[last + 1] - starts[last]);
      while (!line.isEmpty() && (line.back() == QChar::LineSeparator || line.back().isSpace())) line.chop(1);
      shown = full_.left(starts[last]) +
              QFontMetrics(font()).elidedText(line + QChar(0x2026), Qt::ElideRight, width);
    }
  }
  // Setting the text can change the label's size hint and bring another resize, which calls this
  // method again. Skipping an unchanged text ends that cycle.
  if (text() != shown) setText(shown);
}

// ---- DialogTextField ----

DialogTextField::DialogTextField(QLineEdit* controller, std::optional<QString> errorText, QString title,
                                 DialogTextFieldOptions o, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName("DialogTextField");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(4);
  title_ = new QLabel(title, this);
  title_->setObjectName("FieldTitle");
  l->addWidget(title_);
  // Takes over the caller's line edit. Callers that keep a pointer for later, such as a timer or
  // an async task, need a QPointer because the edit is deleted with this widget.
  controller_->setParent(this);
  controller_->setFocusPolicy(Qt::StrongFocus);
  if (o.hintText) controller_->setPlaceholderText(*o.hintText);
  if (o.prefixIcon) controller_->addAction(*o.prefixIcon, QLineEdit::LeadingPosition);
  if (o.suffixAction) {
    // The action, and the validator below, are parented to the edit so that they live exactly as
    // long as the control using them.
    o.suffixAction->setParent(controller_);
    controller_->addAction(o.suffixAction, QLineEdit::TrailingPosition);
  }
  if (o.maxLength) controller_->setMaxLength(*o.maxLength);
  if (o.inputFormatter) {
    o.inputFormatter->setParent(controller_);
    controller_->setValidator(o.inputFormatter);
  }
  // Stored as a plain property; nothing in this class acts on it.
  controller_->setProperty("keyboardType", static_cast<int>(o.keyboardType));
  // A controller its owner already obscured stays obscured: the option only adds hiding.
  if (o.obscureText) setObscureText(true);
  l->addWidget(controller_);
  helper_ = new MaxLinesLabel(8, this);
  helper_->setObjectName("FieldHelper");
  helper_->setVisible(o.helperText.has_value());
  if (o.helperText) helper_->setFullText(*o.helperText);
  l->addWidget(helper_);
  errorLine_ = new QLabel(this);
  errorLine_->setObjectName("FieldError");
  errorLine_->setAlignment(Qt::AlignLeft);
  errorLine_->setWordWrap(true);
  errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont f = errorLine_->font();
  f.setPixelSize(12);
  errorLine_->setFont(f);
  bindColor(errorLine_, QPalette::WindowText, [this] { return MyTheme::of(this).error; });
  l->addWidget(errorLine_);
  // Comes last because it writes to errorLine_, which must exist by then; without an error it also
  // hides the row.
  setErrorText(std::move(errorText));
}

// Visibility follows whether a value is present, not whether it has text: nullopt removes the row,
// while an empty string leaves an empty row showing.
void DialogTextField::setErrorText(std::optional<QString> error) {
  error_ = std::move(error);
  errorLine_->setVisible(error_.has_value());
  // A long word from a server wraps too instead of widening the dialog.
  errorLine_->setText(wrappableText(error_.value_or(QString())));
}

void DialogTextField::setTitle(const QString& title) { title_->setText(title); }
void DialogTextField::setHintText(const QString& hint) { controller_->setPlaceholderText(hint); }
void DialogTextField::setObscureText(bool on) {
  controller_->setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal);
}

void DialogTextField::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Later shows, for example after the dialog was hidden, leave the focus where the user put it.
  if (shownOnce_) return;
  shownOnce_ = true;
  // Autofocus: only when no other control of the dialog holds the focus already.
  QWidget* scope = this;
  for (QWidget* p = parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<CustomAlertDialog*>(p)) scope = p;
  QWidget* focus = QApplication::focusWidget();
  // Focus is taken when nothing has it, when it lies outside the dialog, or when it sits on a
  // button. Another text field of the same dialog keeps it, so several fields do not pull it from
  // one another.
  if (!focus || !scope->isAncestorOf(focus) || qobject_cast<QAbstractButton*>(focus) || focus == scope)
    controller_->setFocus(Qt::OtherFocusReason);
}

// ---- PasswordWidget ----

PasswordWidget::PasswordWidget(InstanceContext& ctx, QLineEdit* controller, bool autoFocus,
                               std::optional<QString> hintText, std::optional<QString> errorText,
                               std::optional<QString> title, QWidget* parent)
    : QWidget(parent), ctx_(ctx) {
  setObjectName("PasswordWidget");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  eye_ = new QAction;
  eye_->setObjectName("PasswordEye");
  DialogTextFieldOptions o;
  o.prefixIcon = materialIcon(MaterialIcon::lock, 20, MyTheme::lightTheme().primary);
  o.suffixAction = eye_;
  o.obscureText = true;
  field_ = new DialogTextField(controller, std::move(errorText), QString(), std::move(o), this);
  l->addWidget(field_);
  // Title and hint are set from the binding and not passed to the field above, so that they can be
  // translated again when the language changes.
  bindView(field_, [this, title, hintText] {
    field_->setTitle(ctx_.translator().translate(title.value_or("Password")));
    field_->setHintText(ctx_.translator().translate(hintText.value_or("Enter your password")));
  });
  connect(eye_, &QAction::triggered, this, [this] {
    visible_ = !visible_;
    apply();
  });
  apply();
  if (autoFocus) {
    // The timer may fire after the edit is gone, for instance when its parent was deleted first,
    // so the callback checks a guarded pointer.
    QPointer<QLineEdit> edit(controller);
    focusTimer_ = singleShot(ctx.timers(), kAutoFocusMs, [edit] {
      if (edit) edit->setFocus(Qt::OtherFocusReason);
    });
  }
}

// Runs while the child widgets still exist, since Qt deletes them in the base destructor, so
// field_ and its edit can still be used here.
PasswordWidget::~PasswordWidget() {
  focusTimer_.cancel();
  if (field_->controller()->hasFocus()) field_->controller()->clearFocus();
}

// Derives both echo mode and icon from visible_, which keeps them in step; code that changes the
// flag has to call this afterwards.
void PasswordWidget::apply() {
  field_->setObscureText(!visible_);
  // Open eye while the text shows, crossed-out eye while it is hidden.
  eye_->setIcon(materialIcon(visible_ ? MaterialIcon::visibility : MaterialIcon::visibilityOff, 20,
                             MyTheme::lightTheme().primary));
}

// ---- DialogVerificationCodeField ----

DialogVerificationCodeField::DialogVerificationCodeField(InstanceContext& ctx, QLineEdit* controller, QString label,
                                                         bool autoFocus, std::optional<QString> helperText,
                                                         std::optional<QString> errorText, OnChanged onChanged,
                                                         KeyboardKind keyboardType, QValidator* inputFormatter,
                                                         QWidget* parent)
    : QWidget(parent), ownerError_(std::move(errorText)), onChanged_(std::move(onChanged)) {
  setObjectName("DialogVerificationCodeField");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  DialogTextFieldOptions o;
  o.helperText = std::move(helperText);
  o.keyboardType = keyboardType;
  o.inputFormatter = inputFormatter;
  // No error is passed here because applyError, just below, picks the one to show.
  field_ = new DialogTextField(controller, std::nullopt, std::move(label), std::move(o), this);
  l->addWidget(field_);
  applyError();
  // The field asks for the focus whatever the flag says (every user passes it on).
  (void)autoFocus;
  QPointer<QLineEdit> edit(controller);
  focusTimer_ = singleShot(ctx.timers(), kAutoFocusMs, [edit] {
    if (edit) edit->setFocus(Qt::OtherFocusReason);
  });
  // Connected at the end of construction, so text the edit already holds does not reach the
  // callback; only later changes do.
  connect(controller, &QLineEdit::textChanged, this, [this] { onText(); });
}

DialogVerificationCodeField::~DialogVerificationCodeField() {
  focusTimer_.cancel();
  if (field_->controller()->hasFocus()) field_->controller()->clearFocus();
}

// Compares trimmed texts, so going from "123" to "123 " calls nothing, while "1234" does.
void DialogVerificationCodeField::onText() {
  const QString trimmed = field_->controller()->text().trimmed();
  if (trimmed == lastTrimmed_) return;
  if (onChanged_) {
    // Gives the callback a way to change the holder and have the error row redrawn at once; a
    // change made to the holder outside it stays unseen until the next applyError. It captures
    // `this`, so it must not be kept beyond the field's life.
    Refresh refresh = [this](const std::function<void()>& fn) {
      fn();
      applyError();
    };
    onChanged_(refresh, holder_);
  }
  lastTrimmed_ = trimmed;
}

void DialogVerificationCodeField::setErrorText(std::optional<QString> error) {
  ownerError_ = std::move(error);
  applyError();
}

// The owner's error wins over the one found while typing. Typing does not clear it: until the
// owner passes nullopt to setErrorText, a message in the holder stays hidden behind it.
void DialogVerificationCodeField::applyError() {
  field_->setErrorText(ownerError_ ? ownerError_ : holder_.value);
}

// ---- code fields ----

bool isAllDigits(const QString& text) {
  // True for empty text, and only for the ASCII digits; digits of other scripts fail.
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; });
}

// Looks only at its arguments. "1234567" and "12a" set the message, "123" clears one that is
// there, and "123456" is ready and leaves the message as it is. Empty text counts as all digits,
// so emptying the field clears the message too.
CodeFieldStep twoFaCodeStep(const QString& text, bool hasMessage) {
  if (text.size() > 6) return {false, CodeFieldStep::Error::set};
  if (isAllDigits(text)) {
    if (text.size() == 6) return {true, CodeFieldStep::Error::keep};
    return {false, hasMessage ? CodeFieldStep::Error::clear : CodeFieldStep::Error::keep};
  }
  return {false, CodeFieldStep::Error::set};
}

// Accepts characters of every kind, so "a1b2c3" is ready; only a length over six sets the message.
CodeFieldStep emailCodeStep(const QString& text, bool hasMessage) {
  if (text.size() > 6) return {false, CodeFieldStep::Error::set};
  if (text.size() == 6) return {true, CodeFieldStep::Error::keep};
  return {false, hasMessage ? CodeFieldStep::Error::clear : CodeFieldStep::Error::keep};
}

namespace {

// Runs the step's effect on the field's error holder through its refresh function.
void applyStep(const CodeFieldStep& step, const QString& message, const DialogVerificationCodeField::Refresh& refresh,
               DialogVerificationCodeField::ErrorHolder& holder, const std::function<void()>& ready) {
  // `keep` skips the refresh altogether, so the error row is not redrawn when nothing changed.
  switch (step.error) {
    case CodeFieldStep::Error::set:
      refresh([&] { holder.value = message; });
      break;
    case CodeFieldStep::Error::clear:
      refresh([&] { holder.value.reset(); });
      break;
    case CodeFieldStep::Error::keep:
      break;
  }
  // Runs last, once the error row is up to date, and the holder is not touched afterwards. An
  // empty callback is allowed.
  if (step.ready && ready) ready();
}

}  // namespace

// Six characters and digits only, the same condition under which twoFaCodeStep reports ready.
bool Dialog2FaField::isReady() const { return text().size() == 6 && isAllDigits(); }

Dialog2FaField::Dialog2FaField(InstanceContext& ctx, QLineEdit* controller, std::function<void()> onChanged,
                               std::optional<QString> errorText, std::optional<QString> title,
                               std::function<void()> readyCallback, QWidget* parent)
    : ValidationField(parent),
      controller_(controller),
      message_(ctx.translator().translate("2FA code must be 6 digits.")) {
  setObjectName("Dialog2FaField");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  auto changed = [this, onChanged, readyCallback](const DialogVerificationCodeField::Refresh& refresh,
                                                  DialogVerificationCodeField::ErrorHolder& holder) {
    // The owner hears of the change before the step is judged, so its handler runs ahead of
    // readyCallback on the sixth digit.
    if (onChanged) onChanged();
    applyStep(twoFaCodeStep(text(), holder.value.has_value()), message_, refresh, holder, readyCallback);
  };
  // The digit filter drops letters as they are typed, but no maximum length is set here, so a
  // seventh digit can arrive and bring up the message.
  code_ = new DialogVerificationCodeField(ctx, controller, title ? *title : ctx.translator().translate("2FA code"),
                                          true, std::nullopt, std::move(errorText), changed, KeyboardKind::number,
                                          new FilteringValidator("[0-9]"), this);
  l->addWidget(code_);
}

DialogEmailCodeField::DialogEmailCodeField(InstanceContext& ctx, QLineEdit* controller,
                                           std::optional<QString> errorText, std::function<void()> onChanged,
                                           std::function<void()> onCompleted, QWidget* parent)
    : ValidationField(parent),
      controller_(controller),
      message_(ctx.translator().translate("Email verification code must be 6 characters.")) {
  setObjectName("DialogEmailCodeField");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  auto changed = [this, onChanged, onCompleted](const DialogVerificationCodeField::Refresh& refresh,
                                                DialogVerificationCodeField::ErrorHolder& holder) {
    if (onChanged) onChanged();
    applyStep(emailCodeStep(text(), holder.value.has_value()), message_, refresh, holder, onCompleted);
  };
  // Passes no validator, since these codes may hold letters, and asks for a keyboard kind that
  // shows the text instead of a numeric one.
  code_ = new DialogVerificationCodeField(ctx, controller, ctx.translator().translate("Verification code"), true,
                                          ctx.translator().translate("verification_tip"), std::move(errorText),
                                          changed, KeyboardKind::visiblePassword, nullptr, this);
  l->addWidget(code_);
}

}  // namespace korvane
