// The Security tab: who may connect to this machine and what an incoming session may do.
// Permissions, passwords (mirrored from the controlled side's model), two-factor sign-in,
// the ID, and the restrictions of the "Security" card, all behind the tab's lock.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>

#include "common/bind.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/change_id_dialog.hpp"
#include "common/widgets/dialog/trusted_devices_dialog.hpp"
#include "common/widgets/dialog/two_factor_dialogs.hpp"
#include "common/widgets/dialog/unlock_pin_dialogs.hpp"
#include "common/widgets/dialog/whitelist_dialogs.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "desktop/widgets/password_board.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/server_model/server_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

namespace {

// Builds the widgets of a settings tab from stored options and the server model, and writes
// changes back through asynchronous calls. makeSafetyTab creates the view, whose builder makes a
// temporary SafetyTab for each build; its callbacks outlive it, so they capture the context
// pointer, QPointers and shared state instead of `this`. The password card and the ID button
// follow the model through listeners, the whitelist and PIN rows update in place, and switches
// that add or remove other rows queue a rebuild of the whole tab. A shared lock flag carries over
// from one build to the next, and a timer polls the model while the view is visible.
constexpr const char* kTemporary = "use-temporary-password";
constexpr const char* kPermanent = "use-permanent-password";
// Also the method assumed when there is no server model; differing from the other two, it leaves
// both kinds of password enabled.
constexpr const char* kBoth = "use-both-passwords";

// `key` is the option the check box reads and writes; `label` is the text handed to it for
// display.
struct Permission {
  const char* key;
  const char* label;
};

// The boxes appear in this order. permissionsCard recognises "enable-privacy-mode" by its text, so
// a change to that key has to be made there too.
const Permission kPermissions[] = {
    {"enable-keyboard", "Enable keyboard/mouse"},
    {"enable-clipboard", "Enable clipboard"},
    {"enable-file-transfer", "Enable file transfer"},
    {"enable-audio", "Enable audio"},
    {"enable-camera", "Enable camera"},
    {"enable-terminal", "Enable terminal"},
    {"enable-tunnel", "Enable TCP tunneling"},
    {"enable-remote-restart", "Enable remote restart"},
    {"enable-record-session", "Enable recording session"},
    {"enable-privacy-mode", "Enable privacy mode"},
    {"allow-remote-config-modification", "Enable remote configuration modification"},
};

// A whole decimal number from 0 to 65535 without leading zeros (ASCII digits only).
const QRegularExpression& portPattern() {
  // Compiled once, on first use. The alternatives go by length and then by leading digits: 21118
  // fits [1-5]\d{4} and 65535 fits the last one, while 65536 fits none, and 08 fails because a
  // leading 0 is accepted only as the single digit.
  static const QRegularExpression re(
      "^([0-9]|[1-9]\\d|[1-9]\\d{2}|[1-9]\\d{3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5])$");
  return re;
}

// Without `stretchAfter` the spare width goes to the end and the items pack to the left; with it,
// the items that follow are pushed to the right. It has to be one of `items`, or the row gets no
// stretch at all.
QWidget* rowOf(std::vector<QWidget*> items, QWidget* stretchAfter = nullptr) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  for (QWidget* i : items) {
    l->addWidget(i);
    if (i == stretchAfter) l->addStretch(1);
  }
  if (!stretchAfter) l->addStretch(1);
  return w;
}

void clearLayout(QLayout* l) {
  // takeAt hands over the layout item but not the widget it wraps, so the two are disposed of
  // separately, and the widget has to be fetched before its item is deleted.
  while (QLayoutItem* item = l->takeAt(0)) {
    if (QWidget* w = item->widget()) retireView(w);
    delete item;
  }
}

class SafetyTab {
 public:
  // Members initialise in declaration order, so locked_ is read through `locked` before
  // lockedFlag_ moves the pointer away. Declaring lockedFlag_ ahead of locked_ would dereference
  // an emptied pointer.
  SafetyTab(InstanceContext& ctx, SettingTabView* tab, QVBoxLayout* col, std::shared_ptr<bool> locked)
      : ctx_(ctx), tab_(tab), col_(col), locked_(*locked), lockedFlag_(std::move(locked)) {
    // Without a global FFI server_ stays null; the cards then show fallback values and their model
    // callbacks do nothing.
    if (std::shared_ptr<FFI> ffi = ctx.globalFFI()) server_ = &ffi->serverModel();
  }

  void build() {
    auto* body = new QWidget;
    body->setObjectName("SafetyBody");
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(12);
    l->addWidget(permissionsCard());
    l->addWidget(passwordCard());
    l->addWidget(twoFactorCard());
    // The card is left out entirely, not merely disabled, when changing the ID is disabled.
    if (!ctx_.options().isChangeIdDisabled()) l->addWidget(idCard());
    l->addWidget(securityCard());
    // Takes the shared flag rather than the locked_ copy, because the flag outlives this object
    // and is what the next build reads.
    addUnlockableTabBody(ctx_, tab_, col_, lockedFlag_, "Unlock Security Settings", body);
  }

 private:
  InstanceContext& ctx_;
  SettingTabView* tab_;
  QVBoxLayout* col_;
  // A snapshot for this build. The widgets take their enabled state from it, so a change of the
  // shared flag reaches them only through a new build.
  const bool locked_;
  std::shared_ptr<bool> lockedFlag_;
  // Turns null when the model is destroyed; callbacks copy it and test it before each use.
  QPointer<ServerModel> server_;

  QString option(const char* key) { return QString::fromStdString(ctx_.bind().mainGetOptionSync(key)); }
  bool fixed(const QString& key) { return ctx_.options().isOptionFixed(key); }

  // The tab built again once the event that asked for it is over.
  std::function<void()> rebuilder() { return queuedTabRebuild(tab_); }

  // ---- Permissions ----

  QWidget* permissionsCard() {
    const QString mode = option("access-mode");
    QString initial;
    // Stays empty for modes other than "full" and "view". It goes to each permission box as
    // fakeValue, so "full" passes true and "view" passes false in place of the individual
    // settings.
    std::optional<bool> forced;
    if (mode == "full") {
      initial = "full";
      forced = true;
    } else if (mode == "view") {
      initial = "view";
      forced = false;
    }
    auto& tr = ctx_.translator();
    // Keys and values pair up by index, so both lists must keep the same order.
    const QStringList keys{ctx_.options().isCustomClient() ? "custom" : "", "full", "view"};
    const QStringList values{tr.translate("Custom"), tr.translate("Full Access"), tr.translate("Screen Share")};
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    auto* modeBox = new ComboBox(
        keys, values, initial,
        [c, rebuild](const QString& key) {
          spawn(
              [c, key, rebuild]() -> QCoro::Task<> {
                auto writing = c->bind().mainSetOption("access-mode", key.toStdString());
                co_await std::move(writing);
                // Runs after the write has completed, so the new build reads the new mode and
                // recomputes the forced values.
                rebuild();
              },
              &c->log(), "access-mode");
        },
        !locked_ && !fixed("access-mode"));
    modeBox->setObjectName("AccessMode");
    std::vector<QWidget*> rows{rowOf({modeBox})};
    // The implementations come as a list in text form, and "[]" is the empty one; the privacy
    // permission is then skipped below.
    const bool privacy = ctx_.bind().mainSupportedPrivacyModeImpls() != "[]";
    for (const Permission& p : kPermissions) {
      if (!privacy && QString(p.key) == "enable-privacy-mode") continue;
      OptionCheckBoxOptions o;
      o.enabled = !locked_;
      o.fakeValue = forced;
      rows.push_back(new OptionCheckBox(ctx_, p.label, p.key, o));
    }
    return settingCard(ctx_, "Permissions", rows);
  }

  // ---- Password ----

  QWidget* passwordCard() {
    // The holder stays in the tab while its contents are replaced, so a model change redraws this
    // card without rebuilding the others.
    auto* holder = new QWidget;
    holder->setObjectName("PasswordCard");
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    InstanceContext* c = &ctx_;
    QPointer<ServerModel> server = server_;
    const bool locked = locked_;
    // Captures the layout as a plain pointer: it belongs to `holder`, the object the listener is
    // registered with. The lock state is copied because the SafetyTab is gone when later
    // notifications arrive.
    auto fill = [c, l, server, locked] {
      clearLayout(l);
      l->addWidget(settingCard(*c, "Password", passwordRows(*c, server, locked)));
    };
    if (server) server->listen(holder, fill);
    // The first fill does not wait for a notification, and it is the only one when there is no
    // model.
    fill();
    return holder;
  }

  // Parameters are taken by value so that the coroutine frame keeps its own copies while it is
  // suspended.
  static QCoro::Task<> applyVerificationMethod(QPointer<ServerModel> server, QString key) {
    if (!server) co_return;
    auto setting = server->setVerificationMethod(key);
    co_await std::move(setting);
    // The model may have been destroyed during the wait, so the pointer is tested again before the
    // password data is updated.
    if (!server) co_return;
    auto updating = server->updatePasswordModel();
    co_await std::move(updating);
  }

  // `ctx` is held by reference across the awaits and by pointer in the dialog's callback, so the
  // context must outlive both.
  static QCoro::Task<> chooseVerificationMethod(InstanceContext& ctx, QPointer<ServerModel> server, QString key) {
    InstanceContext* c = &ctx;
    // Only the permanent method needs this question; choosing one-time or both goes straight to
    // applying.
    if (key == kPermanent) {
      auto asking = ctx.bind().mainGetCommon("permanent-password-set");
      const std::string set = co_await std::move(asking);
      // The answer is text, and anything but "true" counts as not set. If changing the permanent
      // password is disabled, no dialog is offered and the method is applied directly.
      if (set != "true" && !ctx.options().isChangePermanentPasswordDisabled()) {
        // The method changes only once a permanent password has been stored.
        auto opening = setPasswordDialog(ctx, [c, server, key] {
          detach(applyVerificationMethod(server, key), &c->log(), "verification-method");
        });
        co_await std::move(opening);
        // Skips the apply step below; from here the change of method is left to the dialog's
        // callback.
        co_return;
      }
    }
    auto applying = applyVerificationMethod(server, key);
    co_await std::move(applying);
  }

  // Static because the card's listener calls it after the SafetyTab is gone; all it needs comes in
  // as arguments. Values are read from the model afresh on each call.
  static std::vector<QWidget*> passwordRows(InstanceContext& ctx, QPointer<ServerModel> server, bool locked) {
    InstanceContext* c = &ctx;
    Options& opts = ctx.options();
    auto& tr = ctx.translator();
    const QString method = server ? server->verificationMethod() : QString(kBoth);
    const QString approve = server ? server->approveMode() : QString();
    const QString length = server ? server->temporaryPasswordLength() : QString("6");
    // Each kind is ruled out only by the other's exclusive method: with kPermanent this is false
    // and permEnabled true, with kTemporary the reverse, and with kBoth both are true.
    const bool tmpEnabled = method != kPermanent;
    const bool permEnabled = method != kTemporary;
    std::vector<QWidget*> rows;

    const QStringList keys{"password", "click", opts.isCustomClient() ? "password-click" : ""};
    const QStringList values{tr.translate("Accept sessions via password"), tr.translate("Accept sessions via click"),
                             tr.translate("Accept sessions via both")};
    auto* approveBox = new ComboBox(
        keys, values, keys.contains(approve) ? approve : opts.defaultOptionApproveMode(),
        [c, server](const QString& key) {
          if (server) detach(server->setApproveMode(key), &c->log(), "approve-mode");
        },
        !locked && !opts.isOptionFixed("approve-mode"));
    approveBox->setObjectName("ApproveMode");
    rows.push_back(rowOf({approveBox}));
    // With click approval passwords play no part, so the card ends after the mode box. Choosing
    // another mode brings the rows back through the model's listener, which fills the card again.
    if (approve == "click") return rows;

    // Left empty when the tab is locked or the option is fixed; the three method radios share it,
    // so none of them then has an action.
    std::function<void(const QString&)> chooseMethod;
    if (!locked && !opts.isOptionFixed("verification-method"))
      chooseMethod = [c, server](const QString& key) {
        detach(chooseVerificationMethod(*c, server, key), &c->log(), "verification-method");
      };
    // Captures by reference, which is fine because it is called only while this function runs.
    auto methodRadio = [&](const char* key, const char* label) {
      return new SettingRadio(ctx, key, method, label, chooseMethod);
    };

    rows.push_back(methodRadio(kTemporary, "Use one-time password"));

    std::function<void(const QString&)> chooseLength;
    // The length matters only while one-time passwords are in use, so the permanent method also
    // leaves these radios without an action.
    if (tmpEnabled && !locked && !opts.isOptionFixed("temporary-password-length"))
      chooseLength = [c, server](const QString& v) {
        spawn(
            [server, v]() -> QCoro::Task<> {
              if (!server) co_return;
              auto setting = server->setTemporaryPasswordLength(v);
              co_await std::move(setting);
              // Tested again after the wait, as in applyVerificationMethod; the password data is
              // updated only once the new length has been set.
              if (!server) co_return;
              auto updating = server->updatePasswordModel();
              co_await std::move(updating);
            },
            &c->log(), "temporary-password-length");
      };
    auto* lengths = new QWidget;
    auto* ll = new QHBoxLayout(lengths);
    ll->setContentsMargins(0, 0, 0, 0);
    // Each string serves as both value and label, and is compared with the model's length as text:
    // "8" selects the middle radio.
    for (const char* v : {"6", "8", "10"}) ll->addWidget(new SettingRadio(ctx, v, length, v, chooseLength));
    QWidget* lengthRow = subLabeledWidget(ctx, "One-time password length", lengths, tmpEnabled && !locked);
    lengthRow->setObjectName("TemporaryPasswordLength");
    rows.push_back(lengthRow);

    OptionCheckBoxOptions numeric;
    numeric.enabled = tmpEnabled && !locked;
    // The box reads its state from the model instead of the option key, and shows unchecked when
    // there is no model.
    numeric.optGetter = [server] { return server && server->allowNumericOneTimePassword(); };
    // Ignores both the key and the wanted value: the model is asked to switch its own setting.
    numeric.optSetter = [server](QString, bool) -> QCoro::Task<> {
      if (!server) co_return;
      auto switching = server->switchAllowNumericOneTimePassword();
      co_await std::move(switching);
    };
    rows.push_back(new OptionCheckBox(ctx, "Numeric one-time password", "allow-numeric-one-time-password", numeric));

    rows.push_back(methodRadio(kPermanent, "Use permanent password"));
    if (!opts.isChangePermanentPasswordDisabled()) {
      // Opens the dialog without a callback, so storing a password here leaves the verification
      // method alone, unlike choosing the permanent radio with no password set.
      QPushButton* b = settingButton(
          ctx, "Set permanent password", [c] { detach(setPasswordDialog(*c), &c->log(), "setPasswordDialog"); },
          {.enabled = permEnabled && !locked});
      b->setObjectName("SetPermanentPassword");
      auto* sub = rowOf({b});
      sub->setContentsMargins(22, 0, 0, 0);
      rows.push_back(sub);
    }
    rows.push_back(methodRadio(kBoth, "Use both passwords"));
    return rows;
  }

  // ---- 2FA ----

  QWidget* twoFactorCard() {
    auto& core = ctx_.bind();
    const bool twoFactor = core.mainHasValid2FaSync();
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    const bool unlocked = !locked_;
    SettingCheckRowOptions o{.boxEnabled = unlocked, .rowEnabled = unlocked, .labelEnabled = unlocked};
    auto* row = new SettingCheckRow(
        ctx_, "2fa", "enable-2fa-title", twoFactor,
        [c, rebuild](bool wanted) {
          // The same coroutine serves both directions. Switching on starts it at once, switching
          // off asks for confirmation first; it receives `rebuild` because the rows below depend
          // on the result.
          auto change = [c, rebuild] { detach(change2fa(*c, rebuild), &c->log(), "change2fa"); };
          if (wanted) change();
          else CommonConfirmDialog(dialogManagerOf(*c), c->translator().translate("cancel-2fa-confirm-tip"), change);
        },
        o);
    std::vector<QWidget*> rows{row};
    // The bot and trusted-device rows exist only while two-factor sign-in is valid, so turning it
    // on or off changes the number of rows.
    if (twoFactor) {
      SettingCheckRowOptions bo = o;
      bo.tip = "enable-bot-tip";
      auto* bot = new SettingCheckRow(
          ctx_, "bot", "Telegram bot", core.mainHasValidBotSync(),
          [c, rebuild](bool wanted) {
            auto change = [c, rebuild] { detach(changeBot(*c, rebuild), &c->log(), "changeBot"); };
            if (wanted) change();
            else CommonConfirmDialog(dialogManagerOf(*c), c->translator().translate("cancel-bot-confirm-tip"), change);
          },
          bo);
      bot->setContentsMargins(22, 0, 0, 0);
      rows.push_back(bot);
      OptionCheckBoxOptions to;
      to.enabled = unlocked;
      // The Manage button is created only when the option is on, so a toggle needs a new build to
      // add or remove it.
      to.update = [rebuild](bool) { rebuild(); };
      auto* trusted = new OptionCheckBox(ctx_, "Enable trusted devices", "enable-trusted-devices", to);
      bindToolTip(trusted, translated(ctx_, "enable-trusted-devices-tip"));
      std::vector<QWidget*> items{trusted};
      if (ctx_.options().mainGetBoolOptionSync("enable-trusted-devices")) {
        QPushButton* manage = settingButton(
            ctx_, "Manage trusted devices",
            [c] { detach(manageTrustedDeviceDialog(*c), &c->log(), "manageTrustedDeviceDialog"); },
            {.enabled = unlocked});
        manage->setObjectName("ManageTrustedDevices");
        items.push_back(manage);
      }
      // The stretch after the check box pushes the Manage button, if present, to the right edge.
      QWidget* trustedRow = rowOf(items, trusted);
      trustedRow->setObjectName("TrustedDevicesRow");
      trustedRow->setContentsMargins(22, 0, 0, 0);
      rows.push_back(trustedRow);
    }
    return settingCard(ctx_, "2FA", rows);
  }

  // ---- ID ----

  QWidget* idCard() {
    InstanceContext* c = &ctx_;
    QPushButton* b = settingButton(ctx_, "Change ID", [c] { changeIdDialog(*c); });
    b->setObjectName("ChangeId");
    QPointer<ServerModel> server = server_;
    const bool unlocked = !locked_;
    // Needs an unlocked tab and a positive connect status; zero, a negative value or a missing
    // model disables the button. `b` is also the object the listener is registered with.
    auto refresh = [b, server, unlocked] { b->setEnabled(unlocked && server && server->connectStatus() > 0); };
    if (server) server->listen(b, refresh);
    // Sets the state for the first time, and for good when there is no model.
    refresh();
    return settingCard(ctx_, "ID", {b});
  }

  // ---- Security ----

  QWidget* securityCard() {
    auto& core = ctx_.bind();
    const bool unlocked = !locked_;
    auto rebuild = rebuilder();
    std::vector<QWidget*> rows;
    OptionCheckBoxOptions lan;
    lan.enabled = unlocked;
    // The label says "Deny" but the option says "enable", so the box is inverted: checked means
    // LAN discovery is off.
    lan.reverse = true;
    rows.push_back(new OptionCheckBox(ctx_, "Deny LAN discovery", "enable-lan-discovery", lan));

    // Shared by the two switches that have a text field under them; the field's row comes and goes
    // with the rebuild.
    OptionCheckBoxOptions rebuilding;
    rebuilding.enabled = unlocked;
    rebuilding.update = [rebuild](bool) { rebuild(); };
    rows.push_back(new OptionCheckBox(ctx_, "Enable direct IP access", "direct-server", rebuilding));
    // Null while the switch is off. Since the toggle above triggers a rebuild, the row is decided
    // anew each time.
    if (QWidget* port = textFieldRow("direct-server", "direct-access-port", "Port", "21118")) rows.push_back(port);

    rows.push_back(whitelistRow("whitelist", "Use IP Whitelisting", "whitelist_tip", WhitelistKind::ip));
    rows.push_back(whitelistRow("id-whitelist", "Use ID whitelisting", "id_whitelist_tip", WhitelistKind::id));

    rows.push_back(new OptionCheckBox(ctx_, "auto_disconnect_option_tip", "allow-auto-disconnect", rebuilding));
    if (QWidget* timeout = textFieldRow("allow-auto-disconnect", "auto-disconnect-timeout", "Timeout in minutes", "10"))
      rows.push_back(timeout);

    OptionCheckBoxOptions plain;
    plain.enabled = unlocked;
    rows.push_back(new OptionCheckBox(ctx_, "keep-awake-during-incoming-sessions-label",
                                      "keep-awake-during-incoming-sessions", plain));
    // These rows apply to an installed copy only, and the PIN row can additionally be disabled.
    if (core.mainIsInstalled()) {
      rows.push_back(
          new OptionCheckBox(ctx_, "allow-only-conn-window-open-tip", "allow-only-conn-window-open", plain));
      if (!ctx_.options().isUnlockPinDisabled()) rows.push_back(unlockPinRow());
    }
    return settingCard(ctx_, "Security", rows);
  }

  // The port or timeout under its switch: an edit that leaves a text other than a number
  // from 0 to 65535 empties the field; "Apply" writes the text once it was edited.
  QWidget* textFieldRow(const char* switchKey, const char* key, const char* label, const char* hint) {
    const bool on = ctx_.options().mainGetBoolOptionSync(switchKey);
    if (!on) return nullptr;
    // Checks the field's own key: a fixed port stays read-only even when its switch can be
    // changed.
    const bool enabled = !locked_ && !fixed(key);
    auto* child = new QWidget;
    auto* cl = new QHBoxLayout(child);
    cl->setContentsMargins(0, 0, 0, 0);
    auto* field = new QLineEdit(child);
    field->setObjectName(key);
    field->setPlaceholderText(hint);
    field->setFixedWidth(95);
    field->setText(option(key));
    field->setEnabled(enabled);
    auto* apply = new QPushButton(child);
    apply->setObjectName(QString(key) + ":apply");
    bindText(apply, translated(ctx_, "Apply"));
    apply->setEnabled(false);
    cl->addWidget(field);
    cl->addWidget(apply);
    // Handled per edit (not with a validator, which would refuse the edit instead).
    QObject::connect(field, &QLineEdit::textEdited, apply, [field, apply, enabled](const QString& text) {
      // Typing 6 after 6553 gives 65536, which does not match, so the whole field is cleared.
      // setText does not emit textEdited, so this handler is not entered again.
      if (!portPattern().match(text).hasMatch() && !text.isEmpty()) field->setText(QString());
      // Also enabled after clearing, so that an empty text can be applied.
      apply->setEnabled(enabled);
    });
    InstanceContext* c = &ctx_;
    const std::string k = key;
    QPointer<QLineEdit> f(field);
    QObject::connect(apply, &QPushButton::clicked, apply, [c, k, f, apply] {
      if (!f) return;
      // Disabled until the next edit, so repeated clicks do not write the same text again.
      apply->setEnabled(false);
      detachAwait(c->bind().mainSetOption(k, f->text().toStdString()), &c->log(), k);
    });
    QWidget* sub = subLabeledWidget(ctx_, label, child, enabled);
    sub->setObjectName(QString("row:") + key);
    return sub;
  }

  QWidget* whitelistRow(const char* key, const char* label, const char* tip, WhitelistKind kind) {
    const bool unlocked = !locked_;
    InstanceContext* c = &ctx_;
    const std::string k = key;
    // Reads the option on each call instead of caching it, so the same function serves the first
    // display and the update after editing.
    auto inUse = [c, k] { return whitelistValueNotEmpty(QString::fromStdString(c->bind().mainGetOptionSync(k))); };
    SettingCheckRowOptions o{.boxEnabled = unlocked && !fixed(key), .rowEnabled = unlocked, .labelEnabled = unlocked,
                             .tip = tip};
    // The tap handler is set further down, because its update callback needs a pointer to this
    // row.
    auto* row = new SettingCheckRow(ctx_, key, label, inUse(), {}, o);
    auto* warning = new QLabel;
    warning->setObjectName("warning");
    warning->setPixmap(materialPixmap(MaterialIcon::warning, 18, QColor::fromRgba(0xFFFFCC00)));
    warning->setVisible(row->checked());
    row->insertBeforeLabel(warning);
    QPointer<SettingCheckRow> self(row);
    QPointer<QLabel> icon(warning);
    // Runs after the editor, when a rebuild may already have removed the row, hence the guarded
    // pointers. The check mark follows the stored list, not the click: an emptied list unchecks
    // the box and hides the icon.
    auto update = [self, icon, inUse] {
      if (!self) return;
      const bool on = inUse();
      self->setChecked(on);
      if (icon) icon->setVisible(on);
    };
    // The box and a row tap both open the editor, whatever value they would set.
    row->setTapHandler([c, kind, update](bool) {
      detach(kind == WhitelistKind::ip ? changeWhiteList(*c, update) : changeIdWhiteList(*c, update), &c->log(),
             "whitelist");
    });
    return row;
  }

  QWidget* unlockPinRow() {
    const bool unlocked = !locked_;
    InstanceContext* c = &ctx_;
    // Shared between the update and the tap handler, so the next opening of the dialog gets the
    // PIN as last read, not the one from when the row was built.
    auto pin = std::make_shared<QString>(QString::fromStdString(ctx_.bind().mainGetUnlockPin()));
    // The PIN has no option key of its own: the IP whitelist's decides.
    SettingCheckRowOptions o{.boxEnabled = unlocked && !fixed("whitelist"), .rowEnabled = unlocked,
                             .labelEnabled = unlocked};
    auto* row = new SettingCheckRow(ctx_, "unlock-pin", "Unlock with PIN", !pin->isEmpty(), {}, o);
    QPointer<SettingCheckRow> self(row);
    auto update = [c, pin, self] {
      *pin = QString::fromStdString(c->bind().mainGetUnlockPin());
      // The stored PIN is refreshed even if the row is gone; only the check mark needs the widget.
      if (self) self->setChecked(!pin->isEmpty());
    };
    row->setTapHandler([c, pin, update](bool) { changeUnlockPinDialog(*c, *pin, update); });
    return row;
  }
};

// Keeps the controlled side's model fresh while the tab is shown: outside the connection
// manager nothing else polls its status, which the ID card follows.
class ModelRefresh : public QObject {
 public:
  // The view is the parent, so this object and its timers go away with it. Without an FFI no timer
  // is started.
  ModelRefresh(InstanceContext& ctx, QWidget* view) : QObject(view) {
    std::shared_ptr<FFI> ffi = ctx.globalFFI();
    if (!ffi) return;
    QPointer<ServerModel> server(&ffi->serverModel());
    QPointer<QWidget> shown(view);
    DebugLog* log = &ctx.log();
    auto tick = [server, shown, log] {
      // Skips the poll while the view is hidden; the timer keeps running, so polling resumes
      // within one interval of being shown again.
      if (server && shown && shown->isVisible()) detach(server->statusTick(), log, "status tick");
    };
    timer_ = periodic(ctx.timers(), kRefreshMs, tick);
    // An extra tick as soon as the event loop gets to it, so the first status does not wait for
    // the full interval.
    first_ = singleShot(ctx.timers(), 0, tick);
  }
  static constexpr int64_t kRefreshMs = 500;

 private:
  Timer timer_, first_;
};

}  // namespace

QWidget* makeSafetyTab(InstanceContext& ctx) {
  // An installed copy starts locked, any other starts unlocked. The builder below captures the
  // flag, so unlocking survives rebuilds of this view, while a new call of this function starts
  // over.
  auto locked = std::make_shared<bool>(ctx.bind().mainIsInstalled());
  InstanceContext* c = &ctx;
  auto* view = new SettingTabView(ctx, "_Safety", [c, locked](SettingTabView* tab, QVBoxLayout* col) {
    // The temporary is destroyed at the end of this statement; the widgets it added stay in the
    // tab.
    SafetyTab(*c, tab, col, locked).build();
  });
  // The result is not kept because the view owns the object as its parent.
  new ModelRefresh(ctx, view);
  return view;
}

}  // namespace korvane
