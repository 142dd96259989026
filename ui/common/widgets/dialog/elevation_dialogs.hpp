// The notices of a remote-desktop session that cannot go on by itself: waiting for the
// remote user to accept, an elevation prompt or an elevated program in front on the peer
// (input blocked), the request to run the peer elevated and the wait for it, an elevation
// failure, and the close confirmation of the remote and camera pages.
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

namespace korvane {

class FFI;
class OverlayDialogManager;

// Tags under which later events find the session's elevation dialogs.
QString waitUacTag(const QUuid& sessionId);
QString requestElevationTag(const QUuid& sessionId);

void showWaitAcceptDialog(const QString& type, const QString& title, const QString& text,
                          OverlayDialogManager& dialogManager);
void showOnBlockDialog(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
                       OverlayDialogManager& dialogManager);
void showRequestElevationDialog(const QUuid& sessionId, OverlayDialogManager& dialogManager);
void showWaitUacDialog(const QUuid& sessionId, OverlayDialogManager& dialogManager, const QString& type);
void showElevationError(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
                        OverlayDialogManager& dialogManager);

// The back action of a remote or camera page: the connection-end note in its closing
// form when it applies, else "Are you sure to close the connection?".
QCoro::Task<> clientClose(QUuid sessionId, FFI& ffi);

// The session's message-box routing for the types above ("wait-remote-accept-nook",
// "on-uac", "on-foreground-elevated", "wait-uac", "elevation-error"): true when handled.
bool showElevationDialogFor(const QUuid& sessionId, OverlayDialogManager& dialogManager, const QString& type,
                            const QString& title, const QString& text);

}  // namespace korvane
