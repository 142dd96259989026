// The connection-state model's handlers: peer information and displays, permissions and
// the session switches. All input here is the peer's: every index is checked before use.
#include <QGuiApplication>
#include <QClipboard>

#include <charconv>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/file_model/file_model.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/terminal_model/terminal_model.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// A missing key and a value that is not a text both give an empty text, so callers cannot tell
// them apart.
std::string textField(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagField(const Json& e, const char* key) { return textField(e, key) == "true"; }

// A decimal text of a 32-bit integer.
std::optional<int> decimalField(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return std::nullopt;
  const std::string& t = it->get_ref<const std::string&>();
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "12px", an empty text and a number too large for int all give
  // nothing.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> realField(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return std::nullopt;
  bool ok = false;
  double v = QString::fromStdString(it->get<std::string>()).toDouble(&ok);
  // QString reads "inf" and "nan" as numbers, so they are filtered out before they can reach the
  // display geometry.
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A text of the peer, or nothing when it is longer than the UI keeps.
std::string boundedText(const Json& e, const char* key, DebugLog* log) {
  std::string t = textField(e, key);
  if (t.size() > kMaxPeerText) {
    if (log) log->print("Dropped the peer's \"" + std::string(key) + "\": " + std::to_string(t.size()) + " bytes");
    return {};
  }
  return t;
}

void print(DebugLog* log, const std::string& line) {
  if (log) log->print(line);
}

std::string permissionsText(const std::map<std::string, bool>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // A length above 1 means an entry already follows the brace, so the comma is left out before
    // the first one only.
    if (out.size() > 1) out += ", ";
    out += k + ": " + (v ? "true" : "false");
  }
  return out + "}";
}

}  // namespace

void ElevationModel::onPeerInfo(const PeerInfo& pi) {
  canElevate = pi.platform == "Windows" && !pi.sasEnabled;
  running = false;
  notifyListeners();
}

void FfiModel::attach(std::weak_ptr<SessionParent> p, const QUuid& id) {
  parent = std::move(p);
  sessionId = id;
}

void FfiModel::clear() {
  pi = PeerInfo{};
  selectedMonitor.reset();
  cancelPendingMonitorRestore();
  secure.reset();
  direct.reset();
  reconnectTimer.cancel();
  resetRestartReconnectState();
  clearPermissions();
  waitForImageTimer.cancel();
  screenshotTimer.cancel();
  // Without this reset, a next connection with the same display rectangle would look unchanged to
  // updateCurDisplay, which would skip the view update.
  lastDisplaysRect.reset();
}

bool FfiModel::isOriginalResolution() const {
  auto d = pi.tryGetDisplayIfNotAllDisplay();
  return d && d->isOriginalResolution();
}

// An original size of -1 means that none is known; handleSwitchDisplay stores it for a missing or
// unusable value. A size of 0 by 0 is a known value and marks a virtual display.
bool FfiModel::isOriginalResolutionSet() const {
  auto d = pi.tryGetDisplayIfNotAllDisplay();
  return d && d->originalWidth != -1 && d->originalHeight != -1;
}

bool FfiModel::isVirtualDisplayResolution() const {
  auto d = pi.tryGetDisplayIfNotAllDisplay();
  return d && d->originalWidth == 0 && d->originalHeight == 0;
}

void FfiModel::setSharedCurrentDisplay(const std::string& peerId, int display) {
  auto p = parent.lock();
  if (p && p->window.setCurrentDisplay) p->window.setCurrentDisplay(peerId, display);
}

void FfiModel::armMonitorRestore() {
  // The old timer is cancelled before the checks, so calling this with nothing pending also
  // disarms an earlier restore.
  pendingMonitorRestoreTimer.cancel();
  auto p = parent.lock();
  if (!pendingMonitorRestore || !p || !p->timers) return;
  // The timer holds the session weakly, so a restore due after the session has ended does nothing.
  std::weak_ptr<SessionParent> weak = parent;
  pendingMonitorRestoreTimer = singleShot(*p->timers, 1500, [weak] {
    if (auto s = weak.lock(); s && s->applyPendingMonitorRestore) s->applyPendingMonitorRestore();
  });
}

// Applies a full peer information event, live or replayed from handleCachedPeerData. The display
// list and index are checked before the view changes, then come touch mode, geometry, options and
// keyboard mode, and listeners are told near the end. With fromCache set, the resolutions, the
// monitor restore and the spreading over local screens are skipped.
QCoro::Task<> FfiModel::handlePeerInfo(Json evt, std::string peerId, bool fromCache) {
  auto p = parent.lock();
  if (!p || !p->core) co_return;
  DebugLog* log = p->log;
  auto& bind = p->core->ffiBind();
  if (p->ffi) p->ffi->chatModel().voiceCallStatus.set(VoiceCallStatus::notStarted);
  detach(queryAuditGuid(peerId), log, "_queryAuditGuid");
  Json cached = evt;
  // The cached copy goes without resolutions, which a replay would not read anyway.
  cached.erase("resolutions");
  cachedPeerData.peerInfo = std::move(cached);
  detachAwait(bind.mainLoadRecentPeers(), log, "main_load_recent_peers");
  if (p->window.dismissAllDialogs) p->window.dismissAllDialogs();

  pi.version = boundedText(evt, "version", log);
  pi.isSupportMultiUiSession = bind.isSupportMultiUiSession(pi.version);
  pi.username = boundedText(evt, "username", log);
  pi.hostname = boundedText(evt, "hostname", log);
  pi.platform = boundedText(evt, "platform", log);
  pi.sasEnabled = flagField(evt, "sas_enabled");

  std::optional<int> c = decimalField(evt, "current_display");
  // This first check allows -1, the view of all displays, and bounds the number by the UI's limit;
  // whether the display exists is checked once the list is in place. Stopping here leaves the
  // texts above already stored and isSet untouched.
  if (!c || *c < -1 || *c >= static_cast<int>(kMaxDisplays)) {
    print(log, "peer_info: \"current_display\" is not a display number, handling stops");
    co_return;
  }
  const ConnType type = p->connType;
  const bool showsDisplays = type == ConnType::defaultConn || type == ConnType::viewCamera;
  // The display list is read before the display in view is taken from the event, so a
  // list that does not decode leaves the view as it was, and before the first wait below,
  // so a frame arriving meanwhile is decoded at the sizes of this peer information.
  std::optional<std::vector<Display>> list;
  if (showsDisplays) {
    std::string why;
    list = parseDisplays(textField(evt, "displays"), log, &why);
    if (!list) {
      print(log, "peer_info: bad \"displays\", handling stops: " + why);
      co_return;
    }
  }
  // The first display reported becomes the primary one and later events do not change it, until pi
  // is reset.
  if (pi.primaryDisplay == -1) pi.primaryDisplay = *c;
  // When the peer has several UI sessions of this type, the display this one shows is kept instead
  // of following the event.
  if (bind.peerGetSessionsCount(peerId, connTypeNumber(p->connType)) <= 1) pi.currentDisplay = *c;
  if (showsDisplays) {
    pi.displays = std::move(*list);
    pi.displaysCount = static_cast<int>(pi.displays.size());
    // A display in view that the list does not have would leave the view half applied.
    if (pi.currentDisplay != -1 && !pi.validIndex(pi.currentDisplay)) {
      // An empty list with display 0 is not logged, since there is no other display that could
      // have been meant.
      if (!pi.displays.empty() || pi.currentDisplay != 0)
        print(log, "peer_info: display " + std::to_string(pi.currentDisplay) + " is not in the list, showing 0");
      pi.currentDisplay = 0;
    }
  }
  setSharedCurrentDisplay(peerId, pi.currentDisplay);

  if (pi.platform == "Android") {
    touchMode = true;
  } else {
    // The local option decides when it is set: "Y" turns touch mode on and another non-empty value
    // turns it off. Only when it is empty is the session's own option asked, where any non-empty
    // value counts as on.
    std::string local = bind.mainGetLocalOption("touch-mode");
    if (local == "Y") touchMode = true;
    else if (!local.empty()) touchMode = false;
    else {
      auto session = co_await bind.sessionGetOption(sessionId, "touch-mode");
      touchMode = session && !session->empty();
    }
  }

  if (type == ConnType::fileTransfer && p->ffi) {
    detach(p->ffi->fileModel().onReady(), log, "file model ready");
  } else if (type == ConnType::terminal && p->ffi) {
    // Copied: a model may unregister while it opens again.
    auto models = p->ffi->terminalModels();
    for (auto& [id, model] : models) model->onReady();
  }
  if (showsDisplays) {
    // The size is cast to int so that -1, the view of all displays, passes; compared as unsigned,
    // -1 would become a huge number and fail.
    if (pi.currentDisplay < static_cast<int>(pi.displays.size())) co_await updateCurDisplay(sessionId);

    // The monitor to restore is the user's selection if there is one. If that is 1 while the peer
    // reports 0 and the list has two displays, 1 becomes pending and is applied 1500 ms later.
    int u = selectedMonitor.value_or(pi.currentDisplay);
    bool valid = u == -1 ? !pi.displays.empty() : pi.validIndex(u);
    std::optional<std::string> all = bind.sessionGetUseAllMyDisplaysForTheRemoteSession(sessionId);
    // Nothing is left to restore when the peer already shows that monitor or the list lacks it.
    // With "Y" the displays are spread over the local screens instead, which starts from display
    // 0.
    if (fromCache || u == *c || (all && *all == "Y") || !valid) pendingMonitorRestore.reset();
    else pendingMonitorRestore = u;
    armMonitorRestore();

    // A list with displays counts as a working connection, so the retry state starts over and the
    // wait for the first image begins.
    if (!pi.displays.empty()) {
      reconnectTimeout = 1;
      offlineRetryStart.reset();
      resetRestartReconnectState();
      waitForFirstImage.set(true);
      renderPathSwitched = false;
    }
    if (auto f = evt.find("features"); f != evt.end() && f->is_string()) {
      // The features are JSON inside a text. This form of parse does not throw; malformed input
      // gives a value that is no object, which turns privacy mode off.
      Json features = Json::parse(f->get<std::string>(), nullptr, false);
      pi.features.privacyMode = features.is_object() && features.value("privacy_mode", Json()) == true;
    }
    if (!fromCache) handleResolutions(evt.value("resolutions", Json()));
    p->elevationModel.onPeerInfo(pi);
  }
  if (type == ConnType::defaultConn) {
    // setViewOnly compares pi.version, so this has to come after the version is taken from the
    // event.
    setViewOnly(peerId, bind.sessionGetToggleOptionSync(sessionId, "view-only"));
    setShowMyCursor(bind.sessionGetToggleOptionSync(sessionId, "show-my-cursor"));
  }
  if (type == ConnType::defaultConn || type == ConnType::viewCamera) {
    std::string additions = textField(evt, "platform_additions");
    if (!additions.empty()) {
      try {
        Json a = parseOutside(additions, "platform additions");
        if (!a.is_object()) throw std::runtime_error("not an object");
        // The additions are replaced as a whole here, while handlePlatformAdditions merges later
        // ones into them. A text that does not decode leaves the old value in place.
        pi.platformAdditions = std::move(a);
      } catch (const std::exception& e) {
        print(log, std::string("Failed to decode platformAdditions ") + e.what());
      }
    }
  }
  pi.isSet = true;
  if (p->window.resetLastResolutionGroupValues) p->window.resetLastResolutionGroupValues(peerId);
  // A supported keyboard mode is settled first, so that the input model then updates from a mode
  // the peer can use.
  co_await checkDesktopKeyboardMode();
  if (p->inputModel) co_await p->inputModel->updateKeyboardMode();
  notifyListeners();
  if (!fromCache) detach(tryUseAllMyDisplaysForTheRemoteSession(peerId), log, "use all my displays");
}

void FfiModel::handleResolutions(const Json& value) {
  auto p = parent.lock();
  DebugLog* log = p ? p->log : nullptr;
  std::string why;
  std::optional<std::vector<Resolution>> list;
  if (!value.is_string()) why = "not a text";
  else list = parseResolutions(value.get<std::string>(), &why);
  // On failure the earlier resolutions stay in place.
  if (!list) {
    print(log, "Failed to parse resolutions:" + why);
    return;
  }
  pi.resolutions = std::move(*list);
}

QCoro::Task<> FfiModel::handleSwitchDisplay(Json evt, QUuid sid, std::string peerId) {
  auto p = parent.lock();
  if (!p || !p->core) co_return;
  DebugLog* log = p->log;
  std::optional<int> n = decimalField(evt, "display");
  // Checked first: an index outside the list is dropped before anything changes.
  if (!n || !pi.validIndex(*n)) {
    // The peer's text is cut to 32 characters to keep the log line short whatever was sent.
    print(log, "switch_display: display " + textField(evt, "display").substr(0, 32) + " is out of range (" +
                   std::to_string(pi.displays.size()) + " displays), dropped");
    co_return;
  }
  for (const char* k : {"x", "y", "width", "height", "cursor_embedded"})
    if (!evt.contains(k)) {
      print(log, std::string("switch_display: \"") + k + "\" is missing, dropped");
      co_return;
    }
  auto& bind = p->core->ffiBind();
  if (pi.currentDisplay != -1) {
    // With several UI sessions on this peer, a switch to a display other than the one shown here
    // is ignored, so this view stays on its own display.
    if (bind.peerGetSessionsCount(peerId, connTypeNumber(p->connType)) > 1 && *n != pi.currentDisplay) co_return;
    if (!pi.isSupportMultiUiSession) pi.currentDisplay = *n;
  }
  Display d;
  d.x = realField(evt, "x").value_or(0);
  d.y = realField(evt, "y").value_or(0);
  auto w = decimalField(evt, "width"), h = decimalField(evt, "height");
  // A side that is missing, unreadable, zero, negative or too large falls back to the default, so
  // "0" gives a width of 1080. The stored size is thus always positive and bounded.
  d.width = w && *w > 0 && *w <= kMaxDisplaySide ? *w : 1080;
  d.height = h && *h > 0 && *h <= kMaxDisplaySide ? *h : 720;
  // An optional without a value never equals 1, so a missing or unreadable flag means not
  // embedded.
  d.cursorEmbedded = decimalField(evt, "cursor_embedded") == 1;
  auto ow = decimalField(evt, "original_width"), oh = decimalField(evt, "original_height");
  // 0 is let through, unlike for the current size, because isVirtualDisplayResolution relies on
  // it.
  d.originalWidth = ow && *ow >= -1 && *ow <= kMaxDisplaySide ? *ow : -1;
  d.originalHeight = oh && *oh >= -1 && *oh <= kMaxDisplaySide ? *oh : -1;
  // The scale is not read from this event, so it is carried over from the old entry before that is
  // overwritten.
  d.scale = pi.scaleOfDisplay(*n);
  pi.displays[static_cast<std::size_t>(*n)] = d;
  // With multi-session support, only a change to the display in view touches the canvas; a change
  // to another one just updates its list entry.
  if (!pi.isSupportMultiUiSession || *n == pi.currentDisplay) co_await updateCurDisplay(sid);
  if (!pi.isSupportMultiUiSession) setSharedCurrentDisplay(peerId, *n);
  if (!pi.isSupportMultiUiSession || pi.currentDisplay == *n) handleResolutions(evt.value("resolutions", Json()));
  notifyListeners();
}

QCoro::Task<> FfiModel::handleSyncPeerInfo(Json evt, QUuid sid, std::string peerId) {
  auto p = parent.lock();
  if (!p || !p->core) co_return;
  DebugLog* log = p->log;
  auto it = evt.find("displays");
  if (it != evt.end()) {
    std::string why;
    auto list = it->is_string() ? parseDisplays(it->get<std::string>(), log, &why) : std::nullopt;
    // A bad list drops the event before the cache or the model changes.
    if (!list) {
      print(log, "sync_peer_info: bad \"displays\", dropped: " + (why.empty() ? std::string("not a text") : why));
      co_return;
    }
    // The cache takes the text as received, so a later replay through handlePeerInfo decodes the
    // same list.
    cachedPeerData.peerInfo["displays"] = *it;
    pi.displays = std::move(*list);
    pi.displaysCount = static_cast<int>(pi.displays.size());
    // The view of all displays survives any change of the list, while a single display must still
    // have its index in it.
    if (pi.currentDisplay == -1 || pi.validIndex(pi.currentDisplay)) {
      co_await updateCurDisplay(sid);
    } else if (!pi.displays.empty()) {
      if (p->window.msgBox)
        p->window.msgBox(sid, "custom-nook-nocancel-hasclose-info", "Prompt", "display_is_plugged_out_msg", "");
      // If display 2 was shown and two displays remain, the view goes to the primary display when
      // its index is still valid, otherwise to 0.
      int d = pi.validIndex(pi.primaryDisplay) ? pi.primaryDisplay : 0;
      detachAwait(p->core->ffiBind().sessionSwitchDisplay(sid, {d}), log, "session_switch_display");
      // The view moves with the request, also where the core confirms it later.
      co_await switchToNewDisplay(d, sid, peerId);
    } else if (p->window.msgBox) {
      p->window.msgBox(sid, "nocancel-error", "Prompt", "No Displays", "");
    }
  }
  if (p->canvasModel) detach(p->canvasModel->tryUpdateScrollStyle(300, std::nullopt), log, "scroll style");
  notifyListeners();
}

void FfiModel::handlePlatformAdditions(const Json& evt) {
  auto it = evt.find("platform_additions");
  if (it == evt.end()) return;
  auto p = parent.lock();
  DebugLog* log = p ? p->log : nullptr;
  std::string text = it->is_string() ? it->get<std::string>() : std::string();
  if (!it->is_string()) {
    print(log, "Failed to decode platformAdditions not a text");
  } else if (!text.empty()) {
    try {
      Json a = parseOutside(text, "platform additions");
      if (!a.is_object()) throw std::runtime_error("not an object");
      // Keys are merged one by one, so an update may carry only what changed.
      for (auto& [k, v] : a.items()) pi.platformAdditions[k] = v;
      // The virtual display keys are the exception to merging: leaving one out means that it is
      // gone, so its old value is erased.
      for (const char* k : {"korvane_virtual_displays", "amyuni_virtual_displays"})
        if (!a.contains(k)) pi.platformAdditions.erase(k);
    } catch (const std::exception& e) {
      print(log, std::string("Failed to decode platformAdditions ") + e.what());
    }
  } else {
    // An empty text clears the virtual display entries and leaves the other additions alone.
    pi.platformAdditions.erase("korvane_virtual_displays");
    pi.platformAdditions.erase("amyuni_virtual_displays");
  }
  // The merged result is stored as a text, because handlePeerInfo reads this field as one when the
  // cache is replayed.
  cachedPeerData.peerInfo["platform_additions"] = pi.platformAdditions.dump();
}

QCoro::Task<> FfiModel::handleFollowCurrentDisplay(Json evt, QUuid sid, std::string peerId) {
  auto p = parent.lock();
  if (!p || !p->core) co_return;
  if (!evt.contains("display_idx")) {
    notifyListeners();
    co_return;
  }
  // The view of all displays does not follow the peer, as it has no single display to switch.
  if (pi.currentDisplay == -1) co_return;
  std::optional<int> d = decimalField(evt, "display_idx");
  if (!d || !pi.validIndex(*d)) {
    print(p->log, "follow_current_display: display " + textField(evt, "display_idx").substr(0, 32) +
                      " is out of range (" + std::to_string(pi.displays.size()) + " displays), dropped");
    co_return;
  }
  pi.currentDisplay = *d;
  setSharedCurrentDisplay(peerId, *d);
  detachAwait(p->core->ffiBind().sessionSwitchDisplay(sid, {*d}), p->log, "session_switch_display");
  notifyListeners();
}

// Brings cursor origin, canvas and session size in line with the displays in view. It returns
// early when the rectangle is unknown or unchanged, so callers may invoke it after any change that
// might matter.
QCoro::Task<> FfiModel::updateCurDisplay(QUuid sid, bool updateCursorPos) {
  auto p = parent.lock();
  if (!p) co_return;
  auto r = displaysRect();
  if (!r || r == lastDisplaysRect) co_return;
  // A change of size alone does not move the origin, so the cursor model is left alone then.
  if (!lastDisplaysRect || lastDisplaysRect->left != r->left || lastDisplaysRect->top != r->top)
    if (p->cursorModel) p->cursorModel->updateDisplayOrigin(r->left, r->top, updateCursorPos);
  // Stored before the wait, so that a call arriving meanwhile with the same rectangle returns
  // early; updateSessionWidthHeight also reads it.
  lastDisplaysRect = r;
  if (p->canvasModel) co_await p->canvasModel->updateViewStyle(updateCursorPos);
  updateSessionWidthHeight(sid);
  if (p->inputModel && p->inputModel->relativeMouseMode()) co_await p->inputModel->updatePointerLockCenter();
}

void FfiModel::updateSessionWidthHeight(const QUuid& sid) {
  auto p = parent.lock();
  if (!lastDisplaysRect || !p || !p->core) return;
  double w = lastDisplaysRect->width(), h = lastDisplaysRect->height();
  // The negated comparisons also reject NaN, which "w <= 0" would let through.
  if (!(w > 0) || !(h > 0)) {
    print(p->log, "invalid display size (" + realText(w) + "," + realText(h) + ")");
    return;
  }
  auto& bind = p->core->ffiBind();
  std::vector<Display> list = pi.getCurDisplays();
  if (list.size() == 1) {
    // A single display in the view of all displays has index 0, since -1 cannot be sent as an
    // unsigned display number.
    int d = pi.currentDisplay == -1 ? 0 : pi.currentDisplay;
    detachAwait(bind.sessionSetSize(sid, static_cast<uint64_t>(d), static_cast<uint64_t>(list[0].width),
                                    static_cast<uint64_t>(list[0].height)),
                p->log, "session_set_size");
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    detachAwait(bind.sessionSetSize(sid, i, static_cast<uint64_t>(list[i].width), static_cast<uint64_t>(list[i].height)),
                p->log, "session_set_size");
}

// The index is set before the view update and shared with the window only once that update is
// done.
QCoro::Task<> FfiModel::switchToNewDisplay(int display, QUuid sid, std::string peerId, bool updateCursorPos) {
  pi.currentDisplay = display;
  co_await updateCurDisplay(sid, updateCursorPos);
  setSharedCurrentDisplay(peerId, display);
}

// Spreads the peer's displays over the local screens, one window or tab each. It needs the option
// set to "Y", multi-session support and more than one display and screen; otherwise nothing
// changes.
QCoro::Task<> FfiModel::tryUseAllMyDisplaysForTheRemoteSession(std::string peerId) {
  auto p = parent.lock();
  if (!p || !p->core) co_return;
  auto& bind = p->core->ffiBind();
  auto all = bind.sessionGetUseAllMyDisplaysForTheRemoteSession(sessionId);
  if (!all || *all != "Y" || !pi.isSupportMultiUiSession || pi.displays.size() <= 1) co_return;
  if (!p->window.getScreenRectList) co_return;
  std::vector<RemoteRect> screens = co_await p->window.getScreenRectList();
  if (screens.size() <= 1) co_return;
  detachAwait(bind.sessionSwitchDisplay(sessionId, {0}), p->log, "session_switch_display");
  pi.currentDisplay = 0;
  setSharedCurrentDisplay(peerId, 0);
  if (p->window.tryMoveToScreenAndSetFullscreen) co_await p->window.tryMoveToScreenAndSetFullscreen(screens[0]);
  // This window keeps display 0 on the first screen. With three displays and two screens k is 2,
  // so only display 1 is opened in addition.
  std::size_t k = std::min(pi.displays.size(), screens.size());
  if (p->window.openMonitorInNewTabOrWindow)
    for (std::size_t i = 1; i < k; ++i) p->window.openMonitorInNewTabOrWindow(static_cast<int>(i), peerId, pi, screens[i]);
}

// Makes sure the session uses a keyboard mode the peer supports. With the program's own input
// source, "map" or else "legacy" is set whatever was stored; otherwise a supported stored mode is
// kept and only an unsupported or missing one is replaced.
QCoro::Task<> FfiModel::checkDesktopKeyboardMode() {
  auto p = parent.lock();
  if (!p || !p->core) co_return;
  auto& bind = p->core->ffiBind();
  if (p->window.isInputSourceVantile && p->window.isInputSourceVantile()) {
    for (const char* mode : {"map", "legacy"})
      if (bind.sessionIsKeyboardModeSupported(sessionId, mode)) {
        co_await bind.sessionSetKeyboardMode(sessionId, mode);
        co_return;
      }
    co_return;
  }
  std::optional<std::string> current = co_await bind.sessionGetKeyboardMode(sessionId);
  if (current && bind.sessionIsKeyboardModeSupported(sessionId, *current)) co_return;
  for (const char* mode : {"map", "translate", "legacy"})
    if (bind.sessionIsKeyboardModeSupported(sessionId, mode)) {
      detachAwait(bind.sessionSetKeyboardMode(sessionId, mode), p->log, "session_set_keyboard_mode");
      co_return;
    }
}

// Replaces the whole set, so a permission absent from the grants loses its entry; updatePermission
// merges instead.
void FfiModel::setPermissions(const std::map<std::string, bool>& grants) {
  permissions.clear();
  for (const auto& [k, v] : grants) permissions[k] = v;
}

void FfiModel::setConnectionType(const std::string& peerId, bool isSecure, bool isDirect,
                                 const std::string& streamType) {
  // The values are kept twice: in the cache for a replay by handleCachedPeerData, and in the model
  // for the current view.
  cachedPeerData.secure = isSecure;
  cachedPeerData.direct = isDirect;
  cachedPeerData.streamType = streamType;
  secure = isSecure;
  direct = isDirect;
  auto p = parent.lock();
  if (p && p->window.setConnectionType) p->window.setConnectionType(peerId, isSecure, isDirect, streamType);
}

// Rebuilds the model from data saved earlier, in the order privacy mode, connection type, peer
// information, cursor. The data is taken by value, because handlePeerInfo writes this model's own
// cache while the replay still reads from it.
QCoro::Task<> FfiModel::handleCachedPeerData(CachedPeerData data, std::string peerId) {
  auto p = parent.lock();
  if (!p) co_return;
  showConnectedWaitingForImage(sessionId, "success", "Successful", "Connected, waiting for image...");
  cachedPeerData.updatePrivacyMode = data.updatePrivacyMode;
  cachedPeerData.lastCursorId = data.lastCursorId;
  co_await updatePrivacyMode(sessionId, peerId);
  setConnectionType(peerId, data.secure, data.direct, data.streamType);
  co_await handlePeerInfo(data.peerInfo, peerId, true);
  if (!data.lastCursorId.empty() && p->cursorModel) {
    // The type is tested first because value() with a text default throws when the stored id is of
    // another type.
    std::string id = data.lastCursorId.value("id", Json("")).is_string() ? data.lastCursorId.value("id", "") : "";
    p->cursorModel->setId(id);
    p->cursorModel->updateCursorId();
  }
}

void FfiModel::updatePermission(const Json& evt, const std::string& peerId) {
  auto p = parent.lock();
  // Despite its name this holds whether the keyboard was allowed before the update; it has to be
  // read before the loop changes the map.
  bool withheldBefore = !keyboard();
  if (evt.is_object())
    for (auto& [k, v] : evt.items()) {
      // The event's own name is no permission, and overlong keys are skipped to bound what the
      // peer can store. For the rest, anything but the text "true" withholds the permission.
      if (k == "name" || k.empty() || k.size() > 64) continue;
      permissions[k] = v.is_string() && v.get<std::string>() == "true";
    }
  if (p && p->connType == ConnType::defaultConn && p->window.setKeyboardEnabled)
    p->window.setKeyboardEnabled(peerId, keyboard());
  // Only the step from allowed to withheld ends relative mouse mode, so a repeated refusal does
  // not show the tip again.
  if (!withheldBefore && !keyboard() && p && p->inputModel && p->inputModel->relativeMouseMode()) {
    p->inputModel->setRelativeMouseMode(false);
    if (p->window.showToast) {
      QString tip = QStringLiteral("rel-mouse-permission-lost-tip");
      p->window.showToast(p->window.translate ? p->window.translate(tip) : tip);
    }
  }
  print(p ? p->log : nullptr, "updatePermission: " + permissionsText(permissions));
  notifyListeners();
}

QCoro::Task<> FfiModel::updatePrivacyMode(QUuid sid, std::string peerId) {
  notifyListeners();
  auto p = parent.lock();
  if (!p || !p->core) co_return;
  try {
    auto& bind = p->core->ffiBind();
    std::string impl;
    if (bind.sessionGetToggleOptionSync(sid, "privacy-mode")) {
      auto key = co_await bind.sessionGetOption(sid, "privacy-mode-impl-key");
      // An empty text tells the window that privacy mode is off, so when it is on without a stored
      // key a default name is used instead.
      impl = key && !key->empty() ? *key : "privacy_mode_impl_mag";
    }
    if (p->window.setPrivacyMode) p->window.setPrivacyMode(peerId, impl);
  } catch (const std::exception& e) {
    print(p->log, std::string("updatePrivacyMode: ") + e.what());
  }
}

void FfiModel::updateBlockInputState(const Json& evt, const std::string& peerId) {
  notifyListeners();
  auto p = parent.lock();
  // Any value other than "on", a missing one included, reports input as not blocked.
  if (p && p->window.setBlockInput) p->window.setBlockInput(peerId, textField(evt, "input_state") == "on");
}

void FfiModel::setViewOnly(const std::string& peerId, bool value) {
  auto p = parent.lock();
  // Peers older than 1.2.0 are left out entirely, so viewOnly keeps its value for them.
  if (compareVersions(pi.version, "1.2.0") < 0) return;
  if (p && p->window.setShowRemoteCursor) {
    try {
      // In view-only mode the remote cursor is shown regardless of the user's toggle. An exception
      // here is logged and does not stop the mode itself from being applied below.
      bool show = value || (p->core && p->core->ffiBind().sessionGetToggleOptionSync(sessionId, "show-remote-cursor"));
      p->window.setShowRemoteCursor(peerId, show);
    } catch (const std::exception& e) {
      print(p->log, std::string("setViewOnly: ") + e.what());
    }
  }
  if (value != viewOnly) {
    viewOnly = value;
    notifyListeners();
  }
}

void FfiModel::setShowMyCursor(bool value) {
  if (value == showMyCursor) return;
  showMyCursor = value;
  notifyListeners();
}

QCoro::Task<> FfiModel::handleSyncPeerOption(Json evt, std::string peerId) {
  auto p = parent.lock();
  std::string k = textField(evt, "k");
  if (k == "view-only") {
    auto v = evt.find("v");
    // This option arrives as a JSON boolean, unlike the "true" texts of other events, so a text is
    // refused rather than read as false.
    if (v == evt.end() || !v->is_boolean()) {
      print(p ? p->log : nullptr, "sync_peer_option: \"view-only\" without a boolean \"v\", ignored");
      co_return;
    }
    setViewOnly(peerId, v->get<bool>());
  } else if (k == "keyboard_mode") {
    if (p && p->inputModel) co_await p->inputModel->updateKeyboardMode();
  } else if (k == "input_source") {
    if (p && p->window.refreshInputSource) p->window.refreshInputSource();
  }
}

void FfiModel::handlePortableServiceRunning(const Json& evt) {
  auto p = parent.lock();
  if (p) p->elevationModel.running = flagField(evt, "running");
}

}  // namespace korvane
