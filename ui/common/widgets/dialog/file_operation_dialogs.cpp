/*
 * Asks before a removal, lets the user edit a name for a rename, and installs both dialogs in a
 * file session along with its loading and dismissal callbacks. The remove dialog simply returns
 * its answer. The rename dialog stays open while submitRename awaits the supplied function, then
 * closes on success or shows the returned phrase. A shared busy flag lets one rename run at a
 * time, and the session callbacks test an alive token before they touch the manager.
 */
#include "common/widgets/dialog/file_operation_dialogs.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"

namespace korvane {

namespace {

// Names and paths are shown as they are, never as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // File names can look like HTML, which QLabel's default AutoText would render as formatted text.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

// One submit of the rename field: the error phrase keeps the dialog, none closes it.
QCoro::Task<> submitRename(QPointer<DialogTextField> field, std::string text,
                           std::function<QCoro::Task<std::optional<std::string>>(std::string)> submit,
                           DialogClose<bool> close, std::shared_ptr<bool> busy, InstanceContext* ctx) {
  auto asked = submit(std::move(text));
  // The dialog stays usable during this wait. busy is cleared right after it, before the outcome
  // is examined, so that a rejected name can be corrected and submitted again.
  std::optional<std::string> error = co_await asked;
  *busy = false;
  // The dialog may have been closed during the wait; the QPointer is then null, and there is no
  // field to mark and nothing left to close.
  if (!field) co_return;
  if (error) {
    field->setErrorText(ctx->translator().translate(QString::fromStdString(*error)));
    co_return;
  }
  close(true);
}

}  // namespace

QCoro::Task<std::optional<bool>> showRemoveDialog(OverlayDialogManager& dialogs, file_model::RemoveDialogRequest request,
                                                  bool remembered, std::function<void(bool)> setRemember) {
  InstanceContext& ctx = dialogs.context();
  Translator& tr = ctx.translator();
  const QString title = QString::fromStdString(request.title);
  const QString content = QString::fromStdString(request.content);
  auto result = dialogs.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    QWidget* titleRow = warningTitleRow(title, "RemoveTitle");

    auto* body = new QWidget;
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 0);
    auto* text = plainLabel(content, body);
    text->setObjectName("RemoveContent");
    v->addWidget(text);
    auto* warn = plainLabel(tr.translate("This is irreversible!"), body);
    warn->setObjectName("RemoveIrreversible");
    warn->setStyleSheet("color: #d32f2f;");
    QFont bold = warn->font();
    bold.setBold(true);
    warn->setFont(bold);
    v->addWidget(warn);
    if (request.showCheckBox) {
      auto* box = new QCheckBox(tr.translate("Do this for all conflicts"), body);
      box->setObjectName("RemoveForAll");
      // Set before the connection below, so that showing the remembered choice does not report it
      // back through setRemember.
      box->setChecked(remembered);
      QObject::connect(box, &QCheckBox::toggled, box, [setRemember](bool on) {
        if (setRemember) setRemember(on);
      });
      v->addWidget(box);
    }
    CustomAlertDialog::Fields f;
    f.title = titleRow;
    f.content = body;
    f.maxContentWidth = 500;
    auto* cancel = dialogButton(ctx, "Cancel", [close] { close(false); }, {.isOutline = true});
    cancel->setObjectName("Cancel");
    auto* ok = dialogButton(ctx, "OK", [close] { close(true); });
    ok->setObjectName("OK");
    f.actions = {cancel, ok};
    // Submit confirms the removal just as OK does, and the cancel action answers false like the
    // Cancel button.
    f.onSubmit = [close] { close(true); };
    f.onCancel = [close] { close(false); };
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) {
    ctx.log().print(result.errorText());
    // None tells the caller that the question was not answered, which differs from the false of a
    // Cancel.
    co_return std::nullopt;
  }
  co_return co_await result;
}

QCoro::Task<> showRenameDialog(OverlayDialogManager& dialogs, file_model::RenameDialogRequest request,
                               std::function<QCoro::Task<std::optional<std::string>>(std::string)> submit) {
  InstanceContext& ctx = dialogs.context();
  Translator& tr = ctx.translator();
  const QString name = QString::fromStdString(request.name);
  // Made once, outside the builder, so that the dialog's fields share one line edit and it can
  // still be reached for focus and selection after the dialog is up.
  auto* controller = new QLineEdit(name);
  controller->setObjectName("RenameText");
  // Shared because the detached submitRename may outlive the form. OK and the submit action use
  // the same flag, so they block each other too.
  auto busy = std::make_shared<bool>(false);
  auto result = dialogs.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* field = new DialogTextField(controller, std::nullopt, tr.translate("Rename") + " " + name);
    field->setObjectName("RenameField");
    // The title contains the file's name, so it must be plain text like the other labels.
    field->titleLabel()->setTextFormat(Qt::PlainText);
    // The first edit after a rejection removes the error, which spoke of the earlier name. With
    // field as the context object, the connection ends when the field does.
    QObject::connect(controller, &QLineEdit::textChanged, field, [field] {
      if (field->errorText()) field->setErrorText(std::nullopt);
    });
    QPointer<DialogTextField> guard(field);
    InstanceContext* c = &ctx;
    auto onSubmit = [guard, controller, submit, close, busy, c] {
      // A second Enter or OK during a pending rename is dropped. The flag is tested and set with
      // no wait in between, so two presses cannot both get through. A null guard means the form is
      // gone, and controller is then not touched.
      if (*busy || !guard) return;
      *busy = true;
      // The text is copied now, so edits made while the rename is pending do not change the name
      // being submitted.
      detach(submitRename(guard, controller->text().toStdString(), submit, close, busy, c), &c->log(), "rename");
    };
    CustomAlertDialog::Fields f;
    f.content = field;
    f.maxContentWidth = 500;
    auto* cancel = dialogButton(ctx, "Cancel", [close] { close(false); }, {.isOutline = true});
    cancel->setObjectName("Cancel");
    auto* ok = dialogButton(ctx, "OK", onSubmit);
    ok->setObjectName("OK");
    f.actions = {cancel, ok};
    f.onSubmit = onSubmit;
    f.onCancel = [close] { close(false); };
    return new CustomAlertDialog(std::move(f));
  }, {.tag = "rename"});
  if (result.failed()) {
    ctx.log().print(result.errorText());
    co_return;
  }
  // Done after show, once the field sits in the dialog. The whole name is selected, extension
  // included: for "report.txt" the first key typed replaces all of it.
  controller->setFocus(Qt::OtherFocusReason);
  controller->selectAll();
  // Awaited only so that the caller resumes after the dialog has closed. The value is not used,
  // because a successful rename has already been carried out by submitRename.
  co_await result;
}

void bindFileOperationDialogs(file_model::FileSession& session, OverlayDialogManager& dialogs) {
  OverlayDialogManager* m = &dialogs;
  std::weak_ptr<bool> alive = dialogs.aliveToken();
  session.showRemoveDialog = [m, alive](file_model::RemoveDialogRequest r, bool remembered,
                                        std::function<void(bool)> setRemember) -> QCoro::Task<std::optional<bool>> {
    // Answers none without a dialog, the same as when showing one fails, so a late request is not
    // taken as consent to remove.
    if (alive.expired()) co_return std::nullopt;
    auto shown = showRemoveDialog(*m, std::move(r), remembered, std::move(setRemember));
    co_return co_await shown;
  };
  session.showRenameDialog = [m, alive](file_model::RenameDialogRequest r,
                                        std::function<QCoro::Task<std::optional<std::string>>(std::string)> submit)
      -> QCoro::Task<> {
    if (alive.expired()) co_return;
    // m is a capture of the stored function, not part of the coroutine's frame, so it is read
    // before the wait and not again.
    auto shown = showRenameDialog(*m, std::move(r), std::move(submit));
    co_await shown;
  };
  // Once the manager is gone, showLoading returns an empty string without showing anything, and
  // the dismissal below does nothing.
  session.showLoading = [m, alive](const QString& text) { return alive.expired() ? QString() : m->showLoading(text); };
  session.dismissDialog = [m, alive](const QString& tag) {
    if (!alive.expired()) m->dismissByTag(tag);
  };
}

}  // namespace korvane
