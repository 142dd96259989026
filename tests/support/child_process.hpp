// Child processes for tests: a program (often this test binary again, in a role chosen
// by its environment), its standard output read line by line, its standard input
// either /dev/null or a pipe the test closes to end it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::testing {

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  // None: input is /dev/null and the child is killed at the end.
  // Pipe: the child ends when its input is closed (finish(), or at the end).
  enum class Input { None, Pipe };

  // Runs argv[0] (a path) with this process's environment, `env` added or replacing.
  ChildProcess(const std::vector<std::string>& argv, const Env& env, Input input = Input::None);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line without its line end (a last one without it included); nullopt at the
  // end of output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Lines until one contains `needle` (that one included); empty when none does.
  std::vector<std::string> until(std::string_view needle);
  // Lines already written, without waiting.
  std::vector<std::string> available();
  void close_input();
  // Closes the input and waits for the exit.
  int finish();
  // Waits for the exit (at most 20 s, then kills); the exit status, 128 + signal when killed.
  int wait();
  void kill();

 private:
  Input input_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  bool done_ = false;
  int status_ = -1;
};

// Runs `body` in a forked child of this process, which exits with what it returns,
// and waits for it: the exit status, 128 + signal when killed.
int run_in_child(const std::function<int()>& body);
// The same for a body that hands back text: the child exits with 0 once the text is
// written back (2 when it cannot be).
struct ChildText {
  int status = -1;
  std::string text;
};
ChildText run_in_child(const std::function<std::string()>& body);

// This executable's path.
std::string self_exe();

// stdout of a shell command, without trailing line ends.
std::string shell(const std::string& command);

}  // namespace korvane::testing
