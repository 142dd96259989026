// Session features beside files and terminals: tunnels (kept per peer and shown in the
// peer record's "port_forwards"), chat (echoed back by the peer), the voice-call event
// script, switching sides, print jobs and the audit note and GUID. The scenario may give
// "voice_call": {"request": [events], "close": [events]} and "audit": {typ: url}.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "features.hpp"

namespace standin {
namespace {

std::mutex g_forwards_mutex;
std::map<std::string, json> g_forwards;  // peer id -> [[local port, host, remote port], ...]

const std::string& str(const json& a, const char* k) { return a.at(k).get_ref<const std::string&>(); }

bool valid_port(int64_t p) { return p >= 1 && p <= 65535; }

std::optional<json> add_port_forward(const json& a) {
  auto s = session_of(a);
  if (!s) return json(nullptr);
  int64_t local = a.at("localPort").get<int64_t>(), remote = a.at("remotePort").get<int64_t>();
  const std::string& host = str(a, "remoteHost");
  if (!valid_port(local) || !valid_port(remote)) throw CallFailure{"port", "Invalid port", nullptr};
  if (host.empty() || host.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos)
    throw CallFailure{"host", "Invalid host: " + host, nullptr};
  std::lock_guard lock(g_forwards_mutex);
  json& list = g_forwards[s->peer_id];
  if (!list.is_array()) list = json::array();
  // One tunnel per local port: a new one replaces the old.
  for (auto it = list.begin(); it != list.end();)
    it = (*it)[0] == local ? list.erase(it) : it + 1;
  list.push_back({local, host, remote});
  count("port_forwards_added");
  return json(nullptr);
}

std::optional<json> remove_port_forward(const json& a) {
  auto s = session_of(a);
  if (!s) return json(nullptr);
  int64_t local = a.at("localPort").get<int64_t>();
  std::lock_guard lock(g_forwards_mutex);
  auto f = g_forwards.find(s->peer_id);
  if (f == g_forwards.end()) return json(nullptr);
  for (auto it = f->second.begin(); it != f->second.end();)
    it = (*it)[0] == local ? f->second.erase(it) : it + 1;
  return json(nullptr);
}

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
  install_cm_behaviours();
  install_session_count_behaviour();
}

void features_reset() {
  files_reset();
  terminals_reset();
  session_extras_reset();
  cm_reset();
}

void session_extras_reset() {
  std::lock_guard lock(g_forwards_mutex);
  g_forwards.clear();
}

void install_session_extra_behaviours() {
  register_behaviour("session_add_port_forward",
                     [](const json& a, CallContext&) { return add_port_forward(a); });
  register_behaviour("session_remove_port_forward",
                     [](const json& a, CallContext&) { return remove_port_forward(a); });
  register_behaviour("session_new_rdp", for_session([](Session&, const json&) -> std::optional<json> {
                       count("rdp_requests");
                       return json(nullptr);
                     }));
  // The peer record carries the tunnels of the peer; the rest of it is what the peer
  // calls answer without them.
  Behaviour record = behaviour_of("main_get_peer_sync");
  register_behaviour("main_get_peer_sync", [record](const json& a, CallContext& ctx) -> std::optional<json> {
    json text = record ? record(a, ctx).value_or(json("")) : json("");
    json forwards;
    {
      std::lock_guard lock(g_forwards_mutex);
      auto it = g_forwards.find(str(a, "id"));
      if (it == g_forwards.end()) return text;
      forwards = it->second;
    }
    json peer = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
    if (!peer.is_object()) peer = json::object();
    peer["port_forwards"] = forwards;
    return peer.dump();
  });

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
