// Child processes for tests: this test binary started again in a peer role
// (optionally behind setpriv), with pipes to its standard input and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ipc::testing {

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output without its line end; "" at end of output or after 20 s.
  std::string read_line();
  // Closes the child's input (peers end on that) and waits for it; gives the exit status.
  int finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool done_ = false;
  int status_ = -1;
};

// This executable's path.
std::string self_exe();

// stdout of a shell command.
std::string shell(const std::string& command);

}  // namespace ipc::testing
