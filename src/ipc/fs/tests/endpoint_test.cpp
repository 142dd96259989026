// The endpoint as root on real Unix sockets, with coreutils `stat` and iproute2
// `ss` as independent views of modes, owners, types and the listen backlog.
// Runs as another user or without CAP_CHOWN go through setpriv and the peer
// role of this binary (peer_main.cpp).
#include "config/config.hpp"
#include "config/testing.hpp"
#include "ipc/auth/peer_cred.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "platform/root.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

namespace {

namespace fsys = std::filesystem;
using korvane::testing::ChildProcess;
using korvane::testing::shell;
using korvane::testing::read_file;
using korvane::testing::write_file;

constexpr uid_t kNobody = 65534;
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
// The child stays uid 0 but its program starts without CAP_CHOWN, because root regains
// capabilities at exec only from the inheritable and bounding sets. This separates being root from
// being able to change owners.
const std::vector<std::string> kWithoutChown = {"/usr/bin/setpriv", "--inh-caps=-chown",
                                                "--bounding-set=-chown"};

struct LogLine {
  klog::Level level;
  std::string target;
  std::string message;
};

// One form for the outcome of a run in this process and of a run in a child, so a case's check
// reads both alike. A child's report leaves listener_inode at 0.
struct Report {
  bool ok = false;
  std::string error;
  std::vector<LogLine> logs;
  ino_t listener_inode = 0;  // the returned listener's socket, for runs in this process

  // Lines at `level` under `target` whose message contains `needle`.
  int count(klog::Level level, std::string_view target, std::string_view needle) const {
    int n = 0;
    for (const auto& l : logs)
      if (l.level == level && l.target == target && l.message.find(needle) != std::string::npos) ++n;
    return n;
  }
  int count_level(klog::Level level) const {
    int n = 0;
    for (const auto& l : logs) n += l.level == level;
    return n;
  }
};

// Gives mode, owner and type in one string, such as "711 0 directory". stat without -L describes a
// link itself, so a link shows as "symbolic link", and 2>&1 turns a missing path into a readable
// mismatch.
std::string stat_view(const std::string& path) { return shell("stat -c '%a %u %F' '" + path + "' 2>&1"); }

// The Send-Q column of a listening Unix socket in `ss -xl`, which is its backlog.
// A listener whose file was removed still shows its path, so `inode` picks the
// socket (0: the first listener with that path).
std::optional<std::string> ss_backlog(const std::string& path, ino_t inode = 0) {
  std::istringstream lines(shell("ss -xlH"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    // The fields are type, state, Recv-Q, Send-Q, path and inode, so "u_str LISTEN 0 1024 /x/ipc
    // 4711 * 0" gives "1024". Splitting on white space requires that the path contains none.
    if (w.size() >= 6 && w[4] == path && (inode == 0 || w[5] == std::to_string(inode))) return w[3];
  }
  return std::nullopt;
}

// The pid of the process listening on `path` (SO_PEERCRED of a fresh connection).
std::optional<pid_t> listener_pid(const std::string& path) {
  // A Unix connect completes as soon as the listener's backlog has room, with no accept needed. So
  // this also works on a listener of the same process, whose io_context is not running at that
  // moment. A failed connect gives nothing.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::optional<pid_t> pid;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    if (auto cred = ipc::auth::peer_cred(fd)) pid = cred->pid;
  close(fd);
  return pid;
}

// A socket file with nobody listening on it.
void make_stale_socket(const std::string& path) {
  // Closing a bound socket leaves its file behind, and since listen was never called a probe's
  // connect is refused. The assertion below returns only from this helper, not from the case's
  // setup.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

std::vector<std::pair<std::string, std::string>> peer_env(const std::string& role, const std::string& postfix,
                                                          const std::string& path, bool serve) {
  std::vector<std::pair<std::string, std::string>> env = {{"KORVANE_ENDPOINT_PEER", role},
                                                          {"KORVANE_PEER_POSTFIX", postfix},
                                                          {"KORVANE_PEER_PATH", path},
                                                          {"KORVANE_ROOT_PREFIX", platform::root_prefix()}};
  if (serve) env.emplace_back("KORVANE_PEER_SERVE", "1");
  return env;
}

std::vector<std::string> peer_argv(std::vector<std::string> prefix) {
  prefix.push_back(korvane::testing::self_exe());
  return prefix;
}

// Reads a peer's report up to "OK" or "ERR".
Report read_report(ChildProcess& child) {
  Report run;
  for (;;) {
    std::string line = child.line().value_or("");
    if (line.starts_with("LOG ")) {
      // A log record is "LOG", a level number and a target separated by spaces, then a tab and the
      // message. If "LOG 2 a::b" comes before the tab, the tab sits at index 10, so substr(4, 6)
      // gives "2 a::b"; the message itself may contain spaces.
      auto tab = line.find('\t');
      std::istringstream head(line.substr(4, tab - 4));
      int level = 0;
      std::string target;
      head >> level >> target;
      run.logs.push_back({static_cast<klog::Level>(level), target, line.substr(tab + 1)});
    } else if (line == "OK") {
      run.ok = true;
      return run;
    } else if (line.starts_with("ERR\t")) {
      run.error = line.substr(4);
      return run;
    } else {
      // No line at all is read as an empty one, which lands here and ends the loop with an error.
      run.error = "peer gave no report: " + line;
      return run;
    }
  }
}

enum class Runner { InProcess, AsNobody, WithoutChown };

// What a case's lambdas need to know about its place on disk, filled by make_env. The peers are
// held by pointer, so a reference from start_peer stays valid when another peer is added.
struct Env {
  std::string product;  // PRODUCT_NAME of the case
  std::string tmp;      // the fixed "/tmp" under the test's root prefix
  std::string folder;   // the channel's folder
  std::string socket;   // folder + "/ipc" + postfix
  std::string pid;      // socket + ".pid"
  std::string outside;  // a folder outside the channel, for link targets
  std::vector<std::unique_ptr<ChildProcess>> peers;

  // Starts a peer (this binary) that holds a listener until the test ends.
  ChildProcess& start_peer(const std::vector<std::string>& prefix, const std::string& role,
                           const std::string& postfix, const std::string& path, const std::string& answer = "pair") {
    // Waits for both the report and "READY" before setup goes on. The checks are EXPECT because
    // ASSERT needs a function returning void, and this one returns a reference.
    auto env = peer_env(role, postfix, path, true);
    env.emplace_back("KORVANE_PEER_ANSWER", answer);
    env.emplace_back("KORVANE_PEER_PRODUCT", product);
    peers.push_back(std::make_unique<ChildProcess>(peer_argv(prefix), env, ChildProcess::Input::Pipe));
    ChildProcess& c = *peers.back();
    Report r = read_report(c);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(c.line().value_or(""), "READY");
    return c;
  }
};

// One row of the table. `setup` may be empty but `check` may not, since the test calls it without
// asking. `postfix` picks the channel and `runner` the privileges of the start under test.
struct Case {
  std::string name;
  std::string postfix;
  Runner runner = Runner::InProcess;
  std::function<void(Env&)> setup;
  std::function<void(Env&, const Report&)> check;
  std::string product_extra;  // appended to the product name "Korvane-<name>"
};

// GoogleTest finds this by argument type and prints the name; without it a failing case would be
// shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Gives each case a temporary root, an io_context and a place for returned listeners. The process
// must be root, as the cases change owners and expect uid 0.
class EndpointTest : public korvane::testing::HomeTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // Mirror the real /tmp so that other users can reach and create folders in it.
    fsys::permissions(home_.path(), fsys::perms(0755));
    fsys::permissions(home_.root(), fsys::perms(0755));
    fsys::permissions(home_.root() / "tmp", fsys::perms(01777));
  }

  void TearDown() override { config::test_support::reset_process_state(); }

  // Each case has its own product name, so its own folders.
  Env make_env(const Case& c) {
    Env env;
    env.product = "Korvane-" + c.name + c.product_extra;
    // Must come before ipc_dir, whose result depends on the product name.
    config::PRODUCT_NAME.set(env.product);
    env.tmp = platform::rooted("/tmp");
    // The folder is the one for the uid the endpoint will run as, which for AsNobody is not the
    // test's own.
    env.folder = config::ipc_dir(c.runner == Runner::AsNobody ? kNobody : 0, c.postfix);
    env.socket = env.folder + "/ipc" + c.postfix;
    env.pid = env.socket + ".pid";
    env.outside = (home_.path() / "outside").string();
    fsys::create_directories(env.outside);
    fsys::permissions(env.outside, fsys::perms(01777));
    return env;
  }

  Report run_case(const Case& c, const Env& env) {
    if (c.runner == Runner::InProcess) return run_here(c.postfix);
    auto child_env = peer_env("listen", c.postfix, "", false);
    child_env.emplace_back("KORVANE_PEER_PRODUCT", env.product);
    ChildProcess child(peer_argv(c.runner == Runner::AsNobody ? kAsNobody : kWithoutChown), child_env,
                       ChildProcess::Input::Pipe);
    Report r = read_report(child);
    child.finish();
    return r;
  }

  // Runs the endpoint in this process; a returned listener stays open until the test ends.
  Report run_here(const std::string& postfix) {
    Report r;
    klog::ScopedCapture capture;
    std::optional<ipc::Outcome<ipc::Listener>> result;
    boost::asio::co_spawn(ctx_, ipc::new_listener(postfix),
                          [&](std::exception_ptr, ipc::Outcome<ipc::Listener> o) { result = std::move(o); });
    // run() leaves the context stopped once it is out of work; restart() clears that, and without
    // it a second run() would return at once.
    ctx_.restart();
    ctx_.run();
    for (const auto& l : capture.lines()) r.logs.push_back({l.level, l.target, l.message});
    if (!result) {
      r.error = "no result";
    } else if (*result) {
      r.ok = true;
      // Moving the listener into the fixture keeps its socket open, so the checks can still
      // connect to it and see it in `ss`.
      listeners_.push_back(std::move(result->value()));
      struct stat st {};
      // fstat on the descriptor gives the socket's own inode, the number `ss` prints. The socket
      // file has a different one.
      if (fstat(listeners_.back().native_handle(), &st) == 0) r.listener_inode = st.st_ino;
    } else {
      r.error = result->error();
    }
    return r;
  }

  boost::asio::io_context ctx_;
  // Declared after ctx_, so the listeners are destroyed before the context they were made on.
  std::vector<ipc::Listener> listeners_;
};

constexpr std::string_view kIpc = "zidizezaro::ipc";
constexpr std::string_view kFs = "zidizezaro::ipc::ipc_fs";
using L = klog::Level;

// A listener of this process, visible to `ss -xl` with its backlog, with the pid file beside it.
void expect_serving(const Env& env, const std::string& folder_view, const std::string& socket_view,
                    const Report& run) {
  // Fits only runs in this process as root, since it expects this process's pid and owner 0. A
  // failed assertion returns from this helper alone, and the calling check goes on.
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(stat_view(env.folder), folder_view);
  EXPECT_EQ(stat_view(env.socket), socket_view);
  // The kernel limits a backlog to net.core.somaxconn, so the host must allow at least 1024 for
  // this to hold.
  EXPECT_EQ(ss_backlog(env.socket, run.listener_inode), std::optional<std::string>("1024"));
  EXPECT_EQ(listener_pid(env.socket), std::optional<pid_t>(getpid()));
  EXPECT_EQ(stat_view(env.pid), "600 0 regular file");
  EXPECT_EQ(read_file(env.pid), std::to_string(getpid()));
  EXPECT_EQ(run.count_level(L::Warn) + run.count_level(L::Error), 0);
}

// Builds the table before a fixture exists. The lambdas therefore get their paths from Env when
// the case runs, and those made in loops capture their strings by value because the loop variables
// are gone by then.
std::vector<Case> cases() {
  std::vector<Case> v;

  // First starts create everything with the channel's modes.
  v.push_back({"first-service", "_service", Runner::InProcess, nullptr, [](Env& env, const Report& run) {
                 expect_serving(env, "711 0 directory", "666 0 socket", run);
                 EXPECT_EQ(run.count(L::Info, kIpc, "Started protected ipc service server: postfix=_service"), 1);
               }});
  v.push_back({"first-uinput", "_uinput_kbd", Runner::InProcess, nullptr, [](Env& env, const Report& run) {
                 expect_serving(env, "711 0 directory", "666 0 socket", run);
                 EXPECT_EQ(run.count(L::Info, kIpc, "Started ipc_uinput_kbd server at path: " + env.socket), 1);
               }});
  v.push_back({"first-main", "", Runner::InProcess, nullptr, [](Env& env, const Report& run) {
                 expect_serving(env, "700 0 directory", "600 0 socket", run);
                 EXPECT_EQ(run.count(L::Info, kIpc, "Started ipc server at path: " + env.socket), 1);
               }});
  v.push_back({"first-nobody", "", Runner::AsNobody, nullptr, [](Env& env, const Report& run) {
                 // expect_serving does not fit here: it wants owner 0 and this process's pid,
                 // while the child ran as 65534.
                 ASSERT_TRUE(run.ok) << run.error;
                 EXPECT_EQ(stat_view(env.folder), "700 65534 directory");
                 EXPECT_EQ(stat_view(env.socket), "600 65534 socket");
                 EXPECT_EQ(stat_view(env.pid), "600 65534 regular file");
               }});

  // A wrong mode is repaired; a repaired protected folder is scrubbed, even of a live listener.
  v.push_back({"mode-repair", "_service", Runner::InProcess,
               [](Env& env) {
                 // 0755 differs from 0711, so the folder counts as repaired and no probe is made.
                 // remove_stale_socket then takes the socket file, and scrub takes the empty
                 // directory under the pid name.
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0755);
                 make_stale_socket(env.socket);
                 fsys::create_directory(env.pid);  // only a scrub removes this
               },
               [](Env& env, const Report& run) { expect_serving(env, "711 0 directory", "666 0 socket", run); }});
  v.push_back({"mode-repair-live", "_service", Runner::InProcess,
               [](Env& env) {
                 // The repaired mode rules out a probe, so the peer's socket file is unlinked
                 // while the peer goes on listening. `ss` can then show two listeners with one
                 // path, and only the inode tells them apart.
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0777);
                 env.start_peer({}, "bind", "", env.socket);
               },
               [](Env& env, const Report& run) { expect_serving(env, "711 0 directory", "666 0 socket", run); }});
  v.push_back({"mode-repair-main", "", Runner::InProcess,
               [](Env& env) {
                 // On this unprotected postfix a repair does not skip the probe. It fails here for
                 // want of a listener, and the leftovers are then removed. The sticky bit in 01755
                 // must go as well.
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 01755);
                 make_stale_socket(env.socket);
               },
               [](Env& env, const Report& run) { expect_serving(env, "700 0 directory", "600 0 socket", run); }});

  // A foreign owner: given to root on a protected postfix (and scrubbed), refused elsewhere.
  v.push_back({"foreign-service", "_service", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 // The mode is already right, so the changed owner alone marks the folder as
                 // repaired.
                 chmod(env.folder.c_str(), 0711);
                 chown(env.folder.c_str(), kNobody, kNobody);
                 // The folder's owner listens there and would answer the probe.
                 env.start_peer(kAsNobody, "bind", "", env.socket);
               },
               [](Env& env, const Report& run) {
                 expect_serving(env, "711 0 directory", "666 0 socket", run);
                 EXPECT_EQ(shell("stat -c %g '" + env.folder + "'"), "65534");  // group unchanged
               }});
  v.push_back({"foreign-main", "", Runner::InProcess,
               [](Env& env) {
                 // Root could change the owner, but prepare_parent_dir does so only for protected
                 // postfixes. The error comes before the mode step, and the stat below confirms
                 // that the folder kept its mode and owner.
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0700);
                 chown(env.folder.c_str(), kNobody, kNobody);
               },
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.error, fmt::format("unsafe ipc parent owner, postfix=, expected uid 0, got 65534: {}",
                                                  env.folder));
                 EXPECT_EQ(stat_view(env.folder), "700 65534 directory");
               }});
  v.push_back({"nobody-in-root-folder", "", Runner::AsNobody,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 // The folder has to be readable for uid 65534: with 0700 the open itself would
                 // fail, and the owner check would never be reached.
                 chmod(env.folder.c_str(), 0755);
               },
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.error, fmt::format("unsafe ipc parent owner, postfix=, expected uid 65534, got 0: {}",
                                                  env.folder));
                 EXPECT_EQ(stat_view(env.folder), "755 0 directory");
               }});
  v.push_back({"chown-refused", "_service", Runner::WithoutChown,
               [](Env& env) {
                 // fchown fails and is only logged; the recorded owner stays 65534, so the owner
                 // check right after it ends the start with its own error.
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0711);
                 chown(env.folder.c_str(), kNobody, kNobody);
               },
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.count(L::Warn, kFs,
                                     fmt::format("Failed to chown ipc parent dir, parent={}, postfix=_service, "
                                                 "expected_uid=0, rc=-1, err=Os {{ code: 1, kind: PermissionDenied, "
                                                 "message: \"Operation not permitted\" }}",
                                                 env.folder)),
                           1);
                 EXPECT_EQ(run.error, fmt::format("unsafe ipc parent owner, postfix=_service, expected uid 0, got "
                                                  "65534: {}",
                                                  env.folder));
               }});

  // Links are never followed.
  v.push_back({"folder-link", "_service", Runner::InProcess,
               [](Env& env) {
                 // O_DIRECTORY together with O_NOFOLLOW reports a link as "Not a directory", even
                 // one that leads to a directory. The target keeping mode 0755 and staying empty
                 // shows that no step went through the link.
                 fsys::create_directory(env.outside + "/target");
                 chmod((env.outside + "/target").c_str(), 0755);
                 fsys::create_directory_symlink(env.outside + "/target", env.folder);
               },
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.error, fmt::format("failed to open ipc parent dir (no-follow): postfix=_service, "
                                                  "parent={}, err=Not a directory (os error 20)",
                                                  env.folder));
                 EXPECT_EQ(stat_view(env.outside + "/target"), "755 0 directory");
                 EXPECT_TRUE(fsys::is_empty(env.outside + "/target"));
               }});
  v.push_back({"socket-link", "", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0700);
                 write_file(env.outside + "/victim", "victim");
                 // lstat sees a link, not a socket, so no connection is tried; unlinkat then
                 // removes the link and leaves its target.
                 fsys::create_symlink(env.outside + "/victim", env.socket);
               },
               [](Env& env, const Report& run) {
                 expect_serving(env, "700 0 directory", "600 0 socket", run);
                 EXPECT_EQ(read_file(env.outside + "/victim"), "victim");
               }});
  v.push_back({"socket-link-to-live", "", Runner::InProcess,
               [](Env& env) {
                 // A probe through the link would find a live server and keep it. Since the link
                 // itself is examined, it is replaced by a new socket.
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0700);
                 env.start_peer({}, "bind", "", env.outside + "/live");
                 fsys::create_symlink(env.outside + "/live", env.socket);
               },
               [](Env& env, const Report& run) {
                 expect_serving(env, "700 0 directory", "600 0 socket", run);
                 // 755 is what a bind under umask 022 gives, so the chmod to 0600 did not reach
                 // this socket.
                 EXPECT_EQ(stat_view(env.outside + "/live"), "755 0 socket");
                 EXPECT_EQ(listener_pid(env.outside + "/live"), std::optional<pid_t>(env.peers[0]->pid()));
               }});
  v.push_back({"pid-link", "", Runner::InProcess,
               [](Env& env) {
                 // The mode set here is already right for this channel, so nothing is scrubbed and
                 // the link is still there when write_pid_file refuses it.
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0700);
                 write_file(env.outside + "/victim", "victim");
                 fsys::create_symlink(env.outside + "/victim", env.pid);
               },
               [](Env& env, const Report& run) {
                 ASSERT_TRUE(run.ok) << run.error;
                 EXPECT_EQ(read_file(env.outside + "/victim"), "victim");
                 EXPECT_EQ(stat_view(env.pid), "777 0 symbolic link");
                 EXPECT_EQ(run.count(L::Warn, kFs,
                                     fmt::format("Failed to write pid file for postfix '', path='{}', err=failed to "
                                                 "open pid file with no-follow '{}': Too many levels of symbolic "
                                                 "links (os error 40)",
                                                 env.pid, env.pid)),
                           1);
               }});
  v.push_back({"pid-link-scrubbed", "_service", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 // 0700 is wrong for a protected folder, which triggers the scrub; that unlinks
                 // the link before the pid file is written.
                 chmod(env.folder.c_str(), 0700);
                 write_file(env.outside + "/victim", "victim");
                 fsys::create_symlink(env.outside + "/victim", env.pid);
               },
               [](Env& env, const Report& run) {
                 expect_serving(env, "711 0 directory", "666 0 socket", run);
                 EXPECT_EQ(read_file(env.outside + "/victim"), "victim");
               }});

  // A live server of our own keeps its socket, whatever the pid file says; the bind then fails.
  for (std::string pid_text : {"", "junk", "0", "  PID \n"}) {
    // The texts take different ways through the pid hint: an empty one leaves the file as it is,
    // "junk" does not parse, "0" parses but is skipped, and "  PID \n" becomes the peer's pid with
    // white space to trim. The peer is found each time, at the latest by the probe that needs no
    // hint.
    for (std::string postfix : {"", "_uinput_live"}) {
      // The table's current size keeps the names unique. GoogleTest rejects duplicates, and the
      // name also forms the product name and so the folder.
      std::string name = "live" + postfix + "-" + std::to_string(v.size());
      v.push_back({name, postfix, Runner::InProcess,
                   [postfix, pid_text](Env& env) {
                     ChildProcess& peer = env.start_peer({}, "listen", postfix, env.socket);
                     if (!pid_text.empty()) {
                       std::string text = pid_text;
                       if (auto at = text.find("PID"); at != std::string::npos)
                         text.replace(at, 3, std::to_string(peer.pid()));
                       write_file(env.pid, text);
                     }
                   },
                   [postfix](Env& env, const Report& run) {
                     EXPECT_EQ(run.error, "Address already in use (os error 98)");
                     EXPECT_EQ(run.count(L::Error, kIpc,
                                         fmt::format("Failed to start ipc{} server at path {}: Address already in use "
                                                     "(os error 98)",
                                                     postfix, env.socket)),
                               1);
                     EXPECT_EQ(listener_pid(env.socket), std::optional<pid_t>(env.peers[0]->pid()));
                   }});
    }
  }

  // On "_service" only a server that answers a configuration fetch with records is alive.
  v.push_back({"live-service", "_service", Runner::InProcess,
               [](Env& env) { env.start_peer({}, "listen", "_service", ""); },
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.error, "Address already in use (os error 98)");
                 EXPECT_EQ(listener_pid(env.socket), std::optional<pid_t>(env.peers[0]->pid()));
                 // The start ended at the bind, before write_pid_file, so the file still names the
                 // peer.
                 EXPECT_EQ(read_file(env.pid), std::to_string(env.peers[0]->pid()));
               }});
  for (std::string answer : {"empty", "silent"}) {
    // These peers run as root, so the file's owner and the uid check pass and only the
    // configuration fetch rules them out.
    v.push_back({"service-" + answer, "_service", Runner::InProcess,
                 [answer](Env& env) { env.start_peer({}, "listen", "_service", "", answer); },
                 [](Env& env, const Report& run) {
                   expect_serving(env, "711 0 directory", "666 0 socket", run);
                 }});
  }

  // Listeners that are not our own server count as gone: a socket file of another
  // user, and a socket of ours whose listening process belongs to another user.
  v.push_back({"foreign-socket-file", "_uinput_x", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0711);
                 env.start_peer({}, "bind", "", env.socket);
                 // The peer itself is root and would pass the uid check. lchown changes only the
                 // file's owner, so the probe already stops after lstat, before a connection is
                 // made.
                 lchown(env.socket.c_str(), kNobody, kNobody);
               },
               [](Env& env, const Report& run) { expect_serving(env, "711 0 directory", "666 0 socket", run); }});
  v.push_back({"foreign-listener", "_uinput_x", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0711);
                 // A peer running as nobody cannot create files in a root-owned 0711 folder, so it
                 // binds elsewhere and root moves the file in. Connecting goes by the file, not
                 // the name it was bound under, so the new path still reaches the peer. The file
                 // then looks like root's, and only peer_cred reveals uid 65534.
                 env.start_peer(kAsNobody, "bind", "", env.outside + "/theirs");
                 fsys::rename(env.outside + "/theirs", env.socket);
                 lchown(env.socket.c_str(), 0, 0);
               },
               [](Env& env, const Report& run) { expect_serving(env, "711 0 directory", "666 0 socket", run); }});

  // Leftovers without a server are removed; the pid file is only a hint.
  v.push_back({"stale", "", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0700);
                 make_stale_socket(env.socket);
                 // Larger than any pid Linux hands out, so /proc has no such entry and
                 // process_name gives nothing. The direct probe is then refused.
                 write_file(env.pid, "999999999");
               },
               [](Env& env, const Report& run) { expect_serving(env, "700 0 directory", "600 0 socket", run); }});

  // What cannot hold the pid file gives one warning; the listener is still returned.
  v.push_back({"pid-dir", "", Runner::InProcess,
               [](Env& env) {
                 // create_directories makes the channel folder too. Giving it the right mode keeps
                 // it from being repaired, as a scrub would remove the empty directory.
                 fsys::create_directories(env.pid);
                 chmod(env.folder.c_str(), 0700);
               },
               [](Env& env, const Report& run) {
                 ASSERT_TRUE(run.ok) << run.error;
                 EXPECT_EQ(ss_backlog(env.socket), std::optional<std::string>("1024"));
                 EXPECT_EQ(run.count_level(L::Warn), 1);
                 EXPECT_EQ(run.count(L::Warn, kFs,
                                     fmt::format("Failed to write pid file for postfix '', path='{}', err=failed to "
                                                 "open pid file with no-follow '{}': Is a directory (os error 21)",
                                                 env.pid, env.pid)),
                           1);
               }});
  v.push_back({"pid-fifo", "", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0700);
                 // Opening a FIFO normally waits for the other end. With O_NONBLOCK the open for
                 // reading succeeds and the FIFO is rejected as not regular, while the open for
                 // writing has no reader and fails with ENXIO, error 6.
                 mkfifo(env.pid.c_str(), 0600);
               },
               [](Env& env, const Report& run) {
                 ASSERT_TRUE(run.ok) << run.error;
                 EXPECT_EQ(stat_view(env.pid), "600 0 fifo");
                 EXPECT_EQ(run.count_level(L::Warn), 1);
                 EXPECT_EQ(run.count(L::Warn, kFs, "No such device or address (os error 6)"), 1);
               }});
  v.push_back({"pid-foreign", "", Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0700);
                 // The content must survive: write_pid_file truncates only after its owner check,
                 // so "1" is still there afterwards.
                 write_file(env.pid, "1");
                 chown(env.pid.c_str(), kNobody, kNobody);
               },
               [](Env& env, const Report& run) {
                 ASSERT_TRUE(run.ok) << run.error;
                 EXPECT_EQ(read_file(env.pid), "1");
                 EXPECT_EQ(run.count(L::Warn, kFs,
                                     fmt::format("pid file owner mismatch: expected uid 0, got 65534 for '{}'", env.pid)),
                           1);
               }});

  // Paths that cannot be a socket address, or that are no folder.
  v.push_back({"long", "", Runner::InProcess, nullptr,
               [](Env& env, const Report& run) {
                 // sun_path has to hold the path and its terminating NUL, so a path as long as the
                 // array is already too long. The product name alone is 113 characters, above the
                 // 108 that Linux provides.
                 ASSERT_GE(env.socket.size(), sizeof(sockaddr_un{}.sun_path));
                 EXPECT_EQ(run.error, "path must be shorter than SUN_LEN");
                 EXPECT_EQ(run.count(L::Error, kIpc,
                                     fmt::format("Failed to start ipc server at path {}: path must be shorter than SUN_LEN",
                                                 env.socket)),
                           1);
                 EXPECT_FALSE(fsys::exists(env.socket));
               },
               "-" + std::string(100, 'x')});
  // open_dir_nofollow answers EINVAL before any system call, and since that is not ENOENT no mkdir
  // is tried. The explicit length 2 in the last argument keeps the NUL, where a plain literal
  // would end.
  v.push_back({"nul-in-folder", "", Runner::InProcess, nullptr,
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.error, fmt::format("failed to open ipc parent dir (no-follow): postfix=, parent={}, "
                                                  "err=Invalid argument (os error 22)",
                                                  env.folder));
                 EXPECT_FALSE(fsys::exists(env.tmp + "/Korvane-nul-in-folder-"));  // not cut at the NUL
               },
               std::string("-\0", 2)});
  // The length of 10 covers eight characters, the NUL and the x. The bait has the name that a path
  // cut at the NUL would hit, so its unchanged text shows that nothing was removed or replaced
  // there.
  v.push_back({"nul-in-name", std::string("_uinput_\0x", 10), Runner::InProcess,
               [](Env& env) {
                 fsys::create_directory(env.folder);
                 chmod(env.folder.c_str(), 0711);
                 write_file(env.folder + "/ipc_uinput_", "bait");
               },
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.error, "path must not contain a NUL byte");
                 EXPECT_EQ(read_file(env.folder + "/ipc_uinput_"), "bait");
               }});
  v.push_back({"folder-is-file", "", Runner::InProcess,
               [](Env& env) { write_file(env.folder, "x"); },
               [](Env& env, const Report& run) {
                 EXPECT_EQ(run.error, fmt::format("failed to open ipc parent dir (no-follow): postfix=, parent={}, "
                                                  "err=Not a directory (os error 20)",
                                                  env.folder));
               }});
  return v;
}

TEST_P(EndpointTest, Prepares) {
  const Case& c = GetParam();
  // make_env comes first since setup and the run need its paths and product name. env outlives the
  // check, so the peers it owns are still there while the check looks at their sockets.
  Env env = make_env(c);
  if (c.setup) c.setup(env);
  Report r = run_case(c, env);
  c.check(env, r);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointTest, ::testing::ValuesIn(cases()), [](const auto& param_info) {
  std::string n;
  // GoogleTest allows only letters, digits and underscores in test names, so "first-main" becomes
  // "first_main". The cast is needed because isalnum is undefined for negative char values.
  for (char ch : param_info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

}  // namespace
