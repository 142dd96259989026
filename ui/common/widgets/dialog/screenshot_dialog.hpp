// What the user does with a screenshot the core took: save it to a file through the
// save-file service, copy it to the clipboard, or discard it.
#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

#include "models/session_model/session_utils.hpp"

namespace korvane {

class InstanceContext;
class OverlayDialogManager;

// The platform's save-file dialog, replaceable through the instance's registry (tests put
// their own there).
class SaveFileService {
 public:
  virtual ~SaveFileService() = default;
  // The chosen path, none when the user cancels.
  virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString proposedName, QStringList extensions);
};
SaveFileService& saveFileService(InstanceContext& ctx);

// The dialog under `tag`: the message-box content at most 500 wide and the buttons
// "Save as..." (the translation of "Save as" with "..."), "Copy to clipboard" and "Cancel".
// Escape counts as "Cancel", so a screenshot the user turns away from is not kept.
void showScreenshotDialog(OverlayDialogManager& dialogManager, const QString& tag, const QString& type,
                          const QString& title, const QString& text, SessionWindow::ScreenshotActions actions);

// Gives `window` the screenshot dialog of `dialogManager` and the instance's save-file service.
void wireScreenshotDialog(OverlayDialogManager& dialogManager, SessionWindow& window);

}  // namespace korvane
