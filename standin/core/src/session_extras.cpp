// Session features beside files, terminals and tunnels: chat (echoed back by the peer),
// the voice-call event script, switching sides, print jobs and the audit note and GUID.
// The scenario may give "voice_call": {"request": [events], "close": [events]} and
// "audit": {typ: url}.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "features.hpp"

namespace standin {
namespace {

const std::string& str(const json& a, const char* k) { return a.at(k).get_ref<const std::string&>(); }

void run_script(Session& s, const char* step, json fallback) {
  json script = scenario_at("voice_call", step, std::move(fallback));
  if (!script.is_array()) return;
  for (auto& e : script)
    if (e.is_object()) post_event(s, e);
}

// A per-session text kept in the session's settings.
std::string setting(Session& s, const char* key) {
  std::lock_guard lock(s.m);
  auto it = s.settings.find(key);
  return it != s.settings.end() && it->is_string() ? it->get<std::string>() : "";
}

void set_setting(Session& s, const char* key, json v) {
  std::lock_guard lock(s.m);
  s.settings[key] = std::move(v);
}

using Body = std::optional<json> (*)(Session&, const json&);
// An unknown session gets `fallback`, the call's default answer.
Behaviour for_session(Body body, json fallback = nullptr) {
  return [body, fallback](const json& a, CallContext&) -> std::optional<json> {
    auto s = session_of(a);
    if (!s) return fallback;
    return body(*s, a);
  };
}

}  // namespace

namespace {

// The kind of a session as the UI numbers its connection types (the member positions of
// its ConnType): 0 remote desktop, 1 file transfer, 2 port forward (an RDP tunnel too),
// 3 RDP, 4 view camera, 5 terminal. The flags are looked at in the order the UI sets them.
int32_t session_kind(const Session& s) {
  auto on = [&](const char* k) { return s.add_args.is_object() && s.add_args.value(k, false); };
  if (on("isFileTransfer")) return 1;
  if (on("isViewCamera")) return 4;
  if (on("isPortForward")) return 2;
  if (on("isTerminal")) return 5;
  if (on("isRdp")) return 3;
  return 0;
}

// Sessions held to a peer with a kind, counted by the UI's connection-type numbering.
void install_session_count_behaviour() {
  register_behaviour("peer_get_sessions_count", [](const json& a, CallContext&) -> std::optional<json> {
    const std::string& peer = str(a, "id");
    int32_t type = a.at("connType").get<int32_t>();
    uint64_t n = 0;
    for (auto& s : all_sessions())
      if (s->peer_id == peer && session_kind(*s) == type) ++n;
    return n;
  });
}

}  // namespace

void install_feature_behaviours() {
  install_file_behaviours();
  install_terminal_behaviours();
  install_session_extra_behaviours();
  install_port_forward_behaviours();
  install_cm_behaviours();
  install_session_count_behaviour();
}

void features_reset() {
  files_reset();
  terminals_reset();
  port_forwards_reset();
  cm_reset();
}

void install_session_extra_behaviours() {
  // A session that closes takes its transfer jobs and shells with it.
  Behaviour close = behaviour_of("session_close");
  register_behaviour("session_close", [close](const json& a, CallContext& ctx) -> std::optional<json> {
    const std::string& id = str(a, "sessionId");
    files_end_session(id);
    terminals_end_session(id);
    return close ? close(a, ctx) : json(nullptr);
  });

  register_behaviour("session_send_chat", for_session([](Session& s, const json& a) -> std::optional<json> {
                       post_named(s, "chat_client_mode", {{"text", str(a, "text")}});
                       return json(nullptr);
                     }));
  register_behaviour("session_request_voice_call",
                     for_session([](Session& s, const json&) -> std::optional<json> {
                       run_script(s, "request",
                                  json::array({{{"name", "on_voice_call_waiting"}},
                                               {{"name", "on_voice_call_started"}}}));
                       return json(nullptr);
                     }));
  register_behaviour("session_close_voice_call",
                     for_session([](Session& s, const json&) -> std::optional<json> {
                       run_script(s, "close", json::array({{{"name", "on_voice_call_closed"}, {"reason", ""}}}));
                       return json(nullptr);
                     }));
  register_behaviour("session_switch_sides", for_session([](Session&, const json&) -> std::optional<json> {
                       count("side_switches");
                       return json(nullptr);
                     }));
  register_behaviour("session_printer_response",
                     for_session([](Session& s, const json& a) -> std::optional<json> {
                       std::lock_guard lock(s.m);
                       json& list = s.settings["printer_responses"];
                       if (!list.is_array()) list = json::array();
                       list.push_back({{"id", a.at("id")}, {"path", a.at("path")}, {"printer", a.at("printerName")}});
                       return json(nullptr);
                     }));

  register_behaviour("session_send_note", for_session([](Session& s, const json& a) -> std::optional<json> {
                       set_setting(s, "audit_note", str(a, "note"));
                       return json(nullptr);
                     }));
  register_behaviour("session_get_last_audit_note",
                     for_session([](Session& s, const json&) -> std::optional<json> {
                       return setting(s, "audit_note");
                     }, ""));
  register_behaviour("session_get_audit_guid", for_session([](Session& s, const json&) -> std::optional<json> {
                       return setting(s, "audit_guid");
                     }, ""));
  register_behaviour("session_set_audit_guid", for_session([](Session& s, const json& a) -> std::optional<json> {
                       if (!str(a, "guid").empty()) set_setting(s, "audit_guid", str(a, "guid"));
                       return json(nullptr);
                     }));
  register_behaviour("session_get_audit_server_sync",
                     for_session([](Session&, const json& a) -> std::optional<json> {
                       json url = scenario_at("audit", str(a, "typ").c_str(), "");
                       return url.is_string() ? url : json("");
                     }, ""));
}

}  // namespace standin
