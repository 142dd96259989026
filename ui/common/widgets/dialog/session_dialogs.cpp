/*
 * Builds the relay-hint and waiting-for-image dialogs and hands a session window the callbacks
 * that open these and the other session dialogs. wireSessionDialogs stores the dialog manager in
 * the window and fills its callback members; a session event then runs one of them, which opens a
 * dialog in that same manager. A dialog closes with an optional result, and the continuation
 * attached to it passes a real choice on to the caller, while a dismissal without a result passes
 * nothing. The callbacks hold a plain pointer to the manager, so it has to outlive their use.
 */
#include "common/widgets/dialog/session_dialogs.hpp"

#include <QPushButton>

#include <memory>

#include "common/tasks.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "common/widgets/dialog/elevation_dialogs.hpp"
#include "common/widgets/dialog/login_dialogs.hpp"
#include "common/widgets/dialog/screenshot_dialog.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "common/widgets/dialog/session_option_dialogs.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

namespace {

QString sessionText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

// The colour rule is appended to the sheet that dialogButton already set, so the button keeps its
// other styling. Returns the same button so the call can wrap its creation.
QPushButton* green(QPushButton* b) {
  b->setProperty("green", true);
  b->setStyleSheet(b->styleSheet() + "QPushButton { color: #4CAF50; }");
  return b;
}

}  // namespace

// Copies the ids and takes the parent from the FFI at once, so the result can be kept across a
// co_await without holding on to the FFI itself.
SessionHandle SessionHandle::of(const FFI& ffi) {
  return SessionHandle{ffi.sessionId(), QString::fromStdString(ffi.peerId()), ffi.dialogManager(), ffi.parent()};
}

// Built from the session id alone, so a caller that knows the id can work out the tag without
// having kept anything from the opening call.
QString waitingForImageTag(const QUuid& sessionId) { return sessionText(sessionId) + "-waiting-for-image"; }

void showRelayHintDialog(OverlayDialogManager& m, const QUuid& sessionId, const QString& type, const QString& title,
                         const QString& body, std::function<void(RelayHintChoice)> chosen) {
  InstanceContext& ctx = m.context();
  // The second hint puts the relay forward: its button loses the outline and moves to the last
  // place, where "Retry" stands in the first hint.
  const bool second = type == "relay-hint2";
  auto r = m.show<int>(
      [&](DialogRebuild, DialogClose<int> close, QWidget*) -> QWidget* {
        // pick(c) doesn't close anything; it returns a handler that closes the dialog with c as
        // its result. The choice travels as an int and is cast back in the continuation below.
        auto pick = [close](RelayHintChoice c) { return [close, c] { close(static_cast<int>(c)); }; };
        QPushButton* closeButton = dialogButton(ctx, "Close", pick(RelayHintChoice::close), {.isOutline = true});
        closeButton->setObjectName("Close");
        QPushButton* relay =
            green(dialogButton(ctx, "Connect via relay", pick(RelayHintChoice::relay), {.isOutline = !second}));
        relay->setObjectName("Connect via relay");
        QPushButton* retry = dialogButton(ctx, "Retry", pick(RelayHintChoice::retry));
        retry->setObjectName("Retry");
        CustomAlertDialog::Fields f;
        f.content = msgboxContent(ctx, type, title, body);
        f.maxContentWidth = 500;
        f.actions = second ? std::vector<QWidget*>{closeButton, retry, relay}
                           : std::vector<QWidget*>{closeButton, relay, retry};
        f.onCancel = pick(RelayHintChoice::close);
        return new CustomAlertDialog(std::move(f));
      },
      {.tag = sessionText(sessionId) + "-" + type});
  if (r.failed()) {
    ctx.log().print(r.errorText());
    return;
  }
  // Dismissed by the session itself (no choice): nothing is decided.
  r.then([chosen = std::move(chosen)](const DialogResult<int>& done) {
    if (done.failed()) return;
    // Two separate conditions: c is empty when the dialog went away without a choice, and chosen
    // may be an empty function. Close and Escape do carry a value, so they reach chosen as
    // RelayHintChoice::close.
    if (auto c = done.get(); c && chosen) chosen(static_cast<RelayHintChoice>(*c));
  });
}

void showWaitingForImageDialog(OverlayDialogManager& m, const QUuid& sessionId, const QString& type,
                               const QString& title, const QString& text, std::function<void()> onCancel) {
  InstanceContext& ctx = m.context();
  auto r = m.show<bool>(
      [&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
        // The value true is merely a marker that the user cancelled; the continuation checks that
        // a result is present, not what it holds.
        auto cancel = [close] { close(true); };
        QPushButton* button = dialogButton(ctx, "Cancel", cancel, {.isOutline = true});
        button->setObjectName("Cancel");
        CustomAlertDialog::Fields f;
        f.content = msgboxContent(ctx, type, title, text);
        f.maxContentWidth = 500;
        f.actions = {button};
        f.onCancel = cancel;
        return new CustomAlertDialog(std::move(f));
      },
      {.tag = waitingForImageTag(sessionId)});
  if (r.failed()) {
    ctx.log().print(r.errorText());
    return;
  }
  // The first frame dismisses it without a result: the session goes on.
  r.then([onCancel = std::move(onCancel)](const DialogResult<bool>& done) {
    if (!done.failed() && done.get() && onCancel) onCancel();
  });
}

void wireSessionDialogs(OverlayDialogManager& dialogs, SessionWindow& w) {
  // The lambdas below capture this pointer by value. Capturing the reference parameter's name by
  // reference would tie them to this call.
  OverlayDialogManager* m = &dialogs;
  w.dialogManager = m;
  wireScreenshotDialog(dialogs, w);
  w.showPrompt = [m](SessionPrompt prompt, const QUuid& sid, const QString& type, const QString& title,
                     const QString& text) {
    DebugLog* log = &m->context().log();
    // Prompts that are coroutines are started through detach with the log, since nobody awaits
    // them here; the others are plain calls that return once their dialog is requested. There is
    // no default branch, so a new SessionPrompt value needs its own case or it opens nothing.
    switch (prompt) {
      case SessionPrompt::wrongPassword: detach(wrongPasswordDialog(sid, *m, type, title, text), log, "dialog"); break;
      case SessionPrompt::twoFactor: detach(enter2FaDialog(sid, *m), log, "dialog"); break;
      case SessionPrompt::password: detach(enterPasswordDialog(sid, *m), log, "dialog"); break;
      case SessionPrompt::userLogin: detach(enterUserLoginDialog(sid, *m), log, "dialog"); break;
      case SessionPrompt::userLoginAndPassword: detach(enterUserLoginAndPasswordDialog(sid, *m), log, "dialog"); break;
      case SessionPrompt::waitAccept: showWaitAcceptDialog(type, title, text, *m); break;
      case SessionPrompt::onBlock: showOnBlockDialog(sid, type, title, text, *m); break;
      case SessionPrompt::waitUac: showWaitUacDialog(sid, *m, type); break;
      case SessionPrompt::elevationError: showElevationError(sid, type, title, text, *m); break;
    }
  };
  w.showRelayHint = [m](const QUuid& sid, const QString& type, const QString& title, const QString& body,
                        std::function<void(RelayHintChoice)> chosen) {
    showRelayHintDialog(*m, sid, type, title, body, std::move(chosen));
  };
  w.showWaitingForImage = [m](const QUuid& sid, const QString& type, const QString& title, const QString& text,
                              std::function<void()> onCancel) {
    showWaitingForImageDialog(*m, sid, type, title, text, std::move(onCancel));
  };
  w.allowAskForNote = [m](const QUuid& sid) {
    // A partial handle: peerId stays empty and parent refers to nothing. It lives on this lambda's
    // stack, so the pointer passed on is valid for the duration of the call and no longer.
    SessionHandle handle;
    handle.sessionId = sid;
    handle.dialogManager = m;
    return allowAskForNoteAtEndOfConnection(&handle, false);
  };
  w.showConnEndNote = [m](std::weak_ptr<SessionParent> session, QString type, QString title,
                          QString text) -> QCoro::Task<bool> {
    // The parameters are taken by value because a coroutine's frame keeps copies of those, whereas
    // m belongs to the lambda object. For that reason m is read before the co_await and not after
    // it.
    SessionHandle handle;
    // If the session is already gone, the handle keeps a null id and an empty peer id, and the
    // note dialog is still asked for.
    if (auto p = session.lock()) {
      handle.sessionId = p->sessionId;
      handle.peerId = QString::fromStdString(p->peerId);
    }
    handle.dialogManager = m;
    handle.parent = session;
    auto asking = showConnEndAuditDialogCloseCanceled(std::move(handle), type, title, text);
    bool cancelled = co_await std::move(asking);
    co_return cancelled;
  };
  w.showWindowsSessions = [m](const QUuid& sid, const QString& title, const QString& text, const QString& sessions) {
    showWindowsSessionsDialog(title, text, *m, sid, sessions);
  };
}

}  // namespace korvane
