// Notes on the audit log of a connection: the note the toolbar sends during a session,
// and the note asked for when a session ends (closed by the user, ended by an error, or
// on the core's relay hint), which goes straight to the account server's audit interface.
#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace korvane {

class DesktopTabController;
class FFI;
class InstanceContext;
struct SessionHandle;

inline constexpr const char* kAllowAskForNote = "allow-ask-for-note";
inline constexpr int kAuditNoteMaxLength = 256;
inline constexpr int kAuditNoteTimeoutMs = 6000;

// Whether the connection-end note applies to the session: the option is on, the core
// knows an audit server and a GUID and no note was sent yet; with `closing`, closing this
// session must also close its connection.
bool allowAskForNoteAtEndOfConnection(const FFI* ffi, bool closing);
// The same for a session known by its handle (its own connection notices).
bool allowAskForNoteAtEndOfConnection(const SessionHandle* session, bool closing);

// The connection-end note. Without a type it is the closing form. True when the session
// stays open (cancelled, or a reconnect was asked for); false when closing goes on or no
// dialog was needed.
QCoro::Task<bool> showConnEndAuditDialogCloseCanceled(FFI& ffi, std::optional<QString> type = {},
                                                      std::optional<QString> title = {},
                                                      std::optional<QString> text = {});
QCoro::Task<bool> showConnEndAuditDialogCloseCanceled(SessionHandle session, std::optional<QString> type = {},
                                                      std::optional<QString> title = {},
                                                      std::optional<QString> text = {});

// The closing form for the session of a window's tab; false, with a log line, when the tab
// or its session cannot be found.
QCoro::Task<bool> desktopTryShowTabAuditDialogCloseCancelled(InstanceContext& ctx, QString tabKey,
                                                              DesktopTabController& tabs);

// The toolbar's note: edits the last note and hands it to the core.
QCoro::Task<> showAuditDialog(FFI& ffi);

// The multi-line note field: at most 256 characters; Enter inserts a line break and
// Escape runs `escape`, before the dialog sees either key.
class NoteTextField : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit NoteTextField(std::function<void()> escape, QWidget* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  std::function<void()> escape_;
  bool filtering_ = false;
};
NoteTextField* buildNoteTextField(const QString& initial, std::function<void()> escape);

// PUT {"guid", "note"} to the API server's "/api/audit"; the outcome goes to the debug
// log only.
QCoro::Task<> updateAuditNoteByGuid(InstanceContext& ctx, QString guid, QString note);

}  // namespace korvane
