// A session's input: every input call is kept in the session's input journal in call
// order, and pointer moves move the pointer the frame generator draws. Mouse and pointer
// messages that do not decode are ignored. Also the input settings the UI reads back.
#include <charconv>

#include "session.hpp"

namespace standin {
namespace {

// A whole number in decimal text, as the mouse message carries it.
std::optional<int64_t> number(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  const std::string& t = it->get_ref<const std::string&>();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both checks are needed: from_chars stops at the first character it can't use, so "12px" gives
  // 12 with text left over and is refused, as are "1.5" and empty text.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The limit of 2^30 either way fits an int, so the cast never changes the value.
int clamp_coordinate(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -(int64_t{1} << 30), int64_t{1} << 30)); }

// Callers hold the session lock. The number and time go into the frame log even when the journal
// is switched off.
void journal_input(Session& s, const char* call, json args) {
  count("input_calls");
  ++s.input_seq;
  // The oldest entry goes first, so the log holds at most kMax inputs however rarely it is read.
  if (s.log.inputs.size() >= FrameLog::kMax) s.log.inputs.pop_front();
  s.log.inputs.emplace_back(s.input_seq, steady_ns());
  json keep = scenario_get("journal");  // false keeps none, as for the call journal
  if (keep.is_boolean() && !keep.get<bool>()) return;
  args.erase("sessionId");
  s.input.push_back({{"call", call}, {"args", std::move(args)}});
}

// The mouse message: one JSON object whose values are all texts.
std::optional<json> decode_mouse(const std::string& text) {
  // With exceptions off, broken JSON gives a discarded value, which is no object and so ends in
  // nullopt.
  json m = json::parse(text, nullptr, false);
  if (!m.is_object()) return std::nullopt;
  // One value that is not text rejects the whole message: {"x": 5, "y": "7"} is dropped.
  // apply_mouse relies on this when it reads "type" as text.
  for (auto& [k, v] : m.items())
    if (!v.is_string()) return std::nullopt;
  return m;
}

// The pointer message: {"k": "touch", "v": {"t": type, "v": value}}.
std::optional<json> decode_pointer(const std::string& text) {
  json m = json::parse(text, nullptr, false);
  // Each contains comes before the matching [], which on this non-const value would insert a
  // missing key. The inner "v" is not required.
  if (!m.is_object() || !m.contains("k") || !m["k"].is_string() || !m.contains("v") || !m["v"].is_object() ||
      !m["v"].contains("t") || !m["v"]["t"].is_string())
    return std::nullopt;
  return m;
}

void apply_mouse(Session& s, const json& m) {
  std::string type = m.value("type", "");
  auto x = number(m, "x"), y = number(m, "y");
  // A message without a type is an absolute move; it needs both coordinates.
  if (type.empty() && x && y) {
    s.pointer_x = clamp_coordinate(*x);
    s.pointer_y = clamp_coordinate(*y);
  } else if (type == "move_relative" && x && y) {
    // A negative position counts as 0 before the step is added: from -20, a step of 5 gives 5, not
    // -15.
    s.pointer_x = clamp_coordinate(std::max(s.pointer_x, 0) + *x);
    s.pointer_y = clamp_coordinate(std::max(s.pointer_y, 0) + *y);
  } else {
    // Other types, or a missing coordinate, leave the pointer alone and wake nobody; the message
    // is journaled already.
    return;
  }
  for (auto& [i, d] : s.displays) d->due = {};  // the next picture shows it
  s.wake = true;
  s.cv.notify_all();
}

Behaviour message(const char* call, std::optional<json> (*decode)(const std::string&), bool mouse) {
  return [call, decode, mouse](const json& a, CallContext&) -> std::optional<json> {
    auto s = session_of(a);
    if (!s) return json(nullptr);
    // Decoding comes before the lock, so parsing does not hold up other users of the session.
    auto m = decode(a.at("msg").get<std::string>());
    if (!m) {
      count("input_ignored");
      return json(nullptr);
    }
    // One lock spans the journal entry and the move, so pointer moves take effect in journal
    // order.
    std::lock_guard lock(s->m);
    journal_input(*s, call, {{"msg", *m}});
    if (mouse) apply_mouse(*s, *m);
    return json(nullptr);
  };
}

// Journals the call's arguments as they came.
Behaviour journaled(const char* call) {
  return [call](const json& a, CallContext&) -> std::optional<json> {
    auto s = session_of(a);
    if (!s) return json(nullptr);
    std::lock_guard lock(s->m);
    journal_input(*s, call, a);
    return json(nullptr);
  };
}

}  // namespace

void install_input_behaviours() {
  register_behaviour("session_send_mouse", message("session_send_mouse", &decode_mouse, true));
  register_behaviour("session_send_pointer", message("session_send_pointer", &decode_pointer, false));
  for (const char* call :
       {"session_enter_or_leave", "session_input_key", "session_handle_vantile_key_event",
        "session_handle_vantile_raw_key_event", "session_input_string", "session_input_os_password",
        "session_ctrl_alt_del", "session_lock_screen", "session_restart_remote_device", "session_elevate_direct",
        "session_elevate_with_logon", "session_send_selected_session_id"})
    register_behaviour(call, journaled(call));

  // The settings: the session's value, else the peer's, else the default for new sessions.
  register_behaviour("session_get_keyboard_mode", setting_getter("keyboard_mode"));
  // The allowed modes are looked up on each call, whereas setting_setter fixes its list at
  // registration. An unlisted mode is counted even for an unknown session, as the check comes
  // first.
  register_behaviour("session_set_keyboard_mode", [](const json& a, CallContext& ctx) -> std::optional<json> {
    json modes = session_value("keyboard_modes", {"legacy", "map", "translate"});
    if (!modes.is_array() || std::find(modes.begin(), modes.end(), a.at("value")) == modes.end()) {
      count("bad_value_calls");
      return json(nullptr);
    }
    return setting_setter("keyboard_mode", "value")(a, ctx);
  });
  register_behaviour("session_is_keyboard_mode_supported", [](const json& a, CallContext&) -> std::optional<json> {
    if (!session_of(a)) return false;
    json modes = session_value("keyboard_modes", {"legacy", "map", "translate"});
    return modes.is_array() && std::find(modes.begin(), modes.end(), a.at("mode")) != modes.end();
  });
  register_behaviour("session_get_reverse_mouse_wheel_sync", setting_getter("reverse_mouse_wheel"));
  // Setting "" stores empty text for session and peer; the getter passes over both and answers the
  // user default.
  register_behaviour("session_set_reverse_mouse_wheel", setting_setter("reverse_mouse_wheel", "value", {"Y", "N", ""}));
  register_behaviour("session_get_trackpad_speed", setting_getter("trackpad-speed", SettingKind::Number));
  // Any value is stored. Text such as "1.5" is no whole number, so the getter falls through to the
  // user default.
  register_behaviour("session_set_trackpad_speed", setting_setter("trackpad-speed", "value"));
  register_behaviour("session_get_scroll_style", setting_getter("scroll_style"));
  register_behaviour("session_set_scroll_style",
                     setting_setter("scroll_style", "value", {"scrollbar", "scrollauto", "scrolledge"}));
  register_behaviour("session_get_edge_scroll_edge_thickness",
                     setting_getter("edge-scroll-edge-thickness", SettingKind::Number));
  register_behaviour("session_set_edge_scroll_edge_thickness", setting_setter("edge-scroll-edge-thickness", "value"));
}

json session_input(const std::string& id) {
  json a = {{"sessionId", id}};
  auto s = session_of(a);
  if (!s) return nullptr;
  std::lock_guard lock(s->m);
  // The journal is copied under the lock and stays in place, so reading again repeats it.
  return s->input;
}

json session_frame_log(const std::string& id) {
  json a = {{"sessionId", id}};
  auto s = session_of(a);
  if (!s) return nullptr;
  std::lock_guard lock(s->m);
  json inputs = json::array(), frames = json::array();
  for (auto& [seq, ns] : s->log.inputs) inputs.push_back({seq, ns});
  for (auto& f : s->log.frames) frames.push_back({f.display, f.number, f.input_seq, f.ns});
  // Reading empties the log, under the same lock as the copying, so no entry is lost between.
  // input_seq is not reset, so numbering continues across reads.
  s->log = {};
  return {{"inputs", std::move(inputs)}, {"frames", std::move(frames)}};
}

}  // namespace standin
