// The prompts of a connecting session: the peer's password, an account of the remote
// operating system, both, a two-factor code, and the retry after a rejected password.
// Each dismisses the manager's dialogs first, hands the answer to the core and then covers
// the session with "Logging in..." until the core's next message-box event replaces it.
// Cancelling any of them (or that loading box) ends the session through closeConnection.
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

namespace korvane {

class OverlayDialogManager;

QCoro::Task<> enterPasswordDialog(QUuid sessionId, OverlayDialogManager& dialogManager);
QCoro::Task<> enterUserLoginDialog(QUuid sessionId, OverlayDialogManager& dialogManager);
QCoro::Task<> enterUserLoginAndPasswordDialog(QUuid sessionId, OverlayDialogManager& dialogManager);
QCoro::Task<> enter2FaDialog(QUuid sessionId, OverlayDialogManager& dialogManager);
QCoro::Task<> wrongPasswordDialog(QUuid sessionId, OverlayDialogManager& dialogManager, QString type,
                                  QString title, QString text);

// Which fields the shared login dialog shows; an absent field is not there at all.
struct ConnectDialogFields {
  bool osUsername = false;
  bool osPassword = false;
  bool password = false;
  std::optional<QString> osAccountDescTip;  // translation key shown above the account
};
QCoro::Task<> connectDialog(QUuid sessionId, OverlayDialogManager& dialogManager, ConnectDialogFields fields);

// The session's message-box routing: opens the prompt of a type that has one ("input-password",
// "re-input-password", "terminal-admin-login", "terminal-admin-login-password", "input-2fa")
// and answers true; false for every other type.
bool showLoginDialogFor(const QUuid& sessionId, OverlayDialogManager& dialogManager, const QString& type,
                        const QString& title, const QString& text);

}  // namespace korvane
