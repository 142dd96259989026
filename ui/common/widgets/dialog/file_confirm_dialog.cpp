/*
 * Asks whether an existing file may be overwritten and hands the answer back to the waiting
 * transfer. bindFileSessionDialogs stores callbacks in the session; the overwrite one calls
 * showFileConfirmDialog, which suspends until its dialog is closed. The callbacks hold the manager
 * as a raw pointer beside a weak alive token, and test the token before using the pointer.
 */
#include "common/widgets/dialog/file_confirm_dialog.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"

namespace korvane {

namespace {

// Texts from a peer are shown as they are, never as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Set explicitly because QLabel's default, AutoText, guesses the format from the content and
  // would render a file name that looks like HTML.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

}  // namespace

QCoro::Task<std::optional<bool>> showFileConfirmDialog(OverlayDialogManager& dialogs,
                                                       file_model::OverwriteDialogRequest request,
                                                       std::function<void(bool)> setRemember) {
  InstanceContext& ctx = dialogs.context();
  Translator& tr = ctx.translator();
  const QString title = QString::fromStdString(request.title);
  const QString content = QString::fromStdString(request.content);
  auto result = dialogs.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    QWidget* titleRow = warningTitleRow(title, "FileConfirmTitle");

    auto* body = new QWidget;
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 0);
    auto* question = plainLabel(tr.translate("This file exists, skip or overwrite this file?"), body);
    question->setObjectName("FileConfirmQuestion");
    QFont bold = question->font();
    bold.setBold(true);
    question->setFont(bold);
    v->addWidget(question);
    auto* path = plainLabel(content, body);
    path->setObjectName("FileConfirmPath");
    v->addWidget(path);
    if (request.identical) {
      auto* tip = plainLabel(tr.translate("identical_file_tip"), body);
      tip->setObjectName("FileConfirmIdentical");
      v->addWidget(tip);
    }
    if (request.showCheckBox) {
      auto* box = new QCheckBox(tr.translate("Do this for all conflicts"), body);
      box->setObjectName("FileConfirmForAll");
      // Each toggle is passed on at once, not with the final answer, so the choice has been
      // reported whichever button then closes the dialog.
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
    auto* skip = dialogButton(ctx, "Skip", [close] { close(std::nullopt); }, {.isOutline = true});
    skip->setObjectName("Skip");
    auto* ok = dialogButton(ctx, "OK", [close] { close(true); });
    ok->setObjectName("OK");
    f.actions = {cancel, skip, ok};
    f.onSubmit = [close] { close(true); };
    f.onCancel = [close] { close(false); };
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) {
    ctx.log().print(result.errorText());
    // A dialog that could not be shown answers none, as Skip does, and so never counts as a yes to
    // overwriting.
    co_return std::nullopt;
  }
  co_return co_await result;
}

void bindFileSessionDialogs(file_model::FileSession& session, OverlayDialogManager& dialogs) {
  OverlayDialogManager* m = &dialogs;
  std::weak_ptr<bool> alive = dialogs.aliveToken();
  session.dismissAllDialogs = [m, alive] {
    if (!alive.expired()) m->dismissAll();
  };
  session.showOverwriteDialog = [m, alive](file_model::OverwriteDialogRequest r, std::function<void(bool)> remember)
      -> QCoro::Task<std::optional<bool>> {
    if (alive.expired()) co_return std::nullopt;
    // The captures live in the stored function, not in the coroutine's frame, so m is used here,
    // before the wait, and not after it.
    auto shown = showFileConfirmDialog(*m, std::move(r), std::move(remember));
    co_return co_await shown;
  };
  // Copied out so that the message callback need not refer back to the session.
  const QUuid sessionId = session.sessionId;
  session.msgBox = [m, alive, sessionId](const std::string& type, const std::string& title, const std::string& text) {
    if (alive.expired()) return;
    msgBox(sessionId, QString::fromStdString(type), QString::fromStdString(title), QString::fromStdString(text), "",
           *m);
  };
  session.translate = [m, alive](const QString& text) {
    // Without a manager the text comes back untranslated, so the caller still has something to
    // show.
    return alive.expired() ? text : m->context().translator().translate(text);
  };
}

}  // namespace korvane
