/*
 * Answers questions about the running process and its user from Linux sources: /proc for the
 * executable and the arguments, the password database for account names. The bundle identifier is
 * simply a stored value, and a termination request is only counted. One mutex-guarded slot holds
 * the host in force, which set_host() swaps, with nullptr bringing back a fresh LinuxHost.
 */
#include "platform/host.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace platform {
namespace {

struct Installed {
  std::mutex m;
  std::shared_ptr<Host> host = std::make_shared<LinuxHost>();
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

std::optional<std::filesystem::path> LinuxHost::executable_path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::string> LinuxHost::main_bundle_identifier() const { return bundle_identifier_; }

void LinuxHost::set_main_bundle_identifier(std::optional<std::string> id) { bundle_identifier_ = std::move(id); }

std::vector<std::string> LinuxHost::command_line() const {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL, so "a\0\0b\0" yields "a", "" and "b": empty arguments are kept
  // and the last NUL adds none. An unreadable file yields an empty list.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

uid_t LinuxHost::effective_uid() const { return geteuid(); }

std::optional<std::string> LinuxHost::account_name(uid_t uid) const {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  // ERANGE means the buffer was too small, so it grows fourfold: from 1024 bytes, the eighth and
  // last try uses 16 MiB.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
    std::string buf(size, '\0');
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    // An unknown uid is reported as rc 0 with found left null.
    if (rc != 0 || !found || !pw.pw_name) return std::nullopt;
    // Copied because pw_name points into buf, which dies with this iteration.
    return std::string(pw.pw_name);
  }
  return std::nullopt;
}

void LinuxHost::terminate_application() { ++terminate_requests_; }

int LinuxHost::terminate_requests() const { return terminate_requests_; }

Host& host() {
  std::lock_guard lock(installed().m);
  return *installed().host;
}

std::shared_ptr<Host> set_host(std::shared_ptr<Host> h) {
  if (!h) h = std::make_shared<LinuxHost>();
  std::lock_guard lock(installed().m);
  std::swap(h, installed().host);
  return h;
}

}  // namespace platform
