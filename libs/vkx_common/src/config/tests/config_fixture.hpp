// Each test runs as a fresh process would: its own HOME and root prefix, nothing
// loaded, empty option maps, the initial names.
#pragma once

#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/testing.hpp"
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace config_tests {

namespace fs = std::filesystem;

class ConfigTest : public korvane::testing::HomeTest {
 protected:
  // The machine has a readable identifier, so stored secrets seal under it; background
  // key-pair stores end before the test's HOME goes away.
  void SetUp() override {
    korvane::testing::write_file(config::hardware_uuid_path(), "0F6C2B9E-5D41-4A7B-9C3E-8B2D1F4E6A70");
    config::test_support::reset_process_state();
    config::testing::reset_secret_state();
  }
  void TearDown() override {
    config::testing::reset_secret_state();
    config::test_support::reset_process_state();
  }

  fs::path home() const { return home_.path() / "home"; }
  fs::path prefs() const { return home() / "Library/Preferences/com.pellund.Korvane"; }
  fs::path file(std::string_view suffix) const {
    return prefs() / ("Korvane" + std::string(suffix) + ".toml");
  }
  void write(std::string_view suffix, std::string_view text) const {
    korvane::testing::write_file(file(suffix), text);
  }
  std::string read(std::string_view suffix) const {
    return korvane::testing::read_file(file(suffix));
  }
  // Names in the preferences folder other than the record files themselves.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> out;
    if (!fs::exists(prefs())) return out;
    for (auto& e : fs::directory_iterator(prefs())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// inode and mtime of a file, to tell whether it was rewritten.
struct FileIdentity {
  ino_t inode = 0;
  timespec mtime{};
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

inline FileIdentity identity(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

}  // namespace config_tests
