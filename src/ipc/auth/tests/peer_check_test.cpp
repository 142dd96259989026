/*
 * Tests the peer checks through authorize_peer and its parts, with the console owner, our own
 * executable path and the clock replaced where a case needs it. Executable rules run against real
 * processes, started from copies of /bin/sleep in a temporary home, so /proc supplies their paths.
 * Verdicts are compared together with the captured warning lines. The platform functions and the
 * limiter are process-wide, so the fixture resets them before and after each test.
 */
#include "ipc/auth/peer_check.hpp"

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using ipc::auth::PeerIds;
using Clock = std::chrono::steady_clock;

// Stops just before the ids, so that each test appends the peer_uid and active_uid it expects.
constexpr std::string_view kUserLine =
    "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, ";
constexpr std::string_view kExeLine =
    "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch";

// A process running `exe` ("sleep 30") for the life of the object.
class Running {
 public:
  explicit Running(const stdfs::path& exe) {
    std::string path = exe.string();
    char arg1[] = "30";
    char* argv[] = {path.data(), arg1, nullptr};
    // The pid is unspecified after a failed spawn, so it is put back to -1, which tests detect by
    // pid() > 0.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Running() {
    // The guard matters: kill with pid -1 would signal every process this one may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the killed child, which would otherwise stay a zombie until the test program ends.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PeerCheckTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    ipc::auth::reset_peer_platform();
    ipc::auth::rejection_limiter().reset();
    // Has to follow reset(), which puts the steady clock back. From here time moves only when a
    // test changes now_.
    ipc::auth::rejection_limiter().set_clock([this] { return now_; });
  }
  void TearDown() override {
    ipc::auth::reset_peer_platform();
    // Also drops the clock that captured this fixture, which would dangle once the fixture is
    // destroyed.
    ipc::auth::rejection_limiter().reset();
    config::test_support::reset_process_state();
  }
  void console(std::optional<uid_t> owner) {
    ipc::auth::peer_platform().console_owner = [owner] { return owner; };
  }
  // Replaces only the raw path; current_executable still canonicalizes it, so the file must exist
  // for a check to get past that step.
  void own_exe(const stdfs::path& p) {
    ipc::auth::peer_platform().current_exe_path = [p]() -> ipc::Outcome<std::string> { return p.string(); };
  }
  // A copy of /bin/sleep at `p`.
  stdfs::path sleeper(const stdfs::path& p) {
    stdfs::create_directories(p.parent_path());
    stdfs::copy_file("/bin/sleep", p, stdfs::copy_options::overwrite_existing);
    return p;
  }

  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
  klog::ScopedCapture log_;
};

TEST_F(PeerCheckTest, UserCheckAdmitsRootAndTheConsoleOwnerOnly) {
  // The executable part passes: this process checks itself.
  const PeerIds self_root{getpid(), 0};
  struct Case {
    std::optional<uid_t> peer_uid;
    std::optional<uid_t> console;
    bool pass;
    std::string_view logged;  // "" when it passes
  };
  // Root passes even with no console owner, and another uid only when it equals the owner. An
  // absent peer uid is refused, yet its line still names the console owner.
  const Case cases[] = {
      {0, std::nullopt, true, ""},
      {0, 501, true, ""},
      {65534, 65534, true, ""},
      {65534, 0, false, "peer_uid=Some(65534), active_uid=Some(0)"},
      {65534, std::nullopt, false, "peer_uid=Some(65534), active_uid=None"},
      {std::nullopt, 0, false, "peer_uid=None, active_uid=Some(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ipc::auth::optional_id(c.peer_uid) + " console " + ipc::auth::optional_id(c.console));
    // now_ stands still in this test, so without a fresh limiter the second refusal would be quiet
    // and its expected line missing.
    ipc::auth::rejection_limiter().reset();
    ipc::auth::rejection_limiter().set_clock([this] { return now_; });
    log_.clear();
    console(c.console);
    // The pid is our own, so both executable paths are the same and the verdict rests on the uid
    // alone.
    EXPECT_EQ(ipc::auth::authorize_peer("_service", PeerIds{self_root.pid, c.peer_uid}), c.pass);
    auto lines = log_.lines();
    if (c.pass) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, klog::Level::Warn);
      EXPECT_EQ(lines[0].target, "zidizezaro::ipc::ipc_auth");
      EXPECT_EQ(lines[0].message, std::string(kUserLine) + std::string(c.logged));
    }
  }
}

TEST_F(PeerCheckTest, LimiterWritesOneLinePerIntervalWithTheCountOfQuietOnes) {
  console(0);
  const PeerIds stranger{getpid(), 65534};
  // The attempts fall at 0, 0.4 and so on up to 3.6 s: the first is logged and the other nine are
  // only counted.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(ipc::auth::authorize_peer("_service", stranger));
    now_ += std::chrono::milliseconds(400);  // all within 5 s of the first line
  }
  ASSERT_EQ(log_.lines().size(), 1u);
  // A count of 1 is written without the "(xN)" suffix.
  EXPECT_EQ(log_.lines()[0].message.find(" (x"), std::string::npos);

  // The first line was at t0; t0 + 4.999 s is still quiet, t0 + 5 s reports 10 (nine + itself).
  now_ = Clock::time_point(std::chrono::hours(1000)) + std::chrono::milliseconds(4999);
  EXPECT_FALSE(ipc::auth::authorize_peer("_service", stranger));
  EXPECT_EQ(log_.lines().size(), 1u);
  now_ += std::chrono::milliseconds(1);
  EXPECT_FALSE(ipc::auth::authorize_peer("_service", stranger));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Eleven is the nine quiet ones of the loop, the one at 4.999 s and this one at 5 s.
  EXPECT_EQ(lines[1].message,
            std::string(kUserLine) + "peer_uid=Some(65534), active_uid=Some(0) (x11)");

  // A lone rejection long after is reported alone again.
  now_ += std::chrono::seconds(60);
  EXPECT_FALSE(ipc::auth::authorize_peer("_service", stranger));
  // The report before set the count back to zero, so this one counts 1 and has no suffix.
  EXPECT_EQ(log_.lines().back().message,
            std::string(kUserLine) + "peer_uid=Some(65534), active_uid=Some(0)");
}

TEST_F(PeerCheckTest, LimiterReportsTenAfterNineQuietRejections) {
  ipc::auth::RejectionLimiter limiter([this] { return now_; });
  EXPECT_EQ(limiter.note_rejection(), 1u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(limiter.note_rejection(), std::nullopt);
  now_ += std::chrono::seconds(5);
  // Nine quiet ones plus this one make 10. Exactly 5 s is enough, since only a shorter gap keeps
  // the limiter quiet.
  EXPECT_EQ(limiter.note_rejection(), 10u);
}

TEST_F(PeerCheckTest, PeerExecutableIsCanonicalAndDeletedBinariesFail) {
  const auto dir = home_.path() / "bin";
  const auto exe = sleeper(dir / "tool");
  stdfs::create_symlink(exe, dir / "link");
  const auto canonical = stdfs::canonical(exe).string();
  {
    // Started through a symlink, the process must still be reported under the path of the real
    // file.
    Running through_link(dir / "link");
    auto r = ipc::auth::check_peer_executable(through_link.pid());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), canonical);
  }
  {
    const auto gone = sleeper(dir / "gone");
    Running running(gone);
    ASSERT_GT(running.pid(), 0);
    // The process keeps running without its file; from now on its /proc link reads as the old path
    // plus " (deleted)", which realpath cannot find.
    stdfs::remove(gone);
    auto r = ipc::auth::check_peer_executable(running.pid());
    ASSERT_FALSE(r);
    // rfind from position 0 tests for a prefix, so text after the system error would not fail the
    // test.
    EXPECT_EQ(r.error().rfind("Failed to canonicalize peer executable path '" + (dir / "gone").string() +
                                  " (deleted)': No such file or directory (os error 2)",
                              0),
              0u)
        << r.error();
  }
  // A process that does not exist.
  ipc::auth::peer_platform().process_path = [](pid_t) { return std::nullopt; };
  // The replaced process_path ignores its argument, so it does not matter whether a process 77
  // exists.
  auto r = ipc::auth::check_peer_executable(77);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to query peer process path from pid 77");
}

TEST_F(PeerCheckTest, ExecutableRulesOnRealProcesses) {
  config::PRODUCT_NAME.set("Prodx");
  const auto app = home_.path() / "app";
  const auto daemon = sleeper(app / "service");
  sleeper(app / "Prodx");
  sleeper(app / "prodx");
  sleeper(app / "other");
  sleeper(home_.path() / "elsewhere" / "service");
  stdfs::create_symlink(daemon, home_.path() / "service-link");
  // Makes this test process stand for the daemon: peers are compared with app/service and not with
  // the test binary.
  own_exe(daemon);

  struct Case {
    stdfs::path peer;
    std::string_view postfix;
    bool pass;
  };
  // The link passes because it resolves to the daemon itself. Prodx passes as a sibling on
  // "_service" only, prodx fails by case, other by name, and elsewhere/service by its folder
  // despite the right name.
  const Case cases[] = {
      {daemon, "_service", true},
      {daemon, "_uinput_1", true},
      {home_.path() / "service-link", "_service", true},
      {app / "Prodx", "_service", true},
      {app / "Prodx", "_uinput_1", false},
      {app / "prodx", "_service", false},
      {app / "other", "_service", false},
      {home_.path() / "elsewhere" / "service", "_service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.string() + " on " + std::string(c.postfix));
    log_.clear();
    Running peer(c.peer);
    ASSERT_GT(peer.pid(), 0);
    // uid 0 settles the user check, so only the executable rule decides.
    EXPECT_EQ(ipc::auth::authorize_peer(c.postfix, PeerIds{peer.pid(), 0}), c.pass);
    if (!c.pass) {
      auto lines = log_.lines();
      // Refusals follow one another while now_ stands still, and each must still give its own
      // line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].target, "zidizezaro::ipc::ipc_auth");
      EXPECT_EQ(lines[0].message,
                fmt::format("{}: postfix={}, peer_pid=Some({}), err=Peer executable path mismatch on ipc "
                            "channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                            kExeLine, c.postfix, peer.pid(), c.postfix, peer.pid(),
                            stdfs::canonical(c.peer).string(), stdfs::canonical(daemon).string()));
    }
  }
}

TEST_F(PeerCheckTest, ExecutableErrorsAreLoggedWithoutTheLimiter) {
  // Two missing pids in a row: both logged, the limiter does not apply here.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(ipc::auth::authorize_peer("_service", PeerIds{std::nullopt, 0}));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message, std::string(kExeLine) +
                                  ": postfix=_service, peer_pid=None, err=Failed to resolve peer pid on ipc "
                                  "channel '_service'");

  log_.clear();
  ipc::auth::peer_platform().current_exe_path = []() -> ipc::Outcome<std::string> {
    return ipc::Failure{"Permission denied (os error 13)"};
  };
  // The peer's path is resolved first and succeeds for our own pid, so the error comes from the
  // replaced function.
  EXPECT_FALSE(ipc::auth::authorize_peer("_service", PeerIds{getpid(), 0}));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].message.find(
                "err=Failed to resolve current executable path: Permission denied (os error 13)"),
            std::string::npos);
}

TEST_F(PeerCheckTest, PeerIdsComeFromTheSocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A socketpair carries the credentials of the process that made it, so the peer seen here is
  // this process.
  auto ids = ipc::auth::read_peer_ids(sv[0]);
  EXPECT_EQ(ids.pid, getpid());
  EXPECT_EQ(ids.uid, geteuid());
  close(sv[0]);
  close(sv[1]);
  // getsockopt fails on descriptor -1, which must leave both ids absent rather than zero.
  auto none = ipc::auth::read_peer_ids(-1);
  EXPECT_FALSE(none.pid);
  EXPECT_FALSE(none.uid);
}

}  // namespace
