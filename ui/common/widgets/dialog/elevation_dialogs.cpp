/*
 * Puts up the notices and forms a remote session needs while it waits, asks for elevation, or is
 * about to close. showElevationDialogFor picks one by message type; the plain notices go through
 * showMessage, while the elevation request builds its own form. Control passes from one to the
 * next: the blocked-input notice and the error notice can open the request form, whose submit
 * starts an elevation call and then shows the waiting notice. Tags built from the session id let a
 * later notice see that a request or wait is already up. Callbacks that open a follow-up dialog
 * first test a weak alive token of the dialog manager.
 */
#include "common/widgets/dialog/elevation_dialogs.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>

#include "common/tasks.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

namespace {

// The bare hyphenated form of the id. It starts the tags below, so the dialogs of two sessions get
// different tags.
QString sessionText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

// A message dialog of at most 500 units with the given buttons and key actions.
void showMessage(OverlayDialogManager& m, std::optional<QString> tag, const QString& type, const QString& title,
                 const QString& text, const std::function<std::vector<QWidget*>(DialogClose<bool>)>& buttons,
                 const std::function<std::function<void()>(DialogClose<bool>)>& submit,
                 const std::function<std::function<void()>(DialogClose<bool>)>& cancel) {
  InstanceContext& ctx = m.context();
  auto r = m.show<bool>(
      [&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
        CustomAlertDialog::Fields f;
        f.content = msgboxContent(ctx, type, title, text);
        f.maxContentWidth = 500;
        f.actions = buttons(close);
        // submit and cancel are factories: each takes this dialog's close function and returns the
        // action to run. The test comes first because calling an empty std::function throws; a
        // caller that passes nullptr gives the dialog an empty action.
        f.onSubmit = submit ? submit(close) : std::function<void()>();
        f.onCancel = cancel ? cancel(close) : std::function<void()>();
        return new CustomAlertDialog(std::move(f));
      },
      {.tag = std::move(tag)});
  // Only a failure to show is looked at. The answer is not awaited, since the buttons and key
  // actions do their work in their own callbacks.
  if (r.failed()) ctx.log().print(r.errorText());
}

}  // namespace

// The dialog is opened and looked up through the same function, so both sides agree on the tag; a
// differing suffix would let showOnBlockDialog cover a pending wait.
QString waitUacTag(const QUuid& sessionId) { return sessionText(sessionId) + "-wait-uac"; }
QString requestElevationTag(const QUuid& sessionId) { return sessionText(sessionId) + "-request-elevation"; }

void showWaitAcceptDialog(const QString& type, const QString& title, const QString& text,
                          OverlayDialogManager& dialogManager) {
  dialogManager.dismissAll();
  InstanceContext& ctx = dialogManager.context();
  OverlayDialogManager* m = &dialogManager;
  // Used for the button and for the cancel action, so leaving this notice either way goes through
  // closeThenCloseConnection instead of just hiding the notice.
  auto cancelOf = [m](DialogClose<bool> close) -> std::function<void()> {
    return closeThenCloseConnection(*m, [close] { close(std::nullopt); });
  };
  showMessage(
      dialogManager, std::nullopt, type, title, text,
      [&](DialogClose<bool> close) -> std::vector<QWidget*> {
        return {dialogButton(ctx, "Cancel", cancelOf(close), {.isOutline = true})};
      },
      nullptr, cancelOf);
}

void showOnBlockDialog(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
                       OverlayDialogManager& dialogManager) {
  // An elevation already asked for or waited on: the notice would only cover it.
  if (dialogManager.existing(waitUacTag(sessionId))) return;
  if (dialogManager.existing(requestElevationTag(sessionId))) return;
  InstanceContext& ctx = dialogManager.context();
  Translator& tr = ctx.translator();
  // The type decides the gap before the tip: "on-uac" contains "uac" and gets a single line break,
  // while "on-foreground-elevated" gets an empty line between the two texts.
  const QString shown =
      tr.translate(text) + (type.contains("uac") ? "\n" : "\n\n") + tr.translate("request_elevation_tip");
  OverlayDialogManager* m = &dialogManager;
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  auto wait = [](DialogClose<bool> close) -> std::function<void()> { return [close] { close(std::nullopt); }; };
  auto request = [m, alive, sessionId](DialogClose<bool> close) -> std::function<void()> {
    return [m, alive, sessionId, close] {
      // The click may come after the manager is gone, so the raw pointer m is used only while the
      // token is alive.
      if (alive.expired()) return;
      // Closes this notice with its own empty result before the request form dismisses whatever
      // else is open.
      close(std::nullopt);
      showRequestElevationDialog(sessionId, *m);
    };
  };
  // For "on-uac" the tag ends in "-on-uac", which differs from the two tags tested above. The
  // submit action does the same as "Request Elevation" and the cancel action the same as "Wait".
  showMessage(
      dialogManager, sessionText(sessionId) + "-" + type, type, title, shown,
      [&](DialogClose<bool> close) -> std::vector<QWidget*> {
        return {dialogButton(ctx, "Wait", wait(close), {.isOutline = true}),
                dialogButton(ctx, "Request Elevation", request(close))};
      },
      request, wait);
}

void showRequestElevationDialog(const QUuid& sessionId, OverlayDialogManager& dialogManager) {
  dialogManager.dismissAll();
  InstanceContext& ctx = dialogManager.context();
  OverlayDialogManager* m = &dialogManager;
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  auto r = dialogManager.show<bool>(
      [&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
        auto* content = new QWidget;
        content->setObjectName("RequestElevation");
        auto* col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 0, 0);
        // The chosen method ("" asks the remote user, "logon" sends credentials) and the
        // two fields' errors, held by the content so that they go with the dialog.
        auto* method = new Rx<QString>();
        method->setParent(content);
        auto* userError = new Rx<QString>();
        userError->setParent(content);
        auto* passwordError = new Rx<QString>();
        passwordError->setParent(content);

        auto choice = [&](const QString& value, const QString& label) {
          // Both radios get the same parent, which is what makes Qt treat them as exclusive:
          // checking one unchecks the other.
          auto* radio = new QRadioButton(content);
          radio->setObjectName(value.isEmpty() ? "AskRemoteUser" : "Logon");
          bindText(radio, translated(ctx, label));
          // The empty value is the default and matches the initial state of method, so submitting
          // an untouched form asks the remote user. It is set before the connection below, so this
          // first check neither writes method nor asks for a rebuild of a half-built form.
          radio->setChecked(value.isEmpty());
          QObject::connect(radio, &QRadioButton::toggled, content, [method, value, rebuild](bool on) {
            // One click toggles two radios, the old one off and the new one on. Only the one
            // turned on may write, otherwise the value of the radio being left could end up in
            // method.
            if (!on) return;
            method->set(value);
            rebuild();
          });
          col->addWidget(radio);
        };
        choice("", "Ask the remote user for authentication");
        auto* note = new QLabel(content);
        note->setObjectName("AskRemoteUserNote");
        QFont nf = note->font();
        nf.setPixelSize(13);
        note->setFont(nf);
        bindText(note, translated(ctx, "Choose this if the remote account is administrator"));
        col->addWidget(note);
        choice("logon", "Transmit the username and password of administrator");

        auto* logon = new QWidget(content);
        logon->setObjectName("LogonFields");
        auto* lcol = new QVBoxLayout(logon);
        lcol->setContentsMargins(0, 0, 0, 0);
        auto* info = new QLabel(logon);
        info->setObjectName("StillClickUacTip");
        info->setWordWrap(true);
        info->setFrameShape(QFrame::StyledPanel);
        info->setMargin(8);
        bindText(info, translated(ctx, "still_click_uac_tip"));
        lcol->addWidget(info);
        // Held by QPointer because the submit action keeps a copy: if the form has been destroyed,
        // the pointer reads as null and the text is taken as empty.
        QPointer<QLineEdit> user = new QLineEdit;
        user->setObjectName("ElevationUsername");
        auto* userField = new DialogTextField(user, std::nullopt, QString(), {}, logon);
        bindView(userField, [userField, &ctx, userError] {
          userField->setTitle(ctx.translator().translate("Username"));
          userField->setHintText(ctx.translator().translate("elevation_username_tip"));
          const QString e = userError->value();
          // The holder uses an empty string for "no error". It has to become nullopt here, because
          // the field shows its error line even for an empty text.
          userField->setErrorText(e.isEmpty() ? std::nullopt : std::optional<QString>(e));
        });
        lcol->addWidget(userField);
        QPointer<QLineEdit> password = new QLineEdit;
        password->setObjectName("ElevationPassword");
        // autoFocus is false: these fields start hidden, and the password field would otherwise
        // take the focus 50 ms after it is made.
        auto* pw = new PasswordWidget(ctx, password, false, std::nullopt, std::nullopt, std::nullopt, logon);
        bindView(pw, [pw, passwordError] {
          const QString e = passwordError->value();
          pw->setErrorText(e.isEmpty() ? std::nullopt : std::optional<QString>(e));
        });
        lcol->addWidget(pw);
        col->addWidget(logon);
        // Hidden for the empty value and shown for "logon". The fields are hidden, not destroyed,
        // so credentials already typed are still there after switching to the other choice and
        // back.
        bindView(logon, [logon, method] { logon->setVisible(method->value() == "logon"); });

        // Run by OK and the submit action. It reads method and the two fields at the moment of the
        // click, so nothing needs to be copied while the user types.
        auto submit = [m, alive, sessionId, close, rebuild, method, user, password, userError, passwordError] {
          if (alive.expired()) return;
          InstanceContext& c = m->context();
          if (method->value() == "logon") {
            const QString name = user ? user->text() : QString();
            const QString pass = password ? password->text() : QString();
            // The name is checked before the password: with both empty, only "Empty Username" is
            // set, nothing is sent and the form stays open for another try.
            if (name.isEmpty()) {
              userError->set(c.translator().translate("Empty Username"));
              rebuild();
              return;
            }
            if (pass.isEmpty()) {
              passwordError->set(c.translator().translate("Empty Password"));
              rebuild();
              return;
            }
            // Sent exactly as typed: an account name may carry blanks.
            detachAwait(c.bind().sessionElevateWithLogon(sessionId, name.toStdString(), pass.toStdString()), &c.log(),
                        "session_elevate_with_logon");
          } else {
            detachAwait(c.bind().sessionElevateDirect(sessionId), &c.log(), "session_elevate_direct");
          }
          // Reached for both methods once the call has been started, without waiting for its
          // outcome. The form is closed first, then the waiting notice takes its place.
          close(std::nullopt);
          showWaitUacDialog(sessionId, *m, "wait-uac");
        };
        auto cancel = [close] { close(std::nullopt); };
        QLabel* title = dialogTitle(ctx, "Request Elevation");
        return cancelOkDialog(ctx, title, content, submit, cancel);
      },
      {.tag = requestElevationTag(sessionId)});
  if (r.failed()) ctx.log().print(r.errorText());
}

void showWaitUacDialog(const QUuid& sessionId, OverlayDialogManager& dialogManager, const QString& type) {
  // Clears what is still open, such as the request form or a blocked-input notice, so that the
  // wait stands alone.
  dialogManager.dismissAll();
  InstanceContext& ctx = dialogManager.context();
  // No submit or cancel action is given, so OK is the one control wired here. It only closes the
  // notice and does nothing to withdraw the elevation request.
  showMessage(
      dialogManager, waitUacTag(sessionId), type, "Wait", "wait_accept_uac_tip",
      [&](DialogClose<bool> close) -> std::vector<QWidget*> {
        return {dialogButton(ctx, "OK", [close] { close(std::nullopt); })};
      },
      nullptr, nullptr);
}

void showElevationError(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
                        OverlayDialogManager& dialogManager) {
  InstanceContext& ctx = dialogManager.context();
  OverlayDialogManager* m = &dialogManager;
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  // The peer refused the right itself: trying again cannot help.
  const bool canRetry = text != "No permission";
  auto cancel = [](DialogClose<bool> close) -> std::function<void()> { return [close] { close(std::nullopt); }; };
  auto retry = [m, alive, sessionId](DialogClose<bool> close) -> std::function<void()> {
    return [m, alive, sessionId, close] {
      // Same guard as in the blocked-input notice: without a live manager there is nothing to
      // close and nowhere to open the form.
      if (alive.expired()) return;
      close(std::nullopt);
      showRequestElevationDialog(sessionId, *m);
    };
  };
  // The Retry button and the submit action hang on the same flag. For the text "No permission" the
  // notice has Cancel alone and an empty submit action; any other text adds Retry, which leads
  // back to the request form.
  showMessage(
      dialogManager, sessionText(sessionId) + "-" + type, type, title, text,
      [&](DialogClose<bool> close) -> std::vector<QWidget*> {
        std::vector<QWidget*> out{dialogButton(ctx, "Cancel", cancel(close), {.isOutline = true})};
        if (canRetry) out.push_back(dialogButton(ctx, "Retry", retry(close)));
        return out;
      },
      canRetry ? std::function<std::function<void()>(DialogClose<bool>)>(retry) : nullptr, cancel);
}

// sessionId is taken by value because a coroutine may resume after the caller's variable has gone.
QCoro::Task<> clientClose(QUuid sessionId, FFI& ffi) {
  // Read before the first wait: the FFI may close while the note is up.
  const SessionHandle session = SessionHandle::of(ffi);
  // Without a dialog manager there is nowhere to ask, so the connection is left as it is.
  if (!session.dialogManager) co_return;
  OverlayDialogManager& m = *session.dialogManager;
  InstanceContext& ctx = m.context();
  if (allowAskForNoteAtEndOfConnection(&session, true)) {
    // Taken before the wait: m and ctx are plain references, and the manager may be gone by the
    // time the note is answered.
    std::weak_ptr<bool> alive = m.aliveToken();
    const bool stays = co_await showConnEndAuditDialogCloseCanceled(session);
    // A true result means the user chose to stay. The connection is closed only on false, and only
    // if the token shows that ctx can still be reached.
    if (!stays && !alive.expired()) closeConnection(ctx);
    co_return;
  }
  // The plain question, used when no note applies. Nothing is awaited here; acting on the answer
  // is left to msgBox.
  msgBox(sessionId, "info", "Close", "Are you sure to close the connection?", "", m);
}

bool showElevationDialogFor(const QUuid& sessionId, OverlayDialogManager& dialogManager, const QString& type,
                            const QString& title, const QString& text) {
  // The types are compared whole, so a merely similar one matches nothing. An unknown type opens
  // no dialog and returns false, leaving the message to the caller.
  if (type == "wait-remote-accept-nook")
    showWaitAcceptDialog(type, title, text, dialogManager);
  else if (type == "on-uac" || type == "on-foreground-elevated")
    showOnBlockDialog(sessionId, type, title, text, dialogManager);
  else if (type == "wait-uac")
    showWaitUacDialog(sessionId, dialogManager, type);
  else if (type == "elevation-error")
    showElevationError(sessionId, type, title, text, dialogManager);
  else
    return false;
  return true;
}

}  // namespace korvane
