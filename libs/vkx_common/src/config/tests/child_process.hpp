// Runs a function in a forked child (also under another user id, as setpriv
// --reuid/--regid --clear-groups would) and hands back what it returns as text.
#pragma once

#include "support/child_process.hpp"

#include <grp.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace config_tests {

inline std::string run_in_child(const std::function<std::string()>& fn) {
  auto child = korvane::testing::run_in_child(fn);
  if (child.status != 0) child.text += " [child failed]";
  return child.text;
}

inline std::string run_as_user(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
  return run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      return std::string("could not change user");
    return fn();
  });
}

}  // namespace config_tests
