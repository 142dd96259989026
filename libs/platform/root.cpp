/*
 * Keeps one process-wide prefix, taken from the environment on first use, and puts it before
 * absolute paths; readers share the lock and a change takes it alone.
 */
#include "platform/root.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace platform {
namespace {

struct Prefix {
  std::shared_mutex m;
  std::string value;
  Prefix() {
    if (const char* env = std::getenv("KORVANE_ROOT_PREFIX")) value = env;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A prefix of "/" means none, so "/etc" does not become "//etc".
    if (value == "/") value.clear();
  }
};

Prefix& prefix() {
  static Prefix p;
  return p;
}

}  // namespace

std::string root_prefix() {
  std::shared_lock lock(prefix().m);
  return prefix().value;
}

void set_root_prefix(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  std::unique_lock lock(prefix().m);
  prefix().value = std::move(value);
}

std::string rooted(std::string_view absolute) {
  std::string out = root_prefix();
  out.append(absolute);
  return out;
}

}  // namespace platform
