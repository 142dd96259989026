// The session event dispatcher: a fixed table from an event's "name" to the handler that
// owns it. Tests bind spy handlers to any row; the aggregate binds every row to its
// receiver. A name outside the table is logged and dropped.
#pragma once

#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class DebugLog;
struct SessionParent;

// The accepted names, in the order they are compared. "send_emptry_dirs" is the core's
// spelling.
inline constexpr std::array<std::string_view, 50> kSessionEventNames{
    "msgbox",
    "toast",
    "set_multiple_windows_session",
    "peer_info",
    "sync_peer_info",
    "sync_platform_additions",
    "connection_ready",
    "switch_display",
    "cursor_id",
    "cursor_position",
    "clipboard",
    "permission",
    "chat_client_mode",
    "chat_server_mode",
    "terminal_response",
    "file_dir",
    "empty_dirs",
    "job_progress",
    "job_done",
    "job_error",
    "override_file_confirm",
    "load_last_job",
    "update_folder_files",
    "add_connection",
    "on_client_remove",
    "update_quality_status",
    "update_block_input_state",
    "update_privacy_mode",
    "show_elevation",
    "cancel_msgbox",
    "switch_back",
    "portable_service_running",
    "on_url_scheme_received",
    "on_voice_call_waiting",
    "on_voice_call_started",
    "on_voice_call_closed",
    "on_voice_call_incoming",
    "update_voice_call_state",
    "fingerprint",
    "sync_peer_hash_password_to_personal_ab",
    "cm_file_transfer_log",
    "sync_peer_option",
    "follow_current_display",
    "use_texture_render",
    "selected_files",
    "send_emptry_dirs",
    "record_status",
    "printer_request",
    "screenshot",
    "exit_relative_mouse_mode",
};

// Position of a name in the table; none when it is not there.
std::optional<std::size_t> sessionEventRow(std::string_view name);

class SessionEventDispatcher {
 public:
  using Json = nlohmann::ordered_json;
  using Handler = std::function<QCoro::Task<>(const Json& event)>;

  explicit SessionEventDispatcher(DebugLog* log = nullptr) : log_(log) {}

  // Binds the row of `name` (an empty handler unbinds it: the event is accepted and does
  // nothing); false for a name outside the table.
  bool bind(std::string_view name, Handler handler);
  bool bound(std::string_view name) const;
  void setLog(DebugLog* log) { log_ = log; }

  // Runs the row of the event's name and completes when it has. A failure inside the
  // handler ends this event only; it is logged.
  QCoro::Task<> dispatch(Json event);

 private:
  DebugLog* log_;
  std::array<Handler, kSessionEventNames.size()> handlers_;
};

// Binds every row to its receiver in the session of `parent`, for the session id and peer
// id the dispatcher is bound to.
void bindSessionEvents(SessionEventDispatcher& d, std::weak_ptr<SessionParent> parent, const QUuid& sessionId,
                       const std::string& peerId);
// The line logged for a name outside the table (and for a row whose receiver this build
// does not have).
std::string notHandledLine(std::string_view name);

}  // namespace korvane
