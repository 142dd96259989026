// Terminals of a terminal session: each is a shell (bash unless the scenario's
// "terminal"."shell" names another) with TERM=xterm-256color on a pseudo-terminal of its
// own. Output goes to the session's stream as "terminal_response" events with the bytes
// in Base64, input is written as it comes (NUL bytes and escape sequences included),
// the size is the pty's window size, and the shell's end is reported with its exit code.
// One thread per terminal does all its I/O: the pty is non-blocking, input waits in a
// queue while the shell does not read, so no call blocks on a busy shell.
// When a session with the toggle "terminal-persistent" on closes, its shells live on for
// the peer, their output kept (the newest kPendingCap bytes); the peer's next session
// that opens one of their ids gets it back with that output replayed, and every "opened"
// lists the ids kept for the peer in "persistent_sessions".
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <password_security/password_security.hpp>

#include "features.hpp"

extern char** environ;

namespace standin {
namespace {

constexpr const char* kDefaultShell = "/bin/bash";
constexpr const char* kFallbackShell = "/bin/sh";
constexpr std::size_t kPendingCap = 1 << 20;
constexpr int kPollMs = 100;
constexpr int kReadsPerPass = 64;
constexpr int kHangupPolls = 30;  // then a closed shell that lives on is killed

struct Terminal {
  std::shared_ptr<Session> s;
  int32_t id = 0;
  pid_t pid = -1;
  int master = -1;
  int wake[2] = {-1, -1};
  std::mutex m;
  std::string pending;  // input the shell has not taken yet
  bool closing = false;  // hang up (the I/O thread signals: it alone reaps the shell)
  bool kill_now = false;
  bool ended = false;  // the shell is gone and the pty closed
  std::string peer;    // the peer the shell is kept for when its session closes
  bool detached = false;  // kept: output goes to `backlog`, not to a session
  std::string backlog;
  std::atomic<bool> killed{false};  // I/O thread only
  std::thread io;

  // Waits for the I/O thread of an ended or killed terminal and closes what is left.
  void finish() {
    if (io.joinable()) io.join();
    for (int& fd : wake)
      if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

std::mutex g_terms_mutex;
std::map<std::pair<std::string, int32_t>, std::shared_ptr<Terminal>> g_terms;
// Shells kept for a peer after their session closed: (peer id, terminal id).
std::map<std::pair<std::string, int32_t>, std::shared_ptr<Terminal>> g_kept;

// The session a terminal reports to; none while it is kept (its output is held then).
std::shared_ptr<Session> attached_session(Terminal& t, std::span<const uint8_t> output = {}) {
  std::lock_guard lock(t.m);
  if (!t.detached) return t.s;
  t.backlog.append(output.begin(), output.end());
  if (t.backlog.size() > kPendingCap) t.backlog.erase(0, t.backlog.size() - kPendingCap);
  return nullptr;
}

// The ids of the live shells kept for a peer, in order; g_terms_mutex held.
json kept_ids(const std::string& peer) {
  json ids = json::array();
  for (auto& [key, t] : g_kept) {
    if (key.first != peer) continue;
    std::lock_guard lock(t->m);
    if (!t->ended) ids.push_back(key.second);
  }
  return ids;
}

void respond(Session& s, int32_t id, const char* type, json fields) {
  fields["terminal_id"] = id;
  fields["type"] = type;
  post_named(s, "terminal_response", std::move(fields));
}

// The shell and its process group; the group may not exist yet while the new shell
// has not made its session.
void signal_shell(const Terminal& t, int sig) {
  ::kill(-t.pid, sig);
  ::kill(t.pid, sig);
}

void signal_wake(Terminal& t) {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(t.wake[1], &b, 1);
}

std::string exit_code(int status) {
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::to_string(128 + WTERMSIG(status));
  return "-1";
}

// Reads what the pty holds, a bounded number of reads so that a shell that never stops
// printing still gets its input and its hang-up; false at the pty's end (the shell and
// its children are gone).
bool drain_output(Terminal& t, std::vector<uint8_t>& buf) {
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    ssize_t n = ::read(t.master, buf.data(), buf.size());
    if (n > 0) {
      count("terminal_output_bytes", n);
      auto bytes = std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n));
      if (auto s = attached_session(t, bytes)) respond(*s, t.id, "data", {{"data", password_security::base64_encode(bytes)}});
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;  // 0 or EIO: the other side is closed
  }
  return true;
}

void write_input(Terminal& t) {
  std::lock_guard lock(t.m);
  while (!t.pending.empty() && t.master >= 0) {
    ssize_t n = ::write(t.master, t.pending.data(), t.pending.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: the rest waits for POLLOUT
    t.pending.erase(0, static_cast<std::size_t>(n));
  }
}

void run_io(std::shared_ptr<Terminal> t) {
  std::vector<uint8_t> buf(65536);
  int status = 0;
  bool reaped = false;
  int polls_since_close = 0;
  bool hung_up = false;
  for (;;) {
    bool want_out, closing, kill_now;
    {
      std::lock_guard lock(t->m);
      want_out = !t->pending.empty();
      closing = t->closing;
      kill_now = t->kill_now;
    }
    if (closing && !hung_up) {
      signal_shell(*t, SIGHUP);
      hung_up = true;
    }
    if ((kill_now || (closing && ++polls_since_close > kHangupPolls)) && !t->killed.exchange(true))
      signal_shell(*t, SIGKILL);
    pollfd fds[2] = {{t->master, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                     {t->wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, kPollMs);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char sink[64];
      while (::read(t->wake[0], sink, sizeof sink) > 0) {
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !drain_output(*t, buf)) break;
    if (fds[0].revents & POLLOUT) write_input(*t);
    // A shell that ended while a child of it keeps the pty open still ends the terminal.
    if (::waitpid(t->pid, &status, WNOHANG) == t->pid) {
      reaped = true;
      drain_output(*t, buf);
      break;
    }
  }
  if (!reaped) {
    signal_shell(*t, SIGKILL);
    if (::waitpid(t->pid, &status, 0) != t->pid) status = -1;
  }
  {
    std::lock_guard lock(t->m);
    t->ended = true;
    ::close(std::exchange(t->master, -1));
  }
  count("terminals_ended");
  // A kept shell that ends stays listed as ended until a session or the reset reaps it.
  if (auto s = attached_session(*t)) respond(*s, t->id, "closed", {{"exit_code", exit_code(status)}});
}

// The shell to run: the scenario's, else bash, else sh.
std::string shell_path() {
  json shell = scenario_at("terminal", "shell", nullptr);
  if (shell.is_string() && !shell.get<std::string>().empty()) return shell.get<std::string>();
  return ::access(kDefaultShell, X_OK) == 0 ? kDefaultShell : kFallbackShell;
}

// The environment of the shell, made before the fork (the child may only exec).
std::vector<std::string> shell_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  env.emplace_back("TERM=xterm-256color");
  return env;
}

bool valid_size(const json& a) {
  uint64_t rows = a.at("rows").get<uint64_t>(), cols = a.at("cols").get<uint64_t>();
  return rows >= 1 && cols >= 1 && rows <= 0xffff && cols <= 0xffff;
}

winsize size_of(const json& a) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(a.at("rows").get<uint64_t>());
  ws.ws_col = static_cast<unsigned short>(a.at("cols").get<uint64_t>());
  return ws;
}

bool ended(Terminal& t) {
  std::lock_guard lock(t.m);
  return t.ended;
}

// The open terminal of that id; an ended one is no longer open.
std::shared_ptr<Terminal> find_terminal(const Session& s, int32_t id) {
  std::shared_ptr<Terminal> t;
  {
    std::lock_guard lock(g_terms_mutex);
    auto it = g_terms.find({s.id, id});
    if (it != g_terms.end()) t = it->second;
  }
  if (t && !ended(*t)) return t;
  count("unknown_terminal_calls");
  return nullptr;
}

void not_found(Session& s, int32_t id) {
  respond(s, id, "error", {{"message", "Terminal " + std::to_string(id) + " is not open"}});
}

// Gives a kept shell of the session's peer back to the session, its held output replayed.
bool reattach(const std::shared_ptr<Session>& s, int32_t id, const json& a) {
  std::shared_ptr<Terminal> t, old;
  json others;
  bool gone = false;
  {
    std::lock_guard lock(g_terms_mutex);
    auto it = g_kept.find({s->peer_id, id});
    if (it == g_kept.end()) return false;
    t = it->second;
    g_kept.erase(it);
    {
      std::lock_guard tl(t->m);
      gone = t->ended;
    }
    if (!gone) {
      others = kept_ids(s->peer_id);
      old = std::exchange(g_terms[{s->id, id}], t);
    }
  }
  if (old) old->finish();
  if (gone) {
    // It ended while kept: reaped here, and a new shell opens in its place.
    t->finish();
    return false;
  }
  // The answer and the replay are posted under the terminal's lock: the reader thread
  // waits on it, so live output (a prompt redrawn on the resize, say) comes after them.
  std::lock_guard lock(t->m);
  t->s = s;
  t->detached = false;
  std::string backlog = std::exchange(t->backlog, {});
  winsize ws = size_of(a);
  if (t->master >= 0) ::ioctl(t->master, TIOCSWINSZ, &ws);
  count("terminals_reattached");
  bool replay = !backlog.empty();
  respond(*s, id, "opened",
          {{"success", true},
           {"message", replay ? "Reconnected to existing terminal with pending output" : "Reconnected to existing terminal"},
           {"service_id", s->id}, {"replay_terminal_output", replay}, {"persistent_sessions", others}});
  if (replay)
    respond(*s, id, "data",
            {{"data", password_security::base64_encode(std::span(
                          reinterpret_cast<const uint8_t*>(backlog.data()), backlog.size()))}});
  return true;
}

json kept_for(const Session& s) {
  std::lock_guard lock(g_terms_mutex);
  return kept_ids(s.peer_id);
}

std::optional<json> open_terminal(const std::shared_ptr<Session>& s, int32_t id, const json& a) {
  if (find_terminal(*s, id)) {
    respond(*s, id, "opened", {{"success", true}, {"message", "Terminal already open"}, {"service_id", s->id},
                               {"replay_terminal_output", false}, {"persistent_sessions", kept_for(*s)}});
    return json(nullptr);
  }
  if (!valid_size(a)) {
    respond(*s, id, "opened", {{"success", false}, {"message", "Invalid terminal size"}});
    return json(nullptr);
  }
  if (reattach(s, id, a)) return json(nullptr);
  auto t = std::make_shared<Terminal>();
  t->s = s;
  t->id = id;
  t->peer = s->peer_id;
  if (::pipe2(t->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    respond(*s, id, "opened", {{"success", false}, {"message", std::strerror(errno)}});
    return json(nullptr);
  }
  std::vector<std::string> env = shell_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string shell = shell_path();
  std::string name = shell.substr(shell.find_last_of('/') + 1);
  char* argv[] = {name.data(), nullptr};
  winsize ws = size_of(a);
  pid_t pid = ::forkpty(&t->master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    ::execve(shell.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    int e = errno;
    ::close(t->wake[0]);
    ::close(t->wake[1]);
    respond(*s, id, "opened", {{"success", false}, {"message", std::strerror(e)}});
    return json(nullptr);
  }
  t->pid = pid;
  ::fcntl(t->master, F_SETFD, FD_CLOEXEC);
  ::fcntl(t->master, F_SETFL, ::fcntl(t->master, F_GETFL) | O_NONBLOCK);
  std::shared_ptr<Terminal> old;
  {
    std::lock_guard lock(g_terms_mutex);
    old = std::exchange(g_terms[{s->id, id}], t);
  }
  if (old) old->finish();  // ended before: its thread is done or about to be
  count("terminals_opened");
  respond(*s, id, "opened", {{"success", true}, {"message", "Terminal opened"}, {"service_id", s->id},
                             {"replay_terminal_output", false}, {"persistent_sessions", kept_for(*s)}});
  t->io = std::thread(run_io, t);
  return json(nullptr);
}

using Body = std::optional<json> (*)(const std::shared_ptr<Session>&, int32_t, const json&);

Behaviour with_terminal(Body body) {
  return [body](const json& a, CallContext&) -> std::optional<json> {
    auto s = session_of(a);
    if (!s) return json(nullptr);
    return body(s, a.at("terminalId").get<int32_t>(), a);
  };
}

std::optional<json> send_input(const std::shared_ptr<Session>& s, int32_t id, const json& a) {
  auto t = find_terminal(*s, id);
  if (!t) {
    not_found(*s, id);
    return json(nullptr);
  }
  {
    std::lock_guard lock(t->m);
    t->pending += a.at("data").get_ref<const std::string&>();
  }
  signal_wake(*t);
  return json(nullptr);
}

std::optional<json> resize(const std::shared_ptr<Session>& s, int32_t id, const json& a) {
  auto t = find_terminal(*s, id);
  if (!t) {
    not_found(*s, id);
    return json(nullptr);
  }
  if (!valid_size(a)) {
    respond(*s, id, "error", {{"message", "Invalid terminal size"}});
    return json(nullptr);
  }
  winsize ws = size_of(a);
  std::lock_guard lock(t->m);
  if (t->master >= 0 && ::ioctl(t->master, TIOCSWINSZ, &ws) != 0)
    respond(*s, id, "error", {{"message", std::strerror(errno)}});
  return json(nullptr);
}

// Hangs up the shell; "closed" follows once it has ended.
void hang_up(Terminal& t, bool kill = false) {
  {
    std::lock_guard lock(t.m);
    t.closing = true;
    t.kill_now = t.kill_now || kill;
  }
  signal_wake(t);
}

std::optional<json> close_terminal(const std::shared_ptr<Session>& s, int32_t id, const json&) {
  auto t = find_terminal(*s, id);
  if (!t) {
    not_found(*s, id);
    return json(nullptr);
  }
  hang_up(*t);
  return json(nullptr);
}

}  // namespace

namespace {

// Kills the shells of the terminals whose key `which` picks and waits for their ends.
template <class Pred>
void end_terminals(Pred which) {
  std::vector<std::shared_ptr<Terminal>> ending;
  {
    std::lock_guard lock(g_terms_mutex);
    for (auto it = g_terms.begin(); it != g_terms.end();) {
      if (which(it->first)) {
        ending.push_back(it->second);
        it = g_terms.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ending) {
    hang_up(*t, true);
    t->finish();
  }
}

}  // namespace

namespace {

// Whether the session keeps its shells when it closes: its toggle "terminal-persistent",
// else the peer's stored option.
bool keeps_shells(Session& s) {
  {
    std::lock_guard lock(s.m);
    const json& t = s.settings["toggles"];
    if (t.is_object() && t.contains("terminal-persistent") && t["terminal-persistent"].is_boolean())
      return t["terminal-persistent"].get<bool>();
  }
  return peer_option(s.peer_id, "terminal-persistent").value_or("") == "Y";
}

}  // namespace

void terminals_end_session(const std::string& session) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(g_terms_mutex);
    for (auto& [key, t] : g_terms)
      if (key.first == session) s = t->s;
  }
  if (s && keeps_shells(*s)) {
    std::vector<std::shared_ptr<Terminal>> reap;  // ended ones, joined without the lock
    {
      std::lock_guard lock(g_terms_mutex);
      for (auto it = g_terms.begin(); it != g_terms.end();) {
        if (it->first.first != session) {
          ++it;
          continue;
        }
        auto t = it->second;
        it = g_terms.erase(it);
        std::lock_guard tl(t->m);
        // A shell whose tab was closed is still hanging up on a slow machine: it goes with
        // the session instead of being kept, and offered again, as a terminal nobody opened.
        if (t->ended || t->closing) {
          reap.push_back(t);
          continue;
        }
        t->detached = true;
        t->s.reset();
        if (auto old = std::exchange(g_kept[{t->peer, t->id}], t)) reap.push_back(old);
        count("terminals_kept");
      }
    }
    for (auto& t : reap) {
      hang_up(*t, true);
      t->finish();
    }
    return;
  }
  end_terminals([&](const auto& key) { return key.first == session; });
}

void terminals_reset() {
  end_terminals([](const auto&) { return true; });
  std::vector<std::shared_ptr<Terminal>> kept;
  {
    std::lock_guard lock(g_terms_mutex);
    for (auto& [key, t] : g_kept) kept.push_back(t);
    g_kept.clear();
  }
  for (auto& t : kept) {
    hang_up(*t, true);
    t->finish();
  }
}

void install_terminal_behaviours() {
  register_behaviour("session_open_terminal", with_terminal(open_terminal));
  register_behaviour("session_send_terminal_input", with_terminal(send_input));
  register_behaviour("session_resize_terminal", with_terminal(resize));
  register_behaviour("session_close_terminal", with_terminal(close_terminal));
}

}  // namespace standin
