// The question a session window asks before it closes several tabs at once, and the close
// handler of such a window. The question itself is a dialog of the instance's dialog
// manager; it is put into the instance's container as a CloseConfirmQuestion.
#pragma once

#include <memory>

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace korvane {

class InstanceContext;
class DesktopTabController;

struct CloseConfirmAnswer {
  // The state of "Confirm before closing multiple tabs" when OK was pressed.
  bool confirmAgain = true;
};

// Shows the warning "Disconnect all devices?" with the checkbox "Confirm before closing
// multiple tabs" (initially checked), OK and Cancel; an answer only for OK.
struct CloseConfirmQuestion {
  std::function<QCoro::Task<std::optional<CloseConfirmAnswer>>()> ask;
};

// Puts the question into the instance's container, shown by the window's dialog manager.
void registerCloseConfirmQuestion(InstanceContext& ctx);

inline constexpr const char* kConfirmClosingTabsOption = "enable-confirm-closing-tabs";

// true when the user confirmed; OK also stores the checkbox as the local option
// "enable-confirm-closing-tabs". Without a question in the container nothing is asked
// (logged) and the close goes on.
QCoro::Task<bool> closeConfirmDialog(InstanceContext& ctx);

// A session window's close handler: with more than one tab and the option on, asks first;
// then clears the tabs. false keeps the window open. `alive` expires with the window's
// page: a window gone while the question was open counts as closed.
QCoro::Task<bool> closeAllTabsOnWindowClose(InstanceContext& ctx, DesktopTabController& controller,
                                            std::weak_ptr<bool> alive);

// The close button of a remote-desktop, view-camera or file-transfer window: one tab asks
// for its due audit note first (cancelled keeps the window), more go through
// closeAllTabsOnWindowClose. `alive` expires with the window's page; a window gone
// meanwhile counts as closed.
QCoro::Task<bool> closeSessionWindowByButton(InstanceContext& ctx, DesktopTabController& controller,
                                             std::weak_ptr<bool> alive);

}  // namespace korvane
