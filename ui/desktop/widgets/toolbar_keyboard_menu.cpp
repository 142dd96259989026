/*
 * Builds the keyboard menu in two passes, because the current keyboard mode has to be awaited
 * before the entries can be listed. buildKeyboardMenu makes the button; its first fill starts
 * keyboardMenuItems, and the finished list is kept in a shared slot that the rebuilt menu
 * consumes. Entry handlers start detached coroutines that change a core option and then bring the
 * session's models in line. Those coroutines hold the session by weak pointer and lock it again
 * after waiting, since it can close in between.
 */
#include "desktop/widgets/toolbar_keyboard_menu.hpp"

#include <QPointer>

#include <nlohmann/json.hpp>

#include <memory>

#include "common/tasks.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "common/widgets/dialog/session_option_dialogs.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/relative_mouse_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

using namespace toolbar;

namespace {
bool keyboardGranted(FFI& ffi) {
  auto& perms = ffi.ffiModel().permissions;
  auto it = perms.find("keyboard");
  // A permission the peer has not reported counts as granted; only an explicit false denies it.
  return it == perms.end() || it->second;
}
bool atLeast(InstanceContext& ctx, const std::string& version, const char* min) {
  return versionCmp(ctx, QString::fromStdString(version), min) >= 0;
}
}  // namespace

std::vector<QString> offeredKeyboardModes(InstanceContext& ctx, FFI& ffi) {
  auto& core = ctx.bind();
  const QUuid sid = ffi.sessionId();
  std::optional<QString> only;
  // With this source "map" is preferred and "legacy" is the substitute. If neither is supported,
  // no restriction is set and the loop below decides by support alone.
  if (ctx.stateGlobal().getInputSource() == kToolkitInputSource) {
    if (core.sessionIsKeyboardModeSupported(sid, "map"))
      only = "map";
    else if (core.sessionIsKeyboardModeSupported(sid, "legacy"))
      only = "legacy";
  }
  const PeerInfo& pi = ffi.ffiModel().pi;
  const bool wayland = pi.platform == "Linux" && pi.isWayland();
  std::vector<QString> out;
  for (const char* mode : {"legacy", "map", "translate"}) {
    if (only && *only != mode) continue;
    if (!core.sessionIsKeyboardModeSupported(sid, mode)) continue;
    // A Linux peer on Wayland is offered "map" alone. Together with a restriction to "legacy" this
    // can leave the list empty.
    if (wayland && QString(mode) != "map") continue;
    out.push_back(mode);
  }
  return out;
}

std::vector<std::pair<QString, QString>> offeredInputSources(InstanceContext& ctx) {
  const std::string text = ctx.bind().mainSupportedInputSource();
  if (text.empty()) return {};
  std::vector<std::pair<QString, QString>> out;
  // The list is taken whole or not at all: one malformed pair throws, and the pairs already read
  // are dropped with it. Extra elements after the first two in a pair are ignored.
  try {
    auto list = nlohmann::json::parse(text);
    if (!list.is_array()) throw std::runtime_error("not a list");
    for (auto& pair : list) {
      if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string())
        throw std::runtime_error("not a list of [id, label] pairs");
      out.emplace_back(QString::fromStdString(pair[0].get<std::string>()),
                       QString::fromStdString(pair[1].get<std::string>()));
    }
  } catch (const std::exception& e) {
    ctx.log().print(QString("Failed to decode %1, %2").arg(QString::fromStdString(text), e.what()));
    return {};
  }
  // A single source leaves nothing to choose, so the caller gets an empty list and leaves out the
  // section along with its divider.
  if (out.size() < 2) return {};
  return out;
}

// In view-only mode the entries still show their state but carry a null handler, except relative
// mouse mode, which is left out altogether. The states are read once here, so a later change shows
// only when the list is built again.
std::vector<TToggleMenu> toolbarKeyboardToggles(InstanceContext& ctx, FFI& ffi) {
  std::vector<TToggleMenu> out;
  if (!keyboardGranted(ffi)) return out;
  auto& core = ctx.bind();
  InstanceContext* c = &ctx;
  const QUuid sid = ffi.sessionId();
  FfiModel& m = ffi.ffiModel();
  const bool viewOnly = m.viewOnly;
  auto tr = [&](const char* t) { return ctx.translator().translate(t); };
  // The handler ignores the new check state and asks the core to toggle the option. The option
  // name is kept as a bare pointer, so it must be a string literal or otherwise outlive the menu.
  auto toggle = [c, sid](const char* option) {
    return [c, sid, option](bool) {
      detachAwait(c->bind().sessionToggleOption(sid, option), &c->log(), "session_toggle_option");
    };
  };
  if (m.pi.platform != "Mac OS")
    out.push_back({tr("Swap control-command key"), core.sessionGetToggleOptionSync(sid, "allow_swap_key"),
                   viewOnly ? nullptr : std::function<void(bool)>(toggle("allow_swap_key"))});
  InputModel& input = ffi.inputModel();
  if (ffi.connType() == ConnType::defaultConn && !viewOnly && input.relativeMouse && input.relativeMouse->isSupported()) {
    InputModel* in = &input;
    out.push_back({tr("Relative mouse mode"), input.relativeMouseMode.value(), [in](bool v) {
                     // The old value is saved first so that a refused switch can put the
                     // observable value back and the check mark does not claim a mode that is not
                     // on.
                     const bool before = in->relativeMouseMode.value();
                     if (!in->setRelativeMouseMode(v)) in->relativeMouseMode.set(before);
                   }});
  }
  std::string wheel = core.sessionGetReverseMouseWheelSync(sid).value_or("");
  // A session without its own value follows the user default; only "Y" counts as reversed.
  if (wheel.empty()) wheel = core.mainGetUserDefaultOption("reverse_mouse_wheel");
  out.push_back({tr("Reverse mouse wheel"), wheel == "Y",
                 viewOnly ? nullptr : std::function<void(bool)>([c, sid](bool v) {
                   detachAwait(c->bind().sessionSetReverseMouseWheel(sid, v ? "Y" : "N"), &c->log(),
                               "session_set_reverse_mouse_wheel");
                 })});
  out.push_back({tr("swap-left-right-mouse"), core.sessionGetToggleOptionSync(sid, "swap-left-right-mouse"),
                 viewOnly ? nullptr : std::function<void(bool)>(toggle("swap-left-right-mouse"))});
  return out;
}

namespace {
// The parameters are taken by value because the coroutine outlives the menu handler that starts
// it. The models are set from what the core reports after the toggle, and the requested value is
// used only when the core has no answer.
QCoro::Task<> setViewMode(InstanceContext* c, std::weak_ptr<SessionParent> session, bool v) {
  auto p = session.lock();
  if (!p) co_return;
  const QUuid sid = p->sessionId;
  const std::string peer = p->peerId;
  auto& core = c->bind();
  auto toggled = core.sessionToggleOption(sid, "view-only");
  co_await std::move(toggled);
  auto viewOnly = core.sessionGetToggleOption(sid, "view-only");
  const auto vo = co_await std::move(viewOnly);
  // The cursor option is read again too, so that both model flags are refreshed together after the
  // view mode changes.
  auto cursor = core.sessionGetToggleOption(sid, "show-my-cursor");
  const auto sc = co_await std::move(cursor);
  if (auto q = session.lock()) {
    q->ffiModel.setViewOnly(peer, vo.value_or(v));
    q->ffiModel.setShowMyCursor(sc.value_or(v));
  }
}

QCoro::Task<> setShowMyCursor(InstanceContext* c, std::weak_ptr<SessionParent> session, bool v) {
  auto p = session.lock();
  if (!p) co_return;
  const QUuid sid = p->sessionId;
  const std::string peer = p->peerId;
  // The strong reference is dropped before waiting so that this coroutine does not keep a closing
  // session alive. The session id and peer id were copied for use after that.
  p.reset();
  auto& core = c->bind();
  auto toggled = core.sessionToggleOption(sid, "show-my-cursor");
  co_await std::move(toggled);
  auto read = core.sessionGetToggleOption(sid, "show-my-cursor");
  const bool q = (co_await std::move(read)).value_or(v);
  auto s = session.lock();
  if (!s) co_return;
  s->ffiModel.setShowMyCursor(q);
  // Showing the cursor also turns view-only on if it was off. Hiding the cursor leaves view-only
  // as it is, so the link works in one direction only.
  if (q && !s->ffiModel.viewOnly) {
    s.reset();
    auto on = core.sessionToggleOption(sid, "view-only");
    co_await std::move(on);
    auto again = core.sessionGetToggleOption(sid, "view-only");
    const bool vo = (co_await std::move(again)).value_or(v);
    if (auto t = session.lock()) t->ffiModel.setViewOnly(peer, vo);
  }
}

QCoro::Task<> chooseInputSource(InstanceContext* c, std::weak_ptr<SessionParent> session, QString id) {
  auto p = session.lock();
  if (!p) co_return;
  const QUuid sid = p->sessionId;
  p.reset();
  // The source is stored before the models are touched, because the modes on offer depend on it.
  // Keyboard input is then left, the mode is checked against the new source, and the input model
  // reads the mode last.
  co_await c->stateGlobal().setInputSource(sid, id);
  auto s = session.lock();
  if (!s || !s->inputModel) co_return;
  s->inputModel->enterOrLeave(false);
  co_await s->ffiModel.checkDesktopKeyboardMode();
  if (auto t = session.lock(); t && t->inputModel) co_await t->inputModel->updateKeyboardMode();
}

QCoro::Task<> chooseMode(InstanceContext* c, std::weak_ptr<SessionParent> session, QString mode) {
  auto p = session.lock();
  if (!p) co_return;
  const QUuid sid = p->sessionId;
  p.reset();
  auto set = c->bind().sessionSetKeyboardMode(sid, mode.toStdString());
  co_await std::move(set);
  // The input model is updated only after the core call has finished, so that it does not pick up
  // the previous mode.
  if (auto s = session.lock(); s && s->inputModel) co_await s->inputModel->updateKeyboardMode();
}
}  // namespace

QCoro::Task<std::vector<MenuItem>> keyboardMenuItems(InstanceContext& ctx, std::string peerId, FFI& ffi,
                                                     const SessionHandle* handle) {
  std::vector<MenuItem> out;
  InstanceContext* c = &ctx;
  std::weak_ptr<SessionParent> session = ffi.parent();
  const QUuid sid = ffi.sessionId();
  auto tr = [c](const QString& t) { return c->translator().translate(t); };
  // The current mode first; an error leaves the modes out.
  std::optional<QString> current;
  try {
    // A session with no stored mode shows as "legacy". A failed read is different: it leaves the
    // value unset, and the mode entries are skipped while the rest of the menu is still built.
    auto read = ctx.bind().sessionGetKeyboardMode(sid);
    current = QString::fromStdString((co_await std::move(read)).value_or("legacy"));
  } catch (const std::exception& e) {
    c->log().print(QString("[Keyboard] keyboard mode: %1").arg(e.what()));
  }
  auto p = session.lock();
  // The session may have closed during the read, in which case the list is returned empty. Nothing
  // is awaited from here on, and the lock is held to the end, so the model references below stay
  // valid while the entries are made.
  if (!p) co_return out;
  FfiModel& m = p->ffiModel;
  const bool viewOnly = m.viewOnly;
  const bool keyboard = keyboardGranted(ffi);
  const PeerInfo& pi = m.pi;
  if (current) {
    for (const QString& mode : offeredKeyboardModes(ctx, ffi)) {
      QString label = mode == "legacy" ? tr("Legacy mode") : mode == "map" ? tr("Map mode") : tr("Translate mode") + " beta";
      out.push_back(TRadioMenu{label, mode, *current,
                               viewOnly ? nullptr : std::function<void(const QString&)>([c, session](const QString& v) {
                                 detach(chooseMode(c, session, v), &c->log(), "[Keyboard] mode");
                               })});
    }
  }
  const auto sources = offeredInputSources(ctx);
  if (!sources.empty()) {
    out.push_back(TTextMenu{.divider = true});
    const QString currentSource = ctx.stateGlobal().getInputSource();
    for (const auto& [id, label] : sources)
      out.push_back(TRadioMenu{tr(label), id, currentSource,
                               viewOnly ? nullptr : std::function<void(const QString&)>([c, session](const QString& v) {
                                 detach(chooseInputSource(c, session, v), &c->log(), "[Keyboard] input source");
                               })});
  }
  out.push_back(TTextMenu{.divider = true});
  // The entry stays visible for an older peer or without the keyboard permission, but has no
  // handler then. Its check mark shows the model's current value.
  const bool viewModeEnabled = atLeast(ctx, pi.version, "1.2.0") && keyboard;
  out.push_back(TToggleMenu{tr("View Mode"), viewOnly,
                            viewModeEnabled ? std::function<void(bool)>([c, session](bool v) {
                              detach(setViewMode(c, session, v), &c->log(), "[Keyboard] view mode");
                            })
                                            : nullptr});
  // This toggle keeps its handler in view-only mode, unlike the others, because a shown cursor
  // goes together with view-only.
  if (pi.platform == "Windows" || pi.platform == "Mac OS" || pi.platform == "Linux")
    out.push_back(TToggleMenu{"    " + tr("Show my cursor"), m.showMyCursor, [c, session](bool v) {
                                detach(setShowMyCursor(c, session, v), &c->log(), "[Keyboard] show my cursor");
                              }});
  out.push_back(TTextMenu{.divider = true});
  auto toggles = toolbarKeyboardToggles(ctx, ffi);
  // Moving the entries out leaves the vector's length unchanged, so the emptiness test below still
  // tells whether a closing divider is needed.
  for (auto& t : toggles) out.push_back(std::move(t));
  if (!toggles.empty()) out.push_back(TTextMenu{.divider = true});
  if (keyboard) {
    std::function<void()> speed;
    // Only the presence of the handle matters here. Without one, or in view-only mode, the entry
    // is listed with an empty handler.
    if (!viewOnly && handle) {
      // The dialog is given the FFI only while its session lives.
      FFI* f = &ffi;
      speed = [c, sid, f, session] {
        if (!session.expired()) detach(trackpadSpeedDialog(sid, *f), &c->log(), "[Keyboard] trackpad speed");
      };
    }
    out.push_back(TTextMenu{.child = tr("Trackpad speed"), .onPressed = speed});
  }
  if (pi.platform == "Android" && atLeast(ctx, pi.version, "1.2.7")) {
    out.push_back(TTextMenu{.divider = true});
    InputModel* in = p->inputModel;
    // The helper captures by reference and is only called within this block. A session without an
    // input model still lists the keys, with no handler.
    auto key = [&](const char* label, std::function<void()> fn) {
      out.push_back(TTextMenu{.child = tr(label), .onPressed = in ? std::move(fn) : nullptr});
    };
    key("Back", [in] { in->onMobileBack(); });
    key("Home", [in, c] { detach(in->onMobileHome(), &c->log(), "[Keyboard] home"); });
    key("Apps", [in, c] { detach(in->onMobileApps(), &c->log(), "[Keyboard] apps"); });
    key("Volume up", [in, c] { detach(in->onMobileVolumeUp(), &c->log(), "[Keyboard] volume up"); });
    key("Volume down", [in, c] { detach(in->onMobileVolumeDown(), &c->log(), "[Keyboard] volume down"); });
    key("Power", [in, c] { detach(in->onMobilePower(), &c->log(), "[Keyboard] power"); });
  }
  (void)peerId;
  co_return out;
}

QWidget* buildKeyboardMenu(InstanceContext& ctx, const std::string& peerId, FFI& ffi, const SessionHandle* handle,
                           QWidget* parent) {
  if (!keyboardGranted(ffi)) return nullptr;
  InstanceContext* c = &ctx;
  FFI* f = &ffi;
  std::optional<SessionHandle> h;
  // The handle is copied because the fill callback runs long after this call, when the caller's
  // pointer may no longer be good.
  if (handle) h = *handle;
  auto items = std::make_shared<std::optional<std::vector<MenuItem>>>();
  SessionRef session = ffi.parent();
  auto* button = new IconSubmenuButton(
      [c](const QString& t) { return c->translator().translate(t); },
      {.assetName = "assets/keyboard_mouse.svg", .tooltip = "Keyboard Settings"}, session,
      [c, f, peerId, h, items, session](IconSubmenuButton& b, QMenu* menu) {
        // The second pass: the prepared entries are shown and the slot is emptied, so the next
        // opening reads the mode afresh instead of showing an old list.
        if (*items) {
          addMenuItems(menu, **items, session, true);
          items->reset();
          return;
        }
        // The button can be destroyed while the list is being prepared. The guarded pointer turns
        // null then, and the rebuild is skipped.
        QPointer<IconSubmenuButton> guard(&b);
        spawn(
            [c, f, peerId, h, items, guard]() -> QCoro::Task<> {
              auto built = keyboardMenuItems(*c, peerId, *f, h ? &*h : nullptr);
              *items = co_await std::move(built);
              if (guard) guard->rebuild();
            },
            &c->log(), "[Keyboard] menu");
      },
      parent);
  button->setObjectName("KeyboardMenu");
  return button;
}

}  // namespace korvane
