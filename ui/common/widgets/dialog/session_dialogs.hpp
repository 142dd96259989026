// The dialogs a session's connection notices open: the core's prompts (password, two-factor
// code, operating-system account, elevation), the relay hint, the waiting-for-image notice,
// the connection-end note and the choice of the peer's Windows session, all in the
// session's dialog manager.
#pragma once

#include <QString>
#include <QUuid>

#include <functional>

namespace korvane {

class InstanceContext;
class OverlayDialogManager;
struct SessionWindow;
enum class RelayHintChoice;

// The tag of a session's waiting-for-image notice.
QString waitingForImageTag(const QUuid& sessionId);

// Under the tag "<session id>-<type>": "Close" (outlined), "Connect via relay" (outlined,
// green) and "Retry" for "relay-hint"; "Close" (outlined), "Retry" and "Connect via relay"
// (green) for "relay-hint2". Escape counts as "Close".
void showRelayHintDialog(OverlayDialogManager& dialogManager, const QUuid& sessionId, const QString& type,
                         const QString& title, const QString& body, std::function<void(RelayHintChoice)> chosen);
// The notice with one outlined "Cancel"; Cancel and Escape run onCancel.
void showWaitingForImageDialog(OverlayDialogManager& dialogManager, const QUuid& sessionId, const QString& type,
                               const QString& title, const QString& text, std::function<void()> onCancel);

// Gives `window` the session dialogs of `dialogManager`.
void wireSessionDialogs(OverlayDialogManager& dialogManager, SessionWindow& window);

}  // namespace korvane
