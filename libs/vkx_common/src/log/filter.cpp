/*
 * Parses a log filter such as "net=debug,info/timeout" and answers whether a record passes it.
 * parse splits the text into level directives and an optional regular expression, then sorts the
 * directives so that enabled can stop at the first match. The expression is tested separately by
 * message_passes, on the message text. from_environment falls back to the built-in filter when the
 * variable is unset, not UTF-8 or does not parse.
 */
#include "log/filter.hpp"

#include "text/utf8.hpp"

#include <regex.h>

#include <algorithm>
#include <cstdlib>

namespace klog {

struct Filter::Pattern {
  regex_t re{};
  // Set after regcomp succeeds, so that regfree does not run on an expression that failed to
  // compile.
  bool compiled = false;
  ~Pattern() {
    if (compiled) regfree(&re);
  }
};

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The index in the table is the level's number: "WARN" gives 2. Upper case is folded in s alone,
// so the table must stay lower case.
std::optional<int> level_from_name(std::string_view s) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    auto n = names[i];
    if (s.size() == n.size() &&
        std::equal(s.begin(), s.end(), n.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        }))
      return i;
  }
  return std::nullopt;
}

}  // namespace


std::optional<Filter> Filter::parse(std::string_view spec) {
  std::string_view mods = spec, pattern;
  bool has_pattern = false;
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    mods = spec.substr(0, slash);
    pattern = spec.substr(slash + 1);
    has_pattern = true;
    if (pattern.find('/') != std::string_view::npos) return std::nullopt;
  }

  Filter f;
  // A directive without a name is the default level; "info,debug" leaves one default, debug.
  auto add = [&f](std::optional<std::string> name, int level) {
    // A repeated name: the later directive wins.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& d) { return d.name == name; });
    if (same != f.directives_.end()) same->level = level;
    else f.directives_.push_back(Directive{std::move(name), level});
  };
  auto has_space = [](std::string_view s) { return s.find_first_of(kSpace) != s.npos; };

  while (true) {
    auto comma = mods.find(',');
    std::string_view part = trim(mods.substr(0, comma));
    // Empty parts are skipped, so "a,,b" reads like "a,b".
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A lone word is a default level if it names one, otherwise a target let through up to
        // trace.
        if (auto lvl = level_from_name(part)) add(std::nullopt, *lvl);
        else if (has_space(part)) return std::nullopt;
        else add(std::string(part), static_cast<int>(Level::Trace));
      } else {
        std::string_view name = part.substr(0, eq), lvl_text = part.substr(eq + 1);
        // The part was trimmed only at its ends, so "net = info" is refused for the blank left
        // after the name.
        if (lvl_text.find('=') != std::string_view::npos || has_space(name)) return std::nullopt;
        int lvl = static_cast<int>(Level::Trace);
        // "net=" means the same as "net": trace.
        if (!lvl_text.empty()) {
          auto parsed = level_from_name(lvl_text);
          if (!parsed) return std::nullopt;
          lvl = *parsed;
        }
        add(std::string(name), lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    mods.remove_prefix(comma + 1);
  }

  if (has_pattern) {
    auto p = std::make_shared<Pattern>();
    std::string text(pattern);
    // regcomp stops at a NUL and would silently compile just the text before it.
    if (text.find('\0') != std::string::npos ||
        regcomp(&p->re, text.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
      return std::nullopt;
    p->compiled = true;
    f.pattern_ = std::move(p);
  }

  // Longest name first; the default after every named directive.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     // The added 1 ranks an empty name, as in "=info", ahead of the default, which
                     // counts as 0.
                     std::size_t la = a.name ? a.name->size() + 1 : 0;
                     std::size_t lb = b.name ? b.name->size() + 1 : 0;
                     return la > lb;
                   });
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

const Filter& Filter::builtin_default() {
  // parse must accept kDefaultFilter, as its result is dereferenced unchecked.
  static const Filter f = *parse(kDefaultFilter);
  return f;
}

Filter Filter::from_environment() {
  if (const char* v = std::getenv(kFilterVariable)) {
    std::string_view text(v);
    if (text::utf8::valid(text))
      if (auto f = parse(text)) return *f;
  }
  return builtin_default();
}

// Names match as plain prefixes, so "net" also covers "network". The first match decides even when
// it says no: "net=off,info" silences net. Without a match or a default the record is refused.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (!d.name || target.substr(0, d.name->size()) == *d.name)
      return static_cast<int>(level) <= d.level;
  }
  return false;
}

bool Filter::message_passes(std::string_view message) const {
  if (!pattern_) return true;
  std::string text(message);  // regexec needs a terminated string
  return regexec(&pattern_->re, text.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace klog
