/*
 * Checks the file logger on real folders and files: line format, filtering, rotation by size and
 * local day, clean-up, permissions, failures, concurrent writers and the once-per-process start.
 * The main fixture holds a folder path, a time zone and a fake clock whose state the logger
 * shares, so setting the clock before a log call decides the time and day of that line. Expected
 * local times come from the date command, independent of the code under test. Cases that change
 * process-wide state, such as user ids, the descriptor limit or the single start, run in a child
 * through EXPECT_EXIT and report by exit code.
 */
#include "config/config.hpp"
#include "log/file_logger.hpp"
#include "config/init_log.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <regex.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::shell;
using korvane::testing::write_file;
using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

// The two parts add up, so at(-3, 500000000) is 2.5 seconds before the epoch, not 3.5.
TimePoint at(long long sec, long long nanos = 0) {
  return TimePoint(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos)));
}

// GNU date's rendering of an instant in a zone: the independent reference.
std::string gnu_date(const std::string& tz, long long sec, long long nanos,
                     const std::string& format) {
  // The sign is taken off and printed by itself, because / and % on a negative total would both
  // give negative parts. For sec = -3 and nanos = 500000000 the total is -2500000000, which
  // becomes @-2.500000000.
  long long total = sec * 1'000'000'000 + nanos;
  const char* sign = total < 0 ? "-" : "";
  total = total < 0 ? -total : total;
  return shell(fmt::format("TZ={} date -d @{}{}.{:09} +'{}'", tz, sign, total / 1'000'000'000,
                           total % 1'000'000'000, format));
}

// An empty file gives no lines, and a last line without its newline still counts, so a test that
// cares about the final newline has to look at the raw text.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The whole line form (POSIX extended syntax; std::regex trips GCC 12's sanitizer builds).
class LineForm {
 public:
  LineForm() {
    // The file part must be non-empty and hold neither "]" nor ":", so a record without a source
    // file needs a placeholder there to match.
    const char* re =
        "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [+-][0-9]{2}:[0-9]{2}\\] "
        "(ERROR|WARN|INFO|DEBUG|TRACE) \\[[^]:]+:[0-9]+\\] .*$";
    // REG_NOSUB suits a plain yes or no answer. A pattern that does not compile aborts while
    // statics are initialised, before any test runs.
    if (regcomp(&re_, re, REG_EXTENDED | REG_NOSUB) != 0) std::abort();
  }
  ~LineForm() { regfree(&re_); }
  bool operator()(const std::string& line) const {
    return regexec(&re_, line.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t re_;
};
const LineForm kLineForm;

// The time sits in a shared atomic: the function given to the logger sees every later set(), keeps
// the state alive by itself, and may be called from another thread.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : now_(std::make_shared<std::atomic<long long>>(ns(t))) {}
  klog::Clock clock() const {
    return [n = now_] { return TimePoint(std::chrono::nanoseconds(n->load())); };
  }
  void set(TimePoint t) { now_->store(ns(t)); }

 private:
  static long long ns(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::shared_ptr<std::atomic<long long>> now_;
};

class LoggerTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    // An unset TZ stays nullopt, which lets TearDown tell "unset" from "set but empty" and restore
    // either one.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    use_tz("UTC");
    folder_ = home_.path() / "home" / "Library" / "Logs" / "Korvane" / "service";
  }
  void TearDown() override {
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void use_tz(const std::string& tz) {
    tz_ = tz;
    setenv("TZ", tz.c_str(), 1);
    // tzset makes the C library take up the new value. tz_ keeps the same name for rotated_name,
    // which passes it to date.
    tzset();
  }
  std::shared_ptr<klog::FileLogger> start(TimePoint t, const char* filter = "trace",
                                          bool async = false) {
    klog::FileLoggerOptions o;
    o.folder = folder_;
    o.stem = "service";
    o.filter = *klog::Filter::parse(filter);
    o.clock = clock_.clock();
    o.async = async;
    // The clock must be set before the logger starts, since t is meant to be the start time the
    // logger sees. clock_.clock() above shares the state, so the order of those two does not
    // matter.
    clock_.set(t);
    return klog::FileLogger::start(std::move(o));
  }
  // Goes straight to the given logger and not through the process sink, so one test can drive two
  // loggers. It asks enabled() first, as KLOG_AT does, because the level decision is made there
  // before a message is written.
  static void log(klog::FileLogger& l, std::string_view message, int line = 7,
                  klog::Level level = klog::Level::Info) {
    if (l.enabled(level, "vkx_common::config"))
      l.write(klog::Record{level, "vkx_common::config", "libs/x.cpp", line, message});
  }
  fs::path current() const { return folder_ / "service_rCURRENT.log"; }
  // Names carry whole seconds in the zone set by use_tz; the suffix, such as ".restart-0000", goes
  // between the time and ".log".
  std::string rotated_name(TimePoint t, const std::string& suffix = "") const {
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return "service_r" + gnu_date(tz_, sec, 0, "%Y-%m-%d_%H-%M-%S") + suffix + ".log";
  }
  std::vector<std::string> rotated() const {
    return klog::FileLogger::rotated_files(folder_, "service");
  }

  std::optional<std::string> saved_tz_;
  std::string tz_;
  fs::path folder_;
  FakeClock clock_{at(0)};
};

TEST_F(LoggerTest, TimeStampMatchesGnuDateInEveryZone) {
  struct Instant {
    long long sec, nanos;
  };
  // Fractions are truncated, never rounded; negative instants floor to the second before.
  const Instant instants[] = {{1773491696, 789012345}, {1773491696, 999999999},
                              {1797618600, 0},         {1782777600, 1000},
                              {-3, 500000000}};
  // Kolkata (+05:30), St. John's (half an hour off) and Chatham (45 minutes off) exercise the
  // minutes of the offset on both sides of UTC. The instant {-3, 500000000} is -2.5 seconds, so in
  // UTC it must read 23:59:57.500000.
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/St_Johns", "Europe/Berlin",
                         "Pacific/Chatham", "America/Los_Angeles"}) {
    use_tz(tz);
    for (auto i : instants)
      EXPECT_EQ(klog::format_local_time(at(i.sec, i.nanos)),
                gnu_date(tz, i.sec, i.nanos, "%Y-%m-%d %H:%M:%S.%6N %:z"))
          << tz << " " << i.sec;
  }
}

TEST_F(LoggerTest, LineFormInTheFile) {
  use_tz("Asia/Kolkata");
  auto l = start(at(1773491696, 789012345));
  ASSERT_TRUE(l);
  log(*l, "Update rendezvous_server in config to a.example:21116", 42);
  l->write(klog::Record{klog::Level::Warn, "t", "", 0, "no source"});
  log(*l, "a trace", 9, klog::Level::Trace);
  auto lines = lines_of(current());
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(kLineForm(line)) << line;
  // Each of these spoils one part: five fraction digits, an offset without its colon, a level not
  // in capitals. They show that the pattern can refuse a line, which gives the matches above their
  // meaning.
  for (const char* bad : {"[2026-03-14 18:04:56.78901 +05:30] INFO [x:1] m",
                          "[2026-03-14 18:04:56.789012 +0530] INFO [x:1] m",
                          "[2026-03-14 18:04:56.789012 +05:30] Info [x:1] m"})
    EXPECT_FALSE(kLineForm(bad)) << bad;
  EXPECT_EQ(lines[0],
            "[2026-03-14 18:04:56.789012 +05:30] INFO [libs/x.cpp:42] Update rendezvous_server "
            "in config to a.example:21116");
  EXPECT_EQ(lines[1], "[2026-03-14 18:04:56.789012 +05:30] WARN [<unnamed>:0] no source");
  // The stamp takes 35 characters: 10 for the date, 15 for the time, 6 for the offset, two spaces
  // and two brackets. The level therefore starts at index 35, with its leading space.
  EXPECT_EQ(lines[2].substr(35, 7), " TRACE ");
  EXPECT_EQ(read_file(current()).back(), '\n');
}

TEST_F(LoggerTest, FilterDropsBeforeWritingAndAppliesTheMessagePattern) {
  auto l = start(at(1773491696), "info/keep");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->max_level(), static_cast<int>(klog::Level::Info));
  EXPECT_FALSE(l->enabled(klog::Level::Debug, "vkx_common::config"));
  // This message matches the pattern but fails on its level, while the next passes on its level
  // but lacks "keep". Only the third meets both conditions.
  log(*l, "keep: debug", 1, klog::Level::Debug);
  log(*l, "drop me");
  log(*l, "keep me");
  auto lines = lines_of(current());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("keep me"), std::string::npos);
}

TEST_F(LoggerTest, StartRotatesTheFileOfAnEarlierRunByItsCreationTime) {
  write_file(current(), "old line\n");
  // The file system's birth time when it records one, else the modification time.
  timespec times[2] = {{1773491696, 0}, {1773491696, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, current().c_str(), times, 0), 0);
  std::string birth = shell("stat -c %W " + current().string());
  long long created = birth == "0" || birth == "-" ? 1773491696 : std::stoll(birth);

  // The clock is moved months past the modification time set above, so a rotated name built from
  // the start time would not match the one expected below.
  auto l = start(at(1797618600));
  ASSERT_TRUE(l);
  EXPECT_EQ(read_file(current()), "");
  auto names = rotated();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], rotated_name(at(created)));
  EXPECT_EQ(read_file(folder_ / names[0]), "old line\n");
}

TEST_F(LoggerTest, TakenRotatedNamesGetTheNextRestartCounter) {
  const TimePoint t0 = at(1773491696);
  const TimePoint next_day = at(1773491696 + 86400);
  struct Case {
    std::vector<std::string> present;  // suffixes of files already there
    std::string expected;
  };
  // The expected counter is one above the highest present, not the first free one: 0007 and 0002
  // give 0008, although 0000 is unused. With no file of that time, the plain name is taken.
  for (const auto& c : std::vector<Case>{{{}, ""},
                                         {{""}, ".restart-0000"},
                                         {{"", ".restart-0000"}, ".restart-0001"},
                                         {{"", ".restart-0007", ".restart-0002"}, ".restart-0008"}}) {
    fs::remove_all(folder_);
    for (const auto& s : c.present) write_file(folder_ / rotated_name(t0, s), "x");
    auto l = start(t0);
    ASSERT_TRUE(l);
    log(*l, "first day");
    // The file was begun at t0, so the first line of the next day makes it move to the name for
    // t0, which is the name the case has already occupied.
    clock_.set(next_day);
    log(*l, "second day");
    ASSERT_TRUE(fs::exists(folder_ / rotated_name(t0, c.expected))) << c.expected;
    EXPECT_NE(read_file(folder_ / rotated_name(t0, c.expected)).find("first day"),
              std::string::npos);
    EXPECT_EQ(rotated().size(), c.present.size() + 1);
  }
}

TEST_F(LoggerTest, RotatesOnlyOnceTheFileHoldsMoreThanSixteenMebibytes) {
  auto l = start(at(1773491696, 123000));
  ASSERT_TRUE(l);
  std::string probe = klog::format_line(
      klog::Record{klog::Level::Info, "vkx_common::config", "libs/x.cpp", 7, ""},
      at(1773491696, 123000));
  // The probe is a whole line with an empty message and the same time, level, file and line number
  // that log() uses. Filling the message with the remaining bytes makes the file exactly
  // kRotateBytes long.
  std::string big(klog::kRotateBytes - probe.size(), 'x');
  log(*l, big);
  ASSERT_EQ(fs::file_size(current()), klog::kRotateBytes);
  log(*l, "at the limit");  // the file holds exactly the limit: no rotation yet
  EXPECT_TRUE(rotated().empty());
  log(*l, "past the limit");
  ASSERT_EQ(rotated().size(), 1u);
  auto old = lines_of(folder_ / rotated()[0]);
  // The size is compared before a write, and only a larger one rotates. The line logged at the
  // limit thus still joined the old file, which holds two lines, and the next one opened the new
  // file.
  ASSERT_EQ(old.size(), 2u);
  EXPECT_NE(old[1].find("at the limit"), std::string::npos);
  auto now = lines_of(current());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].find("past the limit"), std::string::npos);
}

TEST_F(LoggerTest, FirstLineAfterLocalMidnightGoesToAFreshFile) {
  use_tz("Asia/Kolkata");
  // 2026-12-19 00:00:00 in Kolkata, 18:30 UTC the day before.
  const long long midnight = std::stoll(shell("TZ=Asia/Kolkata date -d '2026-12-19 00:00:00' +%s"));
  const TimePoint created = at(midnight - 3600);
  auto l = start(created);
  ASSERT_TRUE(l);
  // This time and the next lie two microseconds apart across midnight in Kolkata. In UTC both fall
  // on the same day, so rotation by UTC day would leave the file in place and fail the test.
  clock_.set(at(midnight - 1, 999999000));
  log(*l, "last of the 18th");
  EXPECT_TRUE(rotated().empty());
  clock_.set(at(midnight, 1000));
  log(*l, "first of the 19th");
  // The name comes from the time the file was begun, an hour before midnight, not from the time of
  // the rotation.
  ASSERT_EQ(rotated(), std::vector<std::string>{"service_r2026-12-18_23-00-00.log"});
  EXPECT_EQ(rotated()[0], rotated_name(created));
  EXPECT_NE(read_file(folder_ / rotated()[0]).find("23:59:59.999999 +05:30] INFO"),
            std::string::npos);
  auto now = lines_of(current());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].substr(0, 35), "[2026-12-19 00:00:00.000001 +05:30]");
}

TEST_F(LoggerTest, KeepsTheNinetyNewestRotatedFiles) {
  // 95 rotated files of this log, and files of others that clean-up must leave alone.
  std::vector<std::string> names;
  for (int i = 0; i < 95; ++i) {
    // i = 59 gives 2025-01-01_00-00-59 and i = 60 gives 2025-01-02_00-00-00, so the order of names
    // is the order of age and names[0] is the oldest.
    names.push_back(fmt::format("service_r2025-01-{:02}_00-00-{:02}.log", 1 + i / 60, i % 60));
    write_file(folder_ / names.back(), "x");
  }
  write_file(folder_ / "service_rX.log", "x");
  write_file(folder_ / "other_r2000-01-01_00-00-00.log", "x");

  auto l = start(at(1773491696));
  ASSERT_TRUE(l);
  // The start-up clean-up runs before start returns.
  auto kept = rotated();
  ASSERT_EQ(kept.size(), klog::kRotatedFilesKept);
  // Of 95 files the five oldest, names[0] to names[4], are gone, which leaves names[5] in front.
  EXPECT_EQ(kept.front(), names[5]);
  EXPECT_TRUE(fs::exists(folder_ / "service_rX.log"));
  EXPECT_TRUE(fs::exists(folder_ / "other_r2000-01-01_00-00-00.log"));

  // A rotation with 90 present drops the oldest, on the background thread.
  clock_.set(at(1773491696 + 86400));
  log(*l, "next day");
  l->wait_for_cleanup();
  kept = rotated();
  ASSERT_EQ(kept.size(), klog::kRotatedFilesKept);
  // The rotated file made it 91, so names[5] went as well. The newest entry is the file just
  // closed, named after the start of this logger.
  EXPECT_EQ(kept.front(), names[6]);
  EXPECT_EQ(kept.back(), rotated_name(at(1773491696)));
  EXPECT_TRUE(fs::exists(current()));
}

TEST_F(LoggerTest, FolderThatCannotBeAFolderFailsQuietly) {
  write_file(home_.path() / "plain", "x");
  // The first path is itself a regular file; the second would need a folder inside that file. Both
  // must give a null logger, not an exception.
  for (fs::path bad : {home_.path() / "plain", home_.path() / "plain" / "service"}) {
    folder_ = bad;
    EXPECT_EQ(start(at(0)), nullptr) << bad;
  }
  // A folder an unprivileged user may not create (the daemon's folder seen by others).
  fs::create_directories(home_.path() / "locked");
  ASSERT_EQ(chmod((home_.path() / "locked").c_str(), 0755), 0);
  folder_ = home_.path() / "locked" / "logs";
  // The child gives up its groups and group id before its user id, because without root it could
  // no longer change them. Exit code 0 needs both the drop to succeed and start to return null.
  // The test process keeps its own rights for the check that follows.
  EXPECT_EXIT(
      {
        bool dropped = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                       setresuid(65534, 65534, 65534) == 0;
        std::exit(dropped && start(at(0)) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(LoggerTest, FullDiskLosesLinesButNotTheProcess) {
  auto l = start(at(1773491696));
  ASSERT_TRUE(l);
  log(*l, "before");
  // Put /dev/full (every write fails with ENOSPC) under the logger's descriptor.
  int logger_fd = -1;
  // /proc/self/fd links each descriptor number to the path it has open, which finds the logger's
  // descriptor without asking the logger. The error code keeps an unreadable entry from throwing.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == current()) logger_fd = std::stoi(e.path().filename());
  }
  ASSERT_GE(logger_fd, 0);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // dup2 changes the open file behind the same number, so the logger goes on writing to it unaware
  // of the swap.
  ASSERT_GE(dup2(full, logger_fd), 0);
  close(full);
  for (int i = 0; i < 100; ++i) log(*l, "lost");
  // The next rotation starts a fresh, working file.
  clock_.set(at(1773491696 + 86400));
  log(*l, "after");
  ASSERT_EQ(lines_of(current()).size(), 1u);
  EXPECT_NE(lines_of(current())[0].find("after"), std::string::npos);
  // The real file kept the current name on disk while the writes went to /dev/full. The rotation
  // therefore moves it away with just "before" inside.
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(lines_of(folder_ / rotated()[0]).size(), 1u);
}

TEST_F(LoggerTest, RotationWithoutAFreeDescriptorStillStartsAFreshCurrentFile) {
  // Exit codes tell the failures apart: 10 to 12 for the set-up, 20 + day for a wrong current
  // file, 30 + day for a wrong count of rotated files, 40 for wrong contents of the first one.
  const auto run = [&]() -> int {
    auto l = start(at(1773491696));
    if (!l) return 10;
    log(*l, "day one");
    // Every descriptor left to the process is taken while the logger rotates;
    // two are handed back only to read the results.
    rlimit low{64, 64};
    // The limit is lowered after the start, once the logger has its file open, so that the
    // shortage affects rotation alone. It applies to the child process, which exits at the end of
    // the run.
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 11;
    std::vector<int> taken;
    const auto take_all = [&] {
      // Opens until the limit refuses another. At least two must have been taken, because the loop
      // below gives two back to read the file and list the folder.
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      return errno == EMFILE && taken.size() >= 2;
    };
    // The second round shows that the logger can still rotate after doing so once under shortage.
    // take_all first takes back the two descriptors released for reading in the round before.
    for (int day = 1; day <= 2; ++day) {
      if (!take_all()) return 12;
      clock_.set(at(1773491696 + day * 86400));
      log(*l, fmt::format("day {}", day + 1));
      for (int i = 0; i < 2; ++i) {
        close(taken.back());
        taken.pop_back();
      }
      auto now = lines_of(current());
      if (now.size() != 1 || now[0].find(fmt::format("] day {}", day + 1)) == std::string::npos)
        return 20 + day;
      if (rotated().size() != static_cast<std::size_t>(day)) return 30 + day;
    }
    return lines_of(folder_ / rotated()[0]).size() == 1 ? 0 : 40;
  };
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, ACurrentFileHeldByALiveLoggerIsAddedToNotRotated) {
  auto live = start(at(1773491696));
  ASSERT_TRUE(live);
  log(*live, "live one");
  struct stat before {};
  ASSERT_EQ(stat(current().c_str(), &before), 0);
  // A second logger on the same folder (another process's, as far as the lock goes).
  auto second = start(at(1773491696));
  ASSERT_TRUE(second);
  log(*second, "second one");
  clock_.set(at(1773491696 + 86400));
  log(*second, "second, next day");  // not its file to rotate
  EXPECT_TRUE(rotated().empty());
  struct stat after {};
  ASSERT_EQ(stat(current().c_str(), &after), 0);
  // The same inode shows that the current file was neither moved nor replaced by the second
  // logger's start or by its line on the next day.
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto lines = lines_of(current());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("live one"), std::string::npos);
  EXPECT_NE(lines[2].find("second, next day"), std::string::npos);
  // The live one still rotates its own file.
  log(*live, "live, next day");
  // The clock already stood on the next day, so one line from the holder was enough: the three
  // shared lines moved away together and the new file holds just that line.
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(lines_of(current()).size(), 1u);
  // Once nobody holds it, a file is one left by an earlier run.
  second.reset();
  live.reset();
  auto later = start(at(1773491696 + 2 * 86400));
  ASSERT_TRUE(later);
  EXPECT_EQ(rotated().size(), 2u);
  EXPECT_EQ(read_file(current()), "");
}

TEST_F(LoggerTest, FoldersAndFilesAreOwnerOnlyUnderAnOpenMaskAndLinksAreNotFollowed) {
  // With a mask of 0 the system takes no bits away, so the modes seen below are the ones the
  // logger itself asked for. The guard restores the old mask even when an ASSERT leaves the test
  // early.
  const mode_t saved = umask(0);
  struct Restore {
    mode_t m;
    ~Restore() { umask(m); }
  } restore{saved};
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself, not on its target. A path that cannot be examined gives
    // 07777, which equals none of the expected modes.
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const fs::path korvane = folder_.parent_path();
  ASSERT_FALSE(fs::exists(korvane));
  {
    // The inner block ends this logger before the link is planted, so the current file is no
    // longer held at the next start.
    auto l = start(at(1773491696));
    ASSERT_TRUE(l);
    log(*l, "first day");
    clock_.set(at(1773491696 + 86400));
    log(*l, "second day");
  }
  EXPECT_EQ(mode(korvane), 0700u);
  EXPECT_EQ(mode(folder_), 0700u);
  EXPECT_EQ(mode(current()), 0600u);
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(mode(folder_ / rotated()[0]), 0600u);

  // A link planted as the current file: neither it nor its target is written.
  const fs::path victim = home_.path() / "victim";
  write_file(victim, "keep\n");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  fs::remove(current());
  fs::create_symlink(victim, current());
  auto l = start(at(1773491696 + 2 * 86400));
  ASSERT_TRUE(l);
  log(*l, "third day");
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_EQ(mode(victim), 0644u);
  // symlink_status does not follow links, so "regular" means that the link was replaced, not that
  // it points to a regular file.
  EXPECT_EQ(fs::symlink_status(current()).type(), fs::file_type::regular);
  EXPECT_EQ(mode(current()), 0600u);
  EXPECT_NE(read_file(current()).find("third day"), std::string::npos);
}

TEST_F(LoggerTest, ExistingFoldersAndLogFilesOfAnEarlierRunBecomeOwnerOnly) {
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  fs::create_directories(folder_);
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  const fs::path old_rotated = folder_ / "service_r2026-01-01_00-00-00.log";
  write_file(old_rotated, "old\n");
  write_file(current(), "earlier run\n");
  write_file(folder_ / "notes.txt", "not a log\n");
  const fs::path victim = home_.path() / "victim.log";
  write_file(victim, "keep\n");
  fs::create_symlink(victim, folder_ / "service_r2026-01-02_00-00-00.log");
  // Everything starts at 0666, so a mode of 0600 afterwards is the logger's doing, and an
  // unchanged 0666 shows what it left alone.
  for (const auto& p : {old_rotated, current(), folder_ / "notes.txt", victim}) ASSERT_EQ(chmod(p.c_str(), 0666), 0);
  // Someone else's file in the folder is not ours to change.
  const fs::path foreign = folder_ / "service_r2026-01-03_00-00-00.log";
  write_file(foreign, "theirs\n");
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  // Giving a file to another user takes root. Without it the "foreign" file still belongs to the
  // test's user, so its mode is not checked.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 501, 20), 0);
  }

  auto l = start(at(1773491696));
  ASSERT_TRUE(l);
  EXPECT_EQ(mode(folder_), 0700u);
  EXPECT_EQ(mode(old_rotated), 0600u);
  EXPECT_EQ(mode(current()), 0600u);
  ASSERT_FALSE(rotated().empty());
  // The start also moved the earlier current file to a rotated name, so the loop covers it without
  // working out its time. Links are passed over because lstat would report the link's own mode.
  for (const auto& name : rotated()) {
    if (fs::is_symlink(folder_ / name) || folder_ / name == foreign) continue;
    EXPECT_EQ(mode(folder_ / name), 0600u) << name;
  }
  EXPECT_EQ(mode(folder_ / "notes.txt"), 0666u);
  EXPECT_EQ(mode(victim), 0666u);
  if (root) {
    EXPECT_EQ(mode(foreign), 0644u);
  }
  EXPECT_EQ(read_file(old_rotated), "old\n");
}

class ConcurrentLines : public LoggerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentLines, NeverInterleaveAndKeepEachThreadsOrder) {
  const bool async = GetParam();
  auto l = start(at(1773491696), "trace", async);
  ASSERT_TRUE(l);
  // A line takes at most 375 bytes, so the 16000 lines come to 6 MB at most and stay below the
  // rotation size. With the clock standing still as well, they all end up in one file.
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log(*l, fmt::format("thread {} line {} {}", t, i, std::string(static_cast<size_t>(i % 300), 'y')));
    });
  for (auto& t : threads) t.join();
  // In async mode lines may still be on their way when the threads have finished, so the file is
  // read after a flush.
  l->flush();
  auto lines = lines_of(current());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    ASSERT_TRUE(kLineForm(line)) << line;
    auto body = line.find("] thread ");
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + body, "] thread %d line %d %n", &t, &i, &used), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(body + static_cast<size_t>(used)), std::string(static_cast<size_t>(i % 300), 'y'));
    // Threads may alternate freely, but the numbers of any one thread have to run 0, 1, 2 and so
    // on without a gap.
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
  }
}

INSTANTIATE_TEST_SUITE_P(DirectAndAsync, ConcurrentLines, ::testing::Bool());

TEST(LogFolder, JoinsTheNameAsAPath) {
  EXPECT_EQ(klog::log_folder("/h/Library/Logs/Korvane", "service"),
            fs::path("/h/Library/Logs/Korvane/service"));
  EXPECT_EQ(klog::log_folder("/h/Library/Logs/Korvane", ""), fs::path("/h/Library/Logs/Korvane"));
  EXPECT_EQ(klog::log_folder("/h/Library/Logs/Korvane", "/var/log/k"), fs::path("/var/log/k"));
  // This is the name of the test binary; the InitLog cases below count on it for their log file
  // names.
  EXPECT_EQ(klog::program_stem(), "vkx_common_log_tests");
}

// init_log runs once per process, so each case runs in a process of its own.
class InitLog : public korvane::testing::HomeTest {
 protected:
  fs::path logs() const { return home_.path() / "home" / "Library" / "Logs" / "Korvane"; }
};

int first_start_then_nothing(const fs::path& logs) {
  if (config::log_dir() != logs) return 10;
  setenv(klog::kFilterVariable, "info", 1);
  // Puts a current file in place beforehand, so that the start has one to rotate; code 6 checks
  // for it.
  write_file(logs / "service" / "vkx_common_log_tests_rCURRENT.log", "earlier run\n");
  auto handle = klog::init_log(false, "service");
  if (!handle) return 1;
  if (klog::init_log(false, "other")) return 2;
  if (fs::exists(logs / "other")) return 3;
  KLOG_DEBUG("vkx_common::config", "filtered out by the variable");
  KLOG_INFO("vkx_common::config", "written {}", 1);
  setenv(klog::kFilterVariable, "trace", 1);  // read once, at the start
  KLOG_DEBUG("vkx_common::config", "still filtered");
  auto lines = lines_of(logs / "service" / "vkx_common_log_tests_rCURRENT.log");
  // A single line shows that the old text was rotated away, that the variable filtered out debug,
  // and that changing the variable later had no effect.
  if (lines.size() != 1 || !kLineForm(lines[0])) return 4;
  if (lines[0].find("] INFO [libs/vkx_common/src/log/tests/file_logger_test.cpp:") ==
          std::string::npos ||
      lines[0].find("] written 1") == std::string::npos)
    return 5;
  if (klog::FileLogger::rotated_files(logs / "service", "vkx_common_log_tests").size() != 1)
    return 6;
  return 0;
}

TEST_F(InitLog, FirstCallStartsLaterCallsDoNothing) {
  EXPECT_EXIT(std::exit(first_start_then_nothing(logs())), ::testing::ExitedWithCode(0), "");
}

int wide_product_folder_is_narrowed(const fs::path& logs) {
  fs::create_directories(logs / "service");
  // Both folders exist with wide modes before the start, so the narrowing must come from changing
  // them, not from creating them. chmod sets the exact bits whatever the process mask is.
  if (chmod(logs.c_str(), 0777) != 0 || chmod((logs / "service").c_str(), 0777) != 0) return 1;
  const fs::path above = logs.parent_path();
  if (chmod(above.c_str(), 0755) != 0) return 2;
  auto handle = klog::init_log(false, "service");
  if (!handle) return 3;
  struct stat a {}, b {}, c {};
  if (stat(logs.c_str(), &a) != 0 || stat((logs / "service").c_str(), &b) != 0 || stat(above.c_str(), &c) != 0) return 4;
  if ((a.st_mode & 07777) != 0700) return 5;
  if ((b.st_mode & 07777) != 0700) return 6;
  return (c.st_mode & 07777) == 0755 ? 0 : 7;  // the folder above is not the product's
}

TEST_F(InitLog, WideProductAndNamedFoldersAreNarrowedAtStart) {
  EXPECT_EXIT(std::exit(wide_product_folder_is_narrowed(logs())), ::testing::ExitedWithCode(0), "");
}

int empty_name_uses_the_folder(const fs::path& logs, bool async) {
  // Without the variable the built-in filter applies, whose default level is debug: the debug line
  // passes and the trace line is dropped.
  unsetenv(klog::kFilterVariable);
  auto handle = klog::init_log(async, "");
  if (!handle) return 1;
  KLOG_DEBUG("vkx_common::config", "debug by default");
  KLOG_TRACE("vkx_common::config", "not trace");
  klog::flush();
  auto lines = lines_of(logs / "vkx_common_log_tests_rCURRENT.log");
  return lines.size() == 1 && lines[0].find("debug by default") != std::string::npos ? 0 : 2;
}

TEST_F(InitLog, EmptyNamePutsTheFilesIntoTheLogFolder) {
  EXPECT_EXIT(std::exit(empty_name_uses_the_folder(logs(), false)), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(std::exit(empty_name_uses_the_folder(logs(), true)), ::testing::ExitedWithCode(0),
              "");
}

int failed_start_stays_failed(const fs::path& logs) {
  write_file(logs, "a regular file");
  if (klog::init_log(false, "")) return 1;
  // With the file gone the path could be used, so code 2 would mean that a second start was
  // attempted. The error line after it meets the sink that drops everything, and no folder may
  // appear.
  fs::remove(logs);
  if (klog::init_log(false, "")) return 2;  // once, even after a failure
  KLOG_ERROR("vkx_common::config", "goes nowhere");
  return fs::exists(logs) ? 3 : 0;
}

TEST_F(InitLog, UnusableFolderFailsQuietlyAndOnce) {
  EXPECT_EXIT(std::exit(failed_start_stays_failed(logs())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
