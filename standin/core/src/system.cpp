// The local machine as the stand-in core reports it: service state, installation,
// permissions, displays, codecs, input sources, audio, printers, privacy-mode
// implementations. Answers come from the scenario's "system" object; what the UI changes
// (service start, input source, RDP sharing, permission prompts) is kept here.
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "dispatch.hpp"

namespace standin {
namespace {

// What the UI's calls change, shared by the behaviours below and guarded by `m`. The initial
// values here are repeated in system_reset, so a new field must be added there too, or it carries
// over into the next scenario.
struct SystemState {
  std::mutex m;
  bool service_started = false;
  bool share_rdp = false;
  // Empty until the UI picks a source or main_init_input_source runs; until then reads fall back
  // to the scenario.
  std::optional<std::string> input_source;
  std::optional<std::string> restore_token;  // set once read from the scenario
  double mouse_time = 0;                      // of the last check
  int cursor_moves = 0;
  std::size_t status_polls = 0;
  // Permission name -> reads (prompt false) still to go before it is granted; absent =
  // no prompt pending.
  std::map<std::string, int> pending;
  std::map<std::string, bool> granted;
};
SystemState g_system;

// The fallback applies when "system" is not an object or lacks the key. A key present with the
// value null yields null, which some callers treat as absent. It touches nothing in g_system, so
// it is called both with and without the lock.
json sys(const char* key, json fallback) {
  json s = scenario_get("system");
  if (!s.is_object() || !s.contains(key)) return fallback;
  return s[key];
}

// A JSON value as the text the UI decodes; a text stays as it is, so a scenario can hand
// the UI something that is not JSON.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

const json& arg(const json& a, const char* name) { return a.at(name); }

json default_displays() { return json::array({{{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}}); }

json input_sources() {
  // json::array is needed: a plain braced list of pairs that each start with a string would become
  // an object instead of a list of pairs.
  return sys("input_sources", json::array({{"Input source 1", "Input source 1"},
                                            {"Input source 2", "Input source 2"}}));
}

std::string first_input_source() {
  json l = input_sources();
  // Each level is checked before it is indexed, so a scenario with an empty or oddly shaped list
  // gives the empty text.
  if (l.is_array() && !l.empty() && l[0].is_array() && !l[0].empty() && l[0][0].is_string())
    return l[0][0].get<std::string>();
  return "";
}

// Compares with the first element of each pair; entries of another shape are skipped.
bool known_input_source(const std::string& key) {
  json l = input_sources();
  if (!l.is_array()) return false;
  for (const auto& p : l)
    if (p.is_array() && !p.empty() && p[0] == key) return true;
  return false;
}

// A permission: "permissions": {name: {"granted": bool, "grant_after_polls": n}}. A prompt
// starts the count; the n-th read after it finds the permission granted.
bool permission(const std::string& name, bool prompt) {
  json cfg = sys("permissions", json::object());
  json p = cfg.is_object() && cfg.contains(name) ? cfg[name] : json::object();
  std::lock_guard lock(g_system.m);
  // The scenario's "granted" is read at the first use of a name and then remembered, so later
  // reads see a grant that was made here. Unlisted permissions start granted.
  if (!g_system.granted.count(name)) g_system.granted[name] = p.value("granted", true);
  bool& granted = g_system.granted[name];
  if (prompt) {
    count("permission_prompts");
    // A second prompt while one is pending does not restart the count. The prompt itself returns
    // the present state, so even a count of 0 is granted only at the next read.
    if (!granted && !g_system.pending.count(name)) g_system.pending[name] = p.value("grant_after_polls", 2);
    return granted;
  }
  auto it = g_system.pending.find(name);
  // The count goes down only when a prompt is pending. With "grant_after_polls" 2, the first read
  // makes it 1 and answers false, the second makes it 0 and answers true.
  if (it != g_system.pending.end() && --it->second <= 0) {
    granted = true;
    g_system.pending.erase(it);
  }
  return granted;
}

double epoch_ms() {
  using namespace std::chrono;
  // Counts microseconds and divides by 1000.0, which keeps the fraction: 1500 microseconds give
  // 1.5 ms.
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// The scenario is read at each call, not at registration, so a scenario set later takes effect.
// The fallback is copied into the closure.
Behaviour value(const char* key, json fallback) {
  return [key, fallback](const json&, CallContext&) -> std::optional<json> { return sys(key, fallback); };
}
// Like value(), but the answer is a string: a list or object arrives as its JSON text for the UI
// to decode.
Behaviour text(const char* key, json fallback) {
  return [key, fallback](const json&, CallContext&) -> std::optional<json> {
    return as_text(sys(key, fallback));
  };
}
// "prompt" must be a boolean; a missing or other value throws before any permission changes.
Behaviour asked(const char* name) {
  return [name](const json& a, CallContext&) -> std::optional<json> {
    return permission(name, arg(a, "prompt").get<bool>());
  };
}
Behaviour noted(const char* counter_name) {
  return [counter_name](const json&, CallContext&) -> std::optional<json> {
    count(counter_name);
    return json(nullptr);
  };
}

}  // namespace

// Back to the initial state. Clearing `granted` and the two optionals makes the next calls take
// their values from the scenario again.
void system_reset() {
  std::lock_guard lock(g_system.m);
  g_system.service_started = false;
  g_system.share_rdp = false;
  g_system.input_source.reset();
  g_system.restore_token.reset();
  g_system.mouse_time = 0;
  g_system.cursor_moves = 0;
  g_system.status_polls = 0;
  g_system.pending.clear();
  g_system.granted.clear();
}

void install_system_behaviours() {
  register_behaviour("main_start_ipc_url_server", noted("ipc_url_server_started"));
  register_behaviour("main_check_connect_status", noted("connect_status_checks"));
  register_behaviour("main_on_main_window_close", noted("main_window_closes"));
  register_behaviour("main_check_hwcodec", noted("hwcodec_checks"));
  register_behaviour("main_start_service", [](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_system.m);
    g_system.service_started = true;
    return json(nullptr);
  });
  // "connect_status": one status (object, or any text), or a list answered one per poll,
  // the last repeated. Without it: connecting until the service was started, then ready.
  register_behaviour("main_get_connect_status", [](const json&, CallContext&) -> std::optional<json> {
    json cfg = sys("connect_status", json());
    std::lock_guard lock(g_system.m);
    // Counted on each call, whatever form the status has, and starting at index 0.
    std::size_t poll = g_system.status_polls++;
    if (cfg.is_array()) {
      if (cfg.empty()) return std::string();
      // Three entries answer polls 0, 1, 2, 3 with entries 0, 1, 2, 2. The empty list is handled
      // above, since size() - 1 would wrap around to a huge index.
      return as_text(cfg[std::min(poll, cfg.size() - 1)]);
    }
    if (!cfg.is_null()) return as_text(cfg);
    return json({{"status_num", g_system.service_started ? 1 : 0}, {"video_conn_count", 0}}).dump();
  });

  register_behaviour("main_is_installed", value("installed", true));
  register_behaviour("main_is_installed_daemon", asked("daemon"));
  register_behaviour("main_check_super_user_permission", value("super_user", true));
  register_behaviour("main_is_can_screen_recording", asked("screen_recording"));
  register_behaviour("main_is_process_trusted", asked("accessibility"));
  register_behaviour("main_is_can_input_monitoring", asked("input_monitoring"));

  register_behaviour("main_current_is_wayland", value("wayland", false));
  register_behaviour("main_get_displays", [](const json&, CallContext&) -> std::optional<json> {
    json d = sys("displays", default_displays());
    // No displays are reported as the empty text, not as "[]".
    if (d.is_array() && d.empty()) return std::string();
    return as_text(d);
  });
  register_behaviour("main_get_main_display", [](const json&, CallContext&) -> std::optional<json> {
    json m = sys("main_display", json());
    // An explicit "main_display" wins. Otherwise the first display supplies the size, without its
    // position: the default list gives w 1920 and h 1080.
    if (!m.is_null()) return as_text(m);
    json d = sys("displays", default_displays());
    if (!d.is_array() || d.empty() || !d[0].is_object()) return std::string();
    return json({{"w", d[0].value("w", 0)}, {"h", d[0].value("h", 0)}}).dump();
  });
  // Only the key the UI fixes is known; "get" reads the token, "clear" forgets it (or
  // fails with the scenario's "restore_token_clear_error").
  register_behaviour("main_handle_wayland_screencast_restore_token",
                     [](const json& a, CallContext&) -> std::optional<json> {
                       const std::string& key = arg(a, "key").get_ref<const std::string&>();
                       const std::string& v = arg(a, "value").get_ref<const std::string&>();
                       // Wrong keys and actions come back as message texts; they do not throw.
                       if (key != "wayland-restore-token") return "unknown key: " + key;
                       json fallback = sys("restore_token", "");
                       std::lock_guard lock(g_system.m);
                       // Copied from the scenario once. After "clear" the optional holds an empty
                       // text rather than nothing, so a later "get" does not bring the scenario's
                       // token back.
                       if (!g_system.restore_token) g_system.restore_token = as_text(fallback);
                       if (v == "get") return *g_system.restore_token;
                       if (v == "clear") {
                         std::string error = as_text(sys("restore_token_clear_error", ""));
                         if (error.empty()) g_system.restore_token = "";
                         // The empty text means the token was cleared; with an error text the
                         // token is kept.
                         return error;
                       }
                       return "unknown action: " + v;
                     });
  // The first "cursor_position_failures" moves fail.
  register_behaviour("main_set_cursor_position", [](const json&, CallContext&) -> std::optional<json> {
    int failures = sys("cursor_position_failures", 0).get<int>();
    std::lock_guard lock(g_system.m);
    // Counts this move before comparing. With 2 failures, moves 1 and 2 answer false and move 3
    // true; with 0, the first already succeeds.
    return ++g_system.cursor_moves > failures;
  });

  register_behaviour("main_has_gpu_texture_render", value("gpu_texture", false));
  register_behaviour("main_has_hwcodec", value("hwcodec", false));
  register_behaviour("main_has_vram", value("vram", false));
  register_behaviour("main_supported_hwdecodings", text("hwdecodings", {{"h264", false}, {"h265", false}}));

  register_behaviour("main_init_input_source", [](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_system.m);
    // Keeps a source already chosen, so a repeated init does not undo the UI's choice.
    if (!g_system.input_source) g_system.input_source = as_text(sys("input_source", first_input_source()));
    return json(nullptr);
  });
  register_behaviour("main_get_input_source", [](const json&, CallContext&) -> std::optional<json> {
    json fallback = sys("input_source", first_input_source());
    std::lock_guard lock(g_system.m);
    // Answers the fallback without storing it, so reading before the init fixes nothing.
    return g_system.input_source.value_or(as_text(fallback));
  });
  register_behaviour("main_set_input_source", [](const json& a, CallContext&) -> std::optional<json> {
    const std::string& sid = arg(a, "sessionId").get_ref<const std::string&>();
    const std::string& v = arg(a, "value").get_ref<const std::string&>();
    if (!session_exists(sid)) throw CallFailure{"no_session", "no session " + sid, nullptr};  // changes nothing
    if (!known_input_source(v)) throw CallFailure{"bad_input_source", "unknown input source: " + v, nullptr};
    // Both checks have passed by now; a refused call leaves the earlier source in place.
    std::lock_guard lock(g_system.m);
    g_system.input_source = v;
    return json(nullptr);
  });
  register_behaviour("main_supported_input_source", [](const json&, CallContext&) -> std::optional<json> {
    return as_text(input_sources());
  });
  // The last mouse input lies "mouse_idle_ms" before the check; without it there was none.
  register_behaviour("main_check_mouse_time", [](const json&, CallContext&) -> std::optional<json> {
    json idle = sys("mouse_idle_ms", json());
    std::lock_guard lock(g_system.m);
    // The time is fixed at the check, and main_get_mouse_time returns it unchanged until the next
    // one. A check at 10000 ms with 3000 ms idle stores 7000.
    g_system.mouse_time = idle.is_number() ? epoch_ms() - idle.get<double>() : 0.0;
    return json(nullptr);
  });
  register_behaviour("main_get_mouse_time", [](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_system.m);
    return g_system.mouse_time;
  });

  register_behaviour("main_get_sound_inputs", value("sound_inputs", json::array({"Built-in Microphone"})));
  register_behaviour("main_audio_support_loopback", value("audio_loopback", false));
  register_behaviour("main_video_save_directory", [](const json& a, CallContext&) -> std::optional<json> {
    if (arg(a, "root").get<bool>()) return std::string();
    // HOME may be unset, and a std::string must not be built from a null pointer, hence the test
    // below.
    const char* home = std::getenv("HOME");
    return as_text(sys("video_save_directory", std::string(home ? home : "") + "/Movies/Korvane"));
  });
  register_behaviour("main_get_printer_names", text("printers", json::array()));
  register_behaviour("main_has_file_clipboard", value("file_clipboard", true));

  register_behaviour("main_supported_privacy_mode_impls", text("privacy_mode_impls", json::array()));
  register_behaviour("main_default_privacy_mode_impl", [](const json&, CallContext&) -> std::optional<json> {
    json d = sys("default_privacy_mode_impl", json());
    if (!d.is_null()) return as_text(d);
    json l = sys("privacy_mode_impls", json::array());
    // Without an explicit default, the first element of the first listed entry is taken:
    // [["a","b"],["c","d"]] gives "a". An empty or oddly shaped list gives the empty text.
    if (l.is_array() && !l.empty() && l[0].is_array() && !l[0].empty()) return as_text(l[0][0]);
    return std::string();
  });
  register_behaviour("main_support_remove_wallpaper", value("remove_wallpaper", false));
  register_behaviour("main_test_wallpaper", noted("wallpaper_tests"));
  register_behaviour("main_is_share_rdp", [](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_system.m);
    return g_system.share_rdp;
  });
  register_behaviour("main_set_share_rdp", [](const json& a, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_system.m);
    // The argument is converted before the assignment, so a missing or non-boolean "enable" throws
    // with the old setting intact.
    g_system.share_rdp = arg(a, "enable").get<bool>();
    return json(nullptr);
  });
  register_behaviour("main_hide_dock", [](const json&, CallContext&) -> std::optional<json> {
    count("dock_hidden");
    return true;
  });
}

}  // namespace standin
