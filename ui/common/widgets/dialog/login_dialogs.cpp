/*
 * Builds the login prompts as overlay dialogs and passes what the user enters to the session's
 * core calls. showLoginDialogFor picks a prompt by message type and starts it detached; the
 * password and account prompts are thin wrappers that choose fields for connectDialog. Input lives
 * in line edits and in Rx values parented to the dialog's content, so a submit has to read it
 * before it closes the dialog, and the loading box comes up after that. The prompts end once their
 * dialog is shown, without waiting for an answer. Code that runs later therefore holds the
 * manager's alive token and tests it before using the plain manager pointer.
 */
#include "common/widgets/dialog/login_dialogs.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "common/bind.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

namespace {


// The untranslated text doubles as the object name, so the name stays the same in every language.
// The initial state is set before a caller can connect to toggled, so it is not reported; a
// caller's flag has to start with the same value as `checked`.
QCheckBox* denseCheckBox(InstanceContext& ctx, const QString& text, bool checked, QWidget* parent) {
  auto* box = new QCheckBox(parent);
  box->setObjectName(text);
  bindText(box, translated(ctx, text));
  box->setChecked(checked);
  return box;
}

// The loading box that follows a submit; its Cancel ends the session.
void showLoggingIn(OverlayDialogManager& m) {
  // The Cancel callback captures the context and not the manager, so it needs only the context to
  // be alive when it runs.
  InstanceContext& ctx = m.context();
  m.showLoading("Logging in...", [&ctx] { closeConnection(ctx); });
}

}  // namespace

// Builds the fields the flags ask for around one submit and one cancel closure. It suspends only
// when the peer password is asked for, to fetch the remembered choice; everything after that runs
// through without waiting for the user.
QCoro::Task<> connectDialog(QUuid sessionId, OverlayDialogManager& dialogManager, ConnectDialogFields fields) {
  InstanceContext& ctx = dialogManager.context();
  // Taken before the co_await, because the manager may be destroyed during it and the reference
  // could no longer be asked for a token.
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  bool remember = false;
  if (fields.password) {
    // A missing answer counts as not remembered, so the check box then starts clear.
    auto answer = co_await ctx.bind().sessionGetRemember(sessionId);
    remember = answer.value_or(false);
    if (alive.expired()) co_return;
  }
  // The account part needs both flags: with only osUsername set, neither the name nor the account
  // password is built. With {.password = true} this is false and the dialog has the peer password
  // alone.
  const bool account = fields.osUsername && fields.osPassword;
  // Comes after the await, so whatever dialog is open stays up while the remembered choice is
  // fetched.
  dialogManager.dismissAll();
  auto result = dialogManager.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("ConnectDialog");
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    // The state the submit reads: held by the content, so it goes with the dialog.
    auto* rememberFlag = new Rx<bool>(remember);
    rememberFlag->setParent(content);
    auto* usernameError = new Rx<QString>();
    usernameError->setParent(content);
    // These stay null for fields that are not built, and turn null if the widget is deleted. The
    // submit tests them before it reads any text.
    QPointer<QLineEdit> username, osPassword, password;

    if (account) {
      if (fields.osAccountDescTip) {
        auto* tip = new QLabel(content);
        tip->setObjectName("AccountTip");
        tip->setWordWrap(true);
        QFont f = tip->font();
        f.setPixelSize(16);
        tip->setFont(f);
        // Leaves room for three lines of the 16 pixel font; a line spacing of 19, for example,
        // gives a maximum height of 57.
        tip->setMaximumHeight(QFontMetrics(f).lineSpacing() * 3);
        bindText(tip, translated(ctx, *fields.osAccountDescTip));
        col->addWidget(tip);
      }
      username = new QLineEdit;
      username->setObjectName("OsUsername");
      DialogTextFieldOptions o;
      o.prefixIcon = materialIcon(MaterialIcon::accountCircle, 20, MyTheme::lightTheme().primary);
      auto* userField = new DialogTextField(username, std::nullopt, QString(), std::move(o), content);
      // An empty usernameError means no error. It is turned into nullopt here so that the field is
      // not handed an empty error text.
      bindView(userField, [userField, &ctx, usernameError] {
        userField->setTitle(ctx.translator().translate("Username"));
        const QString e = usernameError->value();
        userField->setErrorText(e.isEmpty() ? std::nullopt : std::optional<QString>(e));
      });
      col->addWidget(userField);
      // Editing the name clears its error.
      QObject::connect(username, &QLineEdit::textChanged, content, [usernameError, rebuild] {
        // Ordinary typing stops here without a rebuild. Only the first change after a rejected
        // submit goes on to clear the error.
        if (usernameError->value().isEmpty()) return;
        usernameError->set(QString());
        rebuild();
      });
      osPassword = new QLineEdit;
      osPassword->setObjectName("OsPassword");
      col->addWidget(new PasswordWidget(ctx, osPassword, false, std::nullopt, std::nullopt, std::nullopt, content));
    }
    // The gap separates the two groups, so it is added only when both are present.
    if (account && fields.password) col->addSpacing(12);
    if (fields.password) {
      auto* tip = new QLabel(content);
      tip->setObjectName("PasswordTip");
      tip->setWordWrap(true);
      bindText(tip, translated(ctx, "verify_korvane_password_tip"));
      col->addWidget(tip);
      password = new QLineEdit;
      password->setObjectName("Password");
      col->addWidget(new PasswordWidget(ctx, password, !account, std::nullopt, std::nullopt, std::nullopt, content));
      // The box and rememberFlag both start from `remember`; from then on toggled keeps the flag
      // in step with the box.
      auto* box = denseCheckBox(ctx, "Remember password", remember, content);
      QObject::connect(box, &QCheckBox::toggled, content, [rememberFlag](bool on) { rememberFlag->set(on); });
      col->addWidget(box);
    }

    OverlayDialogManager* m = &dialogManager;
    // Captures copies, since the coroutine's locals are gone by the time the user presses OK. The
    // flag and the error are plain pointers, which works because they belong to the content and
    // are read before the dialog is closed.
    auto submit = [m, alive, sessionId, close, rebuild, username, osPassword, password, rememberFlag,
                   usernameError, account, hasPassword = fields.password] {
      // Must come first: m is a plain pointer and may be followed only while the token is alive.
      if (alive.expired()) return;
      InstanceContext& c = m->context();
      // A name of blanks only counts as empty. The dialog stays open with the error under the
      // field, and nothing is sent.
      if (account && username && username->text().trimmed().isEmpty()) {
        usernameError->set(c.translator().translate("Empty Username"));
        rebuild();
        return;
      }
      // Fields that are not shown are sent as empty strings. Blanks at both ends are dropped from
      // all three values, so " bob " is sent as "bob".
      const QString user = account && username ? username->text().trimmed() : QString();
      const QString osPw = account && osPassword ? osPassword->text().trimmed() : QString();
      const QString pw = hasPassword && password ? password->text().trimmed() : QString();
      // A blank password also keeps the dialog open, but sets no error text. The account password
      // has no such check and may be sent empty.
      if (hasPassword && pw.isEmpty()) return;
      // The arguments are read here, while the fields and the flag still exist. The login is
      // started and not waited for, so the dialog closes whatever its outcome turns out to be.
      detachAwait(c.bind().sessionLogin(sessionId, user.toStdString(), osPw.toStdString(), pw.toStdString(),
                                        rememberFlag->value()),
                  &c.log(), "session_login");
      // Closing precedes the loading box, so the two are not up together. The value is nullopt for
      // a submit as well as for a cancel, because nothing here looks at the dialog's answer.
      close(std::nullopt);
      showLoggingIn(*m);
    };
    auto cancel = closeThenCloseConnection(*m, [close] { close(std::nullopt); });
    CustomAlertDialog::Fields f;
    f.title = dialogTitleRow(ctx, "Password Required", DialogTitleIcon{MaterialIcon::password, MyTheme::lightTheme().primary});
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel,
                              {.icon = materialIcon(MaterialIcon::close, 18, MyTheme::lightTheme().primary),
                               .isOutline = true}),
                 dialogButton(ctx, "OK", submit, {.icon = materialIcon(MaterialIcon::done, 18, Qt::white)})};
    // The same closures serve the buttons and the dialog's own submit and cancel, so either way in
    // passes the same checks.
    f.onSubmit = submit;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  // A dialog that could not be shown is only logged; the task still completes normally and its
  // caller is not told.
  if (result.failed()) ctx.log().print(result.errorText());
}

// Plain functions handing over the task: GCC 12 destroys the temporaries of a co_await
// operand twice.
QCoro::Task<> enterPasswordDialog(QUuid sessionId, OverlayDialogManager& dialogManager) {
  // With no account flags, connectDialog fetches the remembered choice first and leaves out the
  // name and account password.
  return connectDialog(sessionId, dialogManager, {.password = true});
}

// With the password flag off, connectDialog skips the remembered choice and shows no check box, so
// the login is sent with an empty peer password and false for remember.
QCoro::Task<> enterUserLoginDialog(QUuid sessionId, OverlayDialogManager& dialogManager) {
  ConnectDialogFields fields{.osUsername = true, .osPassword = true, .osAccountDescTip = "terminal-admin-login-tip"};
  return connectDialog(sessionId, dialogManager, std::move(fields));
}

QCoro::Task<> enterUserLoginAndPasswordDialog(QUuid sessionId, OverlayDialogManager& dialogManager) {
  // All the flags are on, so both groups appear with the gap between them. connectDialog takes the
  // fields by value, which lets this local end while the task is still suspended.
  ConnectDialogFields fields{.osUsername = true, .osPassword = true, .password = true,
                             .osAccountDescTip = "terminal-admin-login-tip"};
  return connectDialog(sessionId, dialogManager, std::move(fields));
}

// Awaits nothing: the closing co_return is what makes this a coroutine, so that it can be started
// with detach like the other prompts.
QCoro::Task<> enter2FaDialog(QUuid sessionId, OverlayDialogManager& dialogManager) {
  InstanceContext& ctx = dialogManager.context();
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  OverlayDialogManager* m = &dialogManager;
  dialogManager.dismissAll();
  auto result = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("TwoFaDialog");
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    // Starts false, since no code has been typed yet. Each edit sets it from the field's own
    // check, and the OK button follows it.
    auto* codeReady = new Rx<bool>(false);
    codeReady->setParent(content);
    auto* trust = new Rx<bool>(false);
    trust->setParent(content);
    QPointer<QLineEdit> code = new QLineEdit;
    code->setObjectName("Code");
    auto* field = new Dialog2FaField(ctx, code, nullptr, std::nullopt, ctx.translator().translate("Verification code"),
                                     {}, content);
    // The field is made before its change callback can read it.
    QObject::connect(code, &QLineEdit::textChanged, content, [codeReady, field] { codeReady->set(field->isReady()); });
    col->addWidget(field);
    // The box is offered only when the session allows trusted devices. Without it `trust` keeps
    // its false and is sent that way.
    if (ctx.bind().sessionGetEnableTrustedDevices(sessionId)) {
      auto* box = denseCheckBox(ctx, "Trust this device", false, content);
      QObject::connect(box, &QCheckBox::toggled, content, [trust](bool on) { trust->set(on); });
      col->addWidget(box);
    }
    auto submit = [m, alive, sessionId, close, code, codeReady, trust] {
      // Readiness is tested again although OK is disabled until then, because onSubmit runs this
      // closure without going through the button.
      if (alive.expired() || !codeReady->value() || !code) return;
      InstanceContext& c = m->context();
      detachAwait(c.bind().sessionSend2Fa(sessionId, code->text().trimmed().toStdString(), trust->value()), &c.log(),
                  "session_send2fa");
      close(std::nullopt);
      showLoggingIn(*m);
    };
    auto cancel = closeThenCloseConnection(*m, [close] { close(std::nullopt); });
    auto* ok = dialogButton(ctx, "OK", submit);
    bind(*codeReady, ok, [ok](bool ready) { ok->setEnabled(ready); });
    CustomAlertDialog::Fields f;
    f.title = dialogTitleRow(ctx, "enter-2fa-title");
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), ok};
    f.onSubmit = submit;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
  co_return;
}

// The strings are taken by value so that the coroutine owns its copies; showLoginDialogFor only
// has references to its caller's.
QCoro::Task<> wrongPasswordDialog(QUuid sessionId, OverlayDialogManager& dialogManager, QString type, QString title,
                                  QString text) {
  InstanceContext& ctx = dialogManager.context();
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  OverlayDialogManager* m = &dialogManager;
  dialogManager.dismissAll();
  auto result = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    // Does not close this dialog itself. connectDialog dismisses it after fetching the remembered
    // choice, so it stays visible during that wait.
    auto retry = [m, alive, sessionId] {
      if (alive.expired()) return;
      // The password dialog dismisses this one before it shows itself.
      detach(enterPasswordDialog(sessionId, *m), &m->context().log(), "enterPasswordDialog");
    };
    auto cancel = closeThenCloseConnection(*m, [close] { close(std::nullopt); });
    CustomAlertDialog::Fields f;
    f.content = msgboxContent(ctx, type, title, text);
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "Retry", retry)};
    f.onSubmit = retry;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
  co_return;
}

// Type names are matched exactly, including case. The prompts are detached, so the caller gets its
// answer without waiting for the user.
bool showLoginDialogFor(const QUuid& sessionId, OverlayDialogManager& dialogManager, const QString& type,
                        const QString& title, const QString& text) {
  DebugLog* log = &dialogManager.context().log();
  if (type == "input-password")
    detach(enterPasswordDialog(sessionId, dialogManager), log, "enterPasswordDialog");
  else if (type == "re-input-password")
    detach(wrongPasswordDialog(sessionId, dialogManager, type, title, text), log, "wrongPasswordDialog");
  else if (type == "terminal-admin-login")
    detach(enterUserLoginDialog(sessionId, dialogManager), log, "enterUserLoginDialog");
  else if (type == "terminal-admin-login-password")
    detach(enterUserLoginAndPasswordDialog(sessionId, dialogManager), log, "enterUserLoginAndPasswordDialog");
  else if (type == "input-2fa")
    detach(enter2FaDialog(sessionId, dialogManager), log, "enter2FaDialog");
  else
    return false;
  // True says that a prompt was started, not that it was answered or even that its dialog could be
  // shown.
  return true;
}

}  // namespace korvane
