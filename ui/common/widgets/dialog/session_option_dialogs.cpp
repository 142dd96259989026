/*
 * Opens the dialogs that read or change one setting of a running session, or confirm one action on
 * it. The coroutine dialogs first copy what they need from the session, fetch current values from
 * the core where needed, and then build the view; button handlers send the outcome back through
 * core calls. Since the dialog manager may vanish during a wait, its alive token is held weakly
 * and tested before the manager or a dialog is used again. State that handlers share, such as a
 * text, a busy flag or a selection, sits in shared pointers, so it survives the function that
 * opened the dialog.
 */
#include "common/widgets/dialog/session_option_dialogs.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <cmath>

#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "common/widgets/setting_widgets.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

namespace {

constexpr char16_t kWarningGlyph = 0xE002;

// A toast whose text is red.
void showRedToast(InstanceContext& ctx, const QString& text) {
  // showToast may give no entry, and the entry's view need not be a label; in either case the
  // property is left unset.
  if (OverlayEntry* e = showToast(ctx, text, {0, 0.8}, QColor::fromRgba(kToastRed))) {
    if (auto* label = qobject_cast<QLabel*>(e->view())) label->setProperty("textColor", QColor::fromRgba(kToastRed).rgba());
  }
}

// The value the core gets: truncated toward zero.
int32_t sentValue(double v) { return truncToInt(v).value_or(0); }

// For the log line: a value that a report doesn't carry is written as null, so the two kinds of
// report can be told apart.
std::string valueText(const std::optional<double>& v) { return v ? realText(*v) : std::string("null"); }

}  // namespace

// ---- views ----

QComboBox* keyedComboBox(const std::vector<QString>& keys, const std::vector<QString>& labels,
                         const QString& initialKey, std::function<void(const QString&)> onChanged, bool enabled) {
  auto* box = new QComboBox;
  box->setObjectName("SessionChoice");
  // Stops at the shorter list, so a surplus key or label is dropped. The key is stored as the
  // item's data, which is what findData and the callback read.
  for (std::size_t i = 0; i < keys.size() && i < labels.size(); ++i) box->addItem(labels[i], keys[i]);
  // findData gives -1 for an unknown key, which becomes 0, the first item. This runs before the
  // signal is connected, so the initial selection isn't reported to onChanged.
  box->setCurrentIndex(std::max(0, box->findData(initialKey)));
  box->setEnabled(enabled);
  // The index turns to -1 when the box loses its items; that isn't a choice and isn't passed on.
  QObject::connect(box, &QComboBox::currentIndexChanged, box, [box, onChanged](int i) {
    if (i >= 0 && onChanged) onChanged(box->itemData(i).toString());
  });
  return box;
}

// Both limits are included: "10" and "1000" pass, "9" and "1001" don't. Text that isn't a whole
// number, such as "12.5" or an empty field, fails in toInt.
std::optional<int> validTrackpadSpeed(const QString& text) {
  bool ok = false;
  const int v = text.toInt(&ok);
  if (!ok || v < kTrackpadSpeedMin || v > kTrackpadSpeedMax) return std::nullopt;
  return v;
}

// ---- image quality ----

QCoro::Task<> customImageQualityDialog(QUuid sessionId, QString peerId, FFI& ffi) {
  // This is the one use of ffi, made before the first co_await. Later steps work from the handle,
  // because the FFI may close while the coroutine waits.
  const SessionHandle session = SessionHandle::of(ffi);
  if (!session.dialogManager) co_return;
  OverlayDialogManager& m = *session.dialogManager;
  InstanceContext& ctx = m.context();
  std::weak_ptr<bool> alive = m.aliveToken();
  auto& core = ctx.bind();

  bool direct = false;
  try {
    if (auto state = ConnectionTypeState::find(ctx.registry(), peerId)) direct = state->direct.value().isEmpty();
  } catch (const std::exception&) {
    // No state for the peer: not known to be direct.
  }
  std::string version;
  // With the parent gone the version stays empty and goes into the comparisons below like that.
  if (auto parent = session.parent.lock()) version = parent->ffiModel.pi.version;
  const QString peerVersion = QString::fromStdString(version);
  auto publicCall = core.mainIsUsingPublicServer();
  const bool publicServer = co_await std::move(publicCall);
  // Frame rate needs a peer of at least 1.2.0 and the extended quality range one of at least
  // 1.2.2. A 1.2.1 peer therefore gets the frame rate slider but a quality limit of 100. On the
  // public server without a direct connection both are hidden, whatever the version.
  const bool fpsHidden = (publicServer && !direct) || versionCmp(ctx, peerVersion, "1.2.0") < 0;
  auto publicAgainCall = core.mainIsUsingPublicServer();
  const bool publicAgain = co_await std::move(publicAgainCall);
  const bool moreHidden = (publicAgain && !direct) || versionCmp(ctx, peerVersion, "1.2.2") < 0;

  auto qualityCall = core.sessionGetCustomImageQuality(sessionId);
  const std::optional<std::vector<int32_t>> stored = co_await std::move(qualityCall);
  double quality = stored && !stored->empty() ? (*stored)[0] : kQualityDefault;
  // An out-of-range value falls back to the default instead of being clamped. A stored 500 stays
  // 500 when the extended range is offered, but becomes 50 when the limit is 100.
  if (quality < kQualityMin || quality > (moreHidden ? kQualityMax : kQualityMaxExtended)) quality = kQualityDefault;
  auto fpsCall = core.sessionGetOption(sessionId, "custom-fps");
  const std::optional<std::string> fpsText = co_await std::move(fpsCall);
  double fps = kFpsDefault;
  if (fpsText) {
    bool ok = false;
    const double v = QString::fromStdString(*fpsText).trimmed().toDouble(&ok);
    // "nan" and "inf" parse too; neither is a frame rate.
    if (ok && std::isfinite(v)) fps = v;
  }
  // Same rule as for quality: a stored "200" gives 30, not 120. Absent or unreadable text has
  // already left the default in place.
  if (fps < kFpsMin || fps > kFpsMax) fps = kFpsDefault;
  // The last wait is over; from here on the manager is used directly, so it must still exist.
  if (alive.expired()) co_return;

  // Kept by the reports still running after the dialog has gone.
  struct Sending {
    bool qualitySent = false, fpsSent = false;
  };
  auto sending = std::make_shared<Sending>();
  InstanceContext* c = &ctx;
  // Takes a new quality, a new frame rate, or neither. A report of one also sends the initial
  // value of the other if that was never sent. Example: with 50 and 30 at the start, moving
  // quality to 70 sends 70 and then 30; a later report of neither sends nothing more.
  auto setCustomValues = [c, sessionId, sending, quality, fps, fpsHidden](std::optional<double> q,
                                                                          std::optional<double> f) {
    spawn(
        [c, sessionId, sending, quality, fps, fpsHidden, q, f]() -> QCoro::Task<> {
          c->log().print("setCustomValues quality:" + valueText(q) + ", fps:" + valueText(f));
          auto& b = c->bind();
          // Each flag is set before its call is awaited, so overlapping reports send the
          // untouched initial values once.
          if (q) {
            sending->qualitySent = true;
            auto call = b.sessionSetCustomImageQuality(sessionId, sentValue(*q));
            co_await std::move(call);
          }
          if (f) {
            sending->fpsSent = true;
            auto call = b.sessionSetCustomFps(sessionId, sentValue(*f));
            co_await std::move(call);
          }
          if (!sending->qualitySent) {
            sending->qualitySent = true;
            auto call = b.sessionSetCustomImageQuality(sessionId, sentValue(quality));
            co_await std::move(call);
          }
          // A hidden frame rate is not sent on its own, since the user was never shown a value for
          // it.
          if (!fpsHidden && !sending->fpsSent) {
            sending->fpsSent = true;
            auto call = b.sessionSetCustomFps(sessionId, sentValue(fps));
            co_await std::move(call);
          }
        },
        &c->log(), "setCustomValues");
  };
  // The first callback reports the frame rate and the second the quality, the reverse of the order
  // of setCustomValues' parameters. Swapping them would still compile, as both take a double.
  auto* content = new CustomImageQualityWidget(
      ctx, [setCustomValues](double v) { setCustomValues(std::nullopt, v); },
      [setCustomValues](double v) { setCustomValues(v, std::nullopt); }, !fpsHidden, !moreHidden, fps, quality);
  OverlayDialogManager* mp = &m;
  auto closeButton = [mp, alive, setCustomValues] {
    if (alive.expired()) return;
    // With neither value given, this sends whichever initial values haven't gone out yet. Closing
    // an untouched dialog thus still stores the values shown, including a default that replaced an
    // out-of-range one.
    setCustomValues(std::nullopt, std::nullopt);
    mp->dismissAll();
  };
  msgBoxCommon(m, "Custom Image Quality", content, {dialogButton(ctx, "Close", closeButton)});
}

// ---- trackpad speed ----

QCoro::Task<> trackpadSpeedDialog(QUuid sessionId, FFI& ffi) {
  const SessionHandle session = SessionHandle::of(ffi);
  if (!session.dialogManager) co_return;
  OverlayDialogManager& m = *session.dialogManager;
  InstanceContext& ctx = m.context();
  // The speed is copied out now, and later handlers use this copy and the weak parent, never ffi.
  // It is also the value that submit compares with to see whether anything changed.
  const int initial = ffi.inputModel().trackpadSpeed;
  std::weak_ptr<SessionParent> speed = session.parent;
  std::weak_ptr<bool> alive = m.aliveToken();
  auto r = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    // Shared by the field's callbacks, both buttons and the running save. text follows the field,
    // so OK can submit without reaching for the widget; inProgress blocks a second save and Cancel
    // while one runs.
    struct State {
      std::shared_ptr<SimpleWrapper<int>> value;
      QString text;
      bool inProgress = false;
    };
    auto state = std::make_shared<State>(State{std::make_shared<SimpleWrapper<int>>(SimpleWrapper<int>{initial}), QString::number(initial)});
    InstanceContext* c = &ctx;
    // Called with the field's text when the field submits, and with nothing from OK, which then
    // uses the last text noted in state.
    auto submit = [c, alive, close, rebuild, state, speed, sessionId, initial](std::optional<QString> given) {
      if (alive.expired() || state->inProgress) return;
      const QString text = given ? *given : state->text;
      state->text = text;
      const std::optional<int> v = validTrackpadSpeed(text);
      // Checked before inProgress is set, so after the red toast the dialog is still usable and
      // the user can correct the text.
      if (!v) {
        showRedToast(*c, c->translator().translate("Invalid format") + ": " + QString::number(kTrackpadSpeedMin) +
                             "-" + QString::number(kTrackpadSpeedMax));
        return;
      }
      // Set before the task starts, so a second press is refused at the top of submit. The rebuild
      // that follows lets the buttons take on the new state.
      state->inProgress = true;
      rebuild();
      spawn(
          [c, alive, close, rebuild, state, speed, sessionId, initial, v]() -> QCoro::Task<> {
            try {
              // An unchanged speed skips the core call and simply closes the dialog.
              if (*v != initial) {
                auto call = c->bind().sessionSetTrackpadSpeed(sessionId, *v);
                co_await std::move(call);
                // The model reloads its speed after the core has taken the new one; the other
                // order would read the old value. The lock keeps the session's models alive during
                // the wait, and if they are already gone the reload is skipped.
                if (auto p = speed.lock(); p && p->inputModel) {
                  QCoro::Task<> update = p->inputModel->updateTrackpadSpeed();
                  co_await std::move(update);
                }
              }
              if (!alive.expired()) close(std::nullopt);
            } catch (const Cancelled&) {
              // Cancellation is passed on, so it is neither logged as a failed save nor shown to
              // the user.
              throw;
            } catch (const std::exception& e) {
              c->log().print(std::string("Failed to save trackpad speed: ") + e.what());
              if (alive.expired()) co_return;
              showRedToast(*c, c->translator().translate("Failed"));
              // A failed save leaves the dialog open with the text kept, and clearing the flag
              // lets the user try again or cancel.
              state->inProgress = false;
              rebuild();
            }
          },
          &c->log(), "save trackpad speed");
    };
    auto* content = new TrackpadSpeedWidget(
        ctx, state->value, {}, [state](const QString& t) { state->text = t; },
        [submit](const QString& t) { submit(t); });
    auto cancel = [alive, close, state] {
      if (!alive.expired() && !state->inProgress) close(std::nullopt);
    };
    auto ok = [submit] { submit(std::nullopt); };
    auto* cancelButton = dialogButton(ctx, "Cancel", cancel,
                                      {.icon = materialIcon(MaterialIcon::close, 18, MyTheme::lightTheme().primary),
                                       .isOutline = true});
    auto* okButton = dialogButton(ctx, "OK", ok, {.icon = materialIcon(MaterialIcon::done, 18, Qt::white)});
    // The enabled state is computed from inProgress inside the binding and not set once, so
    // changes of the flag must be followed by rebuild().
    for (QPushButton* b : {cancelButton, okButton})
      bindView(b, [b, state] { b->setEnabled(!state->inProgress); });
    CustomAlertDialog::Fields f;
    f.title = dialogTitle(ctx, "Trackpad speed");
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {cancelButton, okButton};
    f.onSubmit = [ok, state] {
      if (!state->inProgress) ok();
    };
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (r.failed()) ctx.log().print(r.errorText());
}

// ---- the remote account's password ----

QCoro::Task<> showSetOSPassword(QUuid sessionId, bool login, OverlayDialogManager& dialogManager,
                                std::optional<QString> password, std::function<void()> closeCallback) {
  InstanceContext& ctx = dialogManager.context();
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  auto& core = ctx.bind();
  QString initial;
  // A password given by the caller, even an empty one, takes precedence, and the stored one isn't
  // asked for.
  if (password) {
    initial = *password;
  } else {
    auto call = core.sessionGetOption(sessionId, "os-password");
    const std::optional<std::string> stored = co_await std::move(call);
    initial = QString::fromStdString(stored.value_or(std::string()));
  }
  auto autoCall = core.sessionGetOption(sessionId, "auto-login");
  const std::optional<std::string> autoLoginText = co_await std::move(autoCall);
  // Only the empty text is off; an absent answer counts as on.
  const bool autoLogin = !(autoLoginText && autoLoginText->empty());
  if (alive.expired()) co_return;

  auto r = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("OsPasswordDialog");
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    // Held weakly because the OK handler keeps a copy and could outlive the widgets. If the field
    // is gone the text is empty, and if the check box is gone auto login counts as off.
    QPointer<QLineEdit> field = new QLineEdit(initial);
    field->setObjectName("OsPassword");
    col->addWidget(new PasswordWidget(ctx, field, true, std::nullopt, std::nullopt, std::nullopt, content));
    auto* box = new QCheckBox(content);
    box->setObjectName("Auto Login");
    bindText(box, translated(ctx, "Auto Login"));
    box->setChecked(autoLogin);
    col->addWidget(box);
    QPointer<QCheckBox> autoBox(box);
    InstanceContext* c = &ctx;
    auto ok = [c, alive, close, field, autoBox, sessionId, login, closeCallback] {
      if (alive.expired()) return;
      const QString text = field ? field->text().trimmed() : QString();
      const bool on = autoBox && autoBox->isChecked();
      auto& b = c->bind();
      // The calls are started without waiting, and the dialog closes at once; failures go to the
      // log, not to the user.
      detachAwait(b.sessionPeerOption(sessionId, "os-password", text.toStdString()), &c->log(), "session_peer_option");
      detachAwait(b.sessionPeerOption(sessionId, "auto-login", on ? "Y" : ""), &c->log(), "session_peer_option");
      // Typing on the remote machine needs both a caller that asked for it and some text. An empty
      // password is still stored above, which clears the old one.
      if (!text.isEmpty() && login)
        detachAwait(b.sessionInputOsPassword(sessionId, text.toStdString()), &c->log(), "session_input_os_password");
      close(std::nullopt);
      // Runs after OK and after Cancel, once the dialog has been told to close. It doesn't run if
      // the dialog never opened or was dismissed by other means.
      if (closeCallback) closeCallback();
    };
    auto cancel = [alive, close, closeCallback] {
      if (alive.expired()) return;
      close(std::nullopt);
      if (closeCallback) closeCallback();
    };
    CustomAlertDialog::Fields f;
    f.title = dialogTitleRow(ctx, "OS Password", DialogTitleIcon{MaterialIcon::password, MyTheme::lightTheme().primary});
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", ok)};
    f.onSubmit = ok;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (r.failed()) ctx.log().print(r.errorText());
}

// ---- restart, switch sides ----

QCoro::Task<> showRestartRemoteDevice(PeerInfo pi, QString peerId, QUuid sessionId,
                                      OverlayDialogManager& dialogManager) {
  InstanceContext& ctx = dialogManager.context();
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  // For user "ann" on host "desk" with peer id 123, the second line reads "ann@desk(123) ?". The
  // names are joined after translation, so they don't become part of the lookup key.
  const QString text = ctx.translator().translate("Are you sure you want to restart") + " \n" +
                       QString::fromStdString(pi.username) + "@" + QString::fromStdString(pi.hostname) + "(" +
                       peerId + ") ?";
  auto r = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto ok = [close] { close(true); };
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.title = dialogTitleRow(ctx, "Restart remote device", DialogTitleIcon{kWarningGlyph, QColor(0xFFF44336)});
    f.content = createDialogContent(ctx, text);
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", ok)};
    f.onSubmit = ok;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (r.failed()) {
    ctx.log().print(r.errorText());
    co_return;
  }
  // Waits for the dialog to end. OK alone yields true; Cancel or a dismissal yields no value,
  // which counts as a refusal. The token is tested again because the manager may have gone during
  // the wait.
  const std::optional<bool> answer = co_await r;
  if (answer.value_or(false) && !alive.expired())
    detachAwait(ctx.bind().sessionRestartRemoteDevice(sessionId), &ctx.log(), "session_restart_remote_device");
}

void showConfirmSwitchSidesDialog(QUuid sessionId, QString peerId, OverlayDialogManager& dialogManager) {
  InstanceContext& ctx = dialogManager.context();
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  auto r = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    InstanceContext* c = &ctx;
    // OK doesn't close the dialog itself. If the core call throws, closeConnection isn't reached,
    // so the tab and this dialog stay.
    auto ok = [c, alive, sessionId, peerId] {
      if (alive.expired()) return;
      spawn(
          [c, sessionId, peerId]() -> QCoro::Task<> {
            auto call = c->bind().sessionSwitchSides(sessionId);
            co_await std::move(call);
            // Closing the peer's tab takes this dialog with it.
            closeConnection(*c, peerId);
          },
          &c->log(), "session_switch_sides");
    };
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.content = msgboxContent(ctx, "info", "Switch Sides", "Please confirm if you want to share your desktop?");
    f.maxContentWidth = 500;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", ok)};
    f.onSubmit = ok;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (r.failed()) ctx.log().print(r.errorText());
}

// ---- the remote machine's sessions ----

void showWindowsSessionsDialog(const QString& title, const QString& text, OverlayDialogManager& dialogManager,
                               QUuid sessionId, const QString& sessionsJson) {
  InstanceContext& ctx = dialogManager.context();
  std::vector<QString> sids, names;
  // The last argument turns exceptions off: invalid JSON gives a discarded value, which isn't an
  // array and so takes the same failure path as a wrong type.
  const auto doc = nlohmann::json::parse(sessionsJson.toStdString(), nullptr, false);
  bool decoded = doc.is_array();
  if (decoded) {
    for (const auto& e : doc) {
      // contains() has to come first, because indexing a const JSON object with a missing key is
      // undefined. One bad entry rejects the whole list, so no partial choice is offered.
      if (!e.is_object() || !e.contains("sid") || !e.contains("name") || !e["sid"].is_string() ||
          !e["name"].is_string()) {
        decoded = false;
        break;
      }
      // Both lists grow together, so an index refers to the same session in each; keyedComboBox
      // relies on that pairing.
      sids.push_back(QString::fromStdString(e["sid"].get<std::string>()));
      names.push_back(QString::fromStdString(e["name"].get<std::string>()));
    }
  }
  if (!decoded) {
    // Only its size: the text came from the peer.
    ctx.log().print("Failed to decode the sessions list (" + std::to_string(sessionsJson.size()) + " characters)");
    sids.clear();
    names.clear();
  }
  // Preset to the first id because the combo box doesn't report its initial selection; without it,
  // Connect pressed straight away would send an empty id. Shared, since the combo box writes it
  // and Connect reads it.
  auto selected = std::make_shared<QString>(sids.empty() ? QString() : sids.front());
  // Clears the manager's open dialogs before showing this one; done afterwards it would dismiss
  // the new dialog too.
  dialogManager.dismissAll();
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  auto r = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("WindowsSessions");
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(msgboxContent(ctx, "", title, text));
    col->addWidget(keyedComboBox(
        sids, names, *selected, [selected](const QString& key) { *selected = key; }, true));
    InstanceContext* c = &ctx;
    auto connect = [c, alive, close, selected, sessionId] {
      if (alive.expired()) return;
      detachAwait(c->bind().sessionSendSelectedSessionId(sessionId, selected->toStdString()), &c->log(),
                  "session_send_selected_session_id");
      close(std::nullopt);
    };
    // Nothing to choose: Connect would send an id the peer never offered.
    auto* button = dialogButton(ctx, "Connect", sids.empty() ? std::function<void()>() : connect);
    CustomAlertDialog::Fields f;
    f.content = content;
    f.maxContentWidth = 500;
    f.actions = {button};
    return new CustomAlertDialog(std::move(f));
  });
  if (r.failed()) ctx.log().print(r.errorText());
}

}  // namespace korvane
