/*
 * Routes each session event by its JSON name to a handler, which passes it on to a model or a
 * window hook of the session. A handler is stored at the row its name has in kSessionEventNames,
 * so binding and dispatching share one lookup. bindSessionEvents fills the rows; dispatch then
 * runs the matching one, logs a name outside the table and turns a handler's std::exception into a
 * log line. The handlers hold the session weakly and look it up on every run, so an event that
 * arrives after its end has no effect.
 */
#include "models/session_model/session_events.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include <charconv>

#include "common/debug_log.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/cm_file_model/cm_file_model.hpp"
#include "models/file_model/file_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/cursor_model.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/quality_monitor_model.hpp"
#include "models/session_model/recording_model.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// Names in log lines are the peer's text: kept short and on one line.
std::string printable(std::string_view name) {
  std::string out;
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would compare as
  // negative and turn into question marks. The limit counts bytes, so a name of 70 bytes gives 64
  // and the three dots.
  for (char c : name.substr(0, 64)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (name.size() > 64) out += "...";
  return out;
}

// A missing key and a value that is not text both give an empty string. Flags compared with "true"
// are therefore off unless the event carries that exact text; a JSON boolean true also counts as
// off.
std::string textOf(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string notHandledLine(std::string_view name) {
  return "Event is not handled in the fixed branch: " + printable(name);
}

// The index found here is also the index into handlers_, so the two must keep the same order and
// length.
std::optional<std::size_t> sessionEventRow(std::string_view name) {
  for (std::size_t i = 0; i < kSessionEventNames.size(); ++i)
    if (kSessionEventNames[i] == name) return i;
  return std::nullopt;
}

// Binding a name again replaces its handler, and an empty handler clears the row. False means that
// the name is not in the table and nothing was stored.
bool SessionEventDispatcher::bind(std::string_view name, Handler handler) {
  auto row = sessionEventRow(name);
  if (!row) return false;
  handlers_[*row] = std::move(handler);
  return true;
}

bool SessionEventDispatcher::bound(std::string_view name) const {
  auto row = sessionEventRow(name);
  return row && handlers_[*row];
}

// The event is taken by value so that it lives in this coroutine's frame: handlers receive it by
// reference and may still read it after a wait.
QCoro::Task<> SessionEventDispatcher::dispatch(Json event) {
  auto nameIt = event.is_object() ? event.find("name") : event.end();
  if (!event.is_object() || nameIt == event.end() || !nameIt->is_string()) {
    if (log_) log_->print("Session event without a name, dropped");
    co_return;
  }
  const std::string name = nameIt->get<std::string>();
  auto row = sessionEventRow(name);
  if (!row) {
    if (log_) log_->print(notHandledLine(name));
    co_return;
  }
  Handler& h = handlers_[*row];
  // A known name with no handler is dropped without a log line, unlike an unknown name above.
  if (!h) co_return;
  // The handler is copied: a row may be bound again while this event waits.
  Handler run = h;
  // Copied for the same reason as the handler: after the wait only locals of this frame are used,
  // not members of the dispatcher.
  DebugLog* log = log_;
  try {
    // A coroutine lambda reads its captures through its closure object, so the copy in this frame
    // must last until the handler has finished.
    co_await run(event);
  } catch (const Cancelled&) {
    // Caught ahead of the general case so that a cancellation reaches whoever awaits the dispatch
    // and is not logged as a failed event.
    throw;
  } catch (const std::exception& e) {
    if (log) log->print("Session event " + name + " failed: " + e.what());
  }
}

// Captures are copies, so the handlers do not depend on the arguments of this call staying alive.
// The result of bind is not looked at here: a new event needs its name in kSessionEventNames too,
// or its handler is silently not stored.
void bindSessionEvents(SessionEventDispatcher& d, std::weak_ptr<SessionParent> weak, const QUuid& sid,
                       const std::string& peerId) {
  auto lockedLog = [weak]() -> DebugLog* {
    auto p = weak.lock();
    return p ? p->log : nullptr;
  };
  d.bind("update_quality_status", [weak](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (p && p->qualityMonitorModel) p->qualityMonitorModel->updateQualityStatus(e);
    // A body that awaits nothing needs this statement to be a coroutine at all; without it the
    // lambda would run off its end without returning a task.
    co_return;
  });
  d.bind("screenshot", [weak, sid](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.handleScreenshot(e, sid);
    co_return;
  });

  d.bind("msgbox", [weak, sid](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) {
      auto routing = p->ffiModel.handleMsgBox(e, sid);
      // The task is made while the session is locked, then the strong reference is let go, so that
      // waiting for the message box does not by itself keep the session alive.
      p.reset();
      co_await std::move(routing);
    }
  });
  d.bind("use_texture_render", [weak, sid](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.handleUseTextureRender(e, sid);
    co_return;
  });
  d.bind("toast", [weak](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.handleToast(e);
    co_return;
  });
  d.bind("set_multiple_windows_session", [weak, sid](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.handleMultipleWindowsSession(e, sid);
    co_return;
  });
  d.bind("cancel_msgbox", [weak, sid](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.cancelMsgBox(e, sid);
    co_return;
  });
  d.bind("on_url_scheme_received", [weak](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.onUrlSchemeReceived(e);
    co_return;
  });

  // The session's own models through the aggregate; nothing once it is gone.
  auto owner = [weak]() -> FFI* {
    // The lock ends when this returns, so the raw pointer keeps nothing alive. A handler that goes
    // on using it after a wait has to ask again, as "job_done" does.
    auto p = weak.lock();
    return p ? p->ffi : nullptr;
  };
  d.bind("chat_client_mode", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) co_await f->chatModel().receive(ChatModel::clientModeID, QString::fromStdString(textOf(e, "text")));
  });
  d.bind("chat_server_mode", [owner, lockedLog](const Json& e) -> QCoro::Task<> {
    FFI* f = owner();
    if (!f) co_return;
    std::string idText = textOf(e, "id");
    int64_t id = 0;
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // The whole text must be one number that fits 64 bits. "12a" stops at the letter, before the
    // end of the text, and is dropped; so are "+5" and an overflowing value, while "-5" is
    // accepted.
    if (idText.empty() || ec != std::errc() || end != idText.data() + idText.size()) {
      if (DebugLog* log = lockedLog()) log->print("chat_server_mode: \"id\" is not a decimal number, dropped");
      co_return;
    }
    co_await f->chatModel().receive(id, QString::fromStdString(textOf(e, "text")));
  });
  d.bind("terminal_response", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->routeTerminalResponse(e);
    co_return;
  });
  d.bind("file_dir", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->fileModel().receiveFileDir(e);
    co_return;
  });
  d.bind("empty_dirs", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->fileModel().receiveEmptyDirs(e);
    co_return;
  });
  d.bind("job_progress", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->fileModel().jobController().tryUpdateJobProgress(e);
    co_return;
  });
  d.bind("job_done", [weak, owner](const Json& e) -> QCoro::Task<> {
    FFI* f = owner();
    if (!f) co_return;
    bool refresh = co_await f->fileModel().jobController().jobDone(e);
    // The session may have gone while the job controller waited.
    f = owner();
    // Detached, so the event counts as handled without waiting for the refresh; a failure there is
    // not caught by dispatch.
    if (refresh && f) detach(f->fileModel().refreshAll(), weak.lock() ? weak.lock()->log : nullptr, "refreshAll");
  });
  d.bind("job_error", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->fileModel().handleJobError(e);
    co_return;
  });
  d.bind("override_file_confirm", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) co_await f->fileModel().postOverrideFileConfirm(e);
  });
  d.bind("load_last_job", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) co_await f->fileModel().jobController().loadLastJob(e);
  });
  d.bind("update_folder_files", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->fileModel().jobController().updateFolderFiles(e);
    co_return;
  });
  d.bind("cm_file_transfer_log", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->cmFileModel().onFileTransferLog(e);
    co_return;
  });
  d.bind("add_connection", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->serverModel().addConnection(e);
    co_return;
  });
  d.bind("on_client_remove", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->serverModel().onClientRemove(e);
    co_return;
  });
  d.bind("show_elevation", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->serverModel().setShowElevation(textOf(e, "show") == "true");
    co_return;
  });
  d.bind("on_voice_call_waiting", [owner](const Json&) -> QCoro::Task<> {
    if (FFI* f = owner()) f->chatModel().onVoiceCallWaiting();
    co_return;
  });
  d.bind("on_voice_call_started", [owner](const Json&) -> QCoro::Task<> {
    if (FFI* f = owner()) f->chatModel().onVoiceCallStarted();
    co_return;
  });
  d.bind("on_voice_call_closed", [owner](const Json&) -> QCoro::Task<> {
    if (FFI* f = owner()) f->chatModel().onVoiceCallClosed();
    co_return;
  });
  d.bind("on_voice_call_incoming", [owner](const Json&) -> QCoro::Task<> {
    if (FFI* f = owner()) f->chatModel().onVoiceCallIncoming();
    co_return;
  });
  d.bind("update_voice_call_state", [owner](const Json& e) -> QCoro::Task<> {
    if (FFI* f = owner()) f->serverModel().updateVoiceCallState(e);
    co_return;
  });

  d.bind("peer_info", [weak, peerId](const Json& e) -> QCoro::Task<> {
    // Here p stays in scope over the wait, so the session is kept alive until the peer info has
    // been handled, unlike in "msgbox".
    if (auto p = weak.lock()) co_await p->ffiModel.handlePeerInfo(e, peerId, false);
  });
  d.bind("sync_peer_info", [weak, sid, peerId](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) co_await p->ffiModel.handleSyncPeerInfo(e, sid, peerId);
  });
  d.bind("sync_platform_additions", [weak](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.handlePlatformAdditions(e);
    co_return;
  });
  d.bind("connection_ready", [weak, peerId](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (!p) co_return;
    p->ffiModel.setConnectionType(peerId, textOf(e, "secure") == "true", textOf(e, "direct") == "true",
                                  textOf(e, "stream_type"));
    // The peer is back: a restart reconnect still pending is not needed.
    p->ffiModel.resetRestartReconnectState();
    co_return;
  });
  d.bind("switch_display", [weak, sid, peerId](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) co_await p->ffiModel.handleSwitchDisplay(e, sid, peerId);
  });
  d.bind("cursor_id", [weak](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (!p) co_return;
    // Stored before the cursor model is looked at, so the last cursor event is kept even when the
    // session has no such model.
    p->ffiModel.cachedPeerData.lastCursorId = e;
    if (CursorModel* c = p->cursorModel) {
      c->setId(textOf(e, "id"));
      c->updateCursorId();
    }
  });
  d.bind("cursor_position", [weak, peerId](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (p && p->cursorModel) p->cursorModel->updateCursorPosition(e, peerId);
    co_return;
  });
  d.bind("clipboard", [weak](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    auto it = e.find("content");
    if (!p || it == e.end() || !it->is_string()) co_return;
    QString text = QString::fromStdString(it->get<std::string>());
    // The window's own setter takes precedence; the application clipboard is used only without
    // one. An empty text is passed on like any other.
    if (p->window.setClipboardText) p->window.setClipboardText(text);
    else if (auto* cb = QGuiApplication::clipboard()) cb->setText(text);
  });
  d.bind("permission", [weak, peerId](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.updatePermission(e, peerId);
    co_return;
  });
  d.bind("update_block_input_state", [weak, peerId](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.updateBlockInputState(e, peerId);
    co_return;
  });
  d.bind("update_privacy_mode", [weak, sid, peerId](const Json&) -> QCoro::Task<> {
    // The event's own fields are not read; the update gets only the session and peer ids.
    if (auto p = weak.lock()) co_await p->ffiModel.updatePrivacyMode(sid, peerId);
  });
  d.bind("switch_back", [weak, sid](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (!p || !p->core) co_return;
    std::string other = textOf(e, "peer_id");
    // The switch is awaited before the connection is closed. p is held across the wait because the
    // window hook is reached through it afterwards.
    co_await p->core->ffiBind().sessionSwitchSides(sid);
    if (p->window.closeConnection) p->window.closeConnection(other);
  });
  d.bind("portable_service_running", [weak](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) p->ffiModel.handlePortableServiceRunning(e);
    co_return;
  });
  d.bind("fingerprint", [weak, peerId](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (p && p->window.setFingerprint) p->window.setFingerprint(peerId, textOf(e, "fingerprint"));
    co_return;
  });
  d.bind("sync_peer_hash_password_to_personal_ab", [weak](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    // Acts only in a window of the main kind that has the hook; elsewhere the event is ignored.
    if (!p || p->window.kind != SessionWindow::Kind::main || !p->window.changePersonalHashPassword) co_return;
    auto id = e.find("id"), hash = e.find("hash");
    if (id == e.end() || hash == e.end()) co_return;
    // A value that is not text is passed as its JSON form, so the number 123 becomes "123"; both
    // keys must be present, whatever their type.
    auto asText = [](const Json& v) { return QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump()); };
    auto change = p->window.changePersonalHashPassword(asText(*id), asText(*hash));
    p.reset();
    co_await std::move(change);
  });
  d.bind("sync_peer_option", [weak, peerId](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) co_await p->ffiModel.handleSyncPeerOption(e, peerId);
  });
  d.bind("follow_current_display", [weak, sid, peerId](const Json& e) -> QCoro::Task<> {
    if (auto p = weak.lock()) co_await p->ffiModel.handleFollowCurrentDisplay(e, sid, peerId);
  });
  d.bind("record_status", [weak](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (!p) co_return;
    auto k = p->window.kind;
    // Other kinds of window ignore the recording state. In these two, anything but the text "true"
    // in "start" reports that recording is off.
    if (k != SessionWindow::Kind::remoteDesktop && k != SessionWindow::Kind::viewCamera) co_return;
    if (p->recordingModel) p->recordingModel->updateStatus(textOf(e, "start") == "true");
  });
  d.bind("printer_request", [weak, sid](const Json& e) -> QCoro::Task<> {
    auto p = weak.lock();
    if (p && p->printerRequest) p->printerRequest(e, sid);
    co_return;
  });
  d.bind("exit_relative_mouse_mode", [weak](const Json&) -> QCoro::Task<> {
    auto p = weak.lock();
    if (p && p->inputModel) p->inputModel->exitRelativeMouseModeWithKeyRelease();
    co_return;
  });
  // "selected_files" and "send_emptry_dirs" are accepted and do nothing.
  d.bind("selected_files", nullptr);
  d.bind("send_emptry_dirs", nullptr);
}

}  // namespace korvane
