/*
 * Builds the display menu's radio and toggle records from the session's models and the core's
 * answers at that moment, and adds the virtual-display entries straight to a QMenu. The builders
 * that await the core are coroutines taking the context and session by reference, so both must
 * outlive the task. The handlers run later: they hold the context by pointer and the session by
 * its id, and send each choice to the core. Where a second step depends on the first, the handler
 * awaits the first call, then applies the change or copies the core's new answer into the peer's
 * shared state. The peer's privacy state decides whether the individual-windows and
 * virtual-display entries are offered or enabled.
 */
#include "desktop/widgets/toolbar_display_menu.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QWidgetAction>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "models/session_model/quality_monitor_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::toolbar {
namespace {

// The codec in use as the quality monitor last heard it: the given source, else the
// session's own monitor; empty while unknown.
QString codecFormatOf(FFI& ffi, const DisplayMenuSources& sources) {
  // A source that is set wins even when it returns an empty string; the monitor's format is then
  // not consulted.
  if (sources.codecFormat) return sources.codecFormat();
  const auto& format = ffi.qualityMonitorModel().data.codecFormat;
  return format ? QString::fromStdString(*format) : QString();
}

using Json = nlohmann::json;

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& v) { return v.toStdString(); }
QString tr(InstanceContext& ctx, const char* text) { return ctx.translator().translate(text); }

// A version at least `v`. A version the peer gives that does not start with a digit is
// unreadable and counts as older than any gate.
bool versionAtLeast(InstanceContext& ctx, const std::string& version, const char* v) {
  // An empty version fails as well, and has to be tested before version[0] is read. With the gate
  // "1.2.4", both "" and "v1.3.0" end here without reaching versionCmp.
  if (version.empty() || version[0] < '0' || version[0] > '9') return false;
  return versionCmp(ctx, q(version), v) >= 0;
}

// A permission is granted unless the peer said false.
bool granted(const FfiModel& m, const char* p) {
  auto it = m.permissions.find(p);
  return it == m.permissions.end() || it->second;
}

bool remoteDesktop(const FFI& ffi) { return ffi.connType() == ConnType::defaultConn; }

// Null when no such state is registered for the peer. Callers have to allow for that: setRx skips
// a null state, and the cursor entries then show as unchecked.
std::shared_ptr<Rx<bool>> peerRx(InstanceContext& ctx, const PeerState<bool>& state, const std::string& id) {
  return ctx.registry().tryFind<Rx<bool>>(state.tag(q(id)));
}

void setRx(const std::shared_ptr<Rx<bool>>& rx, bool v) {
  if (rx) rx->set(v);
}

}  // namespace

QString privacyModeKey(InstanceContext& ctx, const std::string& peerId) {
  auto rx = ctx.registry().tryFind<Rx<QString>>(PrivacyModeState.tag(q(peerId)));
  return rx ? rx->value() : QString();
}

PrivacyModeToggleTime& PrivacyModeToggleTime::of(InstanceContext& ctx) { return ctx.single<PrivacyModeToggleTime>(); }

// The first reading fixes the fallback, and later readings return the same point until touch()
// replaces it. If the clock stands at 5000 s on the first call, the answer is 1400 s and stays so,
// which makes the last toggle look long past.
PrivacyModeToggleTime::Clock::time_point PrivacyModeToggleTime::value() {
  if (!value_) value_ = now_() - std::chrono::hours(1);
  return *value_;
}

// ---- view style and image quality ----

QCoro::Task<std::vector<TRadioMenu>> toolbarViewStyle(InstanceContext& ctx, FFI& ffi) {
  const QUuid sid = ffi.sessionId();
  auto call = ctx.bind().sessionGetViewStyle(sid);
  const std::optional<std::string> style = co_await std::move(call);
  const QString group = q(style.value_or(""));
  // Held weakly so that a menu record left open does not keep a closed session alive.
  std::weak_ptr<SessionParent> weak = ffi.parent();
  InstanceContext* c = &ctx;
  auto onChanged = [c, sid, weak](const QString& value) {
    if (value.isEmpty()) return;
    spawn(
        [c, sid, weak, value]() -> QCoro::Task<> {
          auto set = c->bind().sessionSetViewStyle(sid, s(value));
          co_await std::move(set);
          // The canvas is refreshed after the core has taken the new style, because the update
          // would otherwise run against the old one. The session may have closed during the wait,
          // so the parent is locked again here.
          if (auto p = weak.lock(); p && p->canvasModel) {
            auto update = p->canvasModel->updateViewStyle();
            co_await std::move(update);
          }
        },
        &c->log(), "session_set_view_style");
  };
  std::vector<TRadioMenu> out;
  const std::pair<const char*, const char*> rows[] = {
      {"Scale original", "original"}, {"Scale adaptive", "adaptive"}, {"Scale custom", "custom"}};
  for (const auto& [label, value] : rows) out.push_back({tr(ctx, label), value, group, onChanged});
  co_return out;
}

QCoro::Task<std::vector<TRadioMenu>> toolbarImageQuality(InstanceContext& ctx, std::string id, FFI& ffi,
                                                         DisplayMenuSources sources) {
  (void)id;
  const QUuid sid = ffi.sessionId();
  auto call = ctx.bind().sessionGetImageQuality(sid);
  const std::optional<std::string> quality = co_await std::move(call);
  // Without a stored quality the group is empty and equals no row's value, so no row counts as the
  // current one.
  const QString group = q(quality.value_or(""));
  InstanceContext* c = &ctx;
  auto set = [c, sid](const QString& value) {
    if (value.isEmpty()) return;
    detachAwait(c->bind().sessionSetImageQuality(sid, s(value)), &c->log(), "session_set_image_quality");
  };
  std::vector<TRadioMenu> out;
  const std::pair<const char*, const char*> rows[] = {
      {"Good image quality", "best"}, {"Balanced", "balanced"}, {"Optimize reaction time", "low"}};
  for (const auto& [label, value] : rows) out.push_back({tr(ctx, label), value, group, set});
  auto custom = sources.customImageQuality;
  // Choosing Custom does two things: it sends "custom" as the quality, then opens the dialog if
  // the source gave one. The dialog does not wait for the core's reply to the first.
  out.push_back({tr(ctx, "Custom"), "custom", group, [set, custom](const QString& value) {
                   if (value.isEmpty()) return;
                   set("custom");
                   if (custom) custom();
                 }});
  co_return out;
}

// ---- codecs ----

QCoro::Task<std::vector<TRadioMenu>> toolbarCodec(InstanceContext& ctx, FFI& ffi, DisplayMenuSources sources) {
  const QUuid sid = ffi.sessionId();
  auto codecsCall = ctx.bind().sessionAlternativeCodecs(sid);
  const std::string answer = co_await std::move(codecsCall);
  auto prefCall = ctx.bind().sessionGetOption(sid, "codec-preference");
  const std::optional<std::string> pref = co_await std::move(prefCall);
  const QString group = q(pref.value_or(""));

  // flags and names run in parallel, and the structured binding further down relies on the same
  // order. A codec added or moved has to change in all three places.
  bool flags[4] = {false, false, false, false};
  const char* names[4] = {"vp8", "av1", "h264", "h265"};
  // Exceptions are switched off for this parse, so a malformed answer comes back as a discarded
  // value and is logged below instead of throwing out of the coroutine.
  const Json codecs = Json::parse(answer, nullptr, false);
  std::string error;
  if (codecs.is_discarded()) {
    error = "not a JSON text: " + answer;
  } else if (!codecs.is_object()) {
    error = "not an object: " + answer;
  } else {
    // A missing codec simply stays false, but a value of the wrong type stops the loop and costs
    // the whole menu. For {"vp8": true, "h264": 1}, vp8 is set, av1 is skipped, h264 records an
    // error, and the result is an empty list although vp8 was readable.
    for (int i = 0; i < 4 && error.empty(); ++i) {
      auto it = codecs.find(names[i]);
      if (it == codecs.end()) continue;
      if (!it->is_boolean()) error = std::string("\"") + names[i] + "\" is not a boolean: " + it->dump();
      else flags[i] = it->get<bool>();
    }
  }
  std::vector<TRadioMenu> out;
  if (!error.empty()) {
    ctx.log().print("Show Codec Preference err=" + error);
    co_return out;
  }
  const auto [vp8, av1, h264, h265] = flags;
  // VP9 alone leaves nothing to choose between, so not even Auto is offered.
  if (!vp8 && !av1 && !h264 && !h265) co_return out;

  InstanceContext* c = &ctx;
  auto onChanged = [c, sid](const QString& value) {
    if (value.isEmpty()) return;
    spawn(
        [c, sid, value]() -> QCoro::Task<> {
          // The option call is awaited before the codec change is requested, so that the change
          // finds the new preference already stored.
          auto set = c->bind().sessionPeerOption(sid, "codec-preference", s(value));
          co_await std::move(set);
          auto apply = c->bind().sessionChangePreferCodec(sid);
          co_await std::move(apply);
        },
        &c->log(), "codec-preference");
  };
  QString autoLabel = tr(ctx, "Auto");
  const QString format = codecFormatOf(ffi, sources);
  // The codec in use is named only while Auto is the stored choice: with AV1 running the label
  // reads "Auto (AV1)". When no preference is stored the group is empty, not "auto", and the label
  // stays plain.
  if (group == "auto" && !format.isEmpty()) autoLabel += " (" + format + ")";
  out.push_back({autoLabel, "auto", group, onChanged});
  if (vp8) out.push_back({"VP8", "vp8", group, onChanged});
  // VP9 has no flag in the core's answer and is offered whenever the menu is shown at all.
  out.push_back({"VP9", "vp9", group, onChanged});
  if (av1) out.push_back({"AV1", "av1", group, onChanged});
  if (h264) out.push_back({"H264", "h264", group, onChanged});
  if (h265) out.push_back({"H265", "h265", group, onChanged});
  co_return out;
}

// ---- display toggles ----

QCoro::Task<std::vector<TToggleMenu>> toolbarDisplayToggle(InstanceContext& ctx, std::string id, FFI& ffi,
                                                           DisplayMenuSources sources) {
  auto& b = ctx.bind();
  const QUuid sid = ffi.sessionId();
  const FfiModel& m = ffi.ffiModel();
  const PeerInfo& pi = m.pi;
  InstanceContext* c = &ctx;
  auto toggleValue = [&](const char* key) { return b.sessionGetToggleOptionSync(sid, key); };
  // The handlers made here ignore the value they are given and ask the core to toggle the option.
  // The result therefore depends on the core's state when the entry is chosen, not on the check
  // mark drawn at build time.
  auto toggler = [c, sid](const char* key) -> std::function<void(bool)> {
    return [c, sid, key = std::string(key)](bool) {
      detachAwait(c->bind().sessionToggleOption(sid, key), &c->log(), "session_toggle_option");
    };
  };
  std::vector<TToggleMenu> out;

  auto check = sources.checkShowQualityMonitor;
  out.push_back({tr(ctx, "Show quality monitor"), toggleValue("show-quality-monitor"), [c, sid, check](bool) {
                   spawn(
                       [c, sid, check]() -> QCoro::Task<> {
                         auto t = c->bind().sessionToggleOption(sid, "show-quality-monitor");
                         co_await std::move(t);
                         // Runs once the toggle has finished, so the callback sees the option's
                         // new value when it decides whether to show the monitor.
                         if (check) check();
                       },
                       &c->log(), "session_toggle_option");
                 }});

  const bool rd = remoteDesktop(ffi);
  const bool keyboard = granted(m, "keyboard");
  const bool viewOnly = m.viewOnly;
  if (rd && granted(m, "audio")) out.push_back({tr(ctx, "Mute"), toggleValue("disable-audio"), toggler("disable-audio")});

  // File copy needs support on both sides: a recent enough peer, this side's own file clipboard,
  // and the peer's announcement of the feature. For the last, the key's presence is enough; its
  // value is not read.
  const bool fileClipboard = versionAtLeast(ctx, pi.version, "1.2.4") && b.mainHasFileClipboard() &&
                             pi.platformAdditions.is_object() && pi.platformAdditions.contains("has_file_clipboard");
  // In view-only mode the entry keeps its check mark but gets an empty handler, so it cannot
  // change the option. The two entries below follow the same pattern.
  if (rd && keyboard && granted(m, "file") && fileClipboard)
    out.push_back({tr(ctx, "Enable file copy and paste"), toggleValue("enable-file-copy-paste"),
                   viewOnly ? nullptr : toggler("enable-file-copy-paste")});
  // View-only mode reports the clipboard as disabled whatever the stored option says; the stored
  // option itself is left alone.
  if (rd && keyboard && granted(m, "clipboard"))
    out.push_back({tr(ctx, "Disable clipboard"), viewOnly ? true : toggleValue("disable-clipboard"),
                   viewOnly ? nullptr : toggler("disable-clipboard")});
  if (rd && keyboard && pi.platform != "Android")
    out.push_back({tr(ctx, "Lock after session end"), toggleValue("lock-after-session-end"),
                   viewOnly ? nullptr : toggler("lock-after-session-end")});

  const QString privacy = privacyModeKey(ctx, id);
  // While privacy mode is on, separate windows are offered only if the running implementation lets
  // the peer switch displays. The peer also needs more than one display, and the user's default
  // must show the monitors on the toolbar.
  if (pi.isSupportMultiUiSession &&
      (privacy.isEmpty() || allowDisplaySwitchInPrivacyMode(ctx, pi, privacy)) && pi.displays.size() > 1 &&
      b.mainGetUserDefaultOption("show_monitors_toolbar") == "Y") {
    const bool on = b.sessionGetDisplaysAsIndividualWindows(sid).value_or("") == "Y";
    out.push_back({tr(ctx, "Show displays as individual windows"), on, [c, sid](bool v) {
                     detachAwait(c->bind().sessionSetDisplaysAsIndividualWindows(sid, v ? "Y" : "N"), &c->log(),
                                 "session_set_displays_as_individual_windows");
                   }});
  }

  // Counted on every build, whatever the peer supports.
  std::size_t screens = 0;
  // Without a parent or a callback for the screens the count stays 0, and the entry below is left
  // out. This waits on the callback, so the peer's data read afterwards may be newer than what the
  // entries above were built from.
  if (auto p = ffi.parent(); p && p->window.getScreenRectList) {
    auto list = p->window.getScreenRectList();
    screens = (co_await std::move(list)).size();
  }
  if (pi.isSupportMultiUiSession && screens > 1) {
    const bool on = b.sessionGetUseAllMyDisplaysForTheRemoteSession(sid).value_or("") == "Y";
    out.push_back({tr(ctx, "Use all my displays for the remote session"), on, [c, sid](bool v) {
                     detachAwait(c->bind().sessionSetUseAllMyDisplaysForTheRemoteSession(sid, v ? "Y" : "N"),
                                 &c->log(), "session_set_use_all_my_displays_for_the_remote_session");
                   }});
  }

  const QString format = codecFormatOf(ffi, sources);
  // Offered only while AV1 or VP9 is the codec in use; with an unknown format it stays hidden. The
  // handler awaits the toggle and then asks for the codec change, so that the new chroma setting
  // is in place when the codec is chosen again.
  if (versionAtLeast(ctx, pi.version, "1.2.4") && (format == "AV1" || format == "VP9"))
    out.push_back({tr(ctx, "True color (4:4:4)"), toggleValue("i444"), [c, sid](bool) {
                     spawn(
                         [c, sid]() -> QCoro::Task<> {
                           auto t = c->bind().sessionToggleOption(sid, "i444");
                           co_await std::move(t);
                           auto apply = c->bind().sessionChangePreferCodec(sid);
                           co_await std::move(apply);
                         },
                         &c->log(), "session_toggle_option");
                   }});
  co_return out;
}

// ---- cursor ----

QCoro::Task<std::vector<TToggleMenu>> toolbarCursor(InstanceContext& ctx, std::string id, FFI& ffi) {
  auto& b = ctx.bind();
  const QUuid sid = ffi.sessionId();
  const FfiModel& m = ffi.ffiModel();
  const PeerInfo& pi = m.pi;
  InstanceContext* c = &ctx;
  // The canvas model's answer takes precedence, and the peer info is the fallback while there is
  // no canvas.
  const bool embedded = ffi.parent() && ffi.parent()->canvasModel ? ffi.parent()->canvasModel->cursorEmbedded()
                                                                   : pi.cursorEmbedded();
  const bool c0 = pi.platform != "Android" && !embedded && !pi.isWayland();
  const bool multiUi = b.sessionIsMultiUiSession(sid);
  // Following the cursor makes sense only where the view can move between displays, so besides c0
  // it needs several displays, one of them selected, and a session that is not split over several
  // windows.
  const bool c1 = c0 && versionAtLeast(ctx, pi.version, "1.2.4") && pi.displays.size() > 1 &&
                  pi.currentDisplay != -1 && !multiUi;
  auto show = peerRx(ctx, ShowRemoteCursorState, id);
  auto lock = peerRx(ctx, ShowRemoteCursorLockState, id);
  auto zoom = ctx.registry().tryFind<Rx<bool>>(PeerBoolOption::tag(q(id), "zoom-cursor"));
  std::vector<TToggleMenu> out;

  if (c0) {
    // In these two cases c1 is false and the follow entry is not offered. A lock left from earlier
    // following would then have no entry to release it, so it is dropped before the lock is read
    // on the next line.
    if (pi.currentDisplay == -1 || multiUi) setRx(lock, false);
    const bool locked = lock && lock->value();
    std::function<void(bool)> onChanged;
    // An empty handler marks the entry as fixed: in view-only mode, or while following the cursor
    // forces it to be shown.
    if (!m.viewOnly && !locked)
      onChanged = [c, sid, show](bool) {
        spawn(
            [c, sid, show]() -> QCoro::Task<> {
              auto t = c->bind().sessionToggleOption(sid, "show-remote-cursor");
              co_await std::move(t);
              // The shared state takes the value the core reports after the toggle rather than an
              // assumed opposite of the old one.
              setRx(show, c->bind().sessionGetToggleOptionSync(sid, "show-remote-cursor"));
            },
            &c->log(), "session_toggle_option");
      };
    out.push_back({tr(ctx, "Show remote cursor"), show ? show->value() : false, onChanged});
  }

  if (c1) {
    const bool following = b.sessionGetToggleOptionSync(sid, "follow-remote-cursor");
    const bool showing = b.sessionGetToggleOptionSync(sid, "show-remote-cursor");
    setRx(lock, following);
    // Building the menu can change the session here: following a hidden cursor is not left
    // standing, so the remote cursor is switched on and the shared state updated before the
    // entries are returned.
    if (following && !showing) {
      auto st = b.sessionToggleOption(sid, "show-remote-cursor");
      co_await std::move(st);
      setRx(show, b.sessionGetToggleOptionSync(sid, "show-remote-cursor"));
    }
    out.push_back({tr(ctx, "Follow remote cursor"), following, [c, sid, show, lock, showing](bool) {
                     spawn(
                         [c, sid, show, lock, showing]() -> QCoro::Task<> {
                           auto t = c->bind().sessionToggleOption(sid, "follow-remote-cursor");
                           co_await std::move(t);
                           setRx(lock, c->bind().sessionGetToggleOptionSync(sid, "follow-remote-cursor"));
                           // `showing` is the value read when the menu was built. If both options
                           // were off then, choosing the entry turns following on, sets the lock,
                           // and then turns the remote cursor on too; if the cursor was already
                           // showing, it is left as it is.
                           if (!showing) {
                             auto st = c->bind().sessionToggleOption(sid, "show-remote-cursor");
                             co_await std::move(st);
                             setRx(show, c->bind().sessionGetToggleOptionSync(sid, "show-remote-cursor"));
                           }
                         },
                         &c->log(), "session_toggle_option");
                   }});
    out.push_back({tr(ctx, "Follow remote window focus"), b.sessionGetToggleOptionSync(sid, "follow-remote-window"),
                   [c, sid](bool) {
                     detachAwait(c->bind().sessionToggleOption(sid, "follow-remote-window"), &c->log(),
                                 "session_toggle_option");
                   }});
  }

  auto styleCall = b.sessionGetViewStyle(sid);
  const std::string style = (co_await std::move(styleCall)).value_or("");
  // Zooming the cursor is pointless at original scale, so the entry is hidden there. A missing
  // style counts as scaled and keeps it.
  if (pi.platform != "Android" && style != "original")
    out.push_back({tr(ctx, "Zoom cursor"), zoom ? zoom->value() : false, [c, sid, zoom](bool) {
                     spawn(
                         [c, sid, zoom]() -> QCoro::Task<> {
                           auto t = c->bind().sessionToggleOption(sid, "zoom-cursor");
                           co_await std::move(t);
                           setRx(zoom, c->bind().sessionGetToggleOptionSync(sid, "zoom-cursor"));
                         },
                         &c->log(), "session_toggle_option");
                   }});
  co_return out;
}

// ---- privacy mode ----

bool allowDisplaySwitchInPrivacyMode(InstanceContext& ctx, const PeerInfo& pi, const QString& implKey) {
  // A Mac peer passes with every implementation and version. A Windows peer needs one of the two
  // keys below and version 1.4.8 or later, so 1.4.7 is refused even with the right key.
  if (pi.platform == "Mac OS") return true;
  return pi.platform == "Windows" &&
         (implKey == "privacy_mode_impl_mag" || implKey == "privacy_mode_impl_exclude_from_capture") &&
         versionAtLeast(ctx, pi.version, "1.4.8");
}

bool checkDisplayAllowedForPrivacyMode(InstanceContext& ctx, FFI& ffi, const QString& implKey, bool on) {
  // Turning privacy mode off is never blocked, so a user cannot be stuck in it because of the
  // display in view.
  if (!on) return true;
  const PeerInfo& pi = ffi.ffiModel().pi;
  if (allowDisplaySwitchInPrivacyMode(ctx, pi, implKey)) return true;
  const QUuid sid = ffi.sessionId();
  // Displays count from 0, so index 0 is the "Display 1" of the message. With currentDisplay 1 the
  // user is told to switch and the answer is false; without a parent or message box the answer is
  // still false, just silent.
  if (pi.currentDisplay != 0 || ctx.bind().sessionIsMultiUiSession(sid)) {
    if (auto p = ffi.parent(); p && p->window.msgBox)
      p->window.msgBox(sid, "custom-nook-nocancel-hasclose", "info", "Please switch to Display 1 first", "");
    return false;
  }
  return true;
}

std::vector<TToggleMenu> toolbarPrivacyMode(InstanceContext& ctx, const QString& privacyState, std::string id,
                                            FFI& ffi) {
  (void)id;
  const FfiModel& m = ffi.ffiModel();
  const bool permitted = granted(m, "privacy_mode");
  std::vector<TToggleMenu> out;
  // A peer that withholds the permission but already has privacy mode on still gets entries, so
  // that it can be turned off.
  if (!permitted && privacyState.isEmpty()) return out;
  InstanceContext* c = &ctx;
  const QUuid sid = ffi.sessionId();
  std::weak_ptr<SessionParent> weak = ffi.parent();
  const bool viewOnly = m.viewOnly;
  // Privacy checks run against the session as it is when the entry is chosen.
  auto allowed = [c, weak](const QString& key, bool on) {
    // Once the session has closed the lock fails and the answer is false, so a late choice sends
    // nothing.
    auto p = weak.lock();
    return p && p->ffi && checkDisplayAllowedForPrivacyMode(*c, *p->ffi, key, on);
  };
  // Captures by reference because it is called only during this build. The handler it returns
  // lives longer and therefore copies the check, the action and the key.
  auto defaultMenu = [&](std::function<void()> toggle, QString key) {
    std::function<void(bool)> onChanged;
    if (!viewOnly && (permitted || !privacyState.isEmpty()))
      onChanged = [allowed, toggle, key](bool on) {
        if (allowed(key, on)) toggle();
      };
    return TToggleMenu{tr(ctx, "Privacy mode"), !privacyState.isEmpty(), onChanged};
  };

  const Json& additions = m.pi.platformAdditions;
  auto it = additions.is_object() ? additions.find("supported_privacy_mode_impl") : additions.end();
  // A peer that lists no implementations gets the plain "privacy-mode" option as a single entry,
  // with the display check run as for privacy_mode_impl_mag.
  if (!additions.is_object() || it == additions.end()) {
    out.push_back(defaultMenu(
        [c, sid] {
          detachAwait(c->bind().sessionToggleOption(sid, "privacy-mode"), &c->log(), "session_toggle_option");
          PrivacyModeToggleTime::of(*c).touch();
        },
        "privacy_mode_impl_mag"));
    return out;
  }
  // A list of [key, label] text pairs; anything else offers nothing.
  std::vector<std::pair<QString, QString>> impls;
  bool wellFormed = it->is_array();
  if (wellFormed)
    for (const Json& pair : *it) {
      // One bad pair rejects the whole list, even after good ones: [["a", "A"], ["b"]] is logged
      // and offers no entry, although the first pair was readable.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        wellFormed = false;
        break;
      }
      impls.emplace_back(q(pair[0].get<std::string>()), q(pair[1].get<std::string>()));
    }
  if (!wellFormed) {
    ctx.log().print("supported_privacy_mode_impl is not a list of [key, label] pairs: " + it->dump());
    return out;
  }
  if (impls.empty()) return out;
  if (impls.size() == 1) {
    const QString key = impls[0].first;
    // The direction is fixed from the state at build time: with no active implementation the entry
    // asks for on, otherwise for off.
    const bool on = privacyState.isEmpty();
    out.push_back(defaultMenu(
        [c, sid, key, on] {
          detachAwait(c->bind().sessionTogglePrivacyMode(sid, s(key), on), &c->log(), "session_toggle_privacy_mode");
          PrivacyModeToggleTime::of(*c).touch();
        },
        key));
    return out;
  }
  for (const auto& [key, label] : impls) {
    // Without the permission only the implementation now running is kept. With three listed and
    // the second active, the menu shows just the second.
    if (!permitted && key != privacyState) continue;
    std::function<void(bool)> onChanged;
    // The key is copied into the handler because `impls` is gone by the time the entry is chosen.
    // Without the permission the handler accepts only switching off, and it returns before the
    // display check so that no message appears.
    if (!viewOnly && (permitted || privacyState == key))
      onChanged = [c, sid, allowed, permitted, key = key](bool on) {
        if (on && !permitted) return;
        if (!allowed(key, on)) return;
        PrivacyModeToggleTime::of(*c).touch();
        detachAwait(c->bind().sessionTogglePrivacyMode(sid, s(key), on), &c->log(), "session_toggle_privacy_mode");
      };
    out.push_back({ctx.translator().translate(label), privacyState == key, onChanged});
  }
  return out;
}

// ---- virtual displays ----

bool showVirtualDisplayMenu(const FFI& ffi) {
  const PeerInfo& pi = const_cast<FFI&>(ffi).ffiModel().pi;
  return pi.platform == "Windows" && pi.isInstalled() && (pi.isKorvaneIdd() || pi.isAmyuniIdd());
}

namespace {

// Keeps an entry's enabled state in step with the peer's privacy state.
void followPrivacy(QObject* owner, InstanceContext& ctx, const std::string& id, std::function<void(bool off)> apply) {
  auto rx = ctx.registry().tryFind<Rx<QString>>(PrivacyModeState.tag(q(id)));
  // Applied at once so the entry starts in the right state, then again on each change. A peer
  // without a registered privacy state counts as having privacy mode off and is not followed.
  apply(!rx || rx->value().isEmpty());
  if (!rx) return;
  // The listener is kept by the state itself, so a strong reference here would make the two hold
  // each other for good.
  std::weak_ptr<Rx<QString>> weak = rx;
  rx->listen(owner, [weak, apply] {
    if (auto r = weak.lock()) apply(r->value().isEmpty());
  });
}

}  // namespace

int addVirtualDisplayMenuChildren(QMenu* menu, InstanceContext& ctx, FFI& ffi, const std::string& id,
                                  std::function<void()> onClicked) {
  if (!showVirtualDisplayMenu(ffi)) return 0;
  const PeerInfo& pi = ffi.ffiModel().pi;
  const QUuid sid = ffi.sessionId();
  InstanceContext* c = &ctx;
  SessionRef session = ffi.parent();
  // The index tells the core what to act on: 1 to 4 name one display, 0 is used by the add and
  // remove buttons, and -1 with false by "Plug out all". `onClicked` follows as soon as the call
  // is started, without waiting for its result.
  auto toggle = [c, sid, onClicked](int index, bool on) {
    detachAwait(c->bind().sessionToggleVirtualDisplay(sid, index, on), &c->log(), "session_toggle_virtual_display");
    if (onClicked) onClicked();
  };
  int added = 0;
  if (pi.isKorvaneIdd()) {
    const std::vector<int64_t> plugged = pi.KorvaneVirtualDisplays();
    for (int n = 1; n <= 4; ++n) {
      // A box is checked when its number is in the peer's list: with only 2 plugged in, the second
      // of the four is checked.
      const bool on = std::find(plugged.begin(), plugged.end(), n) != plugged.end();
      QAction* a = addCkbMenuButton(
          menu, tr(ctx, "Virtual display") + " " + QString::number(n), on, [toggle, n](bool v) { toggle(n, v); },
          session);
      a->setObjectName(QString("VirtualDisplay%1").arg(n));
      followPrivacy(a, ctx, id, [a](bool off) { a->setEnabled(off); });
      ++added;
    }
    menu->addSeparator();
    QAction* all = addMenuButton(menu, tr(ctx, "Plug out all"), [toggle] { toggle(-1, false); }, session);
    all->setObjectName("PlugOutAll");
    followPrivacy(all, ctx, id, [all](bool off) { all->setEnabled(off); });
    // The separator counts as an entry, so four displays, the separator and "Plug out all" make 6.
    return added + 2;
  }
  // The count is read once and captured by the handlers below. The label and the limits therefore
  // describe the moment the menu was built, and a new count shows after a rebuild.
  const int64_t count = pi.amyuniVirtualDisplayCount();
  auto* row = new QWidgetAction(menu);
  row->setObjectName("VirtualDisplayCount");
  auto* box = new QWidget(menu);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(8, 2, 8, 2);
  auto* remove = new QToolButton(box);
  remove->setObjectName("RemoveVirtualDisplay");
  remove->setText("-");
  remove->setToolTip(tr(ctx, "Remove"));
  auto* label = new QLabel(QString::number(count), box);
  label->setAlignment(Qt::AlignCenter);
  auto* add = new QToolButton(box);
  add->setObjectName("AddVirtualDisplay");
  add->setText("+");
  add->setToolTip(tr(ctx, "Add"));
  layout->addWidget(remove);
  layout->addWidget(label, 1);
  layout->addWidget(add);
  // The action takes ownership of the box, and with it the two buttons and the label.
  row->setDefaultWidget(box);
  menu->addAction(row);
  QObject::connect(remove, &QToolButton::clicked, box, [toggle] { toggle(0, false); });
  QObject::connect(add, &QToolButton::clicked, box, [toggle] { toggle(0, true); });
  // Both buttons are off while privacy mode is on. Otherwise the count sets the limits: at 0 there
  // is nothing to remove, at 4 nothing more can be added, and at 2 both work.
  followPrivacy(box, ctx, id, [remove, add, count](bool off) {
    remove->setEnabled(off && count != 0);
    add->setEnabled(off && count != 4);
  });
  menu->addSeparator();
  QAction* all = addMenuButton(menu, tr(ctx, "Plug out all"), [toggle] { toggle(-1, false); }, session);
  all->setObjectName("PlugOutAll");
  followPrivacy(all, ctx, id, [all, count](bool off) { all->setEnabled(off && count != 0); });
  // The count row, the separator and "Plug out all".
  return 3;
}

}  // namespace korvane::toolbar
