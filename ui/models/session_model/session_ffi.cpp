/*
 * Runs one remote session on the UI side: it builds the session's models, opens the core's event
 * stream and turns its items into model calls or decoded pictures. The models share one aggregate,
 * SessionParent, whose raw pointers FFI fills while constructing and nulls while destructing.
 * start() opens the stream and onItem() receives from it: JSON goes through the dispatcher table,
 * pixel notices are decoded and acknowledged, textures and cursors go to their models. Detached
 * work reaches the session through weak references and checks its state again after waiting, since
 * it may have closed. close() sets the closed flag first, so later items are dropped.
 */
#include "models/session_model/session_ffi.hpp"

#include <fmt/format.h>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <log/log.hpp>

#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/cm_file_model/cm_file_model.hpp"
#include "models/desktop_render_texture.hpp"
#include "models/file_model/file_model.hpp"
#include "models/terminal_model/terminal_model.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

namespace {
// Gate for both decoders: the null test comes first, then the byte count is checked against the
// dimensions, so the copies below can rely on size. The error pointer may be null.
bool checkImage(const uint8_t* data, uint64_t size, int64_t width, int64_t height, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (!data) return fail("no pixel data");
  return bridge::imageSizeMatches(size, width, height, error);
}
}  // namespace

std::optional<QImage> decodeImage(const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                                  QImage::Format format, std::string* error) {
  // Starts as a null image, so the call below allocates storage of its own and the result does not
  // depend on the caller's buffer.
  QImage out;
  if (!decodeImageInto(out, data, size, width, height, format, error)) return std::nullopt;
  return out;
}

// Fills target from a caller's buffer, reusing its storage when the shape is unchanged. A failed
// check leaves target as it was; a failed allocation leaves it null.
bool decodeImageInto(QImage& target, const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                     QImage::Format format, std::string* error) {
  if (!checkImage(data, size, width, height, error)) return false;
  // The single memcpy treats the frame as one block, so rows must have no padding: at width 1920 a
  // line has to be exactly 7680 bytes. Any mismatch in size, format or stride takes the allocating
  // path.
  if (target.width() == width && target.height() == height && target.format() == format &&
      target.bytesPerLine() == width * 4) {
    // bits() detaches first when the image data is shared, so copies held elsewhere keep their old
    // pixels.
    std::memcpy(target.bits(), data, size);  // reuses the image's storage
    return true;
  }
  // This QImage only borrows the caller's bytes and does not own them. The deep copy must be made
  // before returning, because the result may outlive the buffer.
  QImage view(data, static_cast<int>(width), static_cast<int>(height),
              static_cast<qsizetype>(width * 4), format);
  target = view.copy();  // the one copy out of core memory
  if (target.isNull()) {
    if (error) *error = "out of memory";
    return false;
  }
  return true;
}

// The frame's bytes are read as 32-bit words, alpha in the top byte.
static_assert(std::endian::native == std::endian::little);

namespace {
// Copies `bytes` (a multiple of 4) and answers whether every pixel's alpha is 255, in one
// pass over the frame.
bool copyPixels(uint8_t* dst, const uint8_t* src, std::size_t bytes) {
  // Both loops share this offset: the vector loop takes whole 64-byte blocks and the scalar loop
  // finishes. For 200 bytes, three blocks cover 192 and two pixels remain.
  std::size_t i = 0;
  bool opaque = true;
#if defined(__SSE2__)
  // All ones is the neutral value for AND. If the frame is shorter than one block, this stays
  // untouched, the test below passes and the scalar loop alone decides.
  __m128i all = _mm_set1_epi32(-1);
  for (; i + 64 <= bytes; i += 64) {
    // Unaligned loads and stores are used because neither pointer is promised to sit on a 16-byte
    // boundary.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    // ANDing the pixels together keeps a bit only if every pixel had it, so one translucent pixel
    // is enough to spoil its lane: alphas 0xFF and 0x80 leave 0x80.
    all = _mm_and_si128(all, _mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d)));
  }
  const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
  // The compare turns each 32-bit lane whose alpha is 0xFF into all ones, and movemask takes one
  // bit per byte. All four lanes matching gives 0xFFFF; a failure in the lowest lane alone gives
  // 0xFFF0.
  opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, alpha), alpha)) == 0xFFFF;
#endif
  uint32_t rest = 0xFFFFFFFFu;
  for (; i < bytes; i += 4) {
    uint32_t v;
    // memcpy reads the word without assuming alignment or breaking the aliasing rules.
    std::memcpy(&v, src + i, 4);
    std::memcpy(dst + i, &v, 4);
    rest &= v;
  }
  // With no leftover pixels rest is still all ones, so the vector result stands alone; otherwise
  // both parts of the frame must be opaque.
  return opaque && (rest >> 24) == 0xFFu;
}
}  // namespace

// Copies a frame into target and labels it by content: RGB32 when every alpha is 255,
// premultiplied ARGB32 otherwise. A failed check keeps the previous picture, while a failed
// allocation leaves target null, a difference ImageModel::onRgba depends on.
bool decodeBgraFrameInto(QImage& target, const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                         std::string* error) {
  if (!checkImage(data, size, width, height, error)) return false;
  // Either format counts as reusable because both hold 32-bit pixels and the label is reset after
  // the copy. A stream that alternates between opaque and translucent frames therefore keeps one
  // buffer.
  const bool reusable = target.width() == width && target.height() == height &&
                        (target.format() == QImage::Format_RGB32 ||
                         target.format() == QImage::Format_ARGB32_Premultiplied) &&
                        target.bytesPerLine() == width * 4;
  if (!reusable) target = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
  uchar* bits = target.isNull() ? nullptr : target.bits();  // detached from any copy being painted
  if (!bits) {
    // Drops whatever is left so that the caller can recognise the failure by isNull().
    target = QImage();
    if (error) *error = "out of memory";
    return false;
  }
  auto* pixels = reinterpret_cast<uint32_t*>(bits);
  // Four bytes per pixel: a 1920 by 1080 frame of 8294400 bytes gives 2073600 pixels for the
  // premultiply loop.
  const std::size_t n = static_cast<std::size_t>(size / 4);
  if (copyPixels(bits, data, static_cast<std::size_t>(size))) {
    // Changes only the label, not the bytes. It is needed even for reused storage, which may still
    // carry the premultiplied label of the frame before.
    target.reinterpretAsFormat(QImage::Format_RGB32);
  } else {
    // The form the painter blends; converted here on this thread, not on Qt's pool.
    for (std::size_t i = 0; i < n; ++i) pixels[i] = qPremultiply(pixels[i]);
    // The label must follow the conversion, since the painter takes colours in this format as
    // already scaled by alpha: 0x80FF0000 has become 0x80800000.
    target.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
  }
  return true;
}

// Decodes one frame out of core memory and tells listeners. The view is needed until the
// acknowledgement, which is the last thing to happen here: ack is declared first, so it is
// destroyed after the decoding and the notification.
void ImageModel::onRgba(const QUuid& session, int display, const uint8_t* view, uint64_t size) {
  // The acknowledgement runs on every path, exceptions included.
  struct Ack {
    PlatformFFI& ffi;
    const QUuid& session;
    int display;
    // The exception is caught here because one that leaves a destructor terminates the program.
    ~Ack() {
      try {
        ffi.nextRgba(session, display);
      } catch (const std::exception& e) {
        KLOG_ERROR(kBridgeLog, "nextRgba failed: {}", e.what());
      }
    }
  } ack{ffi_, session, display};
  std::optional<std::pair<int, int>> wh;
  // When the callback is set its answer is final: an empty one does not fall back to sizes_.
  if (displaySize) wh = displaySize(display);
  else if (auto it = sizes_.find(display); it != sizes_.end()) wh = it->second;
  // An unknown display is passed on as 0 by 0, leaving the size check to judge it.
  int w = wh ? wh->first : 0;
  int h = wh ? wh->second : 0;
  std::string error;
  // operator[] inserts a null image for a display seen for the first time. The failure path
  // removes it again, so no empty entry stays in the map; a picture decoded earlier is kept.
  QImage& image = images_[display];
  if (!decodeBgraFrameInto(image, view, size, w, h, &error)) {
    if (image.isNull()) images_.erase(display);
    KLOG_ERROR(kBridgeLog, "onRgba error: {}", error);
    return;
  }
  changed.notifyListeners();
}

void ImageModel::updateUserTextureRender() { useTextureRender.set(ffi_.ffiBind().mainGetUseTextureRender()); }

// Builds the session in dependency order. Log and clock come from env when given, else from the
// session's own members, and a null session id is replaced by a new random one. Own texture
// renderers are made only when render textures are wanted and the caller supplied none.
FFI::FFI(PlatformFFI& ffi, QUuid sessionId, std::string peerId, SessionEnv env)
    : ffi_(ffi),
      sessionId_(sessionId.isNull() ? QUuid::createUuid() : sessionId),
      peerId_(std::move(peerId)),
      log_(env.log ? *env.log : ownLog_),
      recentPeers_(std::make_unique<Peers>(ffi, log_, "recent peer", "load_recent_peers")),
      favoritePeers_(std::make_unique<Peers>(ffi, log_, "fav peer", "load_fav_peers")),
      lanPeers_(std::make_unique<Peers>(ffi, log_, "discovered peer", "load_lan_peers")),
      parent_(std::make_shared<SessionParent>()),
      images_(ffi),
      timers_(env.timers ? *env.timers : ownTimers_),
      cursors_(parent_, timers_, {}, withOwnShapeFetch(std::move(env.cursor))),
      events_(&log_),
      renderTextures_(env.renderTextures),
      ownRenderers_(env.textureRenderers || !env.renderTextures ? nullptr
                                                                 : std::make_unique<PixelbufferTextureRenderers>()),
      renderers_(env.textureRenderers ? env.textureRenderers : ownRenderers_.get()),
      printerRequest_(std::move(env.printerRequest)) {
  // The session id is set before the models are made; each holds the aggregate weakly.
  parent_->sessionId = sessionId_;
  parent_->peerId = peerId_;
  // These raw pointers are borrowed. The destructor nulls them, which is how a task still holding
  // the aggregate learns that the session has gone.
  parent_->core = &ffi;
  parent_->log = &log_;
  parent_->timers = &timers_;
  // env.window is moved from here on, so the code below reads parent_->window instead.
  parent_->window = std::move(env.window);
  parent_->printerRequest = printerRequest_;
  httpOwner_ = std::make_unique<QObject>();
  parent_->httpOwner = httpOwner_.get();
  parent_->httpTimers = &ownTimers_;
  parent_->ffiModel.attach(parent_, sessionId_);
  cursors_.peerId = peerId_;
  parent_->cursorModel = &cursors_;
  // A core supplied by the caller is kept; this only fills the gap, and has to happen before
  // env.canvas is moved into the model.
  if (!env.canvas.core) env.canvas.core = &ffi;
  canvas_ = std::make_unique<CanvasModel>(parent_, sessionId_, std::move(env.canvas));
  parent_->canvasModel = canvas_.get();
  recording_ = std::make_unique<RecordingModel>(parent_);
  parent_->recordingModel = recording_.get();
  quality_ = std::make_unique<QualityMonitorModel>(parent_);
  parent_->qualityMonitorModel = quality_.get();
  if (!env.input.core) env.input.core = &ffi;
  // A camera takes no input: the input model of a camera session sends the peer nothing.
  if (!env.input.isViewCamera)
    env.input.isViewCamera = [weak = std::weak_ptr<SessionParent>(parent_)] {
      // Asked at call time rather than captured, because start() sets the connection type after
      // this constructor has run.
      auto p = weak.lock();
      return p && p->connType == ConnType::viewCamera;
    };
  input_ = std::make_unique<InputModel>(parent_, sessionId_, std::move(env.input));
  InputModel* input = input_.get();
  parent_->inputModel = input;
  // These callbacks hold a raw pointer to the input model, so the destructor clears them before
  // the model itself is destroyed.
  parent_->refreshMousePos = [input] { input->refreshMousePos(); };
  parent_->moveMouse = [input](double x, double y) { return input->moveMouse(x, y); };
  parent_->ffiModel.relativeMouseModeOff = [input] { input->setRelativeMouseMode(false); };
  parent_->ffiModel.translate = parent_->window.translate;
  parent_->applyPendingMonitorRestore = [this] { applyPendingMonitorRestore(); };
  // Doubles as the sign that FFI is alive: the aggregate can outlive it through a shared pointer,
  // and callbacks test this field.
  parent_->ffi = this;
  std::weak_ptr<SessionParent> weak = parent_;

  // The controlled side's, the chat's and the file panes' models reach the session
  // through what it gives them; they are gone before it is.
  ModelParent owner;
  owner.ffi = this;
  // Given as functions, not values, because start() and close() change the peer id after the
  // models are made.
  owner.peerId = [this] { return peerId_; };
  owner.sessionId = [this] { return sessionId_; };
  owner.peerUserName = [this]() -> std::optional<QString> {
    const PeerInfo& pi = parent_->ffiModel.pi;
    if (!pi.isSet) return std::nullopt;
    return QString::fromStdString(pi.username);
  };
  owner.serverModel = [this] { return serverModel_.get(); };
  // Returns null while the server model is being constructed, since the chat model is made after
  // it.
  owner.chatModel = [this] { return chatModel_.get(); };
  owner.dismissDialog = [this](const QString& tag) {
    if (parent_->window.dismissDialog) parent_->window.dismissDialog(tag);
  };
  owner.installEventListener = [this] { detach(updateEventListener(sessionId_, ""), &log_, "event listener"); };
  ModelServices services{&ffi.ffiBind(), &timers_, &log_};
  // The controlled side's state is polled where it is shown: in the connection manager.
  // Elsewhere the model stays as it is made (every other window has its own status line).
  ModelServices serverServices = services;
  if (!env.cm.isCm && parent_->window.kind != SessionWindow::Kind::cm) serverServices.timers = nullptr;
  // Takes env.cm as it stands; the chat model on the next line moves from it, so the two
  // constructions cannot change places.
  serverModel_ = std::make_unique<ServerModel>(owner, serverServices, env.cm);
  chatModel_ = std::make_unique<ChatModel>(owner, services, std::move(env.cm));
  cmFileModel_ = std::make_unique<CmFileModel>(owner, services);
  fileSession_ = std::make_shared<file_model::FileSession>();
  fileSession_->core = &ffi;
  fileSession_->sessionId = sessionId_;
  fileSession_->timers = &timers_;
  fileSession_->log = &log_;
  fileSession_->peerPlatform = [weak] {
    auto p = weak.lock();
    return p ? p->ffiModel.pi.platform : std::string();
  };
  fileSession_->dismissAllDialogs = parent_->window.dismissAllDialogs;
  fileSession_->showOverwriteDialog = std::move(env.showOverwriteDialog);
  // Wrapped only when the window provides a box, so an unset msgBox stays unset in the file
  // session. The session id is captured by value.
  if (auto box = parent_->window.msgBox)
    fileSession_->msgBox = [box, sid = sessionId_](const std::string& type, const std::string& title,
                                                   const std::string& text) {
      box(sid, QString::fromStdString(type), QString::fromStdString(title), QString::fromStdString(text), QString());
    };
  fileSession_->translate = parent_->window.translate;
  fileModel_ = std::make_unique<file_model::FileModel>(fileSession_);
  // Frames are decoded at the size the peer information gives the display.
  images_.displaySize = [weak](int display) -> std::optional<std::pair<int, int>> {
    // The index is validated before the list is read. An empty answer makes ImageModel::onRgba use
    // 0 by 0 for that display.
    auto p = weak.lock();
    if (!p || !p->ffiModel.pi.validIndex(display)) return std::nullopt;
    const Display& d = p->ffiModel.pi.displays[static_cast<std::size_t>(display)];
    return std::pair{d.width, d.height};
  };
}

// Supplies a fetch through the core unless the caller brought one. It is called from the
// constructor's initialiser list, where storing this is enough: the members are read when the
// fetch runs.
CursorEnv FFI::withOwnShapeFetch(CursorEnv env) {
  if (!env.fetchShape)
    env.fetchShape = [this](const std::string& id) -> QCoro::Task<std::optional<bridge::CursorShape>> {
      // The reference id is used before the first wait, and a QCoro task starts at once, so the
      // caller's string need not live until the shape arrives.
      auto pending = ffi_.ffiBind().sessionGetCursorShape(sessionId_, id);
      auto shape = co_await std::move(pending);
      co_return shape;
    };
  return env;
}

// Takes the session down from the outside in: first the sources of new work, then running
// requests, then the models, and finally the aggregate's borrowed pointers.
FFI::~FFI() {
  // Items still on their way find no listener (it holds this aggregate), and the core's
  // later posts fail: the stream is gone.
  if (stream_) stream_->cancel();
  replayTimer_.cancel();
  // The window's fallback callback goes with the dispatcher it calls, unless another
  // session has installed its own since.
  ffi_.withdrawEventCallback(this);
  parent_->ffi = nullptr;
  // Requests still running end (Cancelled) before the session's log and clock go.
  parent_->httpOwner = nullptr;
  parent_->httpTimers = nullptr;
  httpOwner_.reset();
  // Disposed explicitly because the map shares ownership: another holder may keep a model alive
  // after the map is cleared.
  for (auto& [id, model] : terminalModels_) model->dispose();
  terminalModels_.clear();
  fileModel_.reset();
  fileSession_.reset();
  cmFileModel_.reset();
  chatModel_.reset();
  serverModel_.reset();
  // The core drops the textures before the renderers free them (the session's own
  // renderers go with it).
  textures_.reset();
  // A task still holding the aggregate sees the models gone.
  parent_->cursorModel = nullptr;
  // Only the pointers are cleared here; the models themselves are members and are destroyed after
  // this body ends.
  parent_->canvasModel = nullptr;
  parent_->recordingModel = nullptr;
  parent_->qualityMonitorModel = nullptr;
  parent_->inputModel = nullptr;
  parent_->refreshMousePos = nullptr;
  parent_->moveMouse = nullptr;
  parent_->applyPendingMonitorRestore = nullptr;
  parent_->ffiModel.relativeMouseModeOff = nullptr;
  // The model's timers run on a clock that may go with this aggregate.
  FfiModel& m = parent_->ffiModel;
  m.pendingMonitorRestoreTimer.cancel();
  m.reconnectTimer.cancel();
  m.restartReconnectTimer.cancel();
  m.waitForImageTimer.cancel();
  m.screenshotTimer.cancel();
  // replayCachedData() tests this pointer after its waits, so nulling it keeps a late answer from
  // reaching the core or the session's log.
  parent_->core = nullptr;
  parent_->log = nullptr;
  parent_->timers = nullptr;
}

// Accepts only random (version 4) ids of the standard variant. Text that does not parse gives a
// null id and is refused, as is a time-based version 1 id. At most 64 characters of the input are
// logged.
std::optional<QUuid> FFI::sessionIdFromText(const std::string& text, DebugLog* log) {
  QUuid id = QUuid::fromString(QString::fromStdString(text));
  if (id.isNull() || id.version() != QUuid::Random || id.variant() != QUuid::DCE) {
    if (log) log->print("[FFI] Not a session id: \"" + text.substr(0, 64) + "\"");
    return std::nullopt;
  }
  return id;
}

// Three ways in: without a tab window the session is added to the core; with a tab window and a
// display it joins an existing one; with a tab window alone nothing is added and just the stream
// is opened. A failed join returns before the peer id is changed or a stream opened.
void FFI::start(const std::string& id, StartOptions o) {
  SessionParent& p = *parent_;
  p.closed = false;
  // The flags are tried in this order, so file transfer wins if several are set, and none set
  // means an ordinary connection.
  ConnType type = o.isFileTransfer  ? ConnType::fileTransfer
                  : o.isViewCamera  ? ConnType::viewCamera
                  : o.isPortForward ? ConnType::portForward
                  : o.isTerminal    ? ConnType::terminal
                                    : ConnType::defaultConn;
  p.connType = type;
  if (type == ConnType::defaultConn) {
    chatModel_->resetClientMode();
    canvas_->id = id;
    cursors_.peerId = id;
  }
  auto& bind = ffi_.ffiBind();
  if (!o.tabWindowId) {
    // Its error text is not looked at: a failed add shows up as an event later.
    (void)bind.sessionAddSync(sessionId_, id, o.isFileTransfer, o.isViewCamera, o.isPortForward, o.isRdp,
                              o.isTerminal, o.switchUuid.value_or(""), o.forceRelay.value_or(false),
                              o.password.value_or(""), o.isSharedPassword.value_or(false), o.connToken);
  } else if (o.display) {
    if (!o.displays) {
      log_.print("Unreachable, failed to add existed session to " + id + ", the displays is null while display is " +
                 std::to_string(*o.display));
      return;
    }
    // A non-empty string is the failure report; an empty one means the session was joined.
    std::string error = bind.sessionAddExistedSync(id, sessionId_, *o.displays, o.isViewCamera);
    if (!error.empty()) {
      log_.print("Unreachable, failed to add existed session to " + id + ", " + error);
      return;
    }
    p.ffiModel.pi.currentDisplay = *o.display;
  }
  peerId_ = id;
  p.peerId = id;
  tabWindowId_ = o.tabWindowId;
  // Kept for onItem(): a replay for a session started without a display asks the other window to
  // close its tab as well.
  displayGiven_ = o.display.has_value();
  replayScheduled_ = false;
  // All three must be present for a start with a display list. Displays passed without a tab
  // window are ignored and the plain start is used.
  bool withDisplays = o.tabWindowId && o.display && o.displays;
  openStream(o.display, withDisplays ? o.displays : std::nullopt);
}

// Opens a stream for the peer already set, without adding a session. Clearing the tab window means
// no cached data is requested from another window.
void FFI::start(std::optional<std::vector<int32_t>> displays, std::optional<int> display) {
  parent_->closed = false;
  canvas_->id = peerId_;
  parent_->peerId = peerId_;
  tabWindowId_.reset();
  openStream(display, std::move(displays));
}

// Replaces the current stream. The order matters: the old stream is cancelled first, and listening
// comes last, when the handler table and the texture answer are ready for the first item.
void FFI::openStream(std::optional<int> display, std::optional<std::vector<int32_t>> displays) {
  ConnType type = parent_->connType;
  if (renderTextures_ && (type == ConnType::defaultConn || type == ConnType::viewCamera)) {
    // Made on the first opening and kept for later ones; each opening only resets the current
    // display, 0 when none is given.
    if (!textures_)
      textures_ = std::make_unique<TextureModel>(parent_, ffi_, sessionId_, peerId_, *renderers_, timers_);
    textures_->updateCurrentDisplay(display.value_or(0));
  }
  detach(input_->updateTrackpadSpeed(), nullptr, "trackpad speed");
  auto& bind = ffi_.ffiBind();
  if (stream_) stream_->cancel();
  stream_.emplace(displays ? bind.sessionStartWithDisplays(sessionId_, peerId_, *displays)
                           : bind.sessionStart(sessionId_, peerId_));
  // Starts from an empty table, so no handler bound for earlier ids survives the rebinding.
  events_ = SessionEventDispatcher(&log_);
  bindSessionEvents(events_, parent_, sessionId_, peerId_);
  images_.updateUserTextureRender();
  // Asked once; the texture items of this stream are judged by it.
  hasGpuTextureRender_ = bind.mainHasGpuTextureRender();
  // No error handler: a failure ends the stream.
  stream_->listen([this](bridge::EventToUI item) { onItem(item); },
                  [this](std::exception_ptr) { streamFailed_ = true; });
}

// Rebinds the table to the given ids and installs a window-level callback that feeds the same
// table. The callback is registered under this, the key the destructor withdraws it by.
QCoro::Task<> FFI::updateEventListener(const QUuid& sessionId, const std::string& peerId) {
  events_ = SessionEventDispatcher(&log_);
  bindSessionEvents(events_, parent_, sessionId, peerId);
  std::weak_ptr<SessionParent> weak = parent_;
  // events_ is reassigned in place, so this address stays valid for the life of FFI and the
  // callback sees later rebindings too.
  SessionEventDispatcher* table = &events_;
  // Bound first: GCC 12 destroys a temporary of a co_await expression twice, which here
  // released the session's weak reference twice and freed the session under a live one.
  PlatformFFI::Handler callback = [weak, table](const nlohmann::ordered_json& event) -> QCoro::Task<> {
    // The table lives with the aggregate; nothing runs once it is gone.
    auto p = weak.lock();
    // Locking the aggregate is not enough: it may be held by others after FFI, and the table with
    // it, has been destroyed.
    if (!p || !p->ffi) co_return;
    co_await table->dispatch(event);
  };
  auto setting = ffi_.setEventCallback(std::move(callback), this);
  co_await setting;
}

void FFI::login(const std::string& osUsername, const std::string& osPassword, const std::string& password,
                bool remember) {
  detachAwait(ffi_.ffiBind().sessionLogin(sessionId_, osUsername, osPassword, password, remember), &log_,
              "session_login");
}

void FFI::send2FA(const std::string& code, bool trustThisDevice) {
  detachAwait(ffi_.ffiBind().sessionSend2Fa(sessionId_, code, trustThisDevice), &log_, "session_send2fa");
}

void FFI::registerTerminalModel(int32_t terminalId, std::shared_ptr<TerminalModel> model) {
  log_.print("[FFI] Registering terminal model for terminal " + std::to_string(terminalId));
  // A second registration under the same id replaces the first.
  terminalModels_[terminalId] = std::move(model);
}

void FFI::unregisterTerminalModel(int32_t terminalId) {
  log_.print("[FFI] Unregistering terminal model for terminal " + std::to_string(terminalId));
  // Only the map's reference is dropped, without disposing the model; an unknown id is ignored.
  terminalModels_.erase(terminalId);
}

// Hands a response to the model registered for its terminal id. A response for a terminal without
// a model is dropped.
void FFI::routeTerminalResponse(const nlohmann::ordered_json& event) {
  int32_t id = TerminalModel::getTerminalIdFromEvt(event, &log_);
  auto it = terminalModels_.find(id);
  if (it == terminalModels_.end()) return;
  // The model may unregister itself while it handles the event.
  std::shared_ptr<TerminalModel> model = it->second;
  model->handleTerminalResponse(event);
}

// Carries out a display switch that was put off until a picture arrived. The request is copied and
// then cancelled before the checks, so a closed session or a display that no longer exists does
// not leave it pending.
void FFI::applyPendingMonitorRestore() {
  FfiModel& m = parent_->ffiModel;
  std::optional<int> d = m.pendingMonitorRestore;
  m.cancelPendingMonitorRestore();
  if (!d || parent_->closed) return;
  const PeerInfo& pi = m.pi;
  bool valid = *d == -1 ? !pi.displays.empty() : pi.validIndex(*d);
  if (!valid) return;
  // The same window, not recorded as the user's choice, the cursor left where it is.
  std::vector<int32_t> list;
  // -1 stands for all displays together: with three displays the list is 0, 1, 2, while a request
  // for display 1 gives just 1.
  if (*d == -1)
    for (std::size_t i = 0; i < pi.displays.size(); ++i) list.push_back(static_cast<int32_t>(i));
  else
    list.push_back(*d);
  // A combined picture is not drawn at the size of one display.
  if (pi.currentDisplay == -1 && *d != -1) images_.clear();
  auto switching = ffi_.ffiBind().sessionSwitchDisplay(sessionId_, list);
  std::weak_ptr<SessionParent> weak = parent_;
  spawn(
      [weak, switching = std::move(switching), display = *d]() mutable -> QCoro::Task<> {
        co_await std::move(switching);
        // The session may have closed during the switch; the model is told of the new display only
        // if it is still open.
        auto p = weak.lock();
        if (!p || p->closed) co_return;
        co_await p->ffiModel.switchToNewDisplay(display, p->sessionId, p->peerId, false);
      },
      &log_, "monitor restore");
}

// Takes over a session from another window: asks it for its cached state, applies permissions and
// then peer data, and finally requests fresh pictures. The locked pointer keeps the aggregate
// alive throughout but not FFI, hence the repeated tests of core and closed.
QCoro::Task<> FFI::replayCachedData(std::weak_ptr<SessionParent> weak, int windowId, bool closeTab) {
  auto p = weak.lock();
  if (!p || !p->window.invokeWindow) co_return;
  DebugLog* log = p->log;
  // Copied because close() empties the aggregate's peer id, which can happen during a wait.
  std::string peerId = p->peerId;
  QUuid sid = p->sessionId;
  nlohmann::ordered_json arg{{"id", peerId}, {"close", closeTab}};
  auto ask = p->window.invokeWindow(windowId, "get_cached_session_data", arg.dump());
  std::optional<std::string> answer = co_await std::move(ask);
  // Comes before the log is used again: the log pointer was read before the wait and may belong to
  // an FFI that has since gone.
  if (!p->core || p->closed) co_return;
  if (!answer || answer->empty()) {
    if (log) log->print("Unreachable, the cached data is empty.");
    co_return;
  }
  auto data = CachedPeerData::fromString(*answer, log);
  if (!data) {
    if (log) log->print("Unreachable, the cached data cannot be decoded.");
    co_return;
  }
  p->ffiModel.setPermissions(data->permissions);
  co_await p->ffiModel.handleCachedPeerData(*data, peerId);
  // A session closed meanwhile is asked nothing more.
  if (!p->core || p->closed) co_return;
  auto& bind = p->core->ffiBind();
  const PeerInfo& pi = p->ffiModel.pi;
  if (pi.currentDisplay == -1) {
    // Tests the session on every round, since each refresh waits and the session may close between
    // two displays.
    for (std::size_t i = 0; i < pi.displays.size() && p->core && !p->closed; ++i)
      co_await bind.sessionRefresh(sid, i);
  } else {
    // Clamped before the conversion to unsigned, where a negative index would turn into a huge
    // one.
    co_await bind.sessionRefresh(sid, static_cast<uint64_t>(std::max(0, pi.currentDisplay)));
  }
  if (!p->core || p->closed) co_return;
  // In the combined view currentDisplay is -1, so the messages are requested for display 0.
  co_await p->core->ffiBind().sessionRequestNewDisplayInitMsgs(
      sid, static_cast<uint64_t>(std::max(0, p->ffiModel.pi.currentDisplay)));
}

// Covers both stages: the timer stops a replay already scheduled, and the cleared window id stops
// onItem() from scheduling one. A replay already running is not interrupted.
void FFI::cancelTakeOver() {
  replayTimer_.cancel();
  tabWindowId_.reset();
}

// Entry point for stream items. Standard exceptions are caught and logged inside, so one bad item
// does not end the stream.
void FFI::onItem(const bridge::EventToUI& item) {
  if (parent_->closed) return;
  if (tabWindowId_ && !replayScheduled_) {
    // Once, right after the first item.
    replayScheduled_ = true;
    std::weak_ptr<SessionParent> weak = parent_;
    int windowId = *tabWindowId_;
    bool closeTab = !displayGiven_;
    DebugLog* log = &log_;
    // The zero delay lets the item in hand be handled before the other window is asked. The
    // callback carries copies and a weak pointer, as it runs after this call has returned.
    replayTimer_ = singleShot(timers_, 0, [weak, windowId, closeTab, log] {
      detach(replayCachedData(weak, windowId, closeTab), log, "cached session data");
    });
  }
  try {
    if (auto* e = std::get_if<bridge::EventToUI_Event>(&item)) {
      // The end marker is the bare word, not JSON, so it must be recognised before parsing. Once
      // closed is set, the test at the top drops further items.
      if (e->field0 == "close") {
        parent_->closed = true;
        KLOG_INFO(kBridgeLog, "Exit session event loop");
        return;
      }
      nlohmann::ordered_json event;
      try {
        event = parseOutside(e->field0, "session event");
        if (!event.is_object()) throw std::runtime_error("not a map");
      } catch (const std::exception& ex) {
        // Not the event's text: it carries the peer's data.
        log_.print(std::string("json.decode fail1(): ") + ex.what());
        return;
      }
      // Must come before the next line, which moves the event away.
      if (dispatcher_) detach(dispatcher_(event), nullptr, "session event");
      detach(events_.dispatch(std::move(event)), &log_, "session event");
    } else if (auto* r = std::get_if<bridge::EventToUI_Rgba>(&item)) {
      // The item names only the display; size and pixels are fetched from the core in
      // onRgbaNotice().
      onRgbaNotice(static_cast<int>(r->field0));
    } else if (auto* t = std::get_if<bridge::EventToUI_Texture>(&item)) {
      KLOG_INFO(kBridgeLog, "EventToUI_Texture display:{}, gpuTexture:{}", t->field0, t->field1);
      if (t->field1 && !hasGpuTextureRender_) {
        KLOG_INFO(kBridgeLog, "the gpuTexture is not supported.");
        return;
      }
      if (textures_) textures_->setTextureType(static_cast<int>(t->field0), t->field1);
      ++framesArrived_;
      detach(onEvent2UIRgba(), &log_, "first frame");
    } else if (auto* c = std::get_if<bridge::EventToUI_Cursor>(&item)) {
      lastCursorId_ = c->id;
      cursors_.setId(c->id);
      cursors_.updateCursorData(c->id, c->hotx, c->hoty, c->width, c->height, c->colors);
    }
  } catch (const std::exception& ex) {
    KLOG_ERROR(kBridgeLog, "session item failed: {}", ex.what());
  }
}
// Fetches the announced frame and has it decoded. A size of 0, whether reported or left by an
// exception, leads to the acknowledgement here; with pixels in hand, ImageModel::onRgba gives it
// instead.
void FFI::onRgbaNotice(int display) {
  uint64_t size = 0;
  try {
    size = ffi_.getRgbaSize(sessionId_, display);
  } catch (const std::exception& e) {
    KLOG_ERROR(kBridgeLog, "onRgba error: {}", e.what());
  }
  const uint8_t* view = size ? ffi_.getRgba(sessionId_, display, size) : nullptr;
  if (!view) {  // nothing to read: acknowledge at once so the core is never left waiting
    try {
      ffi_.nextRgba(sessionId_, display);
    } catch (const std::exception& e) {
      KLOG_ERROR(kBridgeLog, "nextRgba failed: {}", e.what());
    }
    return;
  }
  ++framesArrived_;
  // Runs up to its first wait: the waiting notice goes before the frame is decoded.
  detach(onEvent2UIRgba(), &log_, "first frame");
  // Read before decoding, because afterwards the image exists and the first one could not be told
  // from the rest.
  bool first = !images_.hasImage();
  images_.onRgba(sessionId_, display, view, size);  // decodes, then acknowledges
  if (first && images_.hasImage()) detach(prepareFirstImage(parent_), nullptr, "first image");
}

QCoro::Task<> FFI::prepareFirstImage(std::weak_ptr<SessionParent> weak) {
  // Each step re-checks the session: it may close while the core answers, and a closed
  // session is asked nothing more.
  auto canvas = [&weak]() -> CanvasModel* {
    // Evaluated anew before each step below, so closing the session during one step skips the
    // others.
    auto p = weak.lock();
    return p && !p->closed ? p->canvasModel : nullptr;
  };
  if (CanvasModel* c = canvas()) co_await c->updateViewStyle();
  if (CanvasModel* c = canvas()) co_await c->updateScrollStyle();
  if (CanvasModel* c = canvas()) co_await c->initializeEdgeScrollEdgeThickness();
  if (!canvas()) co_return;
  // Bound first: GCC 12 may destroy a temporary of a co_await expression twice.
  auto initializing = initializeCursorAndCanvas(weak);
  co_await initializing;
}

// Runs for every frame, but goes past the waitForFirstImage test only for the first one. That
// frame ends the waiting state, lays out the canvas, calls the first-image callbacks and applies a
// pending display switch.
QCoro::Task<> FFI::onEvent2UIRgba() {
  std::weak_ptr<SessionParent> weak = parent_;
  // These references are used only before the first wait; after it the session is reached through
  // the weak pointer.
  SessionParent& p = *parent_;
  FfiModel& m = p.ffiModel;
  if (m.waitForImageDialogShow.value()) {
    m.waitForImageDialogShow.set(false);
    m.waitForImageTimer.cancel();
    // The tag is the session id without braces plus this suffix, and has to match the tag the
    // notice was shown under.
    if (p.window.dismissDialog) p.window.dismissDialog(sessionId_.toString(QUuid::WithoutBraces) + "-waiting-for-image");
  }
  if (!m.waitForFirstImage.value()) co_return;
  // Cleared before anything is awaited, so a second frame arriving during the layout does not
  // repeat this work.
  m.waitForFirstImage.set(false);
  m.pendingMonitorRestoreTimer.cancel();
  m.resetRestartReconnectState();
  if (p.window.dismissAllDialogs) p.window.dismissAllDialogs();
  std::exception_ptr failed;
  try {
    // The session may close while the core answers: a closed one is asked nothing more.
    auto canvas = [&weak]() -> CanvasModel* {
      auto s = weak.lock();
      return s && s->ffi && !s->closed ? s->canvasModel : nullptr;
    };
    if (CanvasModel* c = canvas()) co_await c->updateViewStyle();
    if (CanvasModel* c = canvas()) co_await c->updateScrollStyle();
    if (CanvasModel* c = canvas()) co_await c->initializeEdgeScrollEdgeThickness();
    if (auto s = weak.lock(); s && s->ffi && !s->closed) {
      // Copied: a callback may change the list.
      auto callbacks = s->ffi->images_.callbacksOnFirstImage;
      const std::string peer = s->peerId;
      for (auto& cb : callbacks)
        if (cb) cb(peer);
    }
  } catch (const Cancelled&) {
    // Cancellation leaves at once, skipping the display switch below; other failures are kept
    // until it has been tried.
    throw;
  } catch (...) {
    failed = std::current_exception();
  }
  if (auto s = weak.lock(); s && s->ffi) s->ffi->applyPendingMonitorRestore();
  if (failed) std::rethrow_exception(failed);
}

// Ends the session in stages: stop new work, save the view, clear the models, then close the
// core's session if asked. The closed flag goes first because items and tasks may still arrive
// during the waits.
QCoro::Task<> FFI::close(bool closeSession) {
  parent_->closed = true;
  replayTimer_.cancel();
  chatModel_->close();
  for (auto& [id, model] : terminalModels_) model->dispose();
  terminalModels_.clear();
  // Keeps the aggregate alive across the waits, so p stays valid.
  std::shared_ptr<SessionParent> keep = parent_;
  SessionParent& p = *keep;
  // Without a picture there is no view worth saving, so the stored settings are left alone.
  if (images_.hasImage()) {
    // The cursor position is kept relative to the display origin.
    double cx = 0, cy = 0;
    if (p.cursorModel) {
      // With the cursor at 2020 on a display whose origin is 1920, 100 is saved, which still fits
      // if the display is moved.
      cx = p.cursorModel->x - p.cursorModel->displayOriginX;
      cy = p.cursorModel->y - p.cursorModel->displayOriginY;
    }
    try {
      co_await setCanvasConfig(ffi_, sessionId_, p.ffiModel.pi.currentDisplay, cx, cy, canvas_->x, canvas_->y,
                               canvas_->scale);
    } catch (const std::exception& e) {
      // Logged and passed over, so a failed save does not keep the session from closing.
      KLOG_ERROR(kBridgeLog, "saving the canvas of {} failed: {}", peerId_, e.what());
    }
  }
  images_.callbacksOnFirstImage.clear();
  // The models are cleared after the save, which reads the current display and the canvas position
  // from them.
  images_.clear();
  cursors_.clear();
  p.ffiModel.clear();
  canvas_->clear();
  input_->resetModifiers();
  input_->disposeRelativeMouseMode();
  if (closeSession) co_await ffi_.ffiBind().sessionClose(sessionId_);
  log_.print("model " + peerId_ + " closed");
  // Emptied last, because the save, its error line and the closing log line all use the peer
  // state.
  peerId_.clear();
  p.peerId.clear();
}

}  // namespace korvane
