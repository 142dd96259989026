/*
 * Offers the choices for a screenshot and asks for the path to save it under. wireScreenshotDialog
 * installs two hooks on a session window: one opens the overlay dialog, whose buttons run
 * callbacks supplied by the session, and the other gets a path from the save-file service. The
 * hooks keep plain pointers to the manager and its context, so both must outlive any call to them.
 */
#include "common/widgets/dialog/screenshot_dialog.hpp"

#include <QFileDialog>
#include <QPointer>
#include <QPushButton>

#include <qcoro/qcorosignal.h>

#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/style.hpp"
#include "main/view_binding.hpp"

namespace korvane {

QCoro::Task<std::optional<QString>> SaveFileService::saveFile(QString title, QString proposedName,
                                                             QStringList extensions) {
  QStringList patterns;
  // Extensions come without a dot and end up in one filter: "png" and "jpg" give "*.png *.jpg".
  for (const QString& e : extensions) patterns << "*." + e;
  QPointer<QFileDialog> dialog = new QFileDialog(nullptr, title, QString(), patterns.join(' '));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->selectFile(proposedName);
  // A name typed without an extension gets the first one, so "shot" becomes "shot.png" when "png"
  // leads the list.
  if (!extensions.isEmpty()) dialog->setDefaultSuffix(extensions.front());
  // The dialog deletes itself after closing, so its selection has to be read right after the
  // await, with no further suspension in between.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Returns at once; the coroutine then waits for finished without blocking the event loop.
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  // Cancelling, a dialog already gone and an empty selection all give nullopt. The pointer is
  // tested before the selection is read.
  if (result != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty()) co_return std::nullopt;
  co_return dialog->selectedFiles().front();
}

SaveFileService& saveFileService(InstanceContext& ctx) {
  // A registered service wins; the default one is created on the first request and kept in the
  // registry for later ones.
  if (auto s = ctx.registry().tryFind<SaveFileService>()) return *s;
  return *ctx.registry().put(std::make_shared<SaveFileService>());
}

void showScreenshotDialog(OverlayDialogManager& m, const QString& tag, const QString& type, const QString& title,
                          const QString& text, SessionWindow::ScreenshotActions actions) {
  InstanceContext& ctx = m.context();
  auto r = m.show<int>(
      [&](DialogRebuild, DialogClose<int>, QWidget*) -> QWidget* {
        // Its label is the translation of "Save as" with "..." after it.
        auto* save = new QPushButton;
        save->setObjectName("Save as...");
        save->setAutoDefault(false);
        bindText(save, [tr = translated(ctx, "Save as")] { return tr() + "..."; });
        setButtonStyle(save, ButtonStyle::filled);
        // The callback is copied because `actions` ends with this function while the button lives
        // on. An empty one makes the click do nothing.
        QObject::connect(save, &QPushButton::clicked, save, [fn = actions.saveAs] {
          if (fn) fn();
        });
        QPushButton* copy = dialogButton(ctx, "Copy to clipboard", actions.copy);
        QPushButton* cancel = dialogButton(ctx, "Cancel", actions.cancel, {.isOutline = true});
        CustomAlertDialog::Fields f;
        f.content = msgboxContent(ctx, type, title, text);
        f.maxContentWidth = 500;
        f.actions = {save, copy, cancel};
        f.onCancel = actions.cancel;
        return new CustomAlertDialog(std::move(f));
      },
      {.tag = tag});
  if (r.failed()) ctx.log().print(r.errorText());
}

void wireScreenshotDialog(OverlayDialogManager& dialogs, SessionWindow& w) {
  OverlayDialogManager* m = &dialogs;
  w.showScreenshotDialog = [m](const QUuid&, const QString& tag, const QString& type, const QString& title,
                               const QString& text, SessionWindow::ScreenshotActions actions) {
    showScreenshotDialog(*m, tag, type, title, text, std::move(actions));
  };
  InstanceContext* c = &dialogs.context();
  w.saveFileDialog = [c](QString title, QString name, QStringList extensions) -> QCoro::Task<std::optional<QString>> {
    // The service is looked up per request, not at wiring. Naming the task keeps the moved
    // arguments out of the co_await operand, whose temporaries GCC 12 destroys twice.
    auto asking = saveFileService(*c).saveFile(std::move(title), std::move(name), std::move(extensions));
    co_return co_await std::move(asking);
  };
}

}  // namespace korvane
