/*
 * Sets the unlock PIN and asks for it, in two dialogs built alike. Each keeps its error texts in a
 * PinErrors object owned by the content; submit fills it and calls rebuild, and the bindings copy
 * the texts to the fields. A new PIN goes to the core, which may refuse it, while the check
 * compares the input with the PIN the caller passed in.
 */
#include "common/widgets/dialog/unlock_pin_dialogs.hpp"

#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

struct PinErrors : QObject {
  std::optional<QString> pin, confirmation;
};

}  // namespace

// Gathers the differences in diff instead of returning early. A length difference starts it at 1,
// and each XOR of two bytes can set bits but clear none: "12" against "123" still holds 1 after
// two equal bytes and fails. The input alone is trimmed, which fits a PIN sent trimmed by
// changeUnlockPinDialog. Two empty texts match.
bool unlockPinMatches(const QString& input, const QString& expectedPin) {
  const QByteArray a = input.trimmed().toUtf8();
  const QByteArray b = expectedPin.toUtf8();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const qsizetype n = std::min(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void changeUnlockPinDialog(InstanceContext& ctx, const QString& currentPin, std::function<void()> update) {
  // The minimum is taken in 64 bits before the cast, so a large limit from the core cannot
  // overflow the int.
  const int maxLength = static_cast<int>(std::min<uint64_t>(ctx.bind().mainMaxEncryptLen(), 32767));
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("SetPinDialog");
    auto* errors = new PinErrors;
    errors->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    QPointer<QLineEdit> pin = new QLineEdit;
    pin->setObjectName("Pin");
    QPointer<QLineEdit> confirmation = new QLineEdit;
    confirmation->setObjectName("Confirmation");
    for (QLineEdit* e : {pin.data(), confirmation.data()}) e->setText(currentPin);
    DialogTextFieldOptions o;
    o.obscureText = true;
    o.maxLength = maxLength;
    // "PIN" is shown as it is.
    auto* pinField = new DialogTextField(pin, std::nullopt, "PIN", o, content);
    auto* confirmField = new DialogTextField(confirmation, std::nullopt, QString(), o, content);
    bindView(pinField, [pinField, errors] { pinField->setErrorText(errors->pin); });
    bindView(confirmField, [confirmField, errors, &ctx] {
      confirmField->setTitle(ctx.translator().translate("Confirmation"));
      confirmField->setErrorText(errors->confirmation);
    });
    col->addWidget(pinField);
    col->addWidget(confirmField);
    InstanceContext* c = &ctx;
    // The call to the core is synchronous, so there is no task and no liveness test after it. Both
    // texts are compared trimmed, so " 12" and "12" agree, and the trimmed text is what is sent.
    // An empty answer means success; any other is shown at the PIN field.
    auto submit = [c, errors, pin, confirmation, rebuild, close, update] {
      if (!pin || !confirmation) return;
      // Errors of the last attempt go first, or a corrected confirmation would still show its old
      // message beside a refusal of the PIN.
      errors->pin.reset();
      errors->confirmation.reset();
      const QString p = pin->text().trimmed();
      if (p != confirmation->text().trimmed()) {
        errors->confirmation = c->translator().translate("The confirmation is not identical.");
        rebuild();
        return;
      }
      const std::string answer = c->bind().mainSetUnlockPin(p.toStdString());
      if (answer.empty()) {
        if (update) update();
        close(true);
        return;
      }
      errors->pin = c->translator().translate(QString::fromStdString(answer));
      rebuild();
    };
    auto cancel = [close] { close(std::nullopt); };
    return cancelOkDialog(ctx, dialogTitle(ctx, "Set PIN"), content, submit, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

void checkUnlockPinDialog(InstanceContext& ctx, const QString& expectedPin, std::function<void()> onUnlocked) {
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("CheckPinDialog");
    auto* errors = new PinErrors;
    errors->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    QPointer<QLineEdit> input = new QLineEdit;
    input->setObjectName("Pin");
    auto* field = new PasswordWidget(ctx, input, true, QString(), std::nullopt, QString("PIN"), content);
    bindView(field, [field, errors] { field->setErrorText(errors->pin); });
    col->addWidget(field);
    InstanceContext* c = &ctx;
    // The PIN and the callback are captured by value, so the handler does not depend on this
    // function's reference parameter. A match runs onUnlocked before the dialog closes; a mismatch
    // leaves it open with an error.
    auto submit = [c, errors, input, rebuild, close, onUnlocked, expectedPin] {
      if (!input) return;
      if (unlockPinMatches(input->text(), expectedPin)) {
        if (onUnlocked) onUnlocked();
        close(true);
        return;
      }
      errors->pin = c->translator().translate("Wrong PIN");
      rebuild();
    };
    auto cancel = [close] { close(std::nullopt); };
    return cancelOkDialog(ctx, nullptr, content, submit, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace korvane
