// The main program of the installed bundle in the end-to-end update run, installed as
// Contents/MacOS/<product>. Started with "--server" it is the per-user agent: it serves
// the user's main IPC channel with the real server, so the daemon's "no active
// connections" question gets the real answer, and notes itself in /var/fake/runs.log
// once the channel's socket is there. Any other start is an application window.
#include "config/config.hpp"
#include "ipc/server/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string version_of(const fs::path& contents) {
  std::ifstream in(contents / "Resources/test-version");
  std::string v;
  std::getline(in, v);
  return v;
}

void note(const std::string& role, const std::string& version) {
  std::string line = "pid=" + std::to_string(getpid()) + " pgid=" + std::to_string(getpgrp()) +
                     " uid=" + std::to_string(getuid()) + " version=" + version + " role=" + role +
                     " state=ready\n";
  int fd = ::open("/var/fake/runs.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path contents = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  const std::string version = version_of(contents);
  bool server = false;
  for (int i = 1; i < argc; ++i) server = server || std::string_view(argv[i]) == "--server";
  if (!server) {
    note("window", version);
    for (;;) ::pause();
  }
  const std::string socket = config::ipc_dir(getuid(), "") + "/ipc";
  std::thread([socket, version] {
    // Bounded: a server that never listens is never noted, and the script sees it.
    for (int i = 0; i < 3000; ++i) {
      struct stat st {};
      if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        note("agent", version);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
  (void)ipc::start("");
  return 2;
}
