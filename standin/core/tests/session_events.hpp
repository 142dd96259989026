// A started session whose stream events the tests read by name, with bounded waits, and
// the files helpers of the file-transfer tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "harness.hpp"

namespace standin_test {

namespace fs = std::filesystem;

class SessionEvents : public StandinCore {
 protected:
  static constexpr int64_t kStream = 900;
  static constexpr uint8_t kSession = 40;

  // A peer without displays (no frames), plus `extra` scenario keys.
  void start_session(json extra = json::object(), const char* peer = "peer") {
    json s = std::move(extra);
    s["session"] = {{"displays", json::array()}};
    standin::scenario(s);
    sync(wire_session_add_sync(uuid(kSession), text(peer), true, false, false, false, false, text(""), false,
                               text(""), false, nullptr));
    wire_session_start(kStream, uuid(kSession), text(peer));
    ASSERT_FALSE(wait_event("peer_info").is_null());
  }
  wire_uint_8_list* sid() { return uuid(kSession); }

  // The stream's JSON events, in order.
  std::vector<json> events() {
    std::vector<json> out;
    for (auto& m : messages(kStream))
      if (m.size() == 2 && m[0] == 0 && m[1].is_array() && m[1].size() == 2 && m[1][0] == 0 && m[1][1].is_string())
        if (json e = json::parse(m[1][1].get<std::string>(), nullptr, false); e.is_object())
          out.push_back(std::move(e));  // "close" ends the stream and is no event
    return out;
  }
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (auto& e : events())
      if (e.value("name", "") == name) out.push_back(e);
    return out;
  }
  // Waits (bounded, generously) until an event of that name satisfies `pred`; null if none came.
  json wait_event(const std::string& name, std::function<bool(const json&)> pred = nullptr) {
    json found;
    auto check = [&] {
      for (auto& e : events(name))
        if (!pred || pred(e)) {
          found = e;
          return true;
        }
      return false;
    };
    // Looks again every 50 ms rather than at every message, so a flood of messages
    // is not parsed again and again; a minute at most.
    for (int i = 0; i < 1200; ++i) {
      if (check()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    check();
    return found;
  }
  // A job event of the job `id` (events carry ids as texts).
  json wait_job(const char* name, int id) {
    return wait_event(name, [id](const json& e) { return e.value("id", json()) == std::to_string(id); });
  }
};

// The digest of a file as sha256sum prints it.
inline std::string sha256sum(const fs::path& p) {
  std::string cmd = "sha256sum -- '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[65] = {};
  std::size_t n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

// Bytes that differ from file to file and across chunk borders.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace standin_test
