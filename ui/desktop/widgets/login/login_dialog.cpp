/*
 * Runs the account flows: sign-in by password or identity provider, entry of a verification code,
 * and confirmation of sign-out. loginDialog keeps one open sign-in per instance and lets later
 * callers wait for its result, while openLoginDialog builds the widgets and starts the coroutines
 * that do the work. Those coroutines hold the dialog's state through a QPointer and test it after
 * waiting, since the dialog may be gone by then. handleLoginResponse interprets the server's
 * reply: it stores a token, asks for a code or sets an error.
 */
#include "desktop/widgets/login/login_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <coroutine>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "desktop/widgets/login/oidc_auth.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr int kMinWidth = 400;
constexpr int kFullPageBelow = 520;
constexpr char16_t kMailGlyph = 0xE0BE;

// The result of the open sign-in dialog, shared by every caller.
struct LoginDialogShared;

// One sign-in in flight, its outcome and the coroutines waiting for it. The instance's slot, the
// running task and each awaiter share ownership, so it lasts until the last of them lets go.
struct PendingLogin {
  LoginDialogShared* owner = nullptr;  // cleared when the instance goes
  bool done = false;
  std::optional<bool> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;

  // Publishes the outcome and wakes the waiters. done is set first, so a caller that awaits from
  // here on does not suspend and cannot be left in a list that was already emptied.
  void finish() {
    done = true;
    // Ended with its window: the loop may not turn again, so the callers unwind now.
    bool windowGone = false;
    // An exception_ptr shows its type only when rethrown, so this throws and catches locally just
    // to recognise Cancelled.
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const Cancelled&) {
        windowGone = true;
      } catch (...) {
      }
    }
    // The list is emptied before anything resumes, so code run by a resumed waiter cannot alter
    // the vector being walked. Outside the cancelled case each waiter resumes from the event loop,
    // not inside this call.
    for (std::coroutine_handle<> h : std::exchange(waiters, {})) {
      if (windowGone)
        h.resume();
      else
        QTimer::singleShot(0, qApp, [h] { h.resume(); });
    }
  }
  struct Awaiter {
    std::shared_ptr<PendingLogin> p;
    bool await_ready() const noexcept { return p->done; }
    void await_suspend(std::coroutine_handle<> h) { p->waiters.push_back(h); }
    std::optional<bool> await_resume() const {
      // Each waiter gets the same exception, so all joined callers see the same failure.
      if (p->error) std::rethrow_exception(p->error);
      return p->value;
    }
  };
};

// The instance's one open sign-in. It goes with the instance, possibly before the dialog's
// task has unwound: the task then finds its owner gone instead of touching freed memory.
struct LoginDialogShared {
  explicit LoginDialogShared(InstanceContext&) {}
  ~LoginDialogShared() {
    // Only the back pointer is cleared. The task holds its own reference to the pending sign-in
    // and still finishes it for the waiters.
    if (pending) pending->owner = nullptr;
  }
  std::shared_ptr<PendingLogin> pending;
};

struct OptionsError {
  QString text;
  // Hides the network tip in fillOidcArea, leaving the error text and Retry.
  bool refused = false;  // a RequestException
};

// The state of one open sign-in dialog.
struct LoginState : QObject {
  std::optional<QString> userError;
  std::optional<QString> passwordError;
  bool inProgress = false;
  // The name of the running sign-in, empty when idle. The password login and the provider
  // controller share it, so onLogin can refuse to start while a provider sign-in runs.
  std::shared_ptr<Rx<QString>> currentOp = std::make_shared<Rx<QString>>();
  std::vector<ConfigOP> options;
  std::optional<OptionsError> optionsError;
  bool optionsLoading = false;
  std::shared_ptr<OidcAuthController> controller;
  QPointer<QLineEdit> userName;
  QPointer<QLineEdit> password;
  // Refreshes the bound views; rebuildOidc below instead refills the provider area with new
  // widgets.
  std::function<void()> rebuild;
  std::function<void()> rebuildOidc;
  DialogClose<bool> close;
  Timer refocus;
};

QString text(const std::exception& e) { return QString::fromUtf8(e.what()); }

QWidget* titleRow(InstanceContext& ctx, std::function<void()> onClose) {
  auto* row = new QWidget;
  row->setObjectName("LoginTitle");
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(dialogTitle(ctx, "Login"), 1);
  auto* close = new QToolButton(row);
  close->setObjectName("LoginClose");
  close->setIcon(materialIcon(MaterialIcon::close, 20, QColor(0x80, 0x80, 0x80)));
  close->setAutoRaise(true);
  close->setCursor(Qt::PointingHandCursor);
  close->setStyleSheet("QToolButton { border: none; border-radius: 4px; } QToolButton:hover { background: #E53935; }");
  QObject::connect(close, &QToolButton::clicked, row, [onClose] { onClose(); });
  l->addWidget(close);
  return row;
}

// Loads the provider list and redraws the area before and after the query. An earlier error stays
// set while a retry runs, which is what makes fillOidcArea show the progress bar and a disabled
// Retry. On the first load there is neither error nor option yet, so the area stays empty.
QCoro::Task<> fetchLoginOptions(InstanceContext& ctx, UserModel& model, QPointer<LoginState> state) {
  if (!state) co_return;
  state->optionsLoading = true;
  state->rebuildOidc();
  std::vector<ConfigOP> ops;
  std::optional<OptionsError> error;
  try {
    auto query = model.queryOidcLoginOptions();
    std::vector<Json> maps = co_await query;
    for (const Json& m : maps) ops.push_back(ConfigOP::fromJson(m));
  } catch (const Cancelled&) {
    throw;  // the model or the window went: nothing of it may be touched
  } catch (const RequestException& e) {
    ctx.log().print("queryOidcLoginOptions failed: " + e.error.toStdString());
    error = OptionsError{e.error, true};
  } catch (const std::exception& e) {
    ctx.log().print(std::string("queryOidcLoginOptions failed: ") + e.what());
    error = OptionsError{text(e), false};
  }
  // The dialog may have closed during the query; its state must not be touched after that.
  if (!state) co_return;
  // A failed query keeps the earlier options, though the area shows the error instead. After a
  // success the assignment below clears the old error, because the local one is empty.
  if (!error) state->options = std::move(ops);
  state->optionsError = error;
  state->optionsLoading = false;
  state->rebuildOidc();
}

// The OIDC area, rebuilt from the options, their error and their loading flag.
void fillOidcArea(InstanceContext& ctx, UserModel& model, LoginState* state, QWidget* area,
                  std::function<void(const Json&)> onAuthBody) {
  // Taken out at once, deleted later: the Retry button that asked for this is still in
  // its click.
  const QObjectList old = area->children();
  // Walks a copy of the child list, since retiring a widget can change the original. The list also
  // contains the layout, which the cast skips so that it remains for the new widgets.
  for (QObject* child : old)
    if (auto* w = qobject_cast<QWidget*>(child)) retireView(w);
  auto* col = qobject_cast<QVBoxLayout*>(area->layout());
  Translator& tr = ctx.translator();
  // With an error, the area shows a progress bar and a disabled Retry while loading, or an enabled
  // Retry and the error text when idle. Without one, it shows the provider buttons, or nothing if
  // the list is empty.
  if (state->optionsError) {
    if (state->optionsLoading) {
      QProgressBar* bar = linearProgress(area);
      bar->show();
      col->addWidget(bar);
    }
    if (!state->optionsLoading && !state->optionsError->refused) {
      auto* tip = new QLabel(tr.translate("network_error_tip"), area);
      tip->setObjectName("NetworkErrorTip");
      tip->setWordWrap(true);
      col->addWidget(tip);
    }
    auto* retry = new QPushButton(tr.translate("Retry"), area);
    retry->setObjectName("OptionsRetry");
    retry->setFlat(true);
    retry->setEnabled(!state->optionsLoading);
    QPointer<LoginState> s(state);
    InstanceContext* c = &ctx;
    UserModel* m = &model;
    QObject::connect(retry, &QPushButton::clicked, area, [c, m, s] {
      // The state is checked at click time, and the loading flag prevents a second query beside a
      // running one.
      if (s && !s->optionsLoading) detach(fetchLoginOptions(*c, *m, s), &c->log(), "login options");
    });
    col->addWidget(retry, 0, Qt::AlignHCenter);
    if (!state->optionsLoading) {
      auto* err = new QLabel(state->optionsError->text, area);
      err->setObjectName("OptionsError");
      err->setWordWrap(true);
      err->setTextInteractionFlags(Qt::TextSelectableByMouse);
      err->setStyleSheet("QLabel { color: #F44336; }");
      col->addWidget(err);
    }
    return;
  }
  if (state->options.empty()) return;
  auto* orLabel = new QLabel(tr.translate("or"), area);
  orLabel->setObjectName("OidcOr");
  orLabel->setAlignment(Qt::AlignCenter);
  col->addWidget(orLabel);
  // The hooks hold the controller weakly, so the widget does not prolong its life. Once it is
  // gone, start and cancel answer false and canStart refuses.
  std::weak_ptr<OidcAuthController> weak = state->controller;
  OidcHooks hooks;
  hooks.currentOp = state->currentOp;
  // This is a plain pointer into the controller, so the controller has to live as long as the
  // widget uses it.
  hooks.cancelling = &state->controller->cancelling;
  hooks.onStart = [weak](QString name) -> QCoro::Task<bool> {
    // The strong reference stays in the coroutine's frame, which keeps the controller alive until
    // the awaited start has ended.
    auto ctl = weak.lock();
    if (!ctl) co_return false;
    auto task = ctl->start(name);
    co_return co_await task;
  };
  hooks.onCancel = [weak](QString name) -> QCoro::Task<bool> {
    auto ctl = weak.lock();
    if (!ctl) co_return false;
    auto task = ctl->cancelCurrent(name);
    co_return co_await task;
  };
  hooks.canStart = [weak] {
    auto ctl = weak.lock();
    return ctl && ctl->canStart();
  };
  hooks.onAuthBody = std::move(onAuthBody);
  col->addWidget(new LoginWidgetOP(ctx, state->options, std::move(hooks), area), 0, Qt::AlignHCenter);
}

// Signs in with the two fields. Empty input sets the field's error and returns before currentOp is
// claimed, so the user can correct it and submit again.
QCoro::Task<> onLogin(InstanceContext& ctx, UserModel& model, QPointer<LoginState> state) {
  if (!state || !state->userName || !state->password) co_return;
  // The dialog's submit action calls this as well as the button, so disabling the button alone
  // would not stop a second login during a running one.
  if (!state->currentOp->value().isEmpty() || state->inProgress) co_return;
  Translator& tr = ctx.translator();
  const QString user = state->userName->text();
  const QString password = state->password->text();
  if (user.isEmpty()) {
    state->userError = tr.translate("Username missed");
    state->rebuild();
    co_return;
  }
  if (password.isEmpty()) {
    state->passwordError = tr.translate("Password missed");
    state->rebuild();
    co_return;
  }
  // Claimed before the first wait, so a second submit is turned away by the check above. Each path
  // on which the dialog survives must release it at the end.
  state->currentOp->set(kPasswordSignInOp);
  state->inProgress = true;
  state->rebuild();
  std::optional<QString> error;
  try {
    LoginRequest request;
    request.username = user;
    request.password = password;
    request.type = "account";
    auto make = model.makeLoginRequest(std::move(request));
    LoginRequest full = co_await make;
    auto login = model.login(std::move(full));
    LoginResponse resp = co_await login;
    // If the dialog closed while the request was out, the reply is dropped here and no token is
    // stored.
    if (state) {
      LoginReplyHooks hooks;
      // Only records the error; the rebuild at the end of onLogin displays it.
      hooks.setPasswordError = [state](QString e) {
        if (state) state->passwordError = std::move(e);
      };
      // Hides the progress bar while the code dialog is open. currentOp stays set until
      // handleLoginResponse returns, so the Login button remains disabled in the meantime.
      hooks.clearInProgress = [state] {
        if (!state) return;
        state->inProgress = false;
        state->rebuild();
      };
      hooks.close = [state] {
        if (state && state->close) state->close(true);
      };
      auto handle = handleLoginResponse(ctx, model, std::move(resp), true, std::move(hooks));
      co_await handle;
    }
  } catch (const RequestException& e) {
    error = tr.translate(e.error);
  } catch (const std::exception& e) {
    error = "Unknown Error: " + text(e);
  }
  if (!state) co_return;
  // Assigned only when an exception was caught; an unconditional assignment would wipe an error
  // that the reply handler has set through its hook.
  if (error) state->passwordError = error;
  state->currentOp->set(QString());
  state->inProgress = false;
  state->rebuild();
}

// Shows the dialog, waits for its result, shuts the provider controller down and then refreshes
// the other models. All callers reach it through loginDialog, which keeps it to one at a time.
QCoro::Task<std::optional<bool>> openLoginDialog(InstanceContext& ctx, UserModel& model) {
  OverlayDialogManager& manager = dialogManagerOf(ctx);
  auto holder = std::make_shared<QPointer<LoginState>>();
  // A second owner outside the dialog, so the controller can still be closed after the dialog's
  // state is destroyed.
  std::shared_ptr<OidcAuthController> controller;
  InstanceContext* c = &ctx;
  UserModel* m = &model;
  auto result = manager.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget* host) -> QWidget* {
    Translator& tr = ctx.translator();
    auto* content = new QWidget;
    content->setObjectName("LoginDialog");
    content->setMinimumWidth(kMinWidth);
    auto* state = new LoginState;
    state->setParent(content);
    *holder = state;
    state->controller = std::make_shared<OidcAuthController>(ctx, state->currentOp);
    controller = state->controller;
    state->rebuild = rebuild;
    state->close = close;
    // Work that can outlast the dialog takes this guarded pointer. Views inside content capture
    // the raw state, which is a child of the same widget.
    QPointer<LoginState> s(state);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);

    // User name and password.
    state->userName = new QLineEdit;
    state->userName->setObjectName("UserName");
    if (auto info = model.getLocalUserInfo()) {
      auto name = info->find("name");
      // The type check matters because get<std::string>() throws on a JSON value that is not a
      // string; such a name leaves the field empty.
      if (name != info->end() && name->is_string()) state->userName->setText(QString::fromStdString(name->get<std::string>()));
    }
    DialogTextFieldOptions uo;
    uo.prefixIcon = materialIcon(MaterialIcon::accountCircle, 20, QColor(0x80, 0x80, 0x80));
    auto* userField = new DialogTextField(state->userName, std::nullopt, tr.translate("Username"), std::move(uo), content);
    bindView(userField, [userField, state] { userField->setErrorText(state->userError); });
    // textEdited fires for typing but not for setText, so only the user's own edits clear the
    // error. Rebuilding is skipped when there was no error to remove.
    QObject::connect(state->userName, &QLineEdit::textEdited, content, [state] {
      if (!state->userError) return;
      state->userError.reset();
      state->rebuild();
    });
    col->addWidget(userField);

    state->password = new QLineEdit;
    state->password->setObjectName("Password");
    auto* passwordField = new PasswordWidget(ctx, state->password, false, tr.translate("Enter your password"),
                                             std::nullopt, tr.translate("Password"), content);
    bindView(passwordField, [passwordField, state] { passwordField->setErrorText(state->passwordError); });
    QObject::connect(state->password, &QLineEdit::textEdited, content, [state] {
      if (!state->passwordError) return;
      state->passwordError.reset();
      state->rebuild();
    });
    col->addWidget(passwordField);

    QProgressBar* progress = linearProgress(content);
    progress->setObjectName("LoginProgress");
    bindView(progress, [progress, state] { progress->setVisible(state->inProgress); });
    col->addWidget(progress);

    // Shared by the Login button and the dialog's submit action, so both pass through the checks
    // in onLogin.
    auto submit = [c, m, s] { detach(onLogin(*c, *m, s), &c->log(), "login"); };
    auto* login = new QPushButton(tr.translate("Login"), content);
    login->setObjectName("LoginButton");
    login->setMinimumWidth(200);
    QObject::connect(login, &QPushButton::clicked, content, submit);
    bindView(login, [login, state] { login->setEnabled(state->currentOp->value().isEmpty() && !state->inProgress); });
    // A provider sign-in changes currentOp without going through this dialog's rebuild, so the
    // button also listens to the value directly.
    state->currentOp->listen(login, [login, state] {
      login->setEnabled(state->currentOp->value().isEmpty() && !state->inProgress);
    });
    col->addWidget(login, 0, Qt::AlignHCenter);

    // The identity providers.
    auto* oidc = new QWidget(content);
    oidc->setObjectName("ThirdAuthArea");
    auto* oc = new QVBoxLayout(oidc);
    oc->setContentsMargins(0, 8, 0, 0);
    col->addWidget(oidc);
    auto onAuthBody = [c, m, s](const Json& body) {
      std::optional<LoginResponse> resp;
      try {
        resp = m->getLoginResponseFromAuthBody(body);
      } catch (const std::exception& e) {
        // Only the parser's message: the body can carry the access token.
        c->log().print(std::string("Failed to parse oidc login body: ") + e.what());
      }
      // Closing comes first, and the reply is then handled detached with empty hooks, as there is
      // no longer a dialog to update.
      if (s && s->close) s->close(true);
      if (resp) {
        // The core stores the token of a provider sign-in itself.
        detach(handleLoginResponse(*c, *m, std::move(*resp), false, {}), &c->log(), "oidc login");
      }
    };
    state->rebuildOidc = [c, m, state, oidc, onAuthBody] { fillOidcArea(*c, *m, state, oidc, onAuthBody); };

    auto cancel = [state] {
      // Closes with false, whereas the code and sign-out dialogs close with no value when
      // cancelled.
      state->inProgress = false;
      state->close(false);
    };
    CustomAlertDialog::Fields f;
    // A host 519 wide gets the full-page form and one 520 wide does not; without a host the dialog
    // is never full page.
    f.fullScreen = host && host->width() < kFullPageBelow;
    f.title = titleRow(ctx, cancel);
    f.content = content;
    f.onSubmit = submit;
    f.onCancel = cancel;
    auto* dialog = new CustomAlertDialog(std::move(f));
    // The options query starts once the dialog is set up.
    QTimer::singleShot(0, content, [c, m, s] {
      if (s) detach(fetchLoginOptions(*c, *m, s), &c->log(), "login options");
    });
    QPointer<QLineEdit> user = state->userName;
    QTimer::singleShot(0, content, [user] {
      if (user) user->setFocus();
    });
    // This timer has no widget as its context, unlike the two above, so the guarded pointer is
    // what protects the callback once the field is gone.
    state->refocus = singleShot(ctx.timers(), 100, [user] {
      if (user) user->setFocus();
    });
    return dialog;
  });
  std::optional<bool> value;
  std::exception_ptr failure;
  try {
    value = co_await result;
  } catch (...) {
    // The exception is kept for later because co_await is not allowed inside a catch block, and
    // the controller has to be closed on failure as well as on success.
    failure = std::current_exception();
  }
  // Stays null if the builder never ran, for example when showing the dialog failed.
  if (controller) {
    auto closing = controller->close();
    co_await closing;
  }
  if (failure) std::rethrow_exception(failure);
  // Tests that there is a result, not that it is true: closing with false also refreshes the other
  // models, while an empty result does not.
  if (value) {
    auto pull = m->updateOtherModels();
    co_await pull;
  }
  co_return value;
}

}  // namespace

// Handles a reply by its type: access_token ends the sign-in, email_check asks for a code, and
// anything else, a missing type included, sets an error. Unset hooks are skipped, so it also works
// without a dialog. The reply and hooks are taken by value to stay alive in the coroutine's frame
// across the waits.
QCoro::Task<> handleLoginResponse(InstanceContext& ctx, UserModel& model, LoginResponse resp, bool storeToken,
                                  LoginReplyHooks hooks) {
  auto setError = [&](QString e) {
    if (hooks.setPasswordError) hooks.setPasswordError(std::move(e));
  };
  const QString type = resp.type.value_or(QString());
  if (type == "access_token") {
    if (!resp.access_token) co_return;
    if (storeToken) {
      // The token and the user info are both written before close runs, so whoever continues on
      // the dialog's result finds them stored.
      auto token = ctx.bind().mainSetLocalOption("access_token", resp.access_token->toStdString());
      co_await token;
      // Without a user an empty object is written, which replaces whatever user info was stored
      // before.
      const std::string info = resp.user ? resp.user->toJson().dump() : Json::object().dump();
      auto stored = ctx.bind().mainSetLocalOption("user_info", info);
      co_await stored;
    }
    if (hooks.close) hooks.close();
    co_return;
  }
  if (type == "email_check") {
    bool email = false;
    // A missing tfa_type or "email_check" asks for the mailed code, "tfa_check" for the two-factor
    // code; any other value is an error.
    if (!resp.tfa_type || *resp.tfa_type == "email_check") {
      email = true;
    } else if (*resp.tfa_type != "tfa_check") {
      setError("Failed, bad tfa type from server");
      co_return;
    }
    if (hooks.clearInProgress) hooks.clearInProgress();
    auto dialog = verificationCodeDialog(ctx, model, resp.user, resp.secret.value_or(QString()), email);
    std::optional<bool> verified = co_await dialog;
    // A cancelled code dialog yields no value, which is not equal to true, so the login dialog
    // stays open for another try.
    if (verified == true && hooks.close) hooks.close();
    co_return;
  }
  setError("Failed, bad response from server");
}

QCoro::Task<std::optional<bool>> loginDialog(InstanceContext& ctx) { return loginDialog(ctx, userModelOf(ctx)); }

// Joins the instance's open sign-in or starts one. A caller that joins gets the result of the
// dialog already open, which uses the first caller's user model and not the one passed here.
QCoro::Task<std::optional<bool>> loginDialog(InstanceContext& ctx, UserModel& user) {
  LoginDialogShared& shared = ctx.single<LoginDialogShared>();
  std::shared_ptr<PendingLogin> pending = shared.pending;
  if (!pending) {
    pending = std::make_shared<PendingLogin>();
    // Slot and back pointer are set before the task is spawned, so a task that ends at once can
    // already clear them.
    pending->owner = &shared;
    shared.pending = pending;
    spawn(
        [&ctx, &user, pending]() -> QCoro::Task<> {
          try {
            auto open = openLoginDialog(ctx, user);
            pending->value = co_await open;
          } catch (...) {
            pending->error = std::current_exception();
          }
          // The slot is freed before the waiters wake; otherwise a caller that asks for a new
          // sign-in on resuming would join this finished one. The owner is null when the instance
          // went first.
          if (LoginDialogShared* owner = pending->owner; owner && owner->pending == pending) {
            owner->pending.reset();
            pending->owner = nullptr;
          }
          pending->finish();
        },
        &ctx.log(), "loginDialog");
  }
  // If the task has already finished, this does not suspend and returns the stored outcome
  // directly.
  PendingLogin::Awaiter joined{pending};
  co_return co_await joined;
}

namespace {

struct CodeState : QObject {
  std::optional<QString> error;
  bool inProgress = false;
};

}  // namespace

// Asks for a mailed or two-factor code and sends it with the secret from the first reply. Gives
// true once a token is stored and no value on cancel; a failed attempt keeps the dialog open with
// the error in the field.
QCoro::Task<std::optional<bool>> verificationCodeDialog(InstanceContext& ctx, UserModel& model,
                                                        std::optional<UserPayload> user, QString secret,
                                                        bool isEmailCode) {
  OverlayDialogManager& manager = dialogManagerOf(ctx);
  InstanceContext* c = &ctx;
  UserModel* m = &model;
  auto result = manager.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("VerificationCodeDialog");
    auto* state = new CodeState;
    state->setParent(content);
    QPointer<CodeState> s(state);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    if (isEmailCode && user) {
      auto* email = new QLineEdit;
      email->setObjectName("Email");
      email->setText(user->email);
      email->setReadOnly(true);
      DialogTextFieldOptions eo;
      eo.prefixIcon = materialIcon(kMailGlyph, 20, QColor(0x80, 0x80, 0x80));
      col->addWidget(new DialogTextField(email, std::nullopt, "Email", std::move(eo), content));
    }
    QPointer<QLineEdit> code = new QLineEdit;
    code->setObjectName("Code");
    // The field needs the submit callback when constructed, and the callback needs the field. This
    // shared slot is handed out first and filled below; it must be filled before use, as calling
    // an empty std::function throws.
    auto verify = std::make_shared<std::function<void()>>();
    auto onChanged = [state, rebuild] {
      if (!state->error) return;
      state->error.reset();
      rebuild();
    };
    ValidationField* field = nullptr;
    if (isEmailCode) {
      auto* f = new DialogEmailCodeField(ctx, code, std::nullopt, onChanged, [verify] { (*verify)(); }, content);
      bindView(f, [f, state] { f->setErrorText(state->error); });
      field = f;
    } else {
      auto* f = new Dialog2FaField(ctx, code, onChanged, std::nullopt, std::nullopt, [verify] { (*verify)(); }, content);
      bindView(f, [f, state] { f->setErrorText(state->error); });
      field = f;
    }
    col->addWidget(field);
    QProgressBar* progress = linearProgress(content);
    progress->setObjectName("VerifyProgress");
    bindView(progress, [progress, state] { progress->setVisible(state->inProgress); });
    col->addWidget(progress);

    QPointer<ValidationField> fp(field);
    *verify = [c, m, s, fp, close, rebuild, user, secret, isEmailCode] {
      // The field, the Verify button and the dialog's submit action all arrive here, so
      // completeness and a running request are checked in this one place.
      if (!s || !fp || !fp->isReady() || s->inProgress) return;
      const QString typed = fp->text();
      s->inProgress = true;
      rebuild();
      // The task captures its values by copy, so it can finish after the dialog and its widgets
      // are gone.
      spawn(
          [c, m, s, close, rebuild, user, secret, isEmailCode, typed]() -> QCoro::Task<> {
            Translator& tr = c->translator();
            std::optional<QString> error;
            try {
              LoginRequest request;
              if (user) request.username = user->name;
              request.type = "email_code";
              request.verificationCode = typed;
              // Both kinds use the type "email_code". A typed "123456" goes into verificationCode
              // either way and also into tfaCode for a two-factor code.
              if (!isEmailCode) request.tfaCode = typed;
              request.secret = secret;
              auto make = m->makeLoginRequest(std::move(request));
              LoginRequest full = co_await make;
              auto login = m->login(std::move(full));
              LoginResponse resp = co_await login;
              if (resp.type == QString("access_token")) {
                if (resp.access_token) {
                  // The token is stored even if the dialog was closed during the request; only the
                  // closing depends on the dialog's state.
                  auto stored = c->bind().mainSetLocalOption("access_token", resp.access_token->toStdString());
                  co_await stored;
                  if (s) close(true);
                  co_return;
                }
              } else {
                error = "Failed, bad response from server";
              }
            } catch (const RequestException& e) {
              error = tr.translate(e.error);
            } catch (const std::exception& e) {
              error = "Unknown Error: " + text(e);
            }
            // The state goes with the dialog's content, so nothing below may run once the dialog
            // has closed.
            if (!s) co_return;
            if (error) s->error = error;
            s->inProgress = false;
            rebuild();
          },
          &c->log(), "verify code");
    };
    auto cancel = [close] { close(std::nullopt); };
    auto* verifyButton = dialogButton(ctx, "Verify", [verify] { (*verify)(); });
    verifyButton->setObjectName("Verify");
    // Used twice, because two things change the answer: a rebuild reports the progress flag, and
    // textChanged reports each edit of the code.
    auto refreshButton = [verifyButton, fp, state] {
      verifyButton->setEnabled(fp && fp->isReady() && !state->inProgress);
    };
    bindView(verifyButton, refreshButton);
    QObject::connect(code.data(), &QLineEdit::textChanged, verifyButton, refreshButton);
    auto* cancelButton = dialogButton(ctx, "Cancel", cancel, {.isOutline = true});
    cancelButton->setObjectName("Cancel");
    CustomAlertDialog::Fields f;
    f.title = dialogTitle(ctx, "Verification code");
    f.content = content;
    f.maxContentWidth = 300;
    f.actions = {cancelButton, verifyButton};
    f.onSubmit = [verify] { (*verify)(); };
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  co_return co_await result;
}

void logOutConfirmDialog(InstanceContext& ctx) { logOutConfirmDialog(ctx, userModelOf(ctx)); }

// Asks before signing out. The OK handler carries the outcome, so the function returns without
// waiting for the dialog.
void logOutConfirmDialog(InstanceContext& ctx, UserModel& model) {
  OverlayDialogManager& manager = dialogManagerOf(ctx);
  InstanceContext* c = &ctx;
  UserModel* m = &model;
  auto result = manager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto ok = [c, m, close] {
      // The dialog closes before the sign-out starts, and the sign-out runs detached using only
      // the model and the log.
      close(true);
      detach(m->logOut(), &c->log(), "logOut");
    };
    auto* content = createDialogContent(ctx, ctx.translator().translate("logout_tip"));
    auto* cancelButton = dialogButton(ctx, "Cancel", [close] { close(std::nullopt); }, {.isOutline = true});
    cancelButton->setObjectName("Cancel");
    auto* okButton = dialogButton(ctx, "OK", ok);
    okButton->setObjectName("OK");
    CustomAlertDialog::Fields f;
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {cancelButton, okButton};
    f.onSubmit = ok;
    f.onCancel = [close] { close(std::nullopt); };
    return new CustomAlertDialog(std::move(f));
  });
  // The result is not awaited, so only a failure already known when show returns is logged here.
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace korvane
