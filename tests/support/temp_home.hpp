// Per-test sandbox: a fresh temporary folder that serves as HOME and as the root
// prefix of fixed system paths, removed again at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path root() const { return dir_ / "root"; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::string old_root_;
};

// Test fixture whose every test gets its own TempHome.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Runs `script` (text) with Debian's python3 and returns its stdout; fails the test
// on a non-zero exit. `input` is passed on standard input.
std::string run_python(const std::string& script, const std::string& input = "");

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace korvane::testing
