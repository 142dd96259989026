// The input controls of the dialogs: a labelled text field with an error line, a password
// field with a show/hide button, a field that reports every real change of its trimmed
// text, and the two code fields built on it (six-digit 2FA code, six-character e-mail
// code).
//
// A field's text "controller" is a QLineEdit that the dialog creates and keeps: the field
// embeds it, so the dialog reads and sets the text through it, and a rebuild of the dialog
// (setters below, run from its bindings) never replaces it: focus, caret and text survive.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QValidator>
#include <QWidget>

#include <functional>
#include <optional>

#include "common/timer_service.hpp"

class QLabel;
class QAction;

namespace korvane {

class InstanceContext;

// One value shared by reference between a field and the dialog around it.
template <typename T>
struct SimpleWrapper {
  T value{};
};

enum class KeyboardKind { text, number, visiblePassword };

// Keeps only the characters `allowed` matches, wherever they come from (typed or pasted).
class FilteringValidator : public QValidator {
 public:
  FilteringValidator(QString allowedPattern, QObject* parent = nullptr);
  State validate(QString& input, int& pos) const override;

 private:
  QString pattern_;
};

struct DialogTextFieldOptions {
  std::optional<QString> hintText;
  std::optional<QString> helperText;
  std::optional<QIcon> prefixIcon;
  QAction* suffixAction = nullptr;  // taken over by the field
  bool obscureText = false;
  KeyboardKind keyboardType = KeyboardKind::text;
  QValidator* inputFormatter = nullptr;  // taken over by the field
  std::optional<int> maxLength;
};

// Word-wrapped text of at most `maxLines` lines at the label's width; the last line that
// fits ends in an ellipsis when the text is longer.
class MaxLinesLabel : public QLabel {
  Q_OBJECT
 public:
  explicit MaxLinesLabel(int maxLines, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  int maxLines() const { return maxLines_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void relayout();
  int maxLines_;
  QString full_;
};

class DialogTextField : public QWidget {
  Q_OBJECT
 public:
  DialogTextField(QLineEdit* controller, std::optional<QString> errorText, QString title,
                  DialogTextFieldOptions options = {}, QWidget* parent = nullptr);

  QLineEdit* controller() const { return controller_; }
  // An error text, even an empty one, shows the error line under the field.
  void setErrorText(std::optional<QString> error);
  std::optional<QString> errorText() const { return error_; }
  void setTitle(const QString& title);
  void setHintText(const QString& hint);
  void setObscureText(bool on);
  QLabel* errorLine() const { return errorLine_; }
  QLabel* titleLabel() const { return title_; }
  MaxLinesLabel* helperLine() const { return helper_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QLineEdit* controller_;
  QLabel* title_;
  MaxLinesLabel* helper_;
  QLabel* errorLine_;
  std::optional<QString> error_;
  bool shownOnce_ = false;
};

// A password field: lock icon, eye button, hidden text at start; with autoFocus it takes
// the focus 50 ms after it is made, even from another field.
class PasswordWidget : public QWidget {
  Q_OBJECT
 public:
  PasswordWidget(InstanceContext& ctx, QLineEdit* controller, bool autoFocus,
                 std::optional<QString> hintText = std::nullopt, std::optional<QString> errorText = std::nullopt,
                 std::optional<QString> title = std::nullopt, QWidget* parent = nullptr);
  ~PasswordWidget() override;

  DialogTextField* field() const { return field_; }
  QAction* eyeButton() const { return eye_; }
  bool textVisible() const { return visible_; }
  void setErrorText(std::optional<QString> error) { field_->setErrorText(std::move(error)); }

 private:
  void apply();
  InstanceContext& ctx_;
  DialogTextField* field_;
  QAction* eye_;
  bool visible_ = false;
  Timer focusTimer_;
};

// The field of a verification code; its change callback runs only when the trimmed text
// changed, and gets a refresh function (runs a change, then redraws the error) and the
// field's own error holder.
class DialogVerificationCodeField : public QWidget {
  Q_OBJECT
 public:
  using ErrorHolder = SimpleWrapper<std::optional<QString>>;
  using Refresh = std::function<void(const std::function<void()>&)>;
  using OnChanged = std::function<void(const Refresh&, ErrorHolder&)>;

  DialogVerificationCodeField(InstanceContext& ctx, QLineEdit* controller, QString label, bool autoFocus,
                              std::optional<QString> helperText, std::optional<QString> errorText,
                              OnChanged onChanged, KeyboardKind keyboardType, QValidator* inputFormatter,
                              QWidget* parent = nullptr);
  ~DialogVerificationCodeField() override;

  // The dialog's error text; it hides the field's own while given.
  void setErrorText(std::optional<QString> error);
  const ErrorHolder& errorHolder() const { return holder_; }
  DialogTextField* field() const { return field_; }

 private:
  void onText();
  void applyError();
  DialogTextField* field_;
  std::optional<QString> ownerError_;
  ErrorHolder holder_;
  QString lastTrimmed_;
  OnChanged onChanged_;
  Timer focusTimer_;
};

// What a code field does after a change of its text: call the ready (or completion)
// callback, and set, clear or keep its message.
struct CodeFieldStep {
  enum class Error { keep, set, clear };
  bool ready = false;
  Error error = Error::keep;
  bool operator==(const CodeFieldStep&) const = default;
};
bool isAllDigits(const QString& text);
CodeFieldStep twoFaCodeStep(const QString& text, bool hasMessage);
CodeFieldStep emailCodeStep(const QString& text, bool hasMessage);

class ValidationField : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // The controller's text, untrimmed.
  virtual QString text() const = 0;
  virtual bool isReady() const = 0;
};

class Dialog2FaField : public ValidationField {
  Q_OBJECT
 public:
  Dialog2FaField(InstanceContext& ctx, QLineEdit* controller, std::function<void()> onChanged,
                 std::optional<QString> errorText = std::nullopt, std::optional<QString> title = std::nullopt,
                 std::function<void()> readyCallback = {}, QWidget* parent = nullptr);
  QString text() const override { return controller_->text(); }
  bool isReady() const override;
  bool isAllDigits() const { return korvane::isAllDigits(text()); }
  void setErrorText(std::optional<QString> e) { code_->setErrorText(std::move(e)); }
  DialogVerificationCodeField* codeField() const { return code_; }
  const QString& message() const { return message_; }

 private:
  QLineEdit* controller_;
  QString message_;
  DialogVerificationCodeField* code_;
};

class DialogEmailCodeField : public ValidationField {
  Q_OBJECT
 public:
  DialogEmailCodeField(InstanceContext& ctx, QLineEdit* controller, std::optional<QString> errorText,
                       std::function<void()> onChanged, std::function<void()> onCompleted,
                       QWidget* parent = nullptr);
  QString text() const override { return controller_->text(); }
  bool isReady() const override { return text().size() == 6; }
  void setErrorText(std::optional<QString> e) { code_->setErrorText(std::move(e)); }
  DialogVerificationCodeField* codeField() const { return code_; }
  const QString& message() const { return message_; }

 private:
  QLineEdit* controller_;
  QString message_;
  DialogVerificationCodeField* code_;
};

}  // namespace korvane
