// The log filter: which records of which targets pass, read from the logging
// filter variable ("KORVANE_LOG") or the built-in default.
//
// Syntax: directives separated by ",", optionally followed by "/" and a message
// pattern (POSIX extended regular expression, searched anywhere in the message).
// A directive is a level ("off", "error", "warn", "info", "debug", "trace", any
// case) that sets the default, a target prefix (enabled at every level), or
// "prefix=level" ("prefix=" alone enables every level).
#pragma once

#include "log/log.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klog {

inline constexpr const char* kFilterVariable = "KORVANE_LOG";

// Target prefixes of the third-party libraries, used by the adapters that forward
// their diagnostics into this log: "curl" (libcurl, its connection cache as
// "curl::conncache"), "openssl", and "webrtc" for the whole WebRTC stack, whose ICE
// agent internals and peer connection are the chattiest.
inline constexpr const char* kDefaultFilter =
    "debug,curl=warn,openssl=warn,webrtc=warn,"
    "webrtc::ice::agent::internal=error,webrtc::peer_connection=error";

class Filter {
 public:
  struct Directive {
    std::optional<std::string> name;  // nullopt: the default directive
    int level;                        // 0 = off, else a Level value
  };

  // nullopt when the text has any error.
  static std::optional<Filter> parse(std::string_view spec);
  static const Filter& builtin_default();
  // The variable when set, valid UTF-8 and free of errors; else the default.
  static Filter from_environment();

  // The directive decision alone (before the message is formatted).
  bool enabled(Level level, std::string_view target) const;
  // True when there is no message pattern or the message matches it.
  bool message_passes(std::string_view message) const;
  int max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  struct Pattern;
  std::vector<Directive> directives_;  // longest name first, the default last
  std::shared_ptr<const Pattern> pattern_;
  int max_level_ = 0;
};

}  // namespace klog
