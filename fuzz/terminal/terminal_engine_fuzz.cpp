// Output of a remote shell, fed whole and in chunks cut where the input's first bytes
// say: both give the same reports, modes and screen, and no OSC goes beyond the cap.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "models/korvane_terminal/terminal_engine.hpp"

namespace {

using korvane::TerminalEngine;
using korvane::TerminalOsc;

struct Run {
  std::vector<std::string> events;
  std::vector<std::string> lines;
  int mouse, encoding;
  bool paste, alt;
  std::pair<int, int> cursor;
  bool operator==(const Run&) const = default;
};

Run feed(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  TerminalEngine e(40, 10, 30);
  Run r;
  e.onOutput = [&](std::string_view s) {
    if (!r.events.empty() && r.events.back()[0] == 'o')
      r.events.back() += s;
    else
      r.events.push_back("o" + std::string(s));
  };
  e.onOsc = [&](const TerminalOsc& o) {
    std::size_t size = o.code.size();
    for (const auto& a : o.args) size += a.size() + 1;
    if (size > TerminalEngine::kOscCap) std::abort();
    std::string line = "s" + o.code + (o.oversized ? "!" : "");
    for (const auto& a : o.args) line += ";" + a;
    r.events.push_back(line);
  };
  e.onTitle = [&](const std::string& t) { r.events.push_back("t" + t); };
  e.onEraseSavedLines = [&] {
    r.events.push_back("e");
    e.eraseScrollbackOnly();
  };
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    e.write(bytes.substr(at, cut - at));
    at = cut;
  }
  e.write(bytes.substr(at));
  if (e.pendingBytes() > 2 * TerminalEngine::kOscCap) std::abort();
  r.lines = e.lines();
  r.mouse = int(e.mouseMode());
  r.encoding = int(e.mouseEncoding());
  r.paste = e.bracketedPaste();
  r.alt = e.altScreen();
  r.cursor = e.cursor();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes seed the cuts; the rest is the shell's output.
  uint32_t seed = uint32_t(data[0]) << 8 | data[1];
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; bytes.size() > 1;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 17;
    if (at >= bytes.size()) break;
    cuts.push_back(at);
  }
  if (!(feed(bytes, {}) == feed(bytes, cuts))) std::abort();
  return 0;
}
