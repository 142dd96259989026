// Child processes, always from an argument vector and never through a shell.
// A bare program name is looked up on PATH, so tests put fake tools first there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ExitStatus {
  int code = -1;   // exit code when the child exited
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: N" or "signal: N".
  std::string text() const;
};

struct RunResult {
  std::string error;  // why the child could not be run; empty when it ran
  ExitStatus status;
  std::string out;
  std::string err;
  bool ran() const { return error.empty(); }
};

struct RunOptions {
  std::string input;                                    // written to the child's stdin
  std::optional<std::vector<std::string>> environment;  // "K=V" entries; else inherited
  std::optional<std::string> working_directory;
};

// Runs argv[0] with argv, waits for it and collects stdout and stderr.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct SpawnOptions {
  bool null_stdio = false;       // stdin, stdout, stderr on /dev/null (else inherited)
  bool new_process_group = false;
  std::optional<std::vector<std::string>> environment;
};

// A started child that is not waited for yet. The destructor does not wait or kill.
class Child {
 public:
  static std::optional<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                    std::string* error = nullptr);
  pid_t pid() const { return pid_; }
  // The status once the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  bool kill(int signal);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<ExitStatus> done_;
};

}  // namespace platform
