// The overwrite question of a file transfer, and the dialog hooks a file session takes
// from its window's dialog manager.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "models/file_model/file_session.hpp"

namespace korvane {

class OverlayDialogManager;

// A red warning sign with the title, the question in bold, the path, the identical-file
// tip when asked, the check box "Do this for all conflicts" (each change reported through
// setRemember), and Cancel, Skip and OK; Enter is OK and Escape Cancel. true: OK,
// false: Cancel, none: Skip or closed without a button.
QCoro::Task<std::optional<bool>> showFileConfirmDialog(OverlayDialogManager& dialogs,
                                                       file_model::OverwriteDialogRequest request,
                                                       std::function<void(bool)> setRemember);

// Fills the session's dialog hooks (overwrite dialog, dismissal, message boxes, translation)
// from the dialog manager; the hooks do nothing once the manager is gone.
void bindFileSessionDialogs(file_model::FileSession& session, OverlayDialogManager& dialogs);

}  // namespace korvane
