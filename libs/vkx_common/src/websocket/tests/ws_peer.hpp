// The websocket test peers of ws_server.py as a child process: its relay port, the
// connection attempts it saw and the sizes of the binary messages it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace websocket_tests {

class WsPeer {
 public:
  explicit WsPeer(std::vector<std::string> args) : child_(argv(std::move(args)), {}) {
    auto first = child_.line(std::chrono::seconds(30));
    if (!first || first->rfind("port ", 0) != 0) throw std::runtime_error("ws_server.py did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }
  std::uint16_t port() const { return port_; }

  // The sizes of the next `n` binary messages the peer received, waiting for them.
  std::vector<std::size_t> received(std::size_t n) {
    while (got_.size() < n && take(child_.line())) {
    }
    std::vector<std::size_t> out;
    while (n-- && !got_.empty()) {
      out.push_back(got_.front());
      got_.pop_front();
    }
    return out;
  }
  // The next line that begins with `prefix` (waiting for it), without the prefix.
  std::optional<std::string> line_after(const std::string& prefix) {
    for (;;) {
      auto l = child_.line();
      if (!l) return std::nullopt;
      if (l->rfind(prefix, 0) == 0) return l->substr(prefix.size());
      take(l);
    }
  }
  // Waits until `at_least` connection attempts were seen, then counts all so far.
  std::size_t attempts(std::size_t at_least) {
    while (attempts_ < at_least && take(child_.line())) {
    }
    for (auto& l : child_.available()) take(l);
    return attempts_;
  }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    std::vector<std::string> v{KORVANE_SYSTEM_PYTHON, std::string(KORVANE_TEST_DIR) + "/ws_server.py"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  bool take(const std::optional<std::string>& line) {
    if (!line) return false;
    if (*line == "attempt") ++attempts_;
    else if (line->rfind("got ", 0) == 0) got_.push_back(std::stoul(line->substr(4)));
    return true;
  }

  korvane::testing::ChildProcess child_;
  std::uint16_t port_ = 0;
  std::deque<std::size_t> got_;
  std::size_t attempts_ = 0;
};

}  // namespace websocket_tests
