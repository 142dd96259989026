// The program inside the test bundles, installed as Contents/MacOS/<product> and as
// Contents/MacOS/service. It plays the role its name and arguments give it: the daemon
// (binds the protected service socket), the per-user agent ("--server", binds the
// user's main socket), an application window, or the definition writer
// ("--write-plists"). Contents/Resources/test-version names the bundle's version;
// Contents/Resources/test-behaviour lists faults to play, one a line. Each start is
// noted in /var/fake/runs.log once the program is settled.
#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/update_recovery.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a bundle without a test-behaviour file
// plays no faults.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The layout is read back by Tree::job, which looks for "pgid=<pid> " with its trailing space, so
// that 12 does not match 123, and takes only lines with "state=ready". Changing a key or a
// separator here breaks that lookup.
void note(const std::string& role, const std::string& version, const std::string& state) {
  std::string line = "pid=" + std::to_string(getpid()) + " pgid=" + std::to_string(getpgrp()) +
                     " uid=" + std::to_string(getuid()) + " version=" + version + " role=" + role +
                     " state=" + state + "\n";
  int fd = ::open("/var/fake/runs.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // The whole line goes out in one write on an O_APPEND descriptor, so several processes can add
  // to the log without overwriting each other.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// Returns true only once the socket is listening. The descriptor is deliberately left open then,
// since closing it would end the listening. An old socket file is unlinked first because bind
// fails on a path that exists.
bool bind_socket(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte for the final NUL, which the zeroed address supplies: with Linux's
  // 108-byte sun_path the longest accepted path has 107 characters.
  if (fd < 0 || path.size() >= sizeof(addr.sun_path)) return false;
  path.copy(addr.sun_path, path.size());
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 8) == 0;
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  // The product name comes from the program's real location:
  // /Applications/Korvane.app/Contents/MacOS/service leads up to the bundle Korvane.app, whose
  // stem is "Korvane".
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path contents = exe.parent_path().parent_path();
  fs::path bundle = contents.parent_path();
  std::string product = bundle.stem().string();
  std::string version = read_text(contents / "Resources/test-version");
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  std::set<std::string> faults;
  std::istringstream lines(read_text(contents / "Resources/test-behaviour"));
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) faults.insert(l);
  auto has_arg = [&](std::string_view a) {
    for (int i = 1; i < argc; ++i)
      if (a == argv[i]) return true;
    return false;
  };

  // Handled before the other roles and without a note, so an exchange leaves no line in runs.log.
  if (exe.filename() == "service" && argc == 4 && std::string_view(argv[1]) == "--exchange-bundles") {
    if (faults.count("exchange-fail")) return 1;
    auto error = platform::macos::exchange_paths(argv[2], argv[3]);
    if (error) std::cerr << *error << "\n";
    return error ? 1 : 0;
  }
  if (exe.filename() == "service" && has_arg("--write-plists")) {
    note("writer", version, "started");
    // Notes itself as ready and then never exits, so the caller has to deal with a writer that
    // hangs.
    if (faults.count("write-plists-hang")) {
      note("writer", version, "ready");
      wait_forever();
    }
    if (faults.count("write-plists-fail")) {
      std::cerr << "definition writer refused by the test bundle\n";
      return 1;
    }
    // Deletes the bundle's sibling, such as Korvane.app.bak, and then fails, so the caller meets a
    // failed writer with that backup already gone.
    if (faults.count("write-plists-remove-backup")) {
      fs::remove_all(bundle.string() + ".bak", ec);
      return 1;
    }
    auto error = platform::macos::write_plists(product);
    if (error) {
      std::cerr << *error << "\n";
      return 1;
    }
    return 0;
  }
  if (exe.filename() == "service") {
    // As the daemon does at its start: repair an interrupted update first.
    auto recovered = platform::macos::recover_interrupted_update(product);
    if (recovered.outcome != platform::macos::Recovery::Nothing)
      note("recovery", version, std::to_string(static_cast<int>(recovered.outcome)));
    if (recovered.outcome == platform::macos::Recovery::Restored) {
      // After a restore the process replaces itself with the program at the installed path. execv
      // keeps the process id, so the launch manager's job still points at it, and returns only on
      // failure, which ends in code 3.
      const std::string installed = "/Applications/" + product + ".app/Contents/MacOS/service";
      ::execv(installed.c_str(), argv);
      return 3;
    }
    std::string socket = "/tmp/" + product + "-service/ipc_service";
    // With this fault the socket file is removed but the daemon still notes "ready" and stays
    // alive, so a live process alone does not prove that the service answers.
    if (faults.count("daemon-no-socket")) ::unlink(socket.c_str());
    else if (!bind_socket(socket)) return 2;
    note("daemon", version, "ready");
    wait_forever();
  }
  if (has_arg("--server")) {
    // The user id in the folder name gives each user's agent a socket of its own.
    std::string socket = "/tmp/" + product + "-" + std::to_string(getuid()) + "/ipc";
    if (faults.count("agent-no-socket")) ::unlink(socket.c_str());
    else if (!bind_socket(socket)) return 2;
    note("agent", version, "ready");
    wait_forever();
  }
  note("window", version, "ready");
  wait_forever();
}
