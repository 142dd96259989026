/*
 * Shows the one-time password with its reveal, refresh and change buttons, and builds the dialog
 * that sets or removes the permanent password. The board's buttons change the shared reveal flag
 * or call the core; listeners on that flag and on the server model lead to rebuild(), which
 * derives the display afresh. In the dialog, callbacks write typed text and errors into one state
 * object and then ask for a rebuild. Submitting goes through checkNewPassword() to store(), which
 * awaits the core and then closes the dialog or shows a failure.
 */
#include "desktop/widgets/password_board.hpp"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "common/tasks.hpp"
#include "common/widgets/animated_rotation_widget.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/style.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/server_model/server_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

namespace {

constexpr const char* kBoth = "use-both-passwords";
constexpr const char* kPermanent = "use-permanent-password";
constexpr const char* kTemporary = "use-temporary-password";
constexpr const char* kButtonLook =
    "QPushButton { background: transparent; border: none; color: #BDBDBD; padding: 0 2px; min-height: 0; }"
    " QPushButton:hover { color: palette(window-text); }";

// A glyph drawn as an icon, turned by the given angle.
QIcon glyphIcon(QChar glyph, int size, double degrees) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // With the origin moved to the centre, the glyph turns about its own middle. For size 18 the
  // text rectangle then runs from -9 to 9 both ways, and the font is 16 pixels high.
  p.translate(size / 2.0, size / 2.0);
  p.rotate(degrees);
  QFont f;
  f.setPixelSize(size - 2);
  p.setFont(f);
  p.setPen(QColor(0xBD, 0xBD, 0xBD));
  p.drawText(QRectF(-size / 2.0, -size / 2.0, size, size), Qt::AlignCenter, QString(glyph));
  return QIcon(pm);
}

// The state keeps "no error" as an empty string, while the text fields are given an absent value
// for it.
std::optional<QString> errorOrNone(const QString& e) { return e.isEmpty() ? std::nullopt : std::optional<QString>(e); }

// One open dialog's state.
struct SetPasswordState : QObject {
  // Holds the trimmed password text; the strength indicator and the rule chips follow it.
  Rx<QString> passwordText;
  QString passwordError;
  QString confirmationError;
  bool canSubmit = false;
  // True while a store call is under way; submit and remove do nothing during that time.
  bool busy = false;
};

}  // namespace

// A stored value that is neither of the two exact names, such as an unknown one, counts as both
// passwords.
QString verificationMethodOf(const QString& stored) {
  if (stored == kTemporary || stored == kPermanent) return stored;
  return kBoth;
}

// False when connections are approved by click or when only the permanent password is accepted. An
// unknown stored method gives true, since it is read as both, unless the approve mode is "click".
bool showOneTime(const ServerModel& server) {
  return server.approveMode() != "click" && verificationMethodOf(server.storedVerificationMethod()) != kPermanent;
}

// ---- board ----

PasswordBoard::PasswordBoard(InstanceContext& ctx, std::shared_ptr<Rx<bool>> revealed, QWidget* parent)
    : QWidget(parent), ctx_(ctx), revealed_(std::move(revealed)) {
  if (std::shared_ptr<FFI> ffi = ctx.globalFFI()) server_ = &ffi->serverModel();
  setObjectName("PasswordBoard");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 4, 16, 4);
  auto* bar = new QFrame(this);
  bar->setFixedSize(2, 52);
  bar->setStyleSheet("background: palette(highlight);");
  row->addWidget(bar);
  auto* col = new QVBoxLayout;
  col->setContentsMargins(8, 0, 0, 0);
  auto* title = new QLabel(this);
  title->setObjectName("PasswordBoardTitle");
  bindText(title, translated(ctx, "One-time Password"));
  col->addWidget(title);
  auto* line = new QHBoxLayout;
  field_ = new QLineEdit(this);
  field_->setObjectName("OneTimePassword");
  field_->setReadOnly(true);
  field_->setFrame(false);
  QFont f = field_->font();
  f.setPixelSize(15);
  field_->setFont(f);
  // A bare text: the application's boxed field would not fit beside the accent bar.
  field_->setStyleSheet(
      "QLineEdit { lineedit-password-character: 8226; background: transparent; border: none; padding: 0; }");
  field_->installEventFilter(this);
  line->addWidget(field_, 1);

  reveal_ = new QPushButton(this);
  reveal_->setObjectName("RevealPassword");
  reveal_->setFlat(true);
  reveal_->setStyleSheet(kButtonLook);
  // Sets only the shared flag; the listener below does the redrawing, so a change made by another
  // holder of the flag is shown here too.
  connect(reveal_, &QPushButton::clicked, this, [this] { revealed_->set(!revealed_->value()); });
  line->addWidget(reveal_);

  // The button callbacks that call the core or open the dialog capture the context, not the board,
  // so their work does not depend on the board staying alive.
  InstanceContext* c = &ctx_;
  auto* refresh = new AnimatedRotationWidget(
      ctx.timers(), glyphIcon(QChar(0x21BB), 18, 180), ctx.translator().translate("Refresh Password"),
      [c] { detachAwait(c->bind().mainUpdateTemporaryPassword(), &c->log(), "main_update_temporary_password"); },
      {}, this);
  refresh->setObjectName("RefreshPassword");
  refresh_ = refresh;
  line->addWidget(refresh);

  if (!ctx.bind().isDisableSettings()) {
    edit_ = new QPushButton(QString(QChar(0x270E)), this);
    edit_->setObjectName("ChangePassword");
    edit_->setFlat(true);
    edit_->setStyleSheet(kButtonLook);
    edit_->setToolTip(ctx.translator().translate("Change Password"));
    connect(edit_, &QPushButton::clicked, this, [c] {
      // An admin profile is taken to the safety settings page; other profiles get the dialog.
      if (userModelOf(*c).accessProfile() == AccessProfile::admin)
        DesktopSettingPage::switch2page(*c, SettingsTabKey::safety);
      else
        detach(setPasswordDialog(*c), &c->log(), "setPasswordDialog");
    });
    line->addWidget(edit_);
  }
  col->addLayout(line);
  row->addLayout(col, 1);

  if (server_) server_->listen(this, [this] { rebuild(); });
  revealed_->listen(this, [this] { rebuild(); });
  rebuild();
}

void PasswordBoard::rebuild() {
  // Without a global session nothing is known yet: the board waits, showing "-".
  const bool oneTime = server_ && showOneTime(*server_);
  const QString password = server_ ? server_->serverPasswd() : QStringLiteral("-");
  // Masking applies just while the one-time password is in use. Otherwise the text has normal
  // echo, and the reveal and refresh buttons are hidden.
  const bool hidden = oneTime && !revealed_->value();
  field_->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
  // QLineEdit::setText() moves the cursor and drops the selection, so an unchanged password is
  // left alone when only the reveal flag has changed.
  if (field_->text() != password) field_->setText(password);
  reveal_->setVisible(oneTime);
  reveal_->setText(QString(QChar(hidden ? 0x25C9 : 0x2298)));
  reveal_->setProperty("revealed", !hidden);
  refresh_->setVisible(oneTime);
}

bool PasswordBoard::eventFilter(QObject* watched, QEvent* e) {
  if (watched == field_ && e->type() == QEvent::MouseButtonDblClick) {
    if (server_ && showOneTime(*server_)) {
      // Copies from the model, not from the field, so it works while the password is masked.
      QGuiApplication::clipboard()->setText(server_->serverPasswd());
      showToast(ctx_, ctx_.translator().translate("Copied"));
    }
    // The double-click is consumed even when nothing was copied, which keeps the line edit from
    // selecting a word.
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

// ---- set-password dialog ----

PasswordCheck checkNewPassword(InstanceContext& ctx, const QString& passwordText, const QString& confirmation) {
  Translator& tr = ctx.translator();
  PasswordCheck out;
  const QString password = passwordText.trimmed();
  // An empty password skips the rules, so two blank texts pass with store set and an empty
  // password. Blank password with confirmation "x" fails below as a mismatch.
  if (!password.isEmpty()) {
    QStringList failing;
    // Collects the names of the broken rules first, so that one message lists them together. The
    // confirmation is compared only once the rules pass, so at most one of the two errors is set.
    for (auto& rule : passwordRules())
      if (!rule->validate(password)) failing << rule->name(ctx);
    if (!failing.isEmpty()) {
      out.passwordError = tr.translate("Prompt") + ": " + failing.join(", ");
      return out;
    }
  }
  // Both sides are trimmed, so "abc " and " abc" count as identical.
  if (confirmation.trimmed() != password) {
    out.confirmationError = tr.translate("Prompt") + ": " + tr.translate("The confirmation is not identical.");
    return out;
  }
  out.store = true;
  out.password = password;
  return out;
}

// Asks the core about the existing passwords before building the dialog, because they decide the
// notice and the Remove button. The dialog's result is not awaited, so its callbacks capture
// values and the context pointer, not this coroutine's locals. notEmptyCallback runs after a
// non-empty password has been stored, just before the dialog closes.
QCoro::Task<> setPasswordDialog(InstanceContext& ctx, std::function<void()> notEmptyCallback) {
  auto& core = ctx.bind();
  auto localCall = core.mainGetCommon("local-permanent-password-set");
  std::string local = co_await localCall;
  auto presetCall = core.mainGetCommon("permanent-password-set");
  std::string preset = co_await presetCall;
  const bool localSet = local == "true";
  // A local password takes precedence over a preset one, so at most one notice applies.
  const bool presetInUse = preset == "true" && !localSet;
  // Limited while still 64 bits wide, so the cast to int cannot overflow: 100000 becomes 32767,
  // and 128 stays 128.
  const int maxLength = int(std::min<uint64_t>(core.mainMaxEncryptLen(), 32767));
  InstanceContext* c = &ctx;
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([c, localSet, presetInUse, maxLength, notEmptyCallback](
                                 DialogRebuild rebuild, DialogClose<bool> close, QWidget* context) -> QWidget* {
    Translator& tr = c->translator();
    QWidget* win = context ? context->window() : nullptr;
    // Decided when the dialog is built: a window 519 wide gets the full-screen form, while 520 or
    // no window at all gets the wide one.
    const bool narrow = win && win->width() < 520;
    auto* content = new QWidget;
    content->setObjectName("SetPasswordDialog");
    auto* state = new SetPasswordState;
    // The state is destroyed together with the content, so code that resumes after an await has to
    // check that it still exists.
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);

    QPointer<QLineEdit> passwordEdit = new QLineEdit;
    passwordEdit->setObjectName("NewPassword");
    QPointer<QLineEdit> confirmEdit = new QLineEdit;
    confirmEdit->setObjectName("ConfirmPassword");
    for (QLineEdit* e : {passwordEdit.data(), confirmEdit.data()}) {
      e->setEchoMode(QLineEdit::Password);
      e->setMaxLength(maxLength);
      e->setStyleSheet("QLineEdit { lineedit-password-character: 8226; }");
    }
    auto* passwordField = new DialogTextField(passwordEdit, std::nullopt, tr.translate("Password"), {}, content);
    passwordField->setObjectName("PasswordField");
    col->addWidget(passwordField);
    bindView(passwordField, [passwordField, state] { passwordField->setErrorText(errorOrNone(state->passwordError)); });

    auto* strength = new PasswordStrengthIndicator(*c, state->passwordText, 0.33, 0.67, nullptr, content);
    strength->setObjectName("PasswordStrength");
    col->addWidget(strength);

    auto* confirmField = new DialogTextField(confirmEdit, std::nullopt, tr.translate("Confirmation"), {}, content);
    confirmField->setObjectName("ConfirmationField");
    col->addWidget(confirmField);
    bindView(confirmField, [confirmField, state] { confirmField->setErrorText(errorOrNone(state->confirmationError)); });

    const QString notice = localSet      ? tr.translate("password-hidden-tip")
                           : presetInUse ? tr.translate("preset-password-in-use-tip")
                                         : QString();
    if (!notice.isEmpty()) {
      auto* row = new QHBoxLayout;
      auto* icon = new QLabel(QString(QChar(0x24D8)), content);
      icon->setStyleSheet("color: #FFB300;");
      row->addWidget(icon);
      auto* text = new QLabel(notice, content);
      text->setObjectName("PasswordNotice");
      text->setWordWrap(true);
      row->addWidget(text, 1);
      col->addLayout(row);
    }

    auto* chips = new FlowRow(4, 8, content);
    chips->setObjectName("RuleChips");
    // Shared because a vector of unique_ptr cannot be copied, while paintRules has to be copyable
    // to serve as a listener. The chip at index i belongs to the rule at index i.
    auto rules = std::make_shared<std::vector<std::unique_ptr<ValidationRule>>>(passwordRules());
    std::vector<QLabel*> chipViews;
    for (std::size_t i = 0; i < rules->size(); ++i) chipViews.push_back(ruleChip(chips));
    for (QLabel* chip : chipViews) chips->addItem(chip);
    auto paintRules = [chips, chipViews, rules, state, c] {
      for (std::size_t i = 0; i < chipViews.size(); ++i) {
        chipViews[i]->setText((*rules)[i]->name(*c));
        paintRuleChip(chipViews[i], (*rules)[i]->validate(state->passwordText()));
      }
      // A name in another language changes a chip's width, so the row is laid out again.
      chips->relayout();
    };
    // Paints the chips for the initial text; later runs follow changes of passwordText.
    paintRules();
    state->passwordText.listen(chips, paintRules);
    col->addWidget(chips);

    QPointer<QWidget> alive = content;
    // Text in either field is enough. With only the confirmation filled in, OK is enabled and the
    // check then reports the mismatch, which tells the user more than a disabled button.
    auto updateCanSubmit = [state, passwordEdit, confirmEdit]() {
      state->canSubmit = (passwordEdit && !passwordEdit->text().trimmed().isEmpty()) ||
                         (confirmEdit && !confirmEdit->text().trimmed().isEmpty());
    };
    auto fail = [c, state, rebuild] {
      state->passwordError = c->translator().translate("Prompt") + ": " + c->translator().translate("Failed");
      rebuild();
    };
    auto store = [c, state, close, fail, alive](QString password, std::function<void()> onStored) {
      // Set before the task starts, so a second click during the call finds it already true.
      state->busy = true;
      spawn(
          [c, password, close, fail, alive, state = QPointer<SetPasswordState>(state), onStored]() -> QCoro::Task<> {
            // A call that fails counts as a refusal: the dialog stays usable.
            bool ok = false;
            try {
              auto call = c->bind().mainSetPermanentPasswordWithResult(password.toStdString());
              ok = co_await call;
            } catch (const Cancelled&) {
              // Cancellation is not a refusal: it is caught ahead of the general handler and
              // passed on, so neither fail() nor close() runs.
              throw;
            } catch (const std::exception& e) {
              if (alive) c->log().print(std::string("main_set_permanent_password_with_result: ") + e.what());
            }
            // The dialog may have been closed during the await; its state, rebuild and close must
            // not be used then.
            if (!alive || !state) co_return;
            state->busy = false;
            if (!ok) {
              fail();
              co_return;
            }
            if (onStored) onStored();
            close(true);
          },
          &c->log(), "main_set_permanent_password_with_result");
    };
    auto submit = [c, state, passwordEdit, confirmEdit, rebuild, store, notEmptyCallback] {
      // The dialog's own onSubmit also leads here, not just the OK button, so being disabled on
      // the button is not enough and canSubmit is tested again.
      if (!state->canSubmit || state->busy || !passwordEdit || !confirmEdit) return;
      state->passwordError.clear();
      state->confirmationError.clear();
      PasswordCheck check = checkNewPassword(*c, passwordEdit->text(), confirmEdit->text());
      state->passwordError = check.passwordError;
      state->confirmationError = check.confirmationError;
      // Runs before the early return, so that new errors appear and those of an earlier attempt
      // disappear.
      rebuild();
      if (!check.store) return;
      std::function<void()> onStored;
      if (!check.password.isEmpty() && notEmptyCallback) onStored = notEmptyCallback;
      store(check.password, onStored);
    };
    auto remover = [state, rebuild, store] {
      if (state->busy) return;
      state->passwordError.clear();
      state->confirmationError.clear();
      rebuild();
      // Removing is storing an empty password. It bypasses checkNewPassword() and passes no
      // callback, so notEmptyCallback stays uncalled.
      store(QString(), {});
    };
    auto cancel = [close] { close(std::nullopt); };

    QObject::connect(passwordEdit, &QLineEdit::textChanged, content, [state, updateCanSubmit, rebuild](const QString& t) {
      state->passwordText.set(t.trimmed());
      state->passwordError.clear();
      // Must come before rebuild(), as the OK button takes its enabled state from canSubmit.
      updateCanSubmit();
      rebuild();
    });
    // The confirmation text is not kept in the state; submit reads it from the field.
    QObject::connect(confirmEdit, &QLineEdit::textChanged, content, [state, updateCanSubmit, rebuild] {
      state->confirmationError.clear();
      updateCanSubmit();
      rebuild();
    });

    auto makeRemove = [c, remover] {
      QPushButton* b = dialogButton(*c, "Remove", remover);
      b->setObjectName("RemovePassword");
      b->setStyleSheet("QPushButton { background: #E04F5F; color: white; }");
      return b;
    };
    CustomAlertDialog::Fields f;
    f.fullScreen = narrow;
    // Collects the OK button of whichever layout is built, so the name and the enabling rule are
    // set in one place below.
    std::vector<QPushButton*> oks;
    if (narrow) {
      auto* titleRow = new QWidget;
      auto* tl = new QHBoxLayout(titleRow);
      tl->setContentsMargins(0, 0, 0, 0);
      tl->addWidget(new QLabel(tr.translate("Set Password")));
      tl->addStretch(1);
      auto* x = new QPushButton(QString(QChar(0x2715)));
      x->setObjectName("ClosePasswordDialog");
      x->setFlat(true);
      x->setStyleSheet("QPushButton:hover { color: red; }");
      QObject::connect(x, &QPushButton::clicked, x, cancel);
      tl->addWidget(x);
      f.title = titleRow;
      QPushButton* ok = dialogButton(*c, "OK", submit);
      ok->setFixedSize(200, 38);
      // The theme's button sheet limits the height; this one wins for this button.
      ok->setStyleSheet("QPushButton { padding: 0px; min-height: 38px; max-height: 38px; min-width: 200px; max-width: 200px; }");
      // The narrow form puts its buttons in the content column and leaves the dialog's action row
      // empty; closing is done by the cross in the title.
      col->addWidget(ok, 0, Qt::AlignCenter);
      oks.push_back(ok);
      if (localSet) {
        QPushButton* remove = dialogButton(*c, "Remove", remover);
        remove->setObjectName("RemovePassword");
        remove->setFlat(true);
        remove->setStyleSheet("QPushButton { color: #E04F5F; }");
        col->addWidget(remove, 0, Qt::AlignCenter);
      }
    } else {
      auto* titleRow = new QWidget;
      auto* tl = new QHBoxLayout(titleRow);
      tl->setContentsMargins(0, 0, 0, 0);
      tl->addStretch(1);
      tl->addWidget(new QLabel(QString(QChar(0x26BF))));
      tl->addWidget(new QLabel(tr.translate("Set Password")));
      tl->addStretch(1);
      f.title = titleRow;
      f.maxContentWidth = 500;
      content->setMinimumWidth(500);
      f.actions.push_back(dialogButton(*c, "Cancel", cancel, {.isOutline = true}));
      // Offered only when a local password exists; a preset one alone gives nothing to remove
      // here.
      if (localSet) f.actions.push_back(makeRemove());
      QPushButton* ok = dialogButton(*c, "OK", submit);
      f.actions.push_back(ok);
      oks.push_back(ok);
    }
    for (QPushButton* ok : oks) {
      ok->setObjectName("SubmitPassword");
      bindView(ok, [ok, state] { ok->setEnabled(state->canSubmit); });
    }
    f.content = content;
    f.onSubmit = submit;
    f.onCancel = cancel;
    // Focus waits for the next turn of the event loop, because the field is not yet part of a
    // shown dialog while the builder runs. With the field as context, the call is dropped if it is
    // destroyed first.
    QTimer::singleShot(0, passwordEdit, [passwordEdit] {
      if (passwordEdit) passwordEdit->setFocus();
    });
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace korvane
