/*
 * Builds the remote-session control menu and carries out its actions. buildControlMenu hands its
 * button a builder that calls toolbarControls, which turns peer info, permissions and connection
 * type into a list of labelled callbacks. Those callbacks mostly capture ids, weak references and
 * the context, then start detached coroutines so that a press never waits on the session.
 * ControlMenuState in the context is shared between them: it holds the connections whose Wayland
 * keyboard prompt is suppressed, and a one-shot flag that keeps the OS password edit icon from
 * also typing the password.
 */
#include "desktop/widgets/toolbar_control_menu.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

#include "common/tasks.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "common/widgets/dialog/elevation_dialogs.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "common/widgets/dialog/session_option_dialogs.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/options.hpp"
#include "main/screens.hpp"
#include "main/session_access.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "models/session_model/session_ffi.hpp"

#ifndef KORVANE_WAYLAND_KEYBOARD_ISSUE_URL
// Defining this macro in the build replaces the address opened by the consent dialog's explanation
// link.
#define KORVANE_WAYLAND_KEYBOARD_ISSUE_URL "https://korvane.invalid/docs/wayland-keyboard-input"
#endif

namespace korvane {

using namespace toolbar;

namespace {
// Key of the per-peer stored choice. The prompt check, the dialog's store, the reset and the reset
// entry's visibility test all have to use the same key, or a remembered consent would not be found
// or cleared.
constexpr const char* kAllowWaylandKeyboard = "allow-wayland-keyboard";
// In milliseconds, so 30 seconds.
constexpr int kScreenshotGuardMs = 30000;

// A permission missing from the map counts as granted; only an explicit false denies it. With an
// empty map, granted(m, "restart") is therefore true.
bool granted(const FfiModel& m, const char* key) {
  auto it = m.permissions.find(key);
  return it == m.permissions.end() || it->second;
}

// Returns the block-input state registered for this peer, creating it on first use. The tag comes
// from the peer id, so later menu builds for the same peer find the same object and see the last
// toggled value.
std::shared_ptr<Rx<bool>> blockInputState(InstanceContext& ctx, const std::string& id) {
  const QString peer = QString::fromStdString(id);
  auto& r = ctx.registry();
  auto found = r.tryFind<Rx<bool>>(BlockInputState.tag(peer));
  if (found) return found;
  BlockInputState.init(r, peer);
  return r.find<Rx<bool>>(BlockInputState.tag(peer));
}

// Types the local clipboard's plain text on the peer; an empty or non-text clipboard types
// nothing.
QCoro::Task<> sendClipboard(InstanceContext* ctx, QUuid sid) {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasText()) {
    ctx->log().print("[Control] the clipboard holds no text");
    co_return;
  }
  const QString text = data->text();
  if (text.isEmpty()) co_return;
  auto sent = ctx->bind().sessionInputString(sid, text.toStdString());
  co_await std::move(sent);
}

// Chooses between typing at once and asking first. The stored permission is read when the entry is
// pressed, not when the menu was built, so a choice made in between counts. When consent is
// needed, sending moves into the dialog's callback and this coroutine ends without waiting for the
// answer.
QCoro::Task<> clipboardKeystrokes(InstanceContext* ctx, std::weak_ptr<SessionParent> session, std::string id,
                                  QString connectionId, bool wayland, ControlMenuEnv env) {
  const QUuid sid = [&] {
    auto p = session.lock();
    return p ? p->sessionId : QUuid();
  }();
  const bool allowed =
      option2bool(kAllowWaylandKeyboard, QString::fromStdString(ctx->bind().mainGetPeerOptionSync(id, kAllowWaylandKeyboard)));
  if (shouldShowWaylandKeyboardPrompt(*ctx, allowed, connectionId, wayland)) {
    // The dialog needs a live FFI, so the session is locked again here; if it has ended, nothing
    // is shown or typed.
    auto p = session.lock();
    if (!p || !p->ffi) co_return;
    showWaylandKeyboardInputWarningDialog(
        *ctx, connectionId, *p->ffi, id, [ctx, sid]() -> QCoro::Task<> { co_await sendClipboard(ctx, sid); }, env);
    co_return;
  }
  co_await sendClipboard(ctx, sid);
}

// Undoes both forms of consent: the stored per-peer option and the in-memory suppression for this
// connection. A failed store is logged and changes the toast to "Failed", but the suppression is
// still cleared, so the two steps are independent.
QCoro::Task<> resetKeyboardChoice(InstanceContext* ctx, std::string id, QString connectionId) {
  bool ok = true;
  try {
    auto stored = ctx->bind().mainSetPeerOption(id, kAllowWaylandKeyboard,
                                                ctx->options().bool2option(kAllowWaylandKeyboard, false).toStdString());
    co_await std::move(stored);
  } catch (const std::exception& e) {
    ok = false;
    ctx->log().print(QString("Failed to clear persisted Wayland keyboard permission: %1").arg(e.what()));
  }
  clearWaylandKeyboardPromptSuppressedForConnection(*ctx, connectionId);
  showToast(*ctx, ctx->translator().translate(ok ? "Successful" : "Failed"));
}

// `ffi` is used only while its session lives (`handle.parent`).
QCoro::Task<> note(InstanceContext* ctx, FFI* ffi, SessionHandle handle, ControlMenuEnv env) {
  // An empty access token means nobody is signed in, so a login comes first: through env.signIn if
  // supplied, otherwise through the settings login dialog, where a dismissal without a result
  // counts as not signed in.
  if (ctx->bind().mainGetLocalOption("access_token").empty()) {
    bool signedIn = false;
    if (env.signIn) {
      auto asked = env.signIn();
      signedIn = co_await std::move(asked);
    } else {
      auto asked = settingsLoginDialog(*ctx);
      signedIn = (co_await std::move(asked)).value_or(false);
    }
    if (!signedIn) co_return;
    auto refresh = korvaneWinManager(*ctx).call(WindowType::Main, "refresh_current_user", Json(""));
    co_await std::move(refresh);
  }
  // The login may have suspended this coroutine for a long time, so the session is tested after
  // the awaits and directly before ffi is dereferenced. Moving this check above them would allow a
  // dangling pointer.
  if (!handle.dialogManager || handle.parent.expired()) co_return;
  co_await showAuditDialog(*ffi);
}

// Starts another kind of connection to the same peer, chosen by kinds. The current session's
// connection token is passed along when there is one; without it the connection is still
// attempted.
void connectWithToken(InstanceContext* ctx, QUuid sid, const std::string& id, ConnectKinds kinds) {
  ConnectExtras extras;
  if (auto token = ctx->bind().sessionGetConnToken(sid)) extras.connToken = QString::fromStdString(*token);
  detach(connect(*ctx, {}, QString::fromStdString(id), kinds, std::move(extras)), &ctx->log(), "[Control] connect");
}
}  // namespace

// ---- the Wayland consent of a connection ----

void setWaylandKeyboardPromptSuppressedForConnection(InstanceContext& ctx, const QString& connectionId) {
  // Suppression is keyed by connection id and kept in the context's state, separate from the
  // stored peer option, so it covers this connection without remembering the choice for the peer.
  ctx.single<ControlMenuState>().waylandKeyboardPromptSuppressed.insert(connectionId);
}
void clearWaylandKeyboardPromptSuppressedForConnection(InstanceContext& ctx, const QString& connectionId) {
  ctx.single<ControlMenuState>().waylandKeyboardPromptSuppressed.erase(connectionId);
}
bool isWaylandKeyboardPromptSuppressedForConnection(InstanceContext& ctx, const QString& connectionId) {
  return ctx.single<ControlMenuState>().waylandKeyboardPromptSuppressed.count(connectionId) != 0;
}
// The prompt appears only when all three hold: the peer runs Wayland, no permission is stored, and
// this connection is not suppressed. For example, a Wayland peer with allowed false prompts the
// first time, then stops once consent has suppressed the connection.
bool shouldShowWaylandKeyboardPrompt(InstanceContext& ctx, bool allowed, const QString& connectionId,
                                     bool isWaylandPeer) {
  if (!isWaylandPeer || allowed) return false;
  return !isWaylandKeyboardPromptSuppressedForConnection(ctx, connectionId);
}

QString waylandKeyboardIssueUrl() { return QStringLiteral(KORVANE_WAYLAND_KEYBOARD_ISSUE_URL); }

// Asks for consent and runs onConsent when the user accepts. The order is: lock the widgets, run
// onConsent, store the choice if "remember" is ticked, suppress the prompt for this connection,
// close. If onConsent throws, nothing is stored or suppressed and the dialog becomes usable again
// for a retry.
void showWaylandKeyboardInputWarningDialog(InstanceContext& ctx, const QString& connectionId, FFI& ffi,
                                           const std::string& id, std::function<QCoro::Task<>()> onConsent,
                                           const ControlMenuEnv& env) {
  OverlayDialogManager* dm = env.dialogManager;
  if (!dm) {
    ctx.log().print("[Control] no dialog manager for the Wayland keyboard consent");
    return;
  }
  (void)ffi;
  // Shared by the dialog's callbacks through a shared_ptr, because they and the consent coroutine
  // run after this function has returned. The QPointers become null when Qt destroys the widgets,
  // so a redraw after that skips them.
  struct State {
    bool remember = false;
    bool busy = false;
    bool closed = false;
    QPointer<QWidget> link, check, cancel, ok;
    QPointer<CustomAlertDialog> dialog;
  };
  auto st = std::make_shared<State>();
  InstanceContext* c = &ctx;
  auto r = dm->show<bool>(
      [&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
        // Skipped once the dialog closed; its widgets are guarded, so a late redraw is harmless.
        auto redraw = [st] {
          if (st->closed) return;
          for (QWidget* w : {st->link.data(), st->check.data(), st->cancel.data(), st->ok.data()})
            if (w) w->setEnabled(!st->busy);
        };
        // Makes closing idempotent: the flag is set before close is called, so a second call, or
        // one after the dialog ended another way, does nothing.
        auto closeOnce = [st, close] {
          if (st->closed) return;
          st->closed = true;
          close(std::nullopt);
        };
        auto enableAndContinue = [c, st, redraw, closeOnce, onConsent, connectionId, id]() {
          // Stops a second OK or submit from running onConsent twice, which for the clipboard
          // would type the text twice.
          if (st->busy || st->closed) return;
          st->busy = true;
          redraw();
          spawn(
              [c, st, redraw, closeOnce, onConsent, connectionId, id]() -> QCoro::Task<> {
                try {
                  auto run = onConsent();
                  co_await std::move(run);
                } catch (const std::exception& e) {
                  c->log().print(QString("Failed to enable Wayland keyboard input consent: %1").arg(e.what()));
                  st->busy = false;
                  redraw();
                  co_return;
                }
                bool persistFailed = false;
                // The checkbox is disabled while busy, so the user cannot change this value while
                // onConsent is running.
                if (st->remember) {
                  try {
                    auto stored = c->bind().mainSetPeerOption(id, kAllowWaylandKeyboard, "Y");
                    co_await std::move(stored);
                  } catch (const std::exception& e) {
                    persistFailed = true;
                    c->log().print(QString("Failed to persist Wayland keyboard input consent: %1").arg(e.what()));
                  }
                }
                // Done even if "remember" is off or storing failed: the user has agreed, so
                // further sends on this connection should not ask again.
                setWaylandKeyboardPromptSuppressedForConnection(*c, connectionId);
                closeOnce();
                if (persistFailed) showToast(*c, c->translator().translate("Failed"));
              },
              &c->log(), "[Control] Wayland keyboard consent");
        };
        // Cancelling is ignored while consent is being processed, so the dialog stays up until
        // that work succeeds or fails.
        auto cancel = [st, closeOnce] {
          if (!st->busy) closeOnce();
        };

        auto* content = new QWidget;
        content->setObjectName("WaylandKeyboardConsent");
        auto* col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 0, 0);
        col->addWidget(createDialogContent(ctx, ctx.translator().translate("wayland-keyboard-input-consent-tip")));
        // The translated text is escaped because it is inserted into rich text, where a stray "<"
        // or "&" would be read as markup. The href "why" is only a token that makes the label
        // clickable; the handler ignores it and opens waylandKeyboardIssueUrl().
        auto* link = new QLabel(
            QString("<a href=\"why\" style=\"text-decoration: underline;\">%1</a>")
                .arg(ctx.translator().translate("Why this happens").toHtmlEscaped()),
            content);
        link->setObjectName("WaylandKeyboardWhy");
        link->setTextFormat(Qt::RichText);
        link->setCursor(Qt::PointingHandCursor);
        QObject::connect(link, &QLabel::linkActivated, link, [c](const QString&) {
          const bool opened = c->single<UrlLauncher>().openWebLink(waylandKeyboardIssueUrl());
          if (!opened) c->log().print("Failed to open Wayland keyboard issue URL");
        });
        col->addWidget(link, 0, Qt::AlignLeft);
        auto* check = new QCheckBox(ctx.translator().translate("remember-wayland-keyboard-choice-tip"), content);
        check->setObjectName("WaylandKeyboardRemember");
        QObject::connect(check, &QCheckBox::toggled, check, [st](bool on) { st->remember = on; });
        col->addWidget(check);
        st->link = link;
        st->check = check;
        auto* cancelButton = dialogButton(ctx, "Cancel", cancel, {.isOutline = true});
        auto* okButton = dialogButton(ctx, "OK", enableAndContinue);
        st->cancel = cancelButton;
        st->ok = okButton;
        CustomAlertDialog::Fields f;
        auto* title = new QLabel(ctx.translator().translate("wayland-keyboard-input-disabled-tip"));
        title->setObjectName("WaylandKeyboardTitle");
        title->setWordWrap(true);
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        f.title = title;
        f.content = content;
        f.maxContentWidth = 500;
        f.actions = {cancelButton, okButton};
        f.onSubmit = [st, enableAndContinue] {
          if (!st->busy) enableAndContinue();
        };
        f.onCancel = cancel;
        auto* dialog = new CustomAlertDialog(std::move(f));
        dialog->setObjectName("WaylandKeyboardDialog");
        st->dialog = dialog;
        return dialog;
      },
      {.clickMaskDismiss = false, .backDismiss = false});
  // Covers endings that did not pass through closeOnce: once closed is set, a consent coroutine
  // still running can neither redraw nor close the dialog again.
  r.then([st](const DialogResult<bool>&) { st->closed = true; });
  if (r.failed()) ctx.log().print(QString::fromStdString(r.errorText()));
}

// ---- the OS password ----

QCoro::Task<> handleOsPasswordAction(InstanceContext& ctx, QUuid sessionId, OverlayDialogManager* dialogManager) {
  auto& state = ctx.single<ControlMenuState>();
  // The flag is consumed by one call: it is reset and the press ignored, so the next ordinary
  // press works again.
  if (state.osPasswordSkip) {
    state.osPasswordSkip = false;
    co_return;
  }
  InstanceContext* c = &ctx;
  auto read = ctx.bind().sessionGetOption(sessionId, "os-password");
  // A missing option and an empty one are treated alike: both lead to the password dialog below,
  // while a non-empty value is typed straight away.
  const std::string password = (co_await std::move(read)).value_or(std::string());
  if (!password.empty()) {
    auto typed = c->bind().sessionInputOsPassword(sessionId, password);
    co_await std::move(typed);
    co_return;
  }
  if (!dialogManager) co_return;
  co_await showSetOSPassword(sessionId, true, *dialogManager, QString(),
                             [c] { c->single<ControlMenuState>().osPasswordSkip = false; });
}

// Opens the password dialog for editing. The menu calls handleOsPasswordAction right after this,
// so the flag is raised first: true here, then the action sees it, resets it to false and returns
// without typing. It is raised even without a dialog manager, because the action still follows in
// that case.
void handleOsPasswordEditIcon(InstanceContext& ctx, QUuid sessionId, OverlayDialogManager* dialogManager) {
  ctx.single<ControlMenuState>().osPasswordSkip = true;
  if (!dialogManager) return;
  InstanceContext* c = &ctx;
  detach(showSetOSPassword(sessionId, false, *dialogManager, std::nullopt,
                           [c] { c->single<ControlMenuState>().osPasswordSkip = false; }),
         &ctx.log(), "[Control] OS password");
}

// ---- the entries ----

std::vector<ControlEntry> toolbarControls(InstanceContext& ctx, const std::string& id, FFI& ffi,
                                          const ControlMenuEnv& env) {
  // Entries appear in the menu in the order they are pushed. Their conditions are evaluated now,
  // whereas the callbacks run later, so values captured by copy, such as wayland and pi, are
  // snapshots from this build.
  std::vector<ControlEntry> out;
  auto tr = [&](const char* text) { return ctx.translator().translate(text); };
  // Adds a plain entry; the trailing handler stays empty, which buildControlMenu reads as "no edit
  // item".
  auto add = [&](QString label, std::function<void()> action) {
    out.push_back({TTextMenu{.child = std::move(label), .onPressed = std::move(action)}, {}});
  };
  FfiModel& m = ffi.ffiModel();
  const PeerInfo& pi = m.pi;
  const bool desktop = ffi.connType() == ConnType::defaultConn;
  const bool keyboard = granted(m, "keyboard");
  const QUuid sid = ffi.sessionId();
  // This brace-less form of the session id is the key for prompt suppression. Setting, testing and
  // clearing must all use it, since the braced form would be a different string.
  const QString connectionId = sid.toString(QUuid::WithoutBraces);
  const bool wayland = pi.platform == "Linux" && pi.isWayland();
  InstanceContext* c = &ctx;
  OverlayDialogManager* dm = env.dialogManager;
  // Held weakly so that a menu entry does not keep an ended session alive; callbacks that need the
  // session lock it when pressed.
  std::weak_ptr<SessionParent> session = ffi.parent();

  if (desktop && keyboard && ffi.elevationModel().canElevate && !ffi.elevationModel().running)
    add(tr("Request Elevation"), [sid, dm] {
      if (dm) showRequestElevationDialog(sid, *dm);
    });
  if (desktop && keyboard) {
    // Built by hand rather than through add, because this entry also needs a trailing icon and its
    // own handler.
    ControlEntry e;
    e.menu.child = tr("OS Password");
    e.menu.trailingIcon = QIcon::fromTheme("document-edit");
    e.menu.onPressed = [c, sid, dm] { detach(handleOsPasswordAction(*c, sid, dm), &c->log(), "[Control] OS password"); };
    e.onTrailingPressed = [c, sid, dm] { handleOsPasswordEditIcon(*c, sid, dm); };
    out.push_back(std::move(e));
  }
  if (desktop && pi.platform != "Android" && keyboard)
    add(tr("Send clipboard keystrokes"), [c, session, id, connectionId, wayland, env] {
      detach(clipboardKeystrokes(c, session, id, connectionId, wayland, env), &c->log(), "[Control] clipboard");
    });
  // Offered when there is something to reset, either a stored permission or a suppression for this
  // connection; resetKeyboardChoice clears both.
  if (desktop && wayland &&
      (option2bool(kAllowWaylandKeyboard, QString::fromStdString(ctx.bind().mainGetPeerOptionSync(id, kAllowWaylandKeyboard))) ||
       isWaylandKeyboardPromptSuppressedForConnection(ctx, connectionId)))
    add(tr("wayland-keyboard-input-reset-choice-tip"), [c, id, connectionId] {
      detach(resetKeyboardChoice(c, id, connectionId), &c->log(), "[Control] reset keyboard choice");
    });
  // These four open separate connections to the peer and depend on the locally stored access
  // profile, not on the permissions in m.
  if (desktop && advancedSessionAllowed(storedAccessProfileFromLocalOptions(ctx))) {
    add(tr("Transfer file"), [c, sid, id] { connectWithToken(c, sid, id, {.isFileTransfer = true}); });
    add(tr("View camera"), [c, sid, id] { connectWithToken(c, sid, id, {.isViewCamera = true}); });
    add(tr("Terminal") + " (beta)", [c, sid, id] { connectWithToken(c, sid, id, {.isTerminal = true}); });
    add(tr("TCP tunneling"), [c, sid, id] { connectWithToken(c, sid, id, {.isTcpTunneling = true}); });
  }
  if (desktop && !ctx.bind().isDisableAccount()) {
    SessionHandle handle{sid, QString::fromStdString(id), dm, session};
    // A raw pointer is enough because note checks the session in handle before it dereferences it.
    FFI* f = &ffi;
    add(tr("Note"), [c, f, handle, env] { detach(note(c, f, handle, env), &c->log(), "[Control] note"); });
  }
  // Becomes a separator in buildControlMenu, setting the entries above apart from the commands
  // below.
  if (desktop) out.push_back({TTextMenu{.divider = true}, {}});
  if (desktop && !m.viewOnly && keyboard && (pi.platform == "Linux" || pi.sasEnabled))
    add(tr("Insert Ctrl + Alt + Del"),
        [c, sid] { detachAwait(c->bind().sessionCtrlAltDel(sid), &c->log(), "session_ctrl_alt_del"); });
  if (desktop && granted(m, "restart") &&
      (pi.platform == "Linux" || pi.platform == "Windows" || pi.platform == "Mac OS"))
    add(tr("Restart remote device"), [c, sid, id, dm, pi] {
      if (dm) detach(showRestartRemoteDevice(pi, QString::fromStdString(id), sid, *dm), &c->log(), "[Control] restart");
    });
  if (desktop && !m.viewOnly && keyboard)
    add(tr("Insert Lock"), [c, sid] { detachAwait(c->bind().sessionLockScreen(sid), &c->log(), "session_lock_screen"); });
  if (desktop && keyboard && granted(m, "block_input") && pi.platform == "Windows") {
    // The label shows the state at build time: false gives "B" + "lock user input", i.e. "Block
    // user input", and true gives "Unblock user input". The joined string is the translation key,
    // so both full phrases need translations.
    auto state = blockInputState(ctx, id);
    const bool blocked = state->value();
    add(ctx.translator().translate(QString(blocked ? "Unb" : "B") + "lock user input"), [c, sid, state] {
      // Read again on press, since the shared state may have changed after the label was made. The
      // request is detached and the state flips without waiting for its reply.
      const bool on = state->value();
      detachAwait(c->bind().sessionToggleOption(sid, on ? "unblock-input" : "block-input"), &c->log(),
                  "session_toggle_option");
      state->set(!on);
    });
  }
  // Needs a peer version of at least 1.2.0 and exactly one session of this connection type to the
  // peer; with two open, the count is 2 and the entry is left out.
  if (desktop && keyboard && pi.platform != "Android" &&
      versionCmp(ctx, QString::fromStdString(pi.version), "1.2.0") >= 0 &&
      ctx.bind().peerGetSessionsCount(id, connTypeNumber(ffi.connType())) == 1)
    add(tr("Switch Sides"), [sid, id, dm] {
      if (dm) showConfirmSwitchSidesDialog(sid, QString::fromStdString(id), *dm);
    });
  // Refresh and screenshot also apply to camera views, unlike the entries above, which need a
  // default connection.
  const bool menuKind = desktop || ffi.connType() == ConnType::viewCamera;
  if (menuKind && !pi.version.empty())
    add(tr("Refresh"), [c, sid, pi] { detach(sessionRefreshVideo(*c, sid, pi), &c->log(), "[Control] refresh"); });
  if (menuKind && ctx.bind().sessionGetCommonSync(sid) == std::optional<std::string>("true")) {
    // An active timer means a screenshot was requested recently, so the entry is shown with an
    // empty callback and cannot start another.
    if (m.screenshotTimer.isActive()) {
      add(tr("Taking screenshot") + " ...", nullptr);
    } else {
      FfiModel* model = &m;
      add(tr("Take screenshot"), [c, sid, session, model, dm] {
        // model is a raw pointer, so it is touched only after the lock succeeds, and p keeps the
        // session alive for the rest of the callback.
        auto p = session.lock();
        if (!p) return;
        const int display = model->pi.currentDisplay;
        // -1 stands for the merged view of displays, which screenshots do not support. Returning
        // here also keeps it from the unsigned cast below, where it would become
        // 18446744073709551615.
        if (display == -1) {
          if (dm)
            msgBox(sid, "custom-nook-nocancel-hasclose-info", "Take screenshot",
                   "screenshot-merged-screen-not-supported-tip", "", *dm);
          return;
        }
        detachAwait(c->bind().sessionTakeScreenshot(sid, static_cast<uint64_t>(display)), &c->log(),
                    "session_take_screenshot");
        // Starts the guard that the menu build tests above; when it expires, its callback releases
        // the timer and the normal entry can come back.
        model->screenshotTimer = singleShot(c->timers(), kScreenshotGuardMs, [model] { model->screenshotTimer.release(); });
      });
    }
  }
  return out;
}

// ---- the bar button ----

IconSubmenuButton* buildControlMenu(InstanceContext& ctx, const std::string& id, FFI& ffi, ControlMenuEnv env,
                                    QWidget* parent) {
  InstanceContext* c = &ctx;
  FFI* f = &ffi;
  SessionRef session = ffi.parent();
  // The builder calls toolbarControls each time it runs, so the entries reflect the permissions,
  // timer and consent state of that moment. It copies id and env but holds the context and FFI as
  // raw pointers, so both must outlive its use.
  auto* button = new IconSubmenuButton(
      [c](const QString& text) { return c->translator().translate(text); },
      {.assetName = "assets/actions.svg", .tooltip = "Control Actions"}, session,
      [c, f, id, env, session](IconSubmenuButton&, QMenu* menu) {
        for (auto& e : toolbarControls(*c, id, *f, env)) {
          if (e.menu.divider) {
            menu->addSeparator();
            continue;
          }
          QAction* a = addMenuButton(menu, e.menu.child, e.menu.onPressed, session, e.menu.trailingIcon);
          if (e.onTrailingPressed) {
            // The trailing icon edits instead: its press also reaches the entry, which the
            // skip flag then passes over once.
            a->setProperty("korvaneTrailing", true);
            // The trailing handler gets a menu item of its own, labelled like its entry plus " …".
            auto* edit = menu->addAction(QIcon::fromTheme("document-edit"), e.menu.child + " …");
            edit->setObjectName("MenuButtonTrailing");
            QObject::connect(edit, &QAction::triggered, edit, [session, onTrailing = e.onTrailingPressed,
                                                              onPressed = e.menu.onPressed] {
              // The order matters: onTrailing has to raise the skip flag before onPressed runs.
              // Reversed, pressing edit would type the stored password and leave the flag set.
              menuDismissCallback(session);
              onTrailing();
              if (onPressed) onPressed();
            });
          }
        }
      },
      parent);
  button->setObjectName("ControlMenu");
  return button;
}

}  // namespace korvane
