// Helpers shared by the session features beside view and input: files, terminals,
// tunnels, chat, audit (files_calls.cpp, terminal_calls.cpp, port_forward_calls.cpp,
// session_extras.cpp) and the connection manager, install page and the rest (cm_calls.cpp).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "session.hpp"

namespace standin {

void install_file_behaviours();
void install_terminal_behaviours();
void install_session_extra_behaviours();
// Tunnels (port_forward_calls.cpp): installed after the session extras, since they wrap
// the peer record, the session add and the session close those leave.
void install_port_forward_behaviours();
void port_forwards_reset();
void install_cm_behaviours();
void files_reset();
void terminals_reset();
void cm_reset();
// The English texts of the App's text keys (english_texts.cpp).
const std::map<std::string_view, std::string_view>& english_texts();
// Ends the jobs and shells of a session that closes.
void files_end_session(const std::string& session);
void terminals_end_session(const std::string& session);

// A session event {"name": name, ...fields} on the session's stream.
inline bool post_named(Session& s, const char* name, json fields) {
  json e = json::object();
  e["name"] = name;
  for (auto& [k, v] : fields.items()) e[k] = v;
  return post_event(s, e);
}

// The scenario's value at `section`.`key`, or `fallback`.
inline json scenario_at(const char* section, const char* key, json fallback) {
  json s = scenario_get(section);
  if (!s.is_object() || !s.contains(key)) return fallback;
  return s[key];
}

}  // namespace standin
