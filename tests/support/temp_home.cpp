/*
 * Gives a test a private HOME and root prefix in a new temporary directory, with helpers for files
 * and Python scripts. The constructor saves the old settings and the destructor puts them back
 * before deleting the directory. Both settings hold for the whole process, so TempHome objects
 * with overlapping lives must be destroyed in reverse order.
 */
#include "support/temp_home.hpp"

#include "config/testing.hpp"
#include "platform/root.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane::testing {

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so dir_ is taken from tmpl only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(root() / "tmp");
  // An unset HOME is remembered as no value, so that the destructor unsets it again.
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  setenv("HOME", (dir_ / "home").c_str(), 1);
  old_root_ = platform::root_prefix();
  platform::set_root_prefix(root().string());
}

TempHome::~TempHome() {
  // A key pair generated during the test is stored from a background thread that reads
  // HOME when it runs: let it finish while HOME still points here.
  config::testing::wait_for_key_pair_stores();
  if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  else unsetenv("HOME");
  platform::set_root_prefix(old_root_);
  std::error_code ec;
  // The error_code form does not throw; an exception leaving a destructor would end the program.
  std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as empty text.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string run_python(const std::string& script, const std::string& input) {
  char tmpl[] = "/tmp/korvane-py-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // mkstemp has already created the file, and write_file opens it again by name.
  close(fd);
  write_file(tmpl, script);
  char in_tmpl[] = "/tmp/korvane-pyin-XXXXXX";
  int ifd = mkstemp(in_tmpl);
  close(ifd);
  write_file(in_tmpl, input);
  // popen connects one direction only, so the input comes from a file while the pipe carries the
  // output.
  std::string cmd = std::string(KORVANE_SYSTEM_PYTHON_PATH) + " " + tmpl + " < " + in_tmpl;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the script to end, so its files are removed only after use.
  int status = pclose(p);
  unlink(tmpl);
  unlink(in_tmpl);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed: " << out;
  return out;
}

}  // namespace korvane::testing
