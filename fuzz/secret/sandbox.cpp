/*
 * Moves the whole process into a fresh temporary folder. The first call creates the folder, points
 * HOME and the root prefix into it, writes a fixed hardware id and installs a log sink that drops
 * every record. Later calls do nothing, and the folder is removed at exit.
 */
#include "sandbox.hpp"

#include "config/identity.hpp"
#include "log/log.hpp"
#include "platform/root.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fuzz_support {
namespace {
struct Silent final : klog::Sink {
  bool enabled(klog::Level, std::string_view) const override { return false; }
  void write(const klog::Record&) override {}
};

std::string& sandbox_dir() {
  static std::string dir;
  return dir;
}
}  // namespace

void enter_sandbox() {
  static const bool done = [] {
    std::string& dir = sandbox_dir();
    dir = (std::filesystem::temp_directory_path() / "korvane-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so dir holds the real folder name only from here on.
    if (!mkdtemp(dir.data())) std::abort();
    std::filesystem::create_directories(dir + "/home");
    std::filesystem::create_directories(dir + "/root/etc");
    setenv("HOME", (dir + "/home").c_str(), 1);
    platform::set_root_prefix(dir + "/root");
    std::ofstream(config::hardware_uuid_path()) << "FUZZ-0000-1111-2222-333344445555\n";
    klog::set_sink(std::make_shared<Silent>());
    // The string was built before this handler is registered, so it is still alive when the
    // handler runs at exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(sandbox_dir(), ec);
    });
    return true;
  }();
  (void)done;
}

}  // namespace fuzz_support
