// The toolbar's control menu: one-shot actions on the remote machine (special keys, the
// stored OS password, the clipboard typed as keystrokes, lock, restart, blocking the
// remote user's input, switching sides, further session kinds with the connection's token,
// the audit note, refreshing the video and the screenshot), and the consent a Wayland peer
// needs before the clipboard is typed on it. Entries are rebuilt each time the menu opens.
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/widgets/toolbar.hpp"

class QWidget;

namespace korvane {

class FFI;
class InstanceContext;
class OverlayDialogManager;

// What the menu takes from the page that shows it.
struct ControlMenuEnv {
  // The session's dialogs; none: the entries that need a dialog do nothing.
  OverlayDialogManager* dialogManager = nullptr;
  // The sign-in before a note: true when signed in. Unset: the sign-in dialog.
  std::function<QCoro::Task<bool>()> signIn;
};

// The control menu's state of one window (its UI instance): the connections whose user
// consented to keystrokes on a Wayland peer, and the OS password's skip flag.
class ControlMenuState {
 public:
  explicit ControlMenuState(InstanceContext&) {}
  std::set<QString> waylandKeyboardPromptSuppressed;
  bool osPasswordSkip = false;
};

void setWaylandKeyboardPromptSuppressedForConnection(InstanceContext& ctx, const QString& connectionId);
void clearWaylandKeyboardPromptSuppressedForConnection(InstanceContext& ctx, const QString& connectionId);
bool isWaylandKeyboardPromptSuppressedForConnection(InstanceContext& ctx, const QString& connectionId);
bool shouldShowWaylandKeyboardPrompt(InstanceContext& ctx, bool allowed, const QString& connectionId,
                                     bool isWaylandPeer);

// The page the consent dialog's "Why this happens" opens (a build setting).
QString waylandKeyboardIssueUrl();

// One entry of the menu; `onTrailingPressed` is the trailing icon's own action.
struct ControlEntry {
  toolbar::TTextMenu menu;
  std::function<void()> onTrailingPressed;
};

// The entries in order; left out when their condition fails.
std::vector<ControlEntry> toolbarControls(InstanceContext& ctx, const std::string& id, FFI& ffi,
                                          const ControlMenuEnv& env);

QCoro::Task<> handleOsPasswordAction(InstanceContext& ctx, QUuid sessionId, OverlayDialogManager* dialogManager);
void handleOsPasswordEditIcon(InstanceContext& ctx, QUuid sessionId, OverlayDialogManager* dialogManager);

// The consent dialog; `onConsent` runs (and is waited for) when the user agrees.
void showWaylandKeyboardInputWarningDialog(InstanceContext& ctx, const QString& connectionId, FFI& ffi,
                                           const std::string& id, std::function<QCoro::Task<>()> onConsent,
                                           const ControlMenuEnv& env);

// The bar button: "Control Actions", its menu filled from toolbarControls.
toolbar::IconSubmenuButton* buildControlMenu(InstanceContext& ctx, const std::string& id, FFI& ffi,
                                             ControlMenuEnv env, QWidget* parent);

}  // namespace korvane
