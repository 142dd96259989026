// Child processes for the server tests: a program (often this test binary in a
// role chosen by the environment), its standard output read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ipc_tests {

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line without its line end; nullopt at end of output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Lines until one contains `needle` (that one included); empty when none does.
  std::vector<std::string> until(std::string_view needle);
  // Lines already written, without waiting.
  std::vector<std::string> available();
  // Waits for the exit (at most 20 s, then kills); the exit status, 128 + signal when killed.
  int wait();
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  bool done_ = false;
  int status_ = -1;
};

std::string self_exe();

}  // namespace ipc_tests
