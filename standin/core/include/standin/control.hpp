// Test-side access to the stand-in core's control export.
//
// A scenario (op "scenario", or the file named by KORVANE_STANDIN_SCENARIO) is one object:
//   "calls":   {name: {"value" | "error": [code, message, details] | "raw" | "sequence": [...],
//               "delay_ms", "thread", "hold"}} overrides a call's answer;
//   "custom_config": {"default-settings", "override-settings", ...} fills the option maps;
//   "events":  [{"at_ms", "app_type"?, "event" | "text"}] global events, due at their
//               offset from the scenario's load;
//   "session": {"displays": [{"width", "height"}], "fps", "frames", "frame_mode": "fast",
//               "peer_info", "cursors": [{"id", "hotx", "hoty", "width", "height",
//               "colors": {"$u8": [...]}, "kept"?}], "startup": [events sent after
//               "peer_info" and the cursors at every (re)connection], "events": [{"at_ms",
//               "event" | "cursor" | "forget_cursor" | "item"}], "keyboard_modes",
//               "multi_ui", "screenshot_supported", "enable_trusted_devices",
//               "alternative_codecs", "connect_file": the peer answers (sends its
//               start-up) once that file exists, "camera": {"displays", "resize": {"after",
//               "width", "height"}}} for every session, offsets from its start; without
//               it, a peer with two displays, permissions, "connection_ready" and a cursor;
//   "system":  {"connect_status", "installed", "permissions": {name: {"granted",
//               "grant_after_polls"}}, "displays", "main_display", "input_sources",
//               "input_source", "printers", "privacy_mode_impls", "hwdecodings",
//               "mouse_idle_ms", "cursor_position_failures", "restore_token", ...}: the
//               local machine (standin/core/src/system.cpp has every key);
//   "journal": false keeps no call journal; with KORVANE_STANDIN_JOURNAL_FILE set, every
//               journal entry is also appended to that file as one line of JSON;
//   "files", "voice_call", "audit": the peer's shared folder and listings, the voice-call
//               script, audit URLs (src/files_calls.cpp, src/session_extras.cpp);
//   "cm", "build", "install", "ui", "translations": connection-manager clients, build
//               flags, install page, the rest (src/cm_calls.cpp).
//   "peers", "lan_peers": [peer objects, "new": true for newly stored ones, "port_forwards"];
//   "account_auth": {provider: {"url", "polls", "auth_body" | "failed_msg"}};
//   "common": {key: answer} of main_get_common; "change_id_polls", "change_id_error";
//   "software_update_url"; "error" (main_get_error)  (standin/core/src/*_calls.cpp).
// Frames go into a registered pixel-buffer texture (standin/pixelbuffer_texture.h) only
// while the local option "use-texture-render" is "Y" at the session's start.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>

#include <string>

extern "C" char* standin_control(const char* command);
extern "C" void standin_free(char* p);

namespace standin {

inline nlohmann::ordered_json control(const nlohmann::ordered_json& command) {
  char* out = standin_control(command.dump().c_str());
  auto j = nlohmann::ordered_json::parse(out);
  standin_free(out);
  return j;
}

inline void reset() { control({{"op", "reset"}}); }
// A refused scenario leaves the one in force: say so, or a test runs on the wrong one.
inline void scenario(const nlohmann::ordered_json& s) {
  auto answer = control({{"op", "scenario"}, {"scenario", s}});
  if (answer.contains("error")) std::fprintf(stderr, "standin: %s\n", answer["error"].dump().c_str());
}
inline nlohmann::ordered_json journal() { return control({{"op", "journal"}})["journal"]; }
// The input journal of a session: {"call", "args"} per input call, in call order; its n-th
// entry (from 1) is input n of the frames' stamps (bottom-left pixel: B, G, R = bits 0-7,
// 8-15, 16-23 of the last input's number a frame drew).
inline nlohmann::ordered_json input(const std::string& session) {
  return control({{"op", "input"}, {"session", session}})["input"];
}
// When each input call of a session came and when each frame was made, with the number
// of the last input the frame drew: {"inputs": [[seq, ns]], "frames": [[display, frame,
// input_seq, ns]]}, steady-clock nanoseconds, since the last call (bounded).
inline nlohmann::ordered_json frame_log(const std::string& session) {
  return control({{"op", "frame_log"}, {"session", session}})["frame_log"];
}
inline nlohmann::ordered_json counters() { return control({{"op", "counters"}}); }
// The synthetic sessions' clock: manual from now on (until reset), moved only by advance,
// which returns once every session worker has seen the new time.
inline void manual_clock() { control({{"op", "clock"}, {"manual", true}}); }
inline void advance(int64_t ms) { control({{"op", "advance_clock"}, {"ms", ms}}); }
inline int64_t counter(const nlohmann::ordered_json& c, const char* name) {
  return c.contains(name) ? c[name].get<int64_t>() : 0;
}

}  // namespace standin
