/*
 * Answers questions about the running process and its machine from /proc, the password database
 * and the machine-id file, and holds the process-wide Host. host() and set_host() share one
 * pointer behind a mutex, which starts out as a LinuxHost. The mutex covers only the lookup:
 * host() hands out a plain reference, so a replaced host has to be kept alive, through the pointer
 * set_host() returns, for as long as a thread may still use it.
 */
#include "platform/host.hpp"

#include "platform/root.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  // With nothing but white space the whole string is erased here. The next line then finds npos,
  // and npos + 1 wraps to 0, which is a valid erase on the empty string.
  s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

}  // namespace

std::string hardware_uuid_path() { return rooted("/etc/machine-id"); }

HardwareUuid read_hardware_uuid() {
  const std::string path = hardware_uuid_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, "cannot open " + path + ": " + std::strerror(errno)};
  std::string line;
  std::getline(in, line);
  line = trim(line);
  if (line.empty()) return {std::nullopt, "no hardware UUID in " + path};
  return {line, {}};
}

std::optional<std::string> self_executable(int* error) {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink() adds no terminator and does not report a cut result, so only a count below the
    // buffer size proves the path complete. A result of exactly 4096 bytes is read again with
    // 8192.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      if (error) *error = errno;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut: again with more room
  }
}

std::optional<std::filesystem::path> LinuxHost::executable_path() const {
  auto p = self_executable();
  if (!p) return std::nullopt;
  return std::filesystem::path(*p);
}

std::optional<std::string> LinuxHost::main_bundle_identifier() const { return bundle_identifier_; }

void LinuxHost::set_main_bundle_identifier(std::optional<std::string> id) { bundle_identifier_ = std::move(id); }

std::vector<std::string> LinuxHost::command_line() const {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a null byte. "a\0\0b\0" gives "a", "" and "b": empty arguments are
  // kept, and the last terminator adds no extra entry.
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
  // ERANGE means the buffer was too small for the entry. From 1024 bytes, eight attempts growing
  // fourfold end at 16 MiB, after which the name counts as not found.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 4) {
    std::string buf(size, '\0');
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || !found || !pw.pw_name) return std::nullopt;
    // `pw_name` points into `buf`, which goes away with this pass, so the name is copied out.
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
  // After the swap `h` holds the previous host, and its ownership passes to the caller.
  std::swap(h, installed().host);
  return h;
}

}  // namespace platform
