// The connection manager's clients, the build's flags, the install page and the calls
// used across the UI. The scenario gives:
//   "cm": {"clients": [client records, each with its connection id "id" and optionally
//          "last_click_ms_ago" or the time "last_click_at_ms" in ms since the epoch],
//          "hide_cm", "can_elevate",
//          "script": [{"at_ms", and one of "add_connection": client, "on_client_remove":
//          {"id", "close"}, "update_voice_call_state": {"id", "in_voice_call",
//          "incoming_voice_call"}, "show_elevation": bool, "chat_server_mode": {"id",
//          "text"}, "cm_file_transfer_log": {"transfer" | "remove" | "create_dir" |
//          "rename": payload}, "drop_client": id (the record goes, nothing is sent)}]:
//          global events of the "cm" instance on the session clock; the clients follow
//          them as they go out;
//          "after_login": [steps as in "script"], played from the first admitting
//          "cm_login_res" on, "at_ms" counted from it};
//   "build": {"custom_client", "incoming_only", "outgoing_only", "disable_settings",
//             "disable_account", "disable_ab", "disable_group_panel", "preset_password"};
//   "install": {"path", "options", "show_run_without_install"};
//   "ui": {"double_click_time", "option_synced", "onlines": [ids]};
//   "translations": {locale: {name: text}}.
// What the UI changes on the clients is kept in their records; every call is in the
// call journal.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

#include "features.hpp"

namespace standin {
namespace {

struct CmState {
  std::mutex m;
  json source;   // the scenario's list the clients were taken from
  json clients;  // as the UI's calls left them
  double click_time = 0;
  bool accepted = false;  // a client has been admitted: "after_login" is playing
};
CmState g_cm;

const std::string& str(const json& a, const char* k) { return a.at(k).get_ref<const std::string&>(); }

double now_ms() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The clients, taken again from the scenario whenever its list changed. Call with the lock.
json& clients() {
  json list = scenario_at("cm", "clients", json::array());
  if (!list.is_array()) list = json::array();
  if (list != g_cm.source) {
    g_cm.source = list;
    g_cm.clients = list;
  }
  return g_cm.clients;
}

json::iterator client(json& list, int64_t id) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->is_object() && it->value("id", int64_t{-1}) == id) return it;
  return list.end();
}

// Applies `change` to the client with the call's connection id; an unknown id is counted.
template <class F>
std::optional<json> on_client(const json& a, const char* key, F change) {
  std::lock_guard lock(g_cm.m);
  json& list = clients();
  auto it = client(list, a.at(key).get<int64_t>());
  if (it == list.end()) {
    count("unknown_cm_clients");
    return json(nullptr);
  }
  change(list, it);
  return json(nullptr);
}

const std::set<std::string> kPermissions = {"keyboard", "clipboard", "audio", "file",
                                            "restart", "recording", "privacy_mode"};

Behaviour flag(const char* section, const char* key, bool fallback) {
  return [section, key, fallback](const json&, CallContext&) -> std::optional<json> {
    json v = scenario_at(section, key, fallback);
    return v.is_boolean() ? v.get<bool>() : fallback;
  };
}

Behaviour counted(const char* name) {
  return [name](const json&, CallContext&) -> std::optional<json> {
    count(name);
    return json(nullptr);
  };
}

// Up to four dot-separated parts, each its leading digits (at most 9999), weighted so
// that "1.10.0" follows "1.9.9"; a missing part counts as 0.
int64_t version_number(const std::string& v) {
  int64_t n = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    int64_t value = 0;
    if (pos <= v.size()) {
      std::size_t end = v.find('.', pos);
      std::string_view p(v.data() + pos, (end == std::string::npos ? v.size() : end) - pos);
      std::size_t digits = 0;
      while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
      std::from_chars(p.data(), p.data() + std::min<std::size_t>(digits, 4), value);
      pos = end == std::string::npos ? v.size() + 1 : end + 1;
    }
    n = n * 10000 + value;
  }
  return n;
}

}  // namespace

json cm_script_events(const json& script) {
  json events = json::array();
  if (!script.is_array()) return events;
  for (const json& step : script) {
    if (!step.is_object() || !step.contains("at_ms") || !step["at_ms"].is_number_integer()) {
      count("cm_script_rejected");
      continue;
    }
    events.push_back({{"at_ms", step["at_ms"]}, {"app_type", "cm"}, {"cm_step", step}});
  }
  return events;
}

json with_cm_script(json events, const json& scenario) {
  json script;
  if (scenario.is_object() && scenario.contains("cm") && scenario["cm"].is_object())
    script = scenario["cm"].value("script", json());
  if (!script.is_array() || script.empty()) return events;
  if (!events.is_array()) events = json::array();
  for (json& e : cm_script_events(script)) events.push_back(std::move(e));
  return events;
}

std::string cm_step_event(const json& step) {
  auto id_of = [](const json& v) -> int64_t { return v.is_number_integer() ? v.get<int64_t>() : -1; };
  std::lock_guard lock(g_cm.m);
  json& list = clients();
  if (step.contains("add_connection") && step["add_connection"].is_object()) {
    const json& c = step["add_connection"];
    auto it = client(list, id_of(c.value("id", json())));
    if (it != list.end()) *it = c;
    else list.push_back(c);
    return json({{"name", "add_connection"}, {"client", c.dump()}}).dump();
  }
  if (step.contains("on_client_remove") && step["on_client_remove"].is_object()) {
    const json& r = step["on_client_remove"];
    const int64_t id = id_of(r.value("id", json()));
    const bool close = r.contains("close") && r["close"] == true;
    auto it = client(list, id);
    if (it != list.end()) {
      if (close) list.erase(it);
      else (*it)["disconnected"] = true;
    }
    return json({{"name", "on_client_remove"}, {"id", std::to_string(id)}, {"close", close ? "true" : "false"}}).dump();
  }
  if (step.contains("update_voice_call_state") && step["update_voice_call_state"].is_object()) {
    const json& v = step["update_voice_call_state"];
    auto it = client(list, id_of(v.value("id", json())));
    json c = it != list.end() ? *it : v;
    for (const char* k : {"in_voice_call", "incoming_voice_call"})
      if (v.contains(k)) c[k] = v[k];
    if (it != list.end()) *it = c;
    return json({{"name", "update_voice_call_state"}, {"client", c.dump()}}).dump();
  }
  // The core loses a client without telling the UI (its connection ended unreported).
  if (step.contains("drop_client")) {
    auto it = client(list, id_of(step["drop_client"]));
    if (it != list.end()) list.erase(it);
    return std::string();
  }
  if (step.contains("show_elevation"))
    return json({{"name", "show_elevation"}, {"show", step["show_elevation"]}}).dump();
  if (step.contains("chat_server_mode") && step["chat_server_mode"].is_object()) {
    const json& m = step["chat_server_mode"];
    return json({{"name", "chat_server_mode"},
                 {"id", std::to_string(id_of(m.value("id", json())))},
                 {"text", m.contains("text") && m["text"].is_string() ? m["text"] : json("")}})
        .dump();
  }
  // One file action of a connected file-transfer client: the first of "transfer",
  // "remove", "create_dir" and "rename" given, its payload sent as JSON text.
  if (step.contains("cm_file_transfer_log") && step["cm_file_transfer_log"].is_object()) {
    const json& log = step["cm_file_transfer_log"];
    for (const char* key : {"transfer", "remove", "create_dir", "rename"})
      if (log.contains(key)) return json({{"name", "cm_file_transfer_log"}, {key, log[key].dump()}}).dump();
  }
  count("cm_script_rejected");
  return json({{"name", "cm_script_unknown_step"}}).dump();
}

void cm_reset() {
  std::lock_guard lock(g_cm.m);
  g_cm.source = json();
  g_cm.clients = json::array();
  g_cm.click_time = 0;
  g_cm.accepted = false;
}

void install_cm_behaviours() {
  register_behaviour("cm_init", counted("cm_inits"));
  register_behaviour("cm_get_config", [](const json& a, CallContext&) -> std::optional<json> {
    json v = scenario_at("cm", str(a, "name").c_str(), "");
    return v.is_string() ? v.get<std::string>() : v.dump();
  });
  register_behaviour("cm_get_clients_state", [](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_cm.m);
    json raw = scenario_at("cm", "clients_state_text", json());
    if (raw.is_string()) return raw;  // what a broken core would send
    return clients().dump();
  });
  register_behaviour("cm_check_clients_length", [](const json& a, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_cm.m);
    std::size_t n = clients().size();
    if (a.at("length").get<uint64_t>() == n) return json(nullptr);
    return std::to_string(n);
  });
  register_behaviour("cm_get_clients_length", [](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_cm.m);
    return clients().size();
  });
  register_behaviour("cm_login_res", [](const json& a, CallContext&) {
    bool accept = a.at("res").get<bool>();
    bool first_accept = false;
    auto answer = on_client(a, "connId", [&](json& list, json::iterator it) {
      if (accept) {
        (*it)["authorized"] = true;
        first_accept = !g_cm.accepted;
        g_cm.accepted = true;
      } else {
        list.erase(it);
      }
    });
    // The clients' reaction to the first admission plays from now on.
    if (first_accept) timeline_add(cm_script_events(scenario_at("cm", "after_login", json())));
    return answer;
  });
  auto disconnect = [](const json& a, CallContext&) {
    return on_client(a, "connId", [](json&, json::iterator it) { (*it)["disconnected"] = true; });
  };
  register_behaviour("cm_close_connection", disconnect);
  register_behaviour("cm_close_connection_window", disconnect);
  register_behaviour("cm_remove_disconnected_connection", [](const json& a, CallContext&) {
    return on_client(a, "connId", [](json& list, json::iterator it) { list.erase(it); });
  });
  register_behaviour("cm_switch_permission", [](const json& a, CallContext&) -> std::optional<json> {
    const std::string& name = str(a, "name");
    if (!kPermissions.count(name)) throw CallFailure{"permission", "Unknown permission: " + name, nullptr};
    bool enabled = a.at("enabled").get<bool>();
    return on_client(a, "connId", [&](json&, json::iterator it) { (*it)[name] = enabled; });
  });
  register_behaviour("cm_can_elevate", flag("cm", "can_elevate", false));
  for (const char* name : {"cm_send_chat", "cm_elevate_portable", "cm_switch_back"})
    register_behaviour(name, [](const json& a, CallContext&) {
      return on_client(a, "connId", [](json&, json::iterator) {});
    });
  register_behaviour("cm_handle_incoming_voice_call", [](const json& a, CallContext&) {
    bool accept = a.at("accept").get<bool>();
    return on_client(a, "id", [accept](json&, json::iterator it) { (*it)["in_voice_call"] = accept; });
  });
  register_behaviour("cm_close_voice_call", [](const json& a, CallContext&) {
    return on_client(a, "id", [](json&, json::iterator it) { (*it)["in_voice_call"] = false; });
  });
  // The core's click time is that of the client's last click on this machine's screen.
  register_behaviour("cm_check_click_time", [](const json& a, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_cm.m);
    json& list = clients();
    auto it = client(list, a.at("connId").get<int64_t>());
    g_cm.click_time = 0;
    if (it != list.end() && it->contains("last_click_at_ms"))
      g_cm.click_time = (*it)["last_click_at_ms"].get<double>();
    else if (it != list.end() && it->contains("last_click_ms_ago"))
      g_cm.click_time = now_ms() - (*it)["last_click_ms_ago"].get<double>();
    return json(nullptr);
  });
  register_behaviour("cm_get_click_time", [](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_cm.m);
    return g_cm.click_time;
  });

  register_behaviour("is_custom_client", flag("build", "custom_client", false));
  register_behaviour("is_incoming_only", flag("build", "incoming_only", false));
  register_behaviour("is_outgoing_only", flag("build", "outgoing_only", false));
  register_behaviour("is_disable_settings", flag("build", "disable_settings", false));
  register_behaviour("is_disable_account", flag("build", "disable_account", false));
  register_behaviour("is_disable_ab", flag("build", "disable_ab", false));
  register_behaviour("is_disable_group_panel", flag("build", "disable_group_panel", false));
  register_behaviour("is_preset_password", flag("build", "preset_password", false));
  // Displays of one connection in several windows came with version 1.2.4.
  register_behaviour("is_support_multi_ui_session", [](const json& a, CallContext&) -> std::optional<json> {
    return version_number(str(a, "version")) >= version_number("1.2.4");
  });

  register_behaviour("install_install_path", [](const json&, CallContext&) -> std::optional<json> {
    json v = scenario_at("install", "path", "/Applications");
    return v.is_string() ? v : json("");
  });
  register_behaviour("install_install_options", [](const json&, CallContext&) -> std::optional<json> {
    json v = scenario_at("install", "options", json::object());
    return v.is_string() ? v.get<std::string>() : v.dump();
  });
  register_behaviour("install_install_me", counted("installs"));
  register_behaviour("install_show_run_without_install", flag("install", "show_run_without_install", true));
  register_behaviour("install_run_without_install", counted("runs_without_install"));

  register_behaviour("get_double_click_time", [](const json&, CallContext&) -> std::optional<json> {
    json v = scenario_at("ui", "double_click_time", 500);
    return v.is_number_integer() ? v : json(500);
  });
  // The connection manager's device is the service's option; a session window's is this
  // user's local option.
  register_behaviour("get_voice_call_input_device", [](const json& a, CallContext&) -> std::optional<json> {
    return options_get(a.at("isCm").get<bool>() ? "options" : "local", "voice-call-input");
  });
  register_behaviour("set_voice_call_input_device", [](const json& a, CallContext&) -> std::optional<json> {
    options_set(a.at("isCm").get<bool>() ? "options" : "local", "voice-call-input", str(a, "device"));
    return json(nullptr);
  });

  register_behaviour("set_cur_session_id", [](const json& a, CallContext&) -> std::optional<json> {
    if (session_exists(str(a, "sessionId"))) count("current_session_changes");
    else count("unknown_session_calls");
    return json(nullptr);
  });
  // Closing a window ends the connection unless another window shows displays of it.
  register_behaviour("will_session_close_close_session", [](const json& a, CallContext&) -> std::optional<json> {
    const std::string& id = str(a, "sessionId");
    std::shared_ptr<Session> self;
    auto all = all_sessions();
    for (auto& s : all)
      if (s->id == id) self = s;
    if (!self || !self->owner.empty()) return false;
    for (auto& s : all)
      if (s->owner == id) return false;
    return true;
  });
  register_behaviour("host_stop_system_key_propagate", [](const json& a, CallContext&) -> std::optional<json> {
    count(a.at("stopped").get<bool>() ? "system_keys_stopped" : "system_keys_propagated");
    return json(nullptr);
  });
  register_behaviour("query_onlines", [](const json& a, CallContext&) -> std::optional<json> {
    json online = scenario_at("ui", "onlines", json::array());
    std::string on, off;
    for (auto& id : a.at("ids")) {
      bool is_on = online.is_array() && std::find(online.begin(), online.end(), id) != online.end();
      std::string& out = is_on ? on : off;
      if (!out.empty()) out += ',';
      out += id.get<std::string>();
    }
    push_global(json(nullptr), json({{"name", "callback_query_onlines"}, {"onlines", on}, {"offlines", off}}).dump());
    return json(nullptr);
  });
  register_behaviour("option_synced", flag("ui", "option_synced", true));
  register_behaviour("send_url_scheme", counted("url_schemes"));
  register_behaviour("translate", [](const json& a, CallContext&) -> std::optional<json> {
    json t = scenario_get("translations");
    const std::string& locale = str(a, "locale");
    const std::string& name = str(a, "name");
    if (t.is_object() && t.contains(locale) && t[locale].is_object() && t[locale].contains(name) &&
        t[locale][name].is_string())
      return t[locale][name];
    // A key without a text of the scenario's gets its English one; a phrase stays itself.
    if (auto it = english_texts().find(name); it != english_texts().end()) return std::string(it->second);
    return name;
  });
  register_behaviour("version_to_number", [](const json& a, CallContext&) -> std::optional<json> {
    return version_number(str(a, "v"));
  });
}

}  // namespace standin
