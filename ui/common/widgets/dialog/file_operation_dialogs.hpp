// The dialogs of a pane's operations: the remove question and the rename field, and the
// hooks a file session takes from its page's dialog manager for them.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

#include "models/file_model/file_session.hpp"

namespace korvane {

class OverlayDialogManager;

// A red warning sign with the title; the content, "This is irreversible!" in bold red and,
// when asked, the check box "Do this for all conflicts" (starting as `remembered`, each
// change reported through setRemember); Cancel and OK, Enter OK and Escape Cancel.
QCoro::Task<std::optional<bool>> showRemoveDialog(OverlayDialogManager& dialogs, file_model::RemoveDialogRequest request,
                                                  bool remembered, std::function<void(bool)> setRemember);

// One field labelled "Rename <name>", filled with the name, with an error line; Cancel and
// OK, Enter submits and Escape cancels. A submit shows the error phrase `submit` answers
// (the dialog stays) or closes the dialog once `submit` has completed. Ends on close.
QCoro::Task<> showRenameDialog(OverlayDialogManager& dialogs, file_model::RenameDialogRequest request,
                               std::function<QCoro::Task<std::optional<std::string>>(std::string)> submit);

// The session's remove, rename and loading hooks on the manager; none acts once it is gone.
void bindFileOperationDialogs(file_model::FileSession& session, OverlayDialogManager& dialogs);

}  // namespace korvane
