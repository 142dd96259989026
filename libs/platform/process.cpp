/*
 * Starts children with posix_spawnp() and turns their wait status into an ExitStatus. run()
 * connects three pipes, feeds and drains them in one poll() loop and then reaps the child, all
 * before it returns. Child::spawn() returns as soon as the child is started and leaves reaping to
 * try_wait() or wait(). Both prepare file actions and attributes and go through the same local
 * spawn(). A Child keeps its final status in `done_`, and from then on its pid is not used again
 * for waiting or signalling.
 */
#include "platform/process.hpp"

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// A status that is neither an exit nor a death by signal leaves code -1 and signal 0, which does
// not count as success.
ExitStatus from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// The pointers borrow from `v`, which must outlive the result and stay unchanged. The null entry
// at the end marks the end of the array for the exec family.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Ties init and destroy to a scope, so early returns release the actions as well. Attr does the
// same for the attributes.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

// The child starts with default signal dispositions and an empty mask, whatever
// the parent ignores (the daemon ignores SIGPIPE).
void reset_signals(Attr& attr, short extra_flags) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setflags(&attr.a, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                       extra_flags));
}

int spawn(pid_t* pid, const std::vector<std::string>& argv, FileActions& fa, Attr& attr,
          const std::optional<std::vector<std::string>>& environment) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  auto args = c_strings(argv);
  std::vector<char*> env;
  // An environment that is given but empty becomes a lone null entry, so the child gets no
  // variables at all; only an absent one inherits the parent's.
  if (environment) env = c_strings(*environment);
  return posix_spawnp(pid, argv[0].c_str(), &fa.fa, &attr.a, args.data(),
                      environment ? env.data() : environ);
}

// Both ends close with their owners, whichever way run() returns.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// 0, or the errno of pipe2(2).
int open_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile. The copies
  // that adddup2 places on 0, 1 and 2 do not carry the flag, so the intended child keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return 0;
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit status: " + std::to_string(code);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (int e = open_pipe(*p); e != 0) {
      result.error = os_error_text(e);
      return result;
    }
  }
  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err.write.get(), 2);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&fa.fa, options.working_directory->c_str());
  Attr attr;
  reset_signals(attr, 0);
  pid_t pid = -1;
  int rc = spawn(&pid, argv, fa, attr, options.environment);
  // The parent must drop the child's ends now. While it held a write end of stdout or stderr
  // itself, reading would never reach end of file and the loop below would not finish.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) {
    result.error = os_error_text(rc);
    return result;
  }

  // Feed stdin and drain both outputs together so no pipe fills up and stalls the child.
  // A child that exits without reading its input must not end the caller by SIGPIPE:
  // the signal is blocked on this thread while writing and a pending one is consumed.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  std::size_t written = 0;
  UniqueFd& input = in.write;
  // With no input the child sees end of file at once. Otherwise the pipe is non-blocking: a large
  // write could stall here while the child is itself stuck on a full output pipe that nobody
  // drains.
  if (options.input.empty()) input.reset();
  else fcntl(input.get(), F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out.read || err.read || input) {
    pollfd fds[3];
    int n = 0;
    if (input) fds[n++] = {input.get(), POLLOUT, 0};
    if (out.read) fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read) fds[n++] = {err.read.get(), POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Any event counts, hang-up and error included, because the read or write that follows then
      // reports the end or the failure that closes the descriptor.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input.get()) {
        ssize_t w = ::write(input.get(), options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte gives the child its end of file. An error such as EPIPE
        // means the child no longer reads: the rest of the input is dropped, and the outputs are
        // still collected.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) input.reset();
        continue;
      }
      UniqueFd& fd = fds[i].fd == out.read.get() ? out.read : err.read;
      std::string& sink = fds[i].fd == out.read.get() ? result.out : result.err;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) sink.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    }
  }
  input.reset(), out.read.reset(), err.read.reset();
  sigset_t pending;
  sigpending(&pending);
  // This must come before the old mask returns, or the pending SIGPIPE would be delivered at that
  // moment. If the caller already had it blocked, it is left pending. The zero timeout keeps the
  // call from waiting.
  if (sigismember(&pending, SIGPIPE) && !sigismember(&old_mask, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  int status = 0;
  // A child may close its outputs and keep running, so this can still block. An interrupted wait
  // is simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = from_wait_status(status);
  return result;
}

std::optional<Child> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                  std::string* error) {
  FileActions fa;
  if (options.null_stdio) {
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  Attr attr;
  reset_signals(attr, options.new_process_group ? POSIX_SPAWN_SETPGROUP : 0);
  // Group 0 makes the child the leader of a new group whose id is its own pid. The value only
  // takes effect together with the POSIX_SPAWN_SETPGROUP flag set above.
  if (options.new_process_group) posix_spawnattr_setpgroup(&attr.a, 0);
  pid_t pid = -1;
  // The qualifier is needed: inside this member a plain spawn would name Child::spawn().
  int rc = platform::spawn(&pid, argv, fa, attr, options.environment);
  if (rc != 0) {
    if (error) *error = os_error_text(rc);
    return std::nullopt;
  }
  return Child(pid);
}

std::optional<ExitStatus> Child::try_wait() {
  if (done_) return done_;
  int status = 0;
  pid_t r;
  // With WNOHANG, waitpid() returns 0 while the child runs, so `done_` stays empty and none is
  // returned.
  while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) done_ = from_wait_status(status);
  return done_;
}

ExitStatus Child::wait() {
  // A child can be reaped only once, so a second call answers from the stored status.
  if (done_) return *done_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  done_ = from_wait_status(status);
  return *done_;
}

bool Child::kill(int signal) {
  // Once the child is reaped the system may give its pid to another process, so no signal is sent.
  // A child that has ended but is not reaped still holds its pid.
  if (done_) return false;
  return ::kill(pid_, signal) == 0;
}

}  // namespace platform
