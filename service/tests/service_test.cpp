// The built `service` program, started as the launch manager or the update script
// starts it, under a root prefix and HOME of the test's own.
#include "platform/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::write_file;

// Runs the built program as a child process under a temporary root and HOME, then judges it by
// exit status, output, log text and the files it leaves. Short tool runs go through run(), daemon
// runs through daemon_threads() or a spawn of the test's own, which must then end its child
// itself.
class ServiceProgram : public korvane::testing::HomeTest {
 protected:
  // The two folders the definitions are written into; the tests list or read them afterwards.
  void SetUp() override {
    fs::create_directories(home_.root() / "Library/LaunchDaemons");
    fs::create_directories(home_.root() / "Library/LaunchAgents");
  }

  // HOME and the root prefix keep the program's files inside the test's folders.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"HOME=" + (home_.path() / "home").string(),
                                    "KORVANE_ROOT_PREFIX=" + home_.root().string()};
    // A std::string cannot be built from a null pointer, so PATH is passed on only when it is set.
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    return env;
  }
  // Both inserts go to the front, so the later one ends up first: the command line is prefix,
  // program, args. A prefix can thus be a launcher that starts the program under another identity.
  platform::RunResult run(std::vector<std::string> args, std::vector<std::string> prefix = {}) const {
    args.insert(args.begin(), KORVANE_SERVICE_PROGRAM);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return platform::run(args, {.environment = environment()});
  }
  fs::path daemon_plist() const { return home_.root() / "Library/LaunchDaemons/com.pellund.Korvane_service.plist"; }
  fs::path agent_plist() const { return home_.root() / "Library/LaunchAgents/com.pellund.Korvane_server.plist"; }

  // Starts the daemon, waits (bounded) until its scheduler thread has its name, then
  // ends it. Returns the names of its threads as seen while it ran.
  std::vector<std::string> daemon_threads(std::vector<std::string> args,
                                         const std::function<bool()>& also_wait_for = [] { return true; }) {
    args.insert(args.begin(), KORVANE_SERVICE_PROGRAM);
    auto child = platform::Child::spawn(args, {.null_stdio = true, .environment = environment()});
    EXPECT_TRUE(child);
    if (!child) return {};
    std::vector<std::string> names;
    // Up to 500 rounds with 10 ms sleeps, at least 5 s. The names are collected afresh each round,
    // so the result is the last look and not a sum of all looks.
    for (int i = 0; i < 500; ++i) {
      names.clear();
      std::error_code ec;
      // On Linux each thread has a folder under task, and its comm file holds the name followed by
      // a newline. With the error code, a process that is already gone gives an empty listing
      // instead of an exception.
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/task", ec)) {
        std::string comm = read_file(t.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.push_back(comm);
      }
      // The name has exactly 15 characters, the longest a Linux thread name can be; a longer one
      // would never be seen here in full.
      bool named = std::find(names.begin(), names.end(), "korvane-auto-up") != names.end();
      // A child that has ended also stops the loop, so an early exit is reported at once. Running
      // out of rounds is not reported here: callers check the names or the log themselves.
      if ((named && also_wait_for()) || child->try_wait()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(child->try_wait()) << "the daemon ended by itself";
    child->kill(SIGTERM);
    // The daemon is expected to die of the signal itself, not to catch it and exit with a code.
    EXPECT_EQ(child->wait().signal, SIGTERM);
    return names;
  }
};

// Prints the first key and then three values. plistlib keeps the file's order, so list(d)[0] shows
// which key was written first, and a missing StandardErrorPath prints as None.
std::string plist_labels(const fs::path& p) {
  return korvane::testing::run_python(
      "import plistlib, sys\n"
      "d = plistlib.load(sys.stdin.buffer)\n"
      "print(list(d)[0], d['Label'], d['AssociatedBundleIdentifiers'], d.get('StandardErrorPath'))\n",
      read_file(p));
}

TEST_F(ServiceProgram, WritePlistsWritesBothDefinitionsSilentlyAndIdenticallyOnRepeat) {
  // The second command line shows that arguments after the flag change nothing.
  for (auto args : {std::vector<std::string>{"--write-plists"}, {"--write-plists", "--server", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // the tool mode logs nothing
  }
  EXPECT_EQ(plist_labels(daemon_plist()),
            "Label com.pellund.Korvane_service com.pellund.korvane /var/log/korvane_service.err\n");
  EXPECT_EQ(plist_labels(agent_plist()), "Label com.pellund.Korvane_server com.pellund.korvane None\n");
  for (const auto& p : {daemon_plist(), agent_plist()}) {
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one of
    // those would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // The bytes are kept before a third run, which must replace both files with exactly the same
  // content.
  auto d = read_file(daemon_plist()), a = read_file(agent_plist());
  ASSERT_EQ(run({"--write-plists"}).status.code, 0);
  EXPECT_EQ(read_file(daemon_plist()), d);
  EXPECT_EQ(read_file(agent_plist()), a);
  // Nothing of the daemon ran: no log folder, no IPC folder.
  EXPECT_FALSE(fs::exists(home_.path() / "home/Library/Logs"));
  EXPECT_TRUE(fs::is_empty(home_.root() / "tmp"));
}

TEST_F(ServiceProgram, LeftoverTemporaryFileOfTheSamePidFailsOnceAndIsRemoved) {
  // The shell makes the file with its own pid, then becomes the program (same pid).
  auto r = platform::run({"sh", "-c", "touch \"$1.tmp.$$\" && exec \"$2\" --write-plists", "sh",
                          daemon_plist().string(), KORVANE_SERVICE_PROGRAM},
                         {.environment = environment()});
  // The temporary name is the target's path plus .tmp. and the pid, so the file made by the shell
  // collides with the program's own. The daemon's definition comes first, and its failure also
  // keeps the agent's from being written.
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "Failed to write plists: File exists (os error 17)\n");
  // Any entry is a failure: neither a definition nor the leftover may remain in the folder.
  for (const auto& e : fs::directory_iterator(daemon_plist().parent_path())) ADD_FAILURE() << e.path();
  EXPECT_FALSE(fs::exists(agent_plist()));
  auto again = run({"--write-plists"});
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_TRUE(fs::exists(daemon_plist()));
  EXPECT_TRUE(fs::exists(agent_plist()));
}

TEST_F(ServiceProgram, WritePlistsWithoutWriteAccessFailsWithTheSystemError) {
  // setpriv changes to user and group 65534 without extra groups before it runs the program, so
  // the test must itself run with the right to change ids.
  auto r = run({"--write-plists"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "Failed to write plists: Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(daemon_plist()));
}

TEST_F(ServiceProgram, ArgumentsThatAreNotUtf8StopBeforeAnything) {
  // The byte 0xFF never occurs in UTF-8. The program itself counts as argument 0, which makes this
  // one argument 2 in the message.
  auto r = run({"--write-plists", "\xFF"});
  EXPECT_NE(r.status.code, 0);
  // A refusal has to be an ordinary exit with a failure code; a crash by signal would also give no
  // definitions but is not accepted.
  EXPECT_FALSE(r.status.signal);
  EXPECT_EQ(r.err, "service: argument 2 is not valid UTF-8\n");
  EXPECT_FALSE(fs::exists(daemon_plist()));
}

TEST_F(ServiceProgram, AnyOtherCommandLineStartsTheDaemonWithItsSchedulerThread) {
  // Near misses of both tool flags: each counts only as the first argument and only when spelled
  // exactly, so one letter less, one more or a word before it starts the daemon.
  for (auto args : {std::vector<std::string>{}, {"x", "--write-plists"}, {"--write-plist"}, {"--write-plistss"},
                    {"--check-hwcodec-configs"}, {"x", "--check-hwcodec-config"}}) {
    auto names = daemon_threads(args);
    EXPECT_NE(std::find(names.begin(), names.end(), "korvane-auto-up"), names.end())
        << (args.empty() ? "(none)" : args[0]);
  }
  // None of the near misses above may have written a definition on the way.
  EXPECT_FALSE(fs::exists(daemon_plist()));
}

TEST_F(ServiceProgram, TheCodecCheckWithoutAMainChannelEndsWithStatusOneAndStartsNothing) {
  auto child = platform::Child::spawn({KORVANE_SERVICE_PROGRAM, "--check-hwcodec-config"},
                                      {.null_stdio = true, .environment = environment()});
  ASSERT_TRUE(child);
  std::optional<platform::ExitStatus> status;
  // The assignment in the condition keeps the status of the round in which the child ended; 3000
  // rounds of 10 ms allow it about 30 s.
  for (int i = 0; i < 3000 && !(status = child->try_wait()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A child still running is killed and reaped before FAIL leaves the test, so the status read
  // below always holds a value.
  if (!status) {
    child->kill(SIGKILL);
    child->wait();
    FAIL() << "the codec check did not end";
  }
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(status->signal, 0);
  // None of the daemon's start ran: no log folder, no channel of its own.
  EXPECT_FALSE(fs::exists(home_.path() / "home/Library/Logs"));
  EXPECT_TRUE(fs::is_empty(home_.root() / "tmp"));
}

TEST_F(ServiceProgram, TheDaemonLogsToItsLogFolderAsService) {
  const std::string user = korvane::testing::run_python(
      "import os, pwd, sys\nsys.stdout.write(pwd.getpwuid(os.geteuid()).pw_name)\n");
  auto log = home_.path() / "home/Library/Logs/Korvane/service/service_rCURRENT.log";
  // Reads the file anew on each call, so it serves both as the condition to wait for and as the
  // final check.
  auto has_user_line = [&] { return read_file(log).find("Username: " + user) != std::string::npos; };
  // The scheduler thread's name alone does not prove that the line has been written, so the wait
  // covers both.
  daemon_threads({}, has_user_line);
  EXPECT_TRUE(has_user_line()) << read_file(log);
}

TEST_F(ServiceProgram, AnInterruptedUpdateIsRepairedBeforeTheSchedulerStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "the installed bundle is root's";
  // Swapped in and hardened, never committed: the backup is still beside it.
  const fs::path app = home_.root() / "Applications/Korvane.app";
  // The installed bundle and its .bak copy get the same files; the backup's presence is what marks
  // the update as uncommitted.
  for (const fs::path& b : {app, fs::path(app.string() + ".bak")}) {
    for (auto f : {"Contents/MacOS/Korvane", "Contents/MacOS/service", "Contents/Info.plist"}) write_file(b / f, "x\n");
    // Modes are set explicitly so that they do not depend on the umask; the empty string stands
    // for the bundle folder itself.
    for (auto p : {"", "/Contents", "/Contents/MacOS", "/Contents/MacOS/service", "/Contents/MacOS/Korvane"})
      ASSERT_EQ(chmod((b.string() + p).c_str(), 0755), 0);
    ASSERT_EQ(chmod((b / "Contents/Info.plist").c_str(), 0644), 0);
  }
  fs::create_directories(home_.root() / "var/root");
  auto log = home_.path() / "home/Library/Logs/Korvane/service/service_rCURRENT.log";
  auto started = [&] { return read_file(log).find("Auto-update scheduler thread started.") != std::string::npos; };
  // Waits for the scheduler's log line, because the repair has to be logged before it.
  daemon_threads({}, started);
  const std::string text = read_file(log);
  const auto repaired = text.find("[root-update] Recovered an interrupted update: uncommitted update left in place");
  ASSERT_NE(repaired, std::string::npos) << text;
  // Offsets in one copy of the log stand for time: the smaller offset was written first.
  EXPECT_LT(repaired, text.find("[root-update] Auto-update scheduler thread started.")) << text;
  // The repair keeps the updated bundle, removes the backup and leaves a marker file under
  // var/root.
  EXPECT_FALSE(fs::exists(app.string() + ".bak"));
  EXPECT_TRUE(fs::exists(app / "Contents/MacOS/service"));
  EXPECT_TRUE(fs::exists(home_.root() / "var/root/.korvaneupdate_failed"));
}

TEST_F(ServiceProgram, ASecondStartLeavesTheLiveDaemonsLogAlone) {
  // No machine identifier: the first access to the records waits through its retries.
  fs::remove(home_.root() / "etc/machine-id");
  const auto folder = home_.path() / "home/Library/Logs/Korvane/service";
  const auto log = folder / "service_rCURRENT.log";
  const std::string started = "Started protected ipc service server";
  const auto spawn = [&] {
    return platform::Child::spawn({KORVANE_SERVICE_PROGRAM}, {.null_stdio = true, .environment = environment()});
  };
  auto first = spawn();
  ASSERT_TRUE(first);
  // The first daemon must be serving before the second starts, or the second could take the
  // channel; an early exit ends the wait too.
  for (int i = 0; i < 1000 && read_file(log).find(started) == std::string::npos && !first->try_wait(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(read_file(log).find(started), std::string::npos) << read_file(log);
  struct stat before {};
  ASSERT_EQ(stat(log.c_str(), &before), 0);

  auto second = spawn();
  ASSERT_TRUE(second);
  std::optional<platform::ExitStatus> ended;
  // The second start must end by itself within about 10 s; one that keeps running is killed and
  // reaped so that it does not outlive the test.
  for (int i = 0; i < 1000 && !(ended = second->try_wait()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended) << "the second start took the channel over";
  if (!ended) {
    second->kill(SIGKILL);
    second->wait();
  }

  struct stat after {};
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  // A log that was rotated or created anew would have another inode, and a rotated one would also
  // show as a second name in the folder.
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"service_rCURRENT.log"});
  // The daemon waited for the machine identifier before it served anyone.
  const std::string text = read_file(log);
  // The last retry is compared with the first start line, so every retry must come before the
  // channel is served.
  const auto last_retry = text.rfind("Failed to get machine uid in macOS retry #");
  ASSERT_NE(last_retry, std::string::npos) << text;
  EXPECT_LT(last_retry, text.find(started));
  EXPECT_FALSE(first->try_wait()) << "the daemon ended";
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait().signal, SIGTERM);
}

// The daemon's scheduler thread runs the real update cycle after its start delay:
// nobody's channel answers for the login window here, so the cycle defers.
TEST_F(ServiceProgram, TheSchedulerBeginsItsFirstCycleAfterTheStartDelay) {
  // The folder exists from the beginning, so a missing lock file at the end means that none was
  // made, not that there was no place for it.
  fs::create_directories(home_.root() / "var/run");
  const auto log = home_.path() / "home/Library/Logs/Korvane/service/service_rCURRENT.log";
  const std::string started = "[root-update] Auto-update scheduler thread started.";
  const std::string busy = "[root-update] Active session in progress, retrying in 10 min.";
  auto child = platform::Child::spawn({KORVANE_SERVICE_PROGRAM}, {.null_stdio = true, .environment = environment()});
  ASSERT_TRUE(child);
  // 30 seconds of real start delay; bounded well beyond it.
  for (int i = 0; i < 1200 && read_file(log).find(busy) == std::string::npos && !child->try_wait(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One copy of the log, taken before the daemon is ended, serves all the checks below, so their
  // offsets can be compared.
  const std::string text = read_file(log);
  EXPECT_FALSE(child->try_wait()) << "the daemon ended";
  child->kill(SIGTERM);
  child->wait();
  // The expected order is thread start, then update check; the deferral line is what ended the
  // wait above.
  const auto at_start = text.find(started), at_check = text.find("[root-update] Running scheduled update check...");
  ASSERT_NE(at_start, std::string::npos) << text;
  ASSERT_NE(at_check, std::string::npos) << text;
  EXPECT_LT(at_start, at_check);
  EXPECT_NE(text.find(busy), std::string::npos) << text;
  // Deferred before the cycle body: the lock file was never made.
  EXPECT_FALSE(fs::exists(home_.root() / "var/run/korvane-update.lock"));
}

}  // namespace
