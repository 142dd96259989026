// The session side the bridge feeds: the session aggregate that consumes a session
// stream, the image model (frames) and the cursor model. Minimal; the session models
// build on it.
#pragma once

#include <QImage>
#include <QObject>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/timer_service.hpp"
#include "common/debug_log.hpp"
#include "generated_bridge/korvane_platform.hpp"
#include "models/file_model/file_session.hpp"
#include "models/peer_model.hpp"
#include "models/server_model/server_model.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/quality_monitor_model.hpp"
#include "models/session_model/recording_model.hpp"
#include "models/session_model/session_events.hpp"
#include "models/session_model/session_utils.hpp"
#include "models/session_model/texture_model.hpp"

namespace korvane {

class PlatformFFI;
class PixelbufferTextureRenderers;
class ChatModel;
class CmFileModel;
class TerminalModel;
namespace file_model {
class FileModel;
}

using bridge::kMaxImageSide;

// Decodes `size` bytes at `data` as a width x height image of 4 bytes per pixel, only when
// size == width * height * 4 (64-bit arithmetic, both sides > 0 and within the cap).
// Gives a copy; on a mismatch gives nullopt and the reason in `error`.
std::optional<QImage> decodeImage(const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                                  QImage::Format format, std::string* error);

// The same into `target`, reusing its storage when it has that size and format.
bool decodeImageInto(QImage& target, const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                     QImage::Format format, std::string* error);

// A frame of blue, green, red, alpha bytes (QImage's 32-bit ARGB on a little-endian
// machine) into `target` in the form painting takes without converting it: RGB32 when
// every pixel is opaque, else premultiplied ARGB32. Reuses its storage at the same size.
bool decodeBgraFrameInto(QImage& target, const uint8_t* data, uint64_t size, int64_t width, int64_t height,
                         std::string* error);

class ImageModel {
 public:
  explicit ImageModel(PlatformFFI& ffi) : ffi_(ffi) {}
  // The size of a display as the peer information gives it; unset: the sizes set here.
  std::function<std::optional<std::pair<int, int>>(int display)> displaySize;
  // Decodes the view at the display's size from the peer information, logs a failure
  // as "onRgba error: ...", and always acknowledges the frame.
  void onRgba(const QUuid& session, int display, const uint8_t* view, uint64_t size);
  void setDisplaySize(int display, int width, int height) { sizes_[display] = {width, height}; }
  const std::map<int, QImage>& images() const { return images_; }
  bool hasImage() const { return !images_.empty(); }
  void clear() { images_.clear(); }
  // The core renders into textures (else frames are decoded here).
  Rx<bool> useTextureRender{false};
  void setUseTextureRender(bool value) { useTextureRender.set(value); }
  // Reads the core's choice once, before the session stream is listened to.
  void updateUserTextureRender();
  // Run once per first frame with the peer id; filled by the pages.
  std::vector<std::function<void(const std::string& peerId)>> callbacksOnFirstImage;
  // Told after every frame that was decoded into an image: the pictures repaint.
  Notifier changed;

 private:
  PlatformFFI& ffi_;
  std::map<int, std::pair<int, int>> sizes_;
  std::map<int, QImage> images_;
};

// What a session's models take from its window. The canvas's core is the session's own.
struct SessionEnv {
  // The window's debug console; the session's own when null.
  DebugLog* log = nullptr;
  CanvasEnv canvas;
  InputEnv input;
  // The cursor model's hooks to the window's per-peer states; the shape fetch is the
  // session's own when unset.
  CursorEnv cursor;
  // Remote desktop and view camera: the frames may come through render textures, made by
  // `start` for the display shown. The platform's texture plugins; the session's own
  // pixel-buffer textures when null.
  bool renderTextures = true;
  TextureRenderers* textureRenderers = nullptr;
  // The session event "printer_request" with the session id (the incoming print-job
  // dialog of the session's window); unset: the event is only dispatched.
  std::function<void(const nlohmann::ordered_json& event, const QUuid& sessionId)> printerRequest;
  // The window's parts the session's event handlers reach.
  SessionWindow window;
  // The timers of the session's models; the session's own when null.
  TimerService* timers = nullptr;
  // The window as the controlled-side and chat models see it.
  CmWindowEnv cm;
  // The file model's overwrite question (a file-transfer window's dialog).
  std::function<QCoro::Task<std::optional<bool>>(file_model::OverwriteDialogRequest, std::function<void(bool)>)>
      showOverwriteDialog;
};

// How `start` opens a session (the flags and texts of the window that opens it).
struct StartOptions {
  std::optional<bool> forceRelay;
  std::optional<bool> isSharedPassword;
  std::optional<std::string> password;
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isPortForward = false;
  bool isRdp = false;
  bool isTerminal = false;
  std::optional<std::string> switchUuid;
  std::optional<std::string> connToken;
  // Given when the session is taken over from that window.
  std::optional<int> tabWindowId;
  // Given in addition when this window shows some displays of a session another holds.
  std::optional<int> display;
  std::optional<std::vector<int32_t>> displays;
};

// One session's aggregate: owns the session's models, starts the session stream and
// routes its items. The models reach it through `parent()`, held weakly.
class FFI {
 public:
  using Dispatcher = std::function<QCoro::Task<>(const nlohmann::ordered_json&)>;
  FFI(PlatformFFI& ffi, QUuid sessionId, std::string peerId, SessionEnv env = {});
  ~FFI();
  FFI(const FFI&) = delete;
  FFI& operator=(const FFI&) = delete;

  // A session id handed over as text (window arguments): none, logged, unless it is a
  // version-4 UUID.
  static std::optional<QUuid> sessionIdFromText(const std::string& text, DebugLog* log);

  // Opens the session of peer `id`: picks the kind from the first flag set, registers the
  // session in the core (added, attached to displays of a session another window holds,
  // or taken over as it is), opens its stream and routes the stream's items.
  void start(const std::string& id, StartOptions options = {});
  // Opens the stream of a session the core already holds for the constructor's peer:
  // makes the textures of `display` (0 when none) where the session renders to textures,
  // then session_start, or session_start_with_displays.
  void start(std::optional<std::vector<int32_t>> displays = std::nullopt, std::optional<int> display = std::nullopt);
  // The connection-manager window and the service bind the dispatcher for global events
  // that no handler takes: the window's fallback callback.
  QCoro::Task<> updateEventListener(const QUuid& sessionId, const std::string& peerId);
  // Calls session_login and session_send2fa.
  void login(const std::string& osUsername, const std::string& osPassword, const std::string& password,
             bool remember);
  void send2FA(const std::string& code, bool trustThisDevice);
  // Saves the view position when the session had an image, empties and clears the
  // models, and closes the core's session when asked.
  QCoro::Task<> close(bool closeSession = true);
  // Sees every JSON event of the stream before the table does (a test's collector).
  void setDispatcher(Dispatcher d) { dispatcher_ = std::move(d); }
  // The table the stream's JSON items go to; tests bind spies to its rows.
  SessionEventDispatcher& dispatcher() { return events_; }
  // Switches back to the display a reconnect left (see FfiModel.pendingMonitorRestore).
  void applyPendingMonitorRestore();
  // The first frame or accepted texture after a connect, a reconnect or a switch of the
  // render path ends the waiting for it; later ones only look at the two flags.
  QCoro::Task<> onEvent2UIRgba();
  void onItem(const bridge::EventToUI& item);

  const QUuid& sessionId() const { return sessionId_; }
  const std::string& peerId() const { return peerId_; }
  ImageModel& imageModel() { return images_; }
  CursorModel& cursorModel() { return cursors_; }
  CanvasModel& canvasModel() { return *canvas_; }
  RecordingModel& recordingModel() { return *recording_; }
  QualityMonitorModel& qualityMonitorModel() { return *quality_; }
  InputModel& inputModel() { return *input_; }
  // The peer lists fed by the window's global events: recent sessions, favourites and
  // discovered peers. Every FFI has them; only the first one built in a window (the
  // global FFI) gets the events.
  Peers& recentPeersModel() { return *recentPeers_; }
  Peers& favoritePeersModel() { return *favoritePeers_; }
  Peers& lanPeersModel() { return *lanPeers_; }
  // Made by the first `start` of a session that renders to textures; null before.
  TextureModel* textureModel() { return textures_.get(); }
  FfiModel& ffiModel() { return parent_->ffiModel; }
  ElevationModel& elevationModel() { return parent_->elevationModel; }
  // The dialog stack of the page that shows the session; null without one.
  OverlayDialogManager* dialogManager() const { return parent_->window.dialogManager; }
  ServerModel& serverModel() { return *serverModel_; }
  ChatModel& chatModel() { return *chatModel_; }
  file_model::FileModel& fileModel() { return *fileModel_; }
  CmFileModel& cmFileModel() { return *cmFileModel_; }
  // The terminals of a terminal session by terminal id.
  void registerTerminalModel(int32_t terminalId, std::shared_ptr<TerminalModel> model);
  void unregisterTerminalModel(int32_t terminalId);
  const std::map<int32_t, std::shared_ptr<TerminalModel>>& terminalModels() const { return terminalModels_; }
  // Hands a "terminal_response" to the model of its terminal id; dropped for an unknown id.
  void routeTerminalResponse(const nlohmann::ordered_json& event);
  ConnType connType() const { return parent_->connType; }
  const std::string& id() const { return peerId_; }
  std::shared_ptr<SessionParent> parent() const { return parent_; }
  bool closed() const { return parent_->closed; }
  bool ended() const { return parent_->closed; }
  // The replay of a taken-over session's cached state has been scheduled.
  bool replayScheduled() const { return replayScheduled_; }
  // The page that took the session over is closing: a take-over that has not run yet never
  // runs, so the window the session came from is not asked to give up its tab.
  void cancelTakeOver();
  int framesArrived() const { return framesArrived_; }
  std::optional<std::string> lastCursorId() const { return lastCursorId_; }
  bool streamFailed() const { return streamFailed_; }

 private:
  void onRgbaNotice(int display);
  void openStream(std::optional<int> display, std::optional<std::vector<int32_t>> displays);
  static QCoro::Task<> replayCachedData(std::weak_ptr<SessionParent> parent, int windowId, bool closeTab);
  CursorEnv withOwnShapeFetch(CursorEnv env);
  // The view style, scroll style and edge thickness from the core, then the cursor and canvas.
  static QCoro::Task<> prepareFirstImage(std::weak_ptr<SessionParent> parent);

  PlatformFFI& ffi_;
  QUuid sessionId_;
  std::string peerId_;
  DebugLog ownLog_;
  DebugLog& log_;
  std::unique_ptr<Peers> recentPeers_;
  std::unique_ptr<Peers> favoritePeers_;
  std::unique_ptr<Peers> lanPeers_;
  // The aggregate the models see; the models themselves are owned here.
  std::shared_ptr<SessionParent> parent_;
  ImageModel images_;
  QtTimerService ownTimers_;
  TimerService& timers_;
  CursorModel cursors_;
  std::unique_ptr<CanvasModel> canvas_;
  std::unique_ptr<InputModel> input_;
  std::unique_ptr<RecordingModel> recording_;
  std::unique_ptr<QualityMonitorModel> quality_;
  std::unique_ptr<ServerModel> serverModel_;
  std::unique_ptr<ChatModel> chatModel_;
  std::shared_ptr<file_model::FileSession> fileSession_;
  std::unique_ptr<file_model::FileModel> fileModel_;
  std::unique_ptr<CmFileModel> cmFileModel_;
  std::map<int32_t, std::shared_ptr<TerminalModel>> terminalModels_;
  Dispatcher dispatcher_;
  SessionEventDispatcher events_;
  std::optional<int> tabWindowId_;
  bool displayGiven_ = false;
  bool replayScheduled_ = false;
  Timer replayTimer_;
  bool renderTextures_;
  std::unique_ptr<PixelbufferTextureRenderers> ownRenderers_;
  TextureRenderers* renderers_;
  std::unique_ptr<TextureModel> textures_;
  bool hasGpuTextureRender_ = false;
  std::function<void(const nlohmann::ordered_json&, const QUuid&)> printerRequest_;
  bool streamFailed_ = false;
  int framesArrived_ = 0;
  std::optional<std::string> lastCursorId_;
  std::optional<bridge::Stream<bridge::EventToUI>> stream_;
  // The session's HTTP requests end when it goes.
  std::unique_ptr<QObject> httpOwner_;
};

}  // namespace korvane
