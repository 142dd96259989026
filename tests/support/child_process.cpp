/*
 * Runs child processes and collects their output and exit status. run_in_child() forks and calls a
 * function in the copy of this process, while ChildProcess executes a program with its own
 * environment and pipes. Output of the latter gathers in pending_, from which line() cuts lines;
 * until() and available() are loops over line(). wait() reaps the child once and keeps the status,
 * so finish(), the destructor and the test may each call it.
 */
#include "support/child_process.hpp"

#include "platform/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace korvane::testing {

namespace {

int wait_status(pid_t pid) {
  int status = 0;
  // A signal arriving in this process interrupts the wait, which is then repeated. A child that
  // returns 3 gives 3; one ended by SIGKILL (9) gives 137.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit skips exit handlers and the flush of stdio buffers copied from the parent, which would
  // otherwise be written twice.
  if (pid == 0) _exit(body());
  return wait_status(pid);
}

ChildText run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {-1, "fork failed"};
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string out = body();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      // A write may take only part of the text, so the loop goes on from where it stopped.
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(2);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop below would never see the
  // end of output.
  close(fds[1]);
  ChildText result;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting: a child with more text than the pipe holds blocks until
  // someone reads it.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  result.status = wait_status(pid);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env, Input input) : input_(input) {
  int in[2] = {-1, -1}, out[2];
  // O_CLOEXEC keeps the pipe ends out of executed programs. A child that inherited the write end
  // of its own input would never see that input close. The dup2 copies on 0 and 1 do not carry the
  // flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (input == Input::Pipe && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The "=" makes the whole name count: HOME replaces "HOME=/a" but leaves "HOMEDIR=/b".
    for (const auto& kv : env) replaced |= entry.starts_with(kv.first + "=");
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Everything the child needs is built before fork: after it only exec-safe calls.
  std::vector<char*> cargv, cenv;
  // These pointers lead into argv and env_text, which must stay unchanged until execve.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env_text) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int stdin_fd = input == Input::Pipe ? in[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(stdin_fd, 0);
    dup2(out[1], 1);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails; 127 is also the shell's status for a command not found.
    _exit(127);
  }
  close(out[1]);
  out_ = out[0];
  if (input == Input::Pipe) {
    close(in[0]);
    in_ = in[1];
  }
}

ChildProcess::~ChildProcess() {
  // The child has to be told to end before wait(), which would otherwise sit out its full time
  // limit.
  if (input_ == Input::Pipe) close_input();
  else kill();
  wait();
  close(out_);
}

std::optional<std::string> ChildProcess::line(std::chrono::milliseconds limit) {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string l = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return l;
    }
    pollfd p{out_, POLLIN, 0};
    // The limit applies to each wait for data, not to the whole line, so a line arriving in pieces
    // may take longer. On a timeout the unfinished text stays in pending_ for the next call.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      if (pending_.empty()) return std::nullopt;
      std::string rest = std::move(pending_);
      pending_.clear();
      return rest;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ChildProcess::until(std::string_view needle) {
  std::vector<std::string> out;
  while (auto l = line()) {
    out.push_back(*l);
    if (l->find(needle) != std::string::npos) return out;
  }
  // The lines read so far are dropped, and later calls do not see them again.
  return {};
}

std::vector<std::string> ChildProcess::available() {
  std::vector<std::string> out;
  while (auto l = line(std::chrono::milliseconds(0))) out.push_back(*l);
  return out;
}

void ChildProcess::close_input() {
  if (in_ < 0) return;
  close(in_);
  // Makes a second close harmless; the number may by then belong to another file.
  in_ = -1;
}

int ChildProcess::finish() {
  close_input();
  return wait();
}

void ChildProcess::kill() {
  // Once the child is reaped its pid may be given to another process, so no signal is sent after
  // that.
  if (!done_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
  if (done_) return status_;
  int status = 0;
  // waitpid has no time limit of its own, so this polls 2000 times 10 ms, about 20 s.
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      done_ = true;
      break;
    }
    usleep(10'000);
  }
  if (!done_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    done_ = true;
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string self_exe() {
  auto exe = platform::self_executable();
  if (!exe || exe->empty()) throw std::runtime_error("readlink /proc/self/exe failed");
  return *exe;
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // A command that cannot be started gives the same empty text as one that prints nothing.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace korvane::testing
