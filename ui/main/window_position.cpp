/*
 * Saves a window's frame and its maximised and fullscreen state as JSON text, and puts them back
 * later. A save takes the live frame, or the stored one while the window is maximised or
 * fullscreen, and waits a second unless flushed; the write then goes to a key for the window type
 * and, for session windows, to the same key of each peer the window reports. A restore prefers the
 * peer's record to the shared one, checks it against the screens and applies it. The last record
 * and the pending timer are kept between saves and decide whether a write is needed.
 */
#include "main/window_position.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/window_hub.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

Json number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json flag(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<double> readReal(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_float())
    throw std::runtime_error(std::string("type '") + it->type_name() + "' is not a subtype of type 'double?' for '" +
                             key + "'");
  return it->get<double>();
}

std::optional<bool> readFlag(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean())
    throw std::runtime_error(std::string("type '") + it->type_name() + "' is not a subtype of type 'bool?' for '" +
                             key + "'");
  return it->get<bool>();
}

bool isSessionWithPeers(WindowType t) { return t == WindowType::RemoteDesktop || t == WindowType::ViewCamera; }

QString text(const std::optional<double>& v) { return v ? QString::number(*v) : QString("null"); }
QString text(const std::optional<bool>& v) { return v ? QString(*v ? "true" : "false") : QString("null"); }

}  // namespace

// Unset fields are written as null, so all six keys are present and the reader turns null back
// into unset.
std::string LastWindowPosition::toString() const {
  Json j = Json::object();
  j["width"] = number(width);
  j["height"] = number(height);
  j["offsetWidth"] = number(offsetWidth);
  j["offsetHeight"] = number(offsetHeight);
  j["isMaximized"] = flag(isMaximized);
  j["isFullscreen"] = flag(isFullscreen);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One field of the wrong type discards the whole record, so callers never see a half-read
// position. Empty text means nothing was stored and is not logged; other failures are.
std::optional<LastWindowPosition> LastWindowPosition::loadFromString(DebugLog& log, const std::string& content) {
  if (content.empty()) return std::nullopt;
  try {
    Json j = parseOutside<Json>(content, "window position");
    if (!j.is_object()) throw std::runtime_error(std::string("type '") + j.type_name() + "' is not a map");
    LastWindowPosition p;
    p.width = readReal(j, "width");
    p.height = readReal(j, "height");
    p.offsetWidth = readReal(j, "offsetWidth");
    p.offsetHeight = readReal(j, "offsetHeight");
    p.isMaximized = readFlag(j, "isMaximized");
    p.isFullscreen = readFlag(j, "isFullscreen");
    return p;
  } catch (const std::exception& e) {
    log.print("Failed to load LastWindowPosition \"" + content + "\" " + e.what());
    return std::nullopt;
  }
}

bool LastWindowPosition::equals(const LastWindowPosition& o) const {
  return width == o.width && height == o.height && offsetWidth == o.offsetWidth &&
         offsetHeight == o.offsetHeight && isMaximized == o.isMaximized && isFullscreen == o.isFullscreen;
}

// Keeps the frames of incoming-only and outgoing-only clients apart from the ordinary ones, whose
// keys begin with plain "wm_". Incoming-only is tested first and wins if both hold.
QString windowFramePrefix(InstanceContext& ctx) {
  auto& core = ctx.bind();
  QString p = "wm_";
  if (core.isIncomingOnly())
    p += "incoming_";
  else if (core.isOutgoingOnly())
    p += "outgoing_";
  return p;
}

QString windowFrameKey(InstanceContext& ctx, WindowType type) { return windowFramePrefix(ctx) + memberName(type); }

// Makes a stored frame usable: a size outside 1 to 6480 falls back to 1280 by 720, each side by
// itself, and the offset is returned only if enough of the window would be visible. Without an
// offset the callers centre the window.
CheckedFrame checkRestoredFrame(const LastWindowPosition& pos, const std::vector<QRectF>& screens) {
  CheckedFrame f;
  f.width = pos.width.value_or(1280);
  f.height = pos.height.value_or(720);
  // Written as a negated range so that NaN, which fails every comparison, also gets the default.
  if (!(f.width >= 1 && f.width <= 6480)) f.width = 1280;
  if (!(f.height >= 1 && f.height <= 6480)) f.height = 720;
  if (!pos.offsetWidth || !pos.offsetHeight) return f;
  const double left = *pos.offsetWidth, top = *pos.offsetHeight;
  bool keep = false;
  if (screens.empty()) {
    // With no screen known, a 3840 square stands in. For a width of 1280, a left edge from -1270
    // to 3830 is kept; -1271 or 3831 is dropped, as is any negative top.
    keep = !(left + 10 > 3840 || top + 10 > 3840 || left + f.width - 10 < 0 || top < 0);
  } else {
    const QRectF window(left, top, f.width, f.height);
    for (const QRectF& s : screens) {
      QRectF overlap = window.intersected(s);
      // At least 10 by 10 pixels must lie on one single screen. On a screen spanning 0 to 1920, a
      // left edge of 1910 just passes and 1911 does not.
      if (overlap.width() >= 10 && overlap.height() >= 10) {
        keep = true;
        break;
      }
    }
  }
  if (keep) f.offset = QPointF(left, top);
  return f;
}

WindowPositionMemory::WindowPositionMemory(InstanceContext& ctx) : ctx_(ctx) {}

// A function set in screens replaces the real screen list; the two peer option methods below can
// be replaced in the same way.
std::vector<QRectF> WindowPositionMemory::screenFrames() const {
  if (screens) return screens();
  std::vector<QRectF> out;
  for (QScreen* s : QGuiApplication::screens()) out.push_back(QRectF(s->geometry()));
  return out;
}

std::string WindowPositionMemory::peerOption(const QString& peerId, const QString& key) {
  if (getPeerOption) return getPeerOption(peerId, key);
  return ctx_.bind().mainGetPeerVantileOptionSync(peerId.toStdString(), key.toStdString());
}

void WindowPositionMemory::storePeerOption(const QString& peerId, const QString& key, const std::string& value) {
  if (setPeerOption) return setPeerOption(peerId, key, value);
  ctx_.bind().mainSetPeerVantileOptionSync(peerId.toStdString(), key.toStdString(), value);
}

// Records the window's present state and writes it at once with flush, otherwise after a second. A
// window that is not open is logged and skipped.
QCoro::Task<> WindowPositionMemory::saveWindowPosition(WindowType type, std::optional<int> windowId, bool flush) {
  if (type != WindowType::Main && !windowId) {
    ctx_.log().print("Error: windowId cannot be null when saving positions for sub window");
    co_return;
  }
  WindowHub& hub = shellOf(ctx_).hub();
  const bool isFullscreen = ctx_.stateGlobal().fullscreen.value();
  bool isMaximized;
  const int id = type == WindowType::Main ? 0 : *windowId;
  if (type != WindowType::Main) {
    NativeWindow* w = hub.window(id);
    isMaximized = w && w->isMaximized();
  } else {
    NativeWindow* w = hub.window(0);
    // An incoming-only client never records its main window as maximised.
    isMaximized = !ctx_.bind().isIncomingOnly() && w && w->isMaximized();
  }

  LastWindowPosition rec;
  // The live frame now covers the screen, so the last normal frame is carried over from the stored
  // record. Size and offset are each taken only as a complete pair; otherwise they stay unset.
  if (isFullscreen || isMaximized) {
    auto stored = LastWindowPosition::loadFromString(
        ctx_.log(), ctx_.bind().getLocalVantileOption(windowFrameKey(ctx_, type).toStdString()));
    if (stored && stored->offsetWidth && stored->offsetHeight) {
      rec.offsetWidth = stored->offsetWidth;
      rec.offsetHeight = stored->offsetHeight;
    }
    if (stored && stored->width && stored->height) {
      rec.width = stored->width;
      rec.height = stored->height;
    }
  } else {
    QRect frame;
    try {
      frame = hub.frame(id);
    } catch (const WindowError&) {
      ctx_.log().print("Failed to get frame of window " + QString::number(id) + ", it may be hidden");
      co_return;
    }
    // This geometry excludes the window manager's border, and setFrame takes it back in the same
    // form, so repeated saving and restoring does not make the window drift.
    rec.width = frame.width();
    rec.height = frame.height();
    rec.offsetWidth = frame.x();
    rec.offsetHeight = frame.y();
  }
  rec.isMaximized = isMaximized;
  rec.isFullscreen = isFullscreen;

  const bool changed = !last_ || !last_->equals(rec);
  // An unchanged record still goes on while a write is pending, because a flush must then write it
  // now instead of leaving it to the timer.
  if (!changed && !debounce_.isActive()) co_return;
  last_ = rec;
  if (flush) {
    debounce_.cancel();
    co_await writeSave(type, windowId);
  } else if (changed) {
    // The timer carries only type and id; writeSave reads last_ when it fires and so stores the
    // newest record.
    debounce_ = singleShot(ctx_.timers(), 1000, [this, type, windowId] {
      detach(writeSave(type, windowId), &ctx_.log(), "Error saving window position");
    });
  }
}

QCoro::Task<> WindowPositionMemory::writeSave(WindowType type, std::optional<int> windowId) {
  if (!last_) co_return;
  // Copied because another save may replace last_ while this coroutine is suspended below.
  const LastWindowPosition pos = *last_;
  ctx_.log().print("Saving frame: " + (windowId ? QString::number(*windowId) : QString("null")) + ": " +
                   text(pos.width) + "/" + text(pos.height) + ", offset:" + text(pos.offsetWidth) + "/" +
                   text(pos.offsetHeight) + ", isMaximized:" + text(pos.isMaximized) +
                   ", isFullscreen:" + text(pos.isFullscreen));
  const QString key = windowFrameKey(ctx_, type);
  co_await ctx_.bind().setLocalVantileOption(key.toStdString(), pos.toString());
  if (!isSessionWithPeers(type) || !windowId) co_return;

  AppShell& shell = shellOf(ctx_);
  // The window itself knows its peers and answers with a comma-separated text. If it is no longer
  // open the call throws WindowError, by which time the shared record has been written.
  Json answer = co_await shell.hub().invokeMethod(shell.windowId(), *windowId, "get_remote_list", Json());
  if (!answer.is_string()) co_return;
  const bool normal = !pos.isMaximized.value_or(false) && !pos.isFullscreen.value_or(false);
  for (const QString& peerId : QString::fromStdString(answer.get<std::string>()).split(',', Qt::SkipEmptyParts)) {
    if (normal) {
      storePeerOption(peerId, key, pos.toString());
      continue;
    }
    // While maximised or fullscreen, the peer's own normal frame is kept field by field and only
    // the two flags are updated. A peer stored at width 900 stays at 900 even if the shared record
    // says 1200.
    LastWindowPosition merged = pos;
    if (auto own = LastWindowPosition::loadFromString(ctx_.log(), peerOption(peerId, key))) {
      if (own->width) merged.width = own->width;
      if (own->height) merged.height = own->height;
      if (own->offsetWidth) merged.offsetWidth = own->offsetWidth;
      if (own->offsetHeight) merged.offsetHeight = own->offsetHeight;
    }
    merged.isMaximized = pos.isMaximized.value_or(false);
    merged.isFullscreen = pos.isFullscreen.value_or(false);
    storePeerOption(peerId, key, merged.toString());
  }
}

// Looks up the record, shifts and checks it, then applies it to a window that is already open.
// With no readable record the window is left as it is.
QCoro::Task<> WindowPositionMemory::restoreWindowPosition(WindowType type, std::optional<int> windowId,
                                                          std::optional<QString> peerId,
                                                          std::optional<int> display) {
  auto& core = ctx_.bind();
  if (!core.mainGetEnv().empty()) co_return;
  if (type != WindowType::Main && !windowId) {
    ctx_.log().print("Error: windowId cannot be null when saving positions for sub window");
    co_return;
  }
  const QString key = windowFrameKey(ctx_, type);
  std::optional<LastWindowPosition> pos;
  bool isGlobal = true;
  if (isSessionWithPeers(type) && windowId && peerId) {
    std::string own = peerOption(*peerId, key);
    if (!own.empty()) {
      pos = LastWindowPosition::loadFromString(ctx_.log(), own);
      // A peer record that cannot be read counts as absent, and the shared one is used.
      isGlobal = !pos;
    }
  }
  if (!pos) pos = LastWindowPosition::loadFromString(ctx_.log(), core.getLocalVantileOption(key.toStdString()));
  if (!pos) {
    ctx_.log().print("No window position saved, trying to center the window.");
    co_return;
  }
  if (isSessionWithPeers(type)) {
    auto shift = [&](double by) {
      if (pos->offsetWidth) *pos->offsetWidth += by;
      if (pos->offsetHeight) *pos->offsetHeight += by;
    };
    // Windows sharing one record would otherwise lie exactly on top of each other. Window 2
    // showing display 1 moves by 60 + 30 = 90 both ways; with a peer's own record only the 30
    // applies. The shift comes before the screen check, so a window pushed out of view is centred.
    if (isGlobal) shift(30.0 * *windowId);
    if (display) shift(30.0 * *display);
  }
  const CheckedFrame f = checkRestoredFrame(*pos, screenFrames());
  const bool isMaximized = pos->isMaximized.value_or(false);
  const bool isFullscreen = pos->isFullscreen.value_or(false);
  ctx_.log().print("restore lpos: " + QString::number(f.width) + "/" + QString::number(f.height) + ", offset:" +
                   (f.offset ? QString::number(f.offset->x()) + "/" + QString::number(f.offset->y()) : "null") +
                   ", isMaximized: " + (isMaximized ? "true" : "false") +
                   ", isFullscreen: " + (isFullscreen ? "true" : "false"));

  AppShell& shell = shellOf(ctx_);
  WindowHub& hub = shell.hub();
  const int id = type == WindowType::Main ? 0 : *windowId;
  // The hub's operations below throw for a window that is not open.
  if (!hub.isOpen(id)) co_return;
  const QSize checked(qRound(f.width), qRound(f.height));

  if (type != WindowType::Main) {
    auto applyFrame = [&] {
      if (!f.offset)
        hub.center(id);
      else
        hub.setFrame(id, QRect(f.offset->toPoint(), checked));
    };
    if (isFullscreen) {
      InstanceContext* ctx = &ctx_;
      // The window may belong to another instance, whose state can be reached only by a call
      // through the hub; for this instance's own window the state is set directly.
      delayed_ = singleShot(ctx_.timers(), 300, [ctx, id] {
        if (ctx->kWindowId && *ctx->kWindowId == id) {
          ctx->stateGlobal().setFullscreen(true);
          return;
        }
        AppShell& s = shellOf(*ctx);
        spawn([&s, id]() -> QCoro::Task<> {
          (void)co_await s.hub().invokeMethod(s.windowId(), id, "set_fullscreen", Json("true"));
        }, &ctx->log(), "set_fullscreen");
      });
    } else if (isMaximized) {
      // The normal frame goes first, so that leaving the maximised state has a frame to return to.
      applyFrame();
      WindowHub* h = &hub;
      delayed_ = singleShot(ctx_.timers(), 300, [h, id] {
        // The window may have been closed during the 300 ms wait.
        if (h->isOpen(id)) h->window(id)->showMaximized();
      });
    } else {
      applyFrame();
    }
    co_return;
  }

  NativeWindow* w = hub.window(0);
  auto applyPosition = [&] {
    if (!f.offset)
      hub.center(0);
    else
      hub.setFrame(0, QRect(f.offset->toPoint(), w->geometry().size()));
  };
  const bool incoming = core.isIncomingOnly(), outgoing = core.isOutgoingOnly();
  if (isMaximized) {
    applyPosition();
    if (!incoming && !outgoing) w->showMaximized();
  } else {
    // Resizing must precede positioning, since both centring and setFrame use the current size. An
    // incoming-only window keeps its own size but still gets its position.
    if (!(incoming && !outgoing)) w->resize(checked);
    applyPosition();
  }
}

// One object per instance, so all callers share the same last record and pending timer.
WindowPositionMemory& windowPositions(InstanceContext& ctx) { return ctx.single<WindowPositionMemory>(); }

void installWindowPositionMemory(InstanceContext& ctx) {
  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  InstanceContext* c = &ctx;
  wm.restoreWindowPosition = [c](WindowType type, int windowId, QString peerId) -> QCoro::Task<> {
    std::optional<int> id;
    // The manager passes a plain id and an empty peer text; both become unset values here, which
    // for an empty peer skips the peer lookup.
    if (type != WindowType::Main) id = windowId;
    std::optional<QString> peer;
    if (!peerId.isEmpty()) peer = peerId;
    co_await windowPositions(*c).restoreWindowPosition(type, id, peer);
  };
  wm.saveWindowPosition = [c](WindowType type, int windowId) -> QCoro::Task<> {
    std::optional<int> id;
    if (type != WindowType::Main) id = windowId;
    // Flushed, so the write has been carried out when the manager's await returns, with no timer
    // left that could outlast the window.
    co_await windowPositions(*c).saveWindowPosition(type, id, true);
  };
}

}  // namespace korvane
