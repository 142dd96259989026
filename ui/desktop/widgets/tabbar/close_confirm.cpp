/*
 * Asks before a session window closes several tabs at once, then clears the tab controller. The
 * question sits in the instance's registry as a function, so the close handlers use whichever one
 * is registered there and do not name the dialog. A press of the close button goes through the
 * audit check for a single tab or through the confirmation for more, and a refusal comes back as
 * false. Both waits can outlast the window, so `alive` is tested before the controller is used
 * again.
 */
#include "desktop/widgets/tabbar/close_confirm.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "common/widgets/dialog/audit_dialogs.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/tab_controller.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

const QColor kRedAccent = QColor::fromRgba(0xFFFF5252);

QWidget* warningTitle(InstanceContext& ctx) {
  return dialogTitleRow(ctx, "Warning", DialogTitleIcon{MaterialIcon::warning, kRedAccent, 28});
}

QCoro::Task<std::optional<CloseConfirmAnswer>> askCloseConfirm(InstanceContext& ctx) {
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<CloseConfirmAnswer>(
      [&ctx](DialogRebuild, DialogClose<CloseConfirmAnswer> close, QWidget*) -> QWidget* {
        auto* content = new QWidget;
        content->setObjectName("CloseConfirmDialog");
        auto* col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 0, 0);
        auto* text = new QLabel(content);
        text->setObjectName("text");
        bindText(text, translated(ctx, "Disconnect all devices?"));
        col->addWidget(text);
        auto* box = new QCheckBox(content);
        box->setObjectName("confirmAgain");
        bindText(box, translated(ctx, "Confirm before closing multiple tabs"));
        box->setChecked(true);
        col->addWidget(box);
        // The box is read when OK is pressed, so the answer carries its state at that moment. The
        // buttons and the dialog's submit and cancel share these two functions and cannot drift
        // apart.
        auto ok = [close, box] { close(CloseConfirmAnswer{box->isChecked()}); };
        auto cancel = [close] { close(std::nullopt); };
        CustomAlertDialog::Fields f;
        f.title = warningTitle(ctx);
        f.content = content;
        f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", ok)};
        f.maxContentWidth = 500;
        f.onSubmit = ok;
        f.onCancel = cancel;
        return new CustomAlertDialog(std::move(f));
      });
  co_return co_await result;
}

}  // namespace

void registerCloseConfirmQuestion(InstanceContext& ctx) {
  auto q = std::make_shared<CloseConfirmQuestion>();
  // The stored function keeps this pointer, so the context has to outlive the question.
  InstanceContext* c = &ctx;
  q->ask = [c] { return askCloseConfirm(*c); };
  ctx.registry().put<CloseConfirmQuestion>(q);
}

QCoro::Task<bool> closeConfirmDialog(InstanceContext& ctx) {
  auto question = ctx.registry().tryFind<CloseConfirmQuestion>();
  if (!question || !question->ask) {
    shellOf(ctx).noteUnset("closeConfirmDialog");
    co_return true;
  }
  std::optional<CloseConfirmAnswer> answer = co_await question->ask();
  // Cancel leaves before the store below, so an unticked box has an effect only together with OK.
  if (!answer) co_return false;
  const bool confirmAgain = answer->confirmAgain;
  co_await ctx.options().mainSetLocalBoolOption(QString(kConfirmClosingTabsOption), confirmAgain);
  co_return true;
}

QCoro::Task<bool> closeAllTabsOnWindowClose(InstanceContext& ctx, DesktopTabController& controller,
                                            std::weak_ptr<bool> alive) {
  const bool ask = controller.length() > 1 && ctx.options().mainGetLocalBoolOptionSync(kConfirmClosingTabsOption);
  if (ask) {
    auto question = closeConfirmDialog(ctx);
    const bool confirmed = co_await question;
    // `controller` is a reference and may be gone with the page, so nothing below may run once
    // `alive` has expired.
    if (alive.expired()) co_return true;
    if (!confirmed) co_return false;
  }
  controller.clear();
  co_return true;
}

QCoro::Task<bool> closeSessionWindowByButton(InstanceContext& ctx, DesktopTabController& controller,
                                             std::weak_ptr<bool> alive) {
  if (controller.length() == 1) {
    const QString key = controller.value().tabs[0].key;
    auto check = desktopTryShowTabAuditDialogCloseCancelled(ctx, key, controller);
    const bool cancelled = co_await check;
    if (alive.expired()) co_return true;
    if (cancelled) co_return false;
  }
  // The length is read again because tabs can come or go during the audit check: one tab that
  // became two now gets the question.
  if (controller.length() <= 1) {
    controller.clear();
    co_return true;
  }
  auto closing = closeAllTabsOnWindowClose(ctx, controller, alive);
  co_return co_await closing;
}

}  // namespace korvane
