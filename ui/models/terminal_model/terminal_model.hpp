// One remote shell of a terminal session: the emulator that shows it, the buffers that
// bridge the time before the shell is open and before the view knows its size, and the
// core calls that open, feed, resize and close it. The session's dispatcher hands it the
// "terminal_response" events of its terminal id.
#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/korvane_terminal/korvane_terminal.hpp"
#include "models/terminal_clipboard_writer/terminal_clipboard_writer.hpp"

namespace korvane {

class DebugLog;
class FFI;
namespace bridge {
class KorvaneImpl;
}

// The core's terminal calls of one session, awaited.
struct TerminalCalls {
  std::function<QCoro::Task<>(QUuid sessionId, int32_t terminalId, uint32_t rows, uint32_t cols)> open;
  std::function<QCoro::Task<>(QUuid sessionId, int32_t terminalId, std::string data)> sendInput;
  std::function<QCoro::Task<>(QUuid sessionId, int32_t terminalId, uint32_t rows, uint32_t cols)> resize;
  std::function<QCoro::Task<>(QUuid sessionId, int32_t terminalId)> close;

  // The calls of the core binding; it outlives the models that use them.
  static TerminalCalls of(bridge::KorvaneImpl& bind);
};

// What the model takes from its session and window.
struct TerminalModelEnv {
  TerminalCalls calls;
  // The clock of the time-outs; the model's own real-time service when null.
  TimerService* timers = nullptr;
  // The window's debug console; the model's own when null.
  DebugLog* log = nullptr;
  // Whether a terminal model is registered with the session under this terminal id.
  std::function<bool(int32_t)> isRegistered;
  // Sends a window method with its JSON text to the model's own window; unset while the
  // window id is not known.
  std::function<void(const std::string& method, const std::string& arg)> callOwnWindow;
  // Dismisses every dialog of the session's dialog manager.
  std::function<void()> dismissDialogs;
  // Runs fn after the view's next frame, asking for a frame; a zero-delay timer when unset.
  std::function<void(std::function<void()>)> afterNextFrame;
  // The option "allow-terminal-clipboard-write", read anew at every clipboard request
  // (empty when unset).
  std::function<QString()> clipboardOption;
  // Whether the session's "clipboard" permission is not switched off; the session's own
  // permissions when unset and the model has a session, else granted.
  std::function<bool()> sessionAllowsClipboard;
  // The clipboard OSC 52 writes go to; the system's when null.
  TerminalClipboard* clipboard = nullptr;
};

class TerminalModel : public Notifier {
  Q_OBJECT
 public:
  static constexpr int kMaxBufferedChars = 8192;
  static constexpr int64_t kOpenTimeoutMs = 5000;
  static constexpr int64_t kCloseTimeoutMs = 3000;

  // The session is not owned; the peer id and session id are copied from it.
  TerminalModel(FFI& session, int32_t terminalId, TerminalModelEnv env);
  TerminalModel(std::string peerId, QUuid sessionId, int32_t terminalId, TerminalModelEnv env);
  ~TerminalModel() override;

  const std::string& peerId() const { return peerId_; }
  const QUuid& sessionId() const { return sessionId_; }
  int32_t terminalId() const { return terminalId_; }
  FFI* session() const { return session_; }
  KorvaneTerminal& terminal() { return *terminal_; }
  TerminalController& terminalController() { return *terminalController_; }

  bool isOpened() const { return opened_; }
  bool isDisposed() const { return disposed_; }
  bool isViewReady() const { return viewReady_; }
  int bufferedChars() const { return bufferedChars_; }
  const QStringList& outputBuffer() const { return outputBuffer_; }
  const QStringList& inputBuffer() const { return inputBuffer_; }

  // Hooks of the page and the window.
  std::function<void(int cols, int rows, int cellWidth, int cellHeight)> onResized;
  std::function<void()> onTerminalClosed;
  std::function<void(const QString&)> onClipboardWriteBlocked;
  std::function<void(const QString&)> onClipboardWritten;

  // Asks the core to open the shell; on an opened model only when forced.
  QCoro::Task<> openTerminal(bool force = false);
  // The session connected or reconnected: dialogs go, the shell opens (again).
  void onReady();
  void handleTerminalResponse(const nlohmann::ordered_json& event);
  // Asks the core to close the shell when it is open.
  QCoro::Task<> closeTerminal();
  void dispose();

  static int32_t getTerminalIdFromEvt(const nlohmann::ordered_json& event, DebugLog* log = nullptr);
  static int32_t getExitCodeFromEvt(const nlohmann::ordered_json& event, DebugLog* log = nullptr);
  static bool getSuccessFromEvt(const nlohmann::ordered_json& event, DebugLog* log = nullptr);

 private:
  void log(const QString& line) const;
  TerminalClipboardWritePermission clipboardWritePermission() const;
  void handleOpened(const nlohmann::ordered_json& event);
  void handleData(const nlohmann::ordered_json& event);
  QCoro::Task<> sendBufferedInput();
  QCoro::Task<> sendInputPayload(QString payload);
  QCoro::Task<> resizeOnCore(int rows, int cols);
  void handleResize(int cols, int rows, int cellWidth, int cellHeight);
  void handleInput(const QString& text);
  void writeToTerminal(const QString& text, bool suppressTerminalOutput = false);
  void writeTerminalChunk(const QString& text, bool suppress);
  void scheduleMarkViewReady();
  void markViewReady();
  // Stateful UTF-8 decoding of the output bytes: a character cut between two chunks is
  // held back until the rest arrives.
  QString decodeOutput(const QByteArray& bytes);
  QString flushDecoder();

  FFI* session_ = nullptr;
  std::string peerId_;
  QUuid sessionId_;
  int32_t terminalId_;
  TerminalModelEnv env_;
  std::unique_ptr<TimerService> ownTimers_;
  std::unique_ptr<DebugLog> ownLog_;
  std::unique_ptr<KorvaneTerminal> terminal_;
  std::unique_ptr<TerminalController> terminalController_;
  bool opened_ = false;
  bool disposed_ = false;
  QStringList inputBuffer_;
  QStringList outputBuffer_;
  std::vector<bool> outputMuted_;
  int bufferedChars_ = 0;
  bool viewReady_ = false;
  bool viewReadyScheduled_ = false;
  bool mutingReplies_ = false;
  bool replayPending_ = false;
  // Set while the input typed before the open is sent; new input queues behind it.
  bool flushingInput_ = false;
  QByteArray utf8Pending_;
  // Shared with the model's coroutines: false once the model is gone.
  std::shared_ptr<bool> alive_;
};

}  // namespace korvane
