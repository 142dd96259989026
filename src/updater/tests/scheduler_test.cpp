// The root update scheduler on a virtual clock under a root prefix of its own: the
// back-off, the lock file, the stale clean-up, the allowlist (cross-checked with Node's
// URL), and whole cycles that download from nginx over HTTPS, with the update host
// reached on loopback.
#include "updater/scheduler.hpp"

#include "../../vkxs_http/tests/rig.hpp"
#include "common/software_update.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "platform/process.hpp"
#include "platform/root.hpp"
#include "platform/unique_fd.hpp"
#include "platform/virtual_clock.hpp"
#include "tls/cache.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::read_file;
using korvane::testing::write_file;
using updater::CycleOutcome;

// Gives the digest as 64 lowercase hex digits, two for a byte, so the byte 0x0a becomes "0a". The
// length is passed explicitly, so image bytes that are zero count like the others.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Sets a file's modification time `age` before the virtual clock's now.
void set_age(const fs::path& p, std::chrono::seconds age) {
  // The age counts from whichever clock is installed now, so a test that swaps the clock must do
  // so before this call. A negative age puts the time in the future: -60s gives now plus one
  // minute.
  auto at = platform::clock().now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // The nanosecond count is split into whole seconds and a remainder, as timespec wants. Access
  // and modification time get the same value.
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // Without following links, the age of a symbolic link is its own and its target keeps its time.
  // A failed assertion here leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Each row is judged three ways that must agree: the expectation written beside it, the updater's
// allowlist and Node's parser. A wrong expectation therefore shows up as well as a wrong
// allowlist.
TEST(UpdateUrl, AllowlistAgreesWithNodeUrl) {
  // Node's WHATWG URL gives scheme, host, user information, port, query and fragment
  // (an empty "?" or "#" still shows in the serialisation) and the raw path.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://updates.korvane.test/releases/download/1.5.1/Korvane-1.5.1-x86_64.dmg", true},
      {"https://korvane.test/r/Korvane-1.dmg", true},
      {"https://UPDATES.Korvane.TEST/r/Korvane-1.dmg", true},
      {"https://updates.korvane.test:443/r/Korvane-1.dmg", true},
      {"https://updates.korvane.test:8443/r/Korvane-1.dmg", false},
      {"http://updates.korvane.test/r/Korvane-1.dmg", false},
      {"https://other.test/r/Korvane-1.dmg", false},
      {"https://x.updates.korvane.test/r/Korvane-1.dmg", false},
      {"https://updates.korvane.test.evil/r/Korvane-1.dmg", false},
      {"https://u@updates.korvane.test/r/Korvane-1.dmg", false},
      {"https://u:p@updates.korvane.test/r/Korvane-1.dmg", false},
      {"https://updates.korvane.test/r/Korvane-1.dmg?", false},
      {"https://updates.korvane.test/r/Korvane-1.dmg?a=b", false},
      {"https://updates.korvane.test/r/Korvane-1.dmg#", false},
      {"https://updates.korvane.test/r/Korvane-1.dmg#x", false},
      {"https://updates.korvane.test/r/korvane-1.dmg", false},
      {"https://updates.korvane.test/r/Other-1.dmg", false},
      {"https://updates.korvane.test/r/Korvane-1:2.dmg", false},
      {"https://updates.korvane.test/r/Korvane-1\\..", false},
      {"https://updates.korvane.test/r/Korvane-1/..", false},
      {"https://updates.korvane.test/r/Korvane-%2F..", true},
      {"https://updates.korvane.test/r/Korvane-%5C", true},
      {"https://updates.korvane.test/Korvane-", true},
      {"https://updates.korvane.test", false},
      {"updates.korvane.test/r/Korvane-1.dmg", false},
      {"https://127.0.0.1/r/Korvane-1.dmg", false},
  };
  // All the addresses go to one Node process as a single JSON argument. It answers one line for
  // each in the same order, which the loop below relies on when it pairs rows with lines.
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& [u, _] : rows) urls.push_back(u);
  // The script prints false for a refused address and the last path segment, as a JSON string, for
  // an admitted one. The tail is what the serialised address holds after origin and path, so a
  // bare "?" or "#" is seen although the parser's search and hash would be empty.
  const std::string script = R"JS(
    const hosts = [process.argv[2], process.argv[3]];
    for (const text of JSON.parse(process.argv[1])) {
      let ok = false;
      try {
        const u = new URL(text);
        const tail = u.href.slice(u.origin.length + u.pathname.length);
        const seg = u.pathname.slice(u.pathname.lastIndexOf('/') + 1);
        ok = hosts.includes(u.hostname) && u.protocol === 'https:' && !u.username && !u.password && !u.port &&
             tail === '' && u.pathname.startsWith('/') && seg.startsWith('Korvane-') && !/[\/\\:]/.test(seg) &&
             seg !== '.' && seg !== '..';
        if (ok) ok = seg;
      } catch (e) {}
      console.log(JSON.stringify(ok));
    }
  )JS";
  // With -e the script's own arguments start at process.argv[1], so the address list is 1 and the
  // two hosts are 2 and 3. The hosts come from the updater itself, so both sides compare against
  // the same names.
  auto node = platform::run({"node", "-e", script, urls.dump(), std::string(updater::update_host()),
                             std::string(updater::update_parent_domain())});
  ASSERT_TRUE(node.ran() && node.status.success()) << node.error << node.err;
  std::istringstream lines(node.out);
  korvane::testing::TempHome home;
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  // The parser normalises before the rules apply. Port 443 is the default for https and vanishes,
  // and a backslash counts as a slash, so "/r/Korvane-1\.." collapses to "/r/" with an empty last
  // segment and is refused. An escaped "%2F" stays escaped and is no separator, so that name is
  // admitted.
  for (const auto& [u, want] : rows) {
    SCOPED_TRACE(u);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    auto oracle = nlohmann::json::parse(line);
    auto ours = updater::check_update_url(u);
    EXPECT_EQ(ours.has_value(), want);
    EXPECT_EQ(ours.has_value(), oracle.is_string()) << line;
    if (ours && oracle.is_string()) {
      // The local name is the segment exactly as Node serialises it, with percent escapes kept:
      // "Korvane-%5C" becomes "/var/tmp/x/Korvane-%5C".
      EXPECT_EQ(*ours, "/var/tmp/x/" + oracle.get<std::string>());
    }
  }
  ::unsetenv("TMPDIR");
  // TMPDIR has just been unset, so this shows the fallback folder.
  EXPECT_EQ(updater::check_update_url("https://updates.korvane.test/r/Korvane-1.dmg"), "/tmp/Korvane-1.dmg");
}

TEST(UpdateUrl, SafeFileNamesAndDownloadTargets) {
  // Only the exact names "." and ".." are refused for their dots; "..." and ".hidden" are ordinary
  // components. An empty name is refused, as it would denote the folder itself.
  const std::vector<std::pair<std::string, bool>> names = {
      {"Korvane-1.dmg", true}, {"", false}, {".", false}, {"..", false}, {"...", true},
      {"a/b", false}, {"a\\b", false}, {"a:b", false}, {".hidden", true}};
  for (const auto& [n, ok] : names) EXPECT_EQ(updater::is_safe_file_name(n), ok) << n;

  struct Row {
    std::string announced, version, url;
  };
  // The version is read after the rewriting, not before: the last segment "tagg" first becomes
  // "downloadg", and that is the version and part of the file name. Text without a slash is its
  // own last segment, and a trailing slash gives an empty version, hence the doubled "/" and "-"
  // in the last row.
  const std::vector<Row> rows = {
      {"https://updates.korvane.test/releases/tag/1.5.1", "1.5.1",
       "https://updates.korvane.test/releases/download/1.5.1/Korvane-1.5.1-x86_64.dmg"},
      // Every "tag", wherever it stands; left to right, without overlap.
      {"https://tagtag.test/tags/tag/tagg", "downloadg",
       "https://downloaddownload.test/downloads/download/downloadg/Korvane-downloadg-x86_64.dmg"},
      {"1.5.2", "1.5.2", "1.5.2/Korvane-1.5.2-x86_64.dmg"},
      {"https://updates.korvane.test/releases/tag/", "", "https://updates.korvane.test/releases/download//Korvane--x86_64.dmg"},
  };
  for (const auto& r : rows) {
    auto t = updater::download_target(r.announced);
    EXPECT_EQ(t.version, r.version) << r.announced;
    EXPECT_EQ(t.url, r.url) << r.announced;
  }
  EXPECT_EQ(updater::status_text(404), "404 Not Found");
  EXPECT_EQ(updater::status_text(503), "503 Service Unavailable");
  // A code without a reason phrase still gives a text, with a placeholder after the number.
  EXPECT_EQ(updater::status_text(599), "599 <unknown status code>");
}

// A root prefix with the folders of the machine, a virtual clock, and the option on.
class SchedulerTest : public ::testing::Test {
 public:
  void SetUp() override {
    config::test_support::reset_process_state();
    root_ = home_.path() / "root";
    for (const char* d : {"var/run", "var/root", "tmp", "usr/bin"}) fs::create_directories(root_ / d);
    // The daemon starts mktemp at its system path, under the root prefix.
    fs::create_symlink("/usr/bin/mktemp", root_ / "usr/bin/mktemp");
    // From here on the updater's fixed paths fall inside this test's own folder, so the folders
    // and the mktemp link above must stand before a cycle runs.
    platform::set_root_prefix(root_.string());
    // The clock that was installed before is kept so that TearDown can put it back for later
    // tests.
    old_clock_ = platform::set_clock(clock_);
    config::OVERRIDE_OPTIONS.insert("allow-auto-update", "Y");
    common::ANNOUNCED_UPDATE_URL.set("");
    common::ANNOUNCED_UPDATE_SHA256.set("");
    services_.no_active_user_sessions = [this] { return idle_.empty() || next_idle(); };
    // A check that succeeds publishes its finding through the two global values, and the cycle
    // picks it up there. One that fails leaves them untouched. Setting announce_url_ alone
    // therefore has no effect until a cycle asks for the check.
    services_.check_client_update = [this]() -> net::Status<std::string> {
      ++checks_;
      if (check_error_) return net::fail(*check_error_);
      common::ANNOUNCED_UPDATE_URL.set(announce_url_);
      common::ANNOUNCED_UPDATE_SHA256.set(announce_sum_);
      return {};
    };
    services_.install = [this](const fs::path& image, const std::string& version) -> std::optional<std::string> {
      // The image is read during the call, because the cycle removes the download folder before it
      // returns and a test could no longer look at the file afterwards.
      installs_.push_back({image.string(), version, fs::exists(image) ? read_file(image) : "<missing>"});
      return install_error_;
    };
    // Four components, so that 1.5.1 is newer while 1.5.0 is older than the running version.
    services_.running_version = [] { return std::string("1.5.0.5"); };
  }
  void TearDown() override {
    platform::set_clock(old_clock_);
    platform::set_root_prefix("");
    // The download tests store a TLS choice for the update host in a process-wide cache, which
    // must not reach the next test.
    tls::clear_backend_cache();
    common::ANNOUNCED_UPDATE_URL.set("");
    common::ANNOUNCED_UPDATE_SHA256.set("");
    config::test_support::reset_process_state();
  }
  // Takes the scripted answers in order and uses each once. When they run out the session check
  // answers idle again, so {false} makes just the first question find a busy user.
  bool next_idle() {
    bool v = idle_.front();
    idle_.erase(idle_.begin());
    return v;
  }
  // Collects the matching entries into a list before returning, so a caller can delete them
  // without disturbing a directory walk in progress.
  std::vector<fs::path> in_tmp(std::string_view prefix) const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(root_ / "tmp"))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
  fs::path lock_path() const { return root_ / "var/run/korvane-update.lock"; }

  struct Install {
    std::string image, version, bytes;
  };
  korvane::testing::TempHome home_;
  fs::path root_;
  // The test framework builds a new fixture for each test, so the clock and its record of sleeps
  // start fresh.
  std::shared_ptr<platform::VirtualClock> clock_ = std::make_shared<platform::VirtualClock>();
  std::shared_ptr<platform::Clock> old_clock_;
  updater::SchedulerServices services_;
  std::vector<bool> idle_;  // scripted answers of the session check; empty: always idle
  std::optional<std::string> check_error_, install_error_;
  std::string announce_url_, announce_sum_;
  int checks_ = 0;
  std::vector<Install> installs_;
};

TEST_F(SchedulerTest, BackOffAfterAFailedUpdate) {
  const fs::path marker = root_ / "var/root/.korvaneupdate_failed";
  struct Row {
    std::string name;
    std::optional<std::chrono::seconds> age;  // when the back-off begins; none: no marker; negative: in the future
    std::vector<std::chrono::milliseconds> sleeps;
    std::string retry_line;  // "" when none
    bool elapsed_line;
  };
  // The ages hold at the moment the 30 second start delay ends. A marker 600 seconds old leaves
  // 1800 - 600 = 1200 seconds to wait, and one of 1801 seconds leaves none but still logs that the
  // interval elapsed. A marker dated in the future waits the full 1800 seconds, not 1860.
  const std::vector<Row> rows = {
      {"no marker", std::nullopt, {30s}, "", false},
      {"ten minutes old", 600s, {30s, 1200s}, "[root-update] Previous update failed; retrying in 1200 seconds.", true},
      {"older than the window", 1801s, {30s}, "", true},
      {"in the future", -60s, {30s, 1800s}, "[root-update] Previous update failed; retrying in 1800 seconds.", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto clock = std::make_shared<platform::VirtualClock>();
    platform::set_clock(clock);
    if (r.age) {
      // The file is written before its age is set, since writing would renew the modification
      // time. For the ten-minute row it is made 570 seconds old, and the start delay brings it to
      // 600.
      write_file(marker, "");
      set_age(marker, *r.age - 30s);  // the start delay comes first
    }
    klog::ScopedCapture log;
    updater::start_and_back_off();
    EXPECT_EQ(clock->sleeps(), r.sleeps);
    EXPECT_EQ(log.matching("[root-update] Auto-update scheduler thread started.").size(), 1u);
    EXPECT_EQ(log.matching("retrying in").size(), r.retry_line.empty() ? 0u : 1u);
    if (!r.retry_line.empty()) {
      EXPECT_EQ(log.matching(r.retry_line).size(), 1u);
    }
    EXPECT_EQ(log.matching("[root-update] Previous update retry interval elapsed.").size(), r.elapsed_line ? 1u : 0u);
    // The marker is gone after each row, whether or not there was a wait, so one failure causes
    // one back-off.
    EXPECT_FALSE(fs::exists(marker));
  }
  // A marker whose removal fails for another reason than absence: a Warn line.
  platform::set_clock(clock_);
  // A folder with something in it cannot be removed by a plain unlink or rmdir, even by root,
  // which forces the error. The age is set after the inner folder is made, because adding an entry
  // renews the outer folder's time.
  fs::create_directories(marker / "inside");
  set_age(marker, 3600s);
  klog::ScopedCapture log;
  updater::start_and_back_off();
  EXPECT_EQ(log.matching("[root-update] Failed to clear failure marker: ").size(), 1u);
}

TEST_F(SchedulerTest, LockFileRules) {
  // Created when missing, 0600; with the option off the cycle still takes the lock.
  config::OVERRIDE_OPTIONS.insert("allow-auto-update", "y");
  klog::ScopedCapture log;
  // The option's value is matched exactly: "y" does not switch updates on. The cycle ends as
  // NoUpdate rather than as a failure, before the update check is asked.
  EXPECT_EQ(updater::run_cycle_body(services_).outcome, CycleOutcome::NoUpdate);
  struct stat st {};
  ASSERT_EQ(::lstat(lock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type and keeps the permission and special bits, so a stray setuid or
  // sticky bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(log.matching("[root-update] Auto update is disabled, skipping.").size(), 1u);
  EXPECT_EQ(checks_, 0);

  config::OVERRIDE_OPTIONS.insert("allow-auto-update", "Y");
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string failure;
  };
  // The first two texts are the system's own errors for a link that is not followed and for a
  // folder opened as a file; the third comes from the updater's ownership check once the open has
  // worked. Giving a file to another owner needs root, so the test must run as root.
  const std::vector<Row> rows = {
      {"a symbolic link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); },
       "Too many levels of symbolic links (os error 40)"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"another owner's file", [](const fs::path& p) {
         write_file(p, "");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }, "[root-update] update lock is not a root-owned regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears what the row before left at the path. Removing a link this way leaves its target
    // alone.
    fs::remove_all(lock_path());
    r.arrange(lock_path());
    auto result = updater::run_cycle_body(services_);
    EXPECT_EQ(result.outcome, CycleOutcome::Failed);
    EXPECT_EQ(result.failure, r.failure);
  }
  // Held by another open of the file (as a second daemon would hold it).
  fs::remove_all(lock_path());
  write_file(lock_path(), "");
  // An flock lock belongs to the open file, not to the process, so a second open inside this same
  // process conflicts just as one from another process would.
  platform::UniqueFd other(::open(lock_path().c_str(), O_RDWR));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  auto busy = updater::run_cycle_body(services_);
  EXPECT_EQ(busy.failure, "[root-update] another update is already running");
  // Closing the descriptor releases the lock, with the file still in place. An existing lock file
  // alone therefore does not block a cycle.
  other.reset();
  EXPECT_EQ(updater::run_cycle_body(services_).outcome, CycleOutcome::NoUpdate);
  // Just the last cycle reached the check: the ones refused at the lock stopped before asking the
  // update host anything.
  EXPECT_EQ(checks_, 1);
}

TEST_F(SchedulerTest, StaleFoldersOfRootAndOldEnoughAreRemoved) {
  struct Row {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::chrono::seconds age;
    bool link;
    bool removed;
  };
  // The first two rows meet every condition: a known name prefix, mode 0700, root as owner, a real
  // folder and more than half an hour of age. Each later row breaks one of them, such as 29
  // minutes against 31, and must survive. A time in the future counts as not old enough.
  const std::vector<Row> rows = {
      {".korvanedownload-old", 0700, 0, 31min, false, true},
      {".korvaneupdate-root-old", 0700, 0, 31min, false, true},
      {".korvanedownload-open", 0755, 0, 31min, false, false},
      {".korvanedownload-foreign", 0700, 65534, 31min, false, false},
      {".korvanedownload-young", 0700, 0, 29min, false, false},
      {".korvanedownload-link", 0700, 0, 31min, true, false},
      {".korvanemount-old", 0700, 0, 31min, false, false},
      {"korvanedownload-old", 0700, 0, 31min, false, false},
      {".korvanedownload-future", 0700, 0, -60s, false, false},
  };
  for (const auto& r : rows) {
    const fs::path p = root_ / "tmp" / r.name;
    if (r.link) {
      fs::create_directory(root_ / "target");
      fs::create_symlink(root_ / "target", p);
    } else {
      // The inner folder means that removal has to be recursive. Making it also renews the outer
      // folder's time, which is why the age is set last.
      fs::create_directories(p / "inside");
      ASSERT_EQ(::chmod(p.c_str(), r.mode), 0);
      ASSERT_EQ(::chown(p.c_str(), r.owner, 0), 0);
    }
    set_age(p, r.age);
  }
  // The clean-up belongs to an ordinary cycle, so it happens although nothing has been announced.
  EXPECT_EQ(updater::run_cycle_body(services_).outcome, CycleOutcome::NoUpdate);
  for (const auto& r : rows)
    EXPECT_EQ(fs::exists(fs::symlink_status(root_ / "tmp" / r.name)), !r.removed) << r.name;
  // The link's target lies outside the cleaned folder and must not be reached through the link.
  EXPECT_TRUE(fs::exists(root_ / "target"));
}

TEST_F(SchedulerTest, CyclesWaitByTheirOutcome) {
  struct Row {
    std::string name;
    std::function<void(SchedulerTest&)> arrange;
    std::chrono::milliseconds wait;
  };
  // A cycle that found nothing waits a day, one put off by a busy user ten minutes, and a failed
  // one half an hour.
  const std::vector<Row> rows = {
      {"nothing announced", [](SchedulerTest&) {}, 86400s},
      {"a custom product", [](SchedulerTest&) { config::PRODUCT_NAME.set("Other"); }, 86400s},
      {"a user is busy", [](SchedulerTest& t) { t.idle_ = {false}; }, 600s},
      {"the check fails", [](SchedulerTest& t) { t.check_error_ = "boom"; }, 1800s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new clock for each row, so the recorded sleeps are those of this row alone.
    auto clock = std::make_shared<platform::VirtualClock>();
    platform::set_clock(clock);
    check_error_.reset();
    idle_.clear();
    config::PRODUCT_NAME.set("Korvane");
    r.arrange(*this);
    klog::ScopedCapture log;
    updater::run_scheduler(services_, 1);
    // The first sleep is the start delay and the second the cycle's own wait, which is taken even
    // when no further cycle follows.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{30s, r.wait}));
    EXPECT_EQ(log.matching("[root-update] Running scheduled update check...").size(), 1u);
  }
  klog::ScopedCapture log;
  check_error_ = "boom";
  updater::run_cycle(services_);
  // The tag appears twice because the cycle's log line puts its own prefix before a failure text
  // that already carries one.
  EXPECT_EQ(log.matching("[root-update] Update check failed: [root-update] Failed to check for software update: boom").size(),
            1u);
}

// Whole cycles against nginx serving the update host's files over HTTPS with a
// certificate for that name, reached on loopback.
class DownloadTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    ASSERT_TRUE(rig_.ok);
    const fs::path a = rig_.dir / "a";
    // The client checks the certificate against the host name in the address, not against the
    // loopback address it really connects to, so the certificate must name the update host.
    write_file(a / "update.ext", "subjectAltName=DNS:" + std::string(updater::update_host()) +
                                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Makes a key and a request, then signs the request with the rig's own authority for two days.
    // The steps are chained with "&&", so the first failure becomes the exit status checked below.
    const std::string script = "cd '" + a.string() +
                               "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout update.key"
                               " -out update.csr -subj '/CN=update' && openssl x509 -req -in update.csr -CA ca.crt"
                               " -CAkey ca.key -CAcreateserial -out update.crt -days 2 -extfile update.ext";
    ASSERT_EQ(std::system(("(" + script + ") > '" + (a / "update.log").string() + "' 2>&1").c_str()), 0);
    // Under /slow/ the first 1000 bytes go out at full speed and the rest at one byte a second.
    // Under /gone/ the answer is 404 even when a file has been published there.
    ASSERT_TRUE(rig_.start({{"update", true, (a / "update.crt").string(), (a / "update.key").string(), false,
                             "    location /slow/ { limit_rate_after 1000; limit_rate 1; }\n"

                             "    location /gone/ { return 404; }\n"}}));
    // Connections for port 443 of the host are sent to the rig's port on loopback. The address
    // itself stays without a port, so it still passes the allowlist.
    services_.connect_to = {std::string(updater::update_host()) + ":443:127.0.0.1:" + std::to_string(rig_.port("update"))};
    // The TLS choice is settled, as after an earlier check of the host: no probe.
    tls::remember_backend("https://" + std::string(updater::update_host()) + "/", tls::TlsType::StandaloneTls, false);
  }
  // Announces `version` under `dir` and serves `bytes` as its image.
  void publish(const std::string& dir, const std::string& version, const std::string& bytes) {
    // The announced address says "tag" while the file is served under "download", because the
    // updater rewrites one into the other: /releases/tag/1.5.1 leads to
    // /releases/download/1.5.1/Korvane-1.5.1-x86_64.dmg. The digest matches the bytes, so a test
    // that wants a mismatch must overwrite announce_sum_ after this call.
    announce_url_ = "https://" + std::string(updater::update_host()) + "/" + dir + "/tag/" + version;
    announce_sum_ = sha256_hex(bytes);
    rig_.serve("/" + dir + "/download/" + version + "/Korvane-" + version + "-x86_64.dmg", bytes);
  }

  // A mktemp at the system path that runs `body` instead of the real one; "" puts the real one back.
  void fake_mktemp(const std::string& body) {
    const fs::path at = root_ / "usr/bin/mktemp";
    // The link must go before the script is written, or the write would pass through it and
    // overwrite the machine's real mktemp. It also clears the path for the new link, which cannot
    // be created over an existing entry.
    fs::remove(at);
    if (body.empty()) {
      fs::create_symlink("/usr/bin/mktemp", at);
      return;
    }
    write_file(at, "#!/bin/sh\n" + body + "\n");
    fs::permissions(at, fs::perms(0755));
  }

  // A TLS server on loopback that announces a body of 10000 bytes and sends 2 bytes
  // of it a second, for as long as the client stays; its port.
  std::string start_drip_server() {
    const fs::path a = rig_.dir / "a";
    // Port 0 lets the system choose a free port, and the server prints it with its process id once
    // it is listening. It reads up to the blank line that ends the request, then answers, with a
    // thread for each client.
    write_file(a / "drip.py",
               "import socket, ssl, sys, threading, time, os\n"
               "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
               "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
               "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
               "print(s.getsockname()[1], os.getpid(), flush=True)\n"
               "def serve(c):\n"
               "    try:\n"
               "        c = ctx.wrap_socket(c, server_side=True)\n"
               "        while b'\\r\\n\\r\\n' not in c.recv(4096): pass\n"
               "        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 10000\\r\\n\\r\\n')\n"
               "        while True:\n"
               "            c.sendall(b'dd'); time.sleep(1)\n"
               "    except Exception: pass\n"
               "while True:\n"
               "    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()\n");
    // With exec the shell is replaced by Python, so the process that pclose waits for is the one
    // that gets killed.
    drip_ = ::popen(("exec /usr/bin/python3 '" + (a / "drip.py").string() + "' '" + (a / "update.crt").string() +
                     "' '" + (a / "update.key").string() + "'").c_str(),
                    "r");
    char line[64] = {};
    // Reading the line waits until the server listens, so the port can be used at once. If it did
    // not start, port 1 is returned and the row fails on its error text instead of hanging.
    if (!drip_ || !std::fgets(line, sizeof line, drip_)) return "1";
    int port = 0;
    std::sscanf(line, "%d %d", &port, &drip_pid_);
    return std::to_string(port);
  }
  void TearDown() override {
    if (drip_) {
      // The server loops forever, so it has to be killed before pclose, which would otherwise wait
      // without end.
      if (drip_pid_ > 0) ::kill(drip_pid_, SIGKILL);
      ::pclose(drip_);
    }
    SchedulerTest::TearDown();
  }

  FILE* drip_ = nullptr;
  int drip_pid_ = 0;
  http_rig::Rig rig_;
};

TEST_F(DownloadTest, TheVerifiedImageIsHandedToTheInstallation) {
  std::string image(100'000, '\0');
  // The pattern repeats every 251 bytes, which divides no usual buffer size, so a block written
  // twice, dropped or misplaced would change the content. It begins 0, 138, 25.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7919 % 251);
  publish("releases", "1.5.1", image);
  // A mktemp at the system path that records the descriptors it inherited; the one on
  // PATH would fail the cycle, as it is never asked.
  fake_mktemp("ls -l /proc/$$/fd > \"" + (home_.path() / "fds").string() + "\"\nexec /usr/bin/mktemp \"$@\"");
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  // This mktemp comes first on PATH and fails, so the cycle can succeed only if the updater starts
  // the one at its fixed path.
  write_file(bin / "mktemp", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "mktemp", fs::perms(0755));
  http_rig::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  klog::ScopedCapture log;
  auto result = updater::run_cycle_body(services_);
  ASSERT_EQ(result.outcome, CycleOutcome::Handed) << result.failure;
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].version, "1.5.1");
  EXPECT_EQ(installs_[0].bytes, image);
  const fs::path got(installs_[0].image);
  EXPECT_EQ(got.filename(), "Korvane-1.5.1-x86_64.dmg");
  EXPECT_TRUE(got.parent_path().filename().string().starts_with(".korvanedownload-"));
  EXPECT_EQ(got.parent_path().parent_path(), root_ / "tmp");
  // The installation saw the file, yet the folder is gone once the cycle has returned. An
  // installation that needs the image for longer must have taken its own copy during the call.
  EXPECT_TRUE(in_tmp(".korvanedownload-").empty());
  const std::string url = "https://" + std::string(updater::update_host()) +
                          "/releases/download/1.5.1/Korvane-1.5.1-x86_64.dmg";
  EXPECT_EQ(log.matching("[root-update] New version: 1.5.1, downloading from " + url).size(), 1u);
  EXPECT_EQ(log.matching("[root-update] Downloaded to " + got.string()).size(), 1u);
  EXPECT_EQ(rig_.events("update", 1).back(), "TLSv1.3 GET /releases/download/1.5.1/Korvane-1.5.1-x86_64.dmg 200 [-]");
  // The lock is held meanwhile, and no child inherits it.
  const std::string fds = read_file(home_.path() / "fds");
  // Makes sure the listing really shows descriptors; with an empty file the next expectation would
  // hold without proving anything.
  EXPECT_NE(fds.find(" -> "), std::string::npos) << fds;
  EXPECT_EQ(fds.find("korvane-update.lock"), std::string::npos) << fds;
}

TEST_F(DownloadTest, FailuresRemoveTheFolderAndInstallNothing) {
  struct Row {
    std::string name;
    std::function<void(DownloadTest&)> arrange;
    std::string failure;  // the start of the failure text
    bool folder_stays = false;
  };
  const std::string host(updater::update_host());
  // The texts are compared by their beginning, and a leading "@" stands for the test's root
  // folder. Adding "9" to the announced address asks for 1.5.19, which is newer than the running
  // version but not served, so the failure comes from the download itself.
  const std::vector<Row> rows = {
      {"digest mismatch",
       [](DownloadTest& t) {
         t.publish("releases", "1.5.1", "image");
         t.announce_sum_ = sha256_hex("other");
       },
       "[root-update] SHA-256 of the download does not match: expected " + sha256_hex("other") + ", found " +
           sha256_hex("image")},
      {"not found", [](DownloadTest& t) { t.publish("releases", "1.5.1", "x"); t.announce_url_ += "9"; },
       "[root-update] Failed to download: 404 Not Found"},
      {"answered 404 with a body", [](DownloadTest& t) { t.publish("gone", "1.5.1", "x"); },
       "[root-update] Failed to download: 404 Not Found"},
      {"a session began meanwhile",
       [](DownloadTest& t) {
         t.publish("releases", "1.5.1", "image");
         // The cycle body is called directly, without the session check that run_cycle makes
         // first, so this single answer falls to the check made after the download.
         t.idle_ = {false};
       },
       "[root-update] Active session started during download, deferring update."},
      {"larger than the bound",
       [](DownloadTest& t) {
         t.publish("releases", "1.5.1", std::string(50'000, 'k'));
         t.services_.limits.max_bytes = 20'000;
       },
       "[root-update] download is larger than 20000 bytes"},
      {"idle for too long",
       [](DownloadTest& t) {
         t.publish("slow", "1.5.1", std::string(10'000, 's'));
         // After the first 1000 bytes the server sends one a second, below this bound for the one
         // second allowed, so the idling limit ends the transfer.
         t.services_.limits.low_speed_bytes = 1000;
         t.services_.limits.low_speed_time = 1s;
       },
       "error sending request: Operation too slow"},
      {"dripping 2 bytes a second",
       [](DownloadTest& t) {
         t.publish("releases", "1.5.1", std::string(10'000, 'd'));
         t.services_.connect_to = {std::string(updater::update_host()) + ":443:127.0.0.1:" + t.start_drip_server()};
         // Above the idle bound, far below the average floor.
         t.services_.limits.low_speed_bytes = 1;
         // Two bytes a second pass the idling bound of 1, so only the average can stop this
         // transfer: after one second a few bytes have arrived where 1000 a second are required.
         t.services_.limits.min_average_bytes_per_second = 1000;
         t.services_.limits.min_rate_after = 1s;
       },
       "[root-update] download slower than 1000 bytes/s on average"},
      {"the installation fails",
       [](DownloadTest& t) {
         t.publish("releases", "1.5.1", "image");
         t.install_error_ = "[root-update] staged bundle version mismatch: expected 1.5.1, found 1.5.2";
       },
       "[root-update] staged bundle version mismatch: expected 1.5.1, found 1.5.2"},
      {"an older version", [](DownloadTest& t) { t.publish("releases", "1.5.0", "image"); },
       "[root-update] version 1.5.0 is not newer than the running 1.5.0.5"},
      {"another host", [host](DownloadTest& t) { t.announce_url_ = "https://elsewhere.test/r/tag/1.5.1"; },
       "[root-update] URL failed allowlist check: https://elsewhere.test/r/download/1.5.1/Korvane-1.5.1-x86_64.dmg"},
      {"a port", [host](DownloadTest& t) { t.announce_url_ = "https://" + host + ":8443/r/tag/1.5.1"; },
       "[root-update] URL failed allowlist check: "},
      {"a query", [host](DownloadTest& t) { t.announce_url_ = "https://" + host + "/r?tag/1.5.1"; },
       "[root-update] URL failed allowlist check: "},
      {"user information", [host](DownloadTest& t) { t.announce_url_ = "https://me@" + host + "/r/tag/1.5.1"; },
       "[root-update] URL failed allowlist check: "},
      {"mktemp fails", [](DownloadTest& t) { t.publish("releases", "1.5.1", "image"); t.fake_mktemp("echo ' no space ' >&2; exit 1"); },
       "[root-update] Failed to create private download directory: no space"},
      {"mktemp prints nothing", [](DownloadTest& t) { t.publish("releases", "1.5.1", "image"); t.fake_mktemp("echo ' '"); },
       "[root-update] mktemp returned an empty download directory"},
      {"mktemp prints no UTF-8", [](DownloadTest& t) { t.publish("releases", "1.5.1", "image"); t.fake_mktemp("printf '\\377'"); },
       "[root-update] mktemp output error: "},
      {"mktemp missing at its path",
       [](DownloadTest& t) {
         t.publish("releases", "1.5.1", "image");
         fs::remove(t.root_ / "usr/bin/mktemp");
       },
       "@/usr/bin/mktemp: No such file or directory"},
      {"nobody listening", [](DownloadTest& t) {
         t.publish("releases", "1.5.1", "image");
         // The image is still published so that the version and address checks pass and the cycle
         // gets as far as connecting. In this case the private folder stays behind.
         t.services_.connect_to = {std::string(updater::update_host()) + ":443:127.0.0.1:1"};
       },
       "error sending request: ", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Removes a folder that an earlier row left, so the count below belongs to this row.
    for (const auto& f : in_tmp(".korvanedownload-")) fs::remove_all(f);
    // The rows change limits, routing, answers and mktemp in the shared fixture, so all of these
    // go back to their defaults before the next arrangement is applied.
    services_.limits = {};
    services_.connect_to = {std::string(updater::update_host()) + ":443:127.0.0.1:" + std::to_string(rig_.port("update"))};
    idle_.clear();
    install_error_.reset();
    installs_.clear();
    fake_mktemp("");
    r.arrange(*this);
    auto result = updater::run_cycle_body(services_);
    EXPECT_EQ(result.outcome, CycleOutcome::Failed);
    std::string want = r.failure;
    if (want.starts_with("@")) want = root_.string() + want.substr(1);
    EXPECT_TRUE(result.failure.starts_with(want)) << result.failure;
    EXPECT_EQ(in_tmp(".korvanedownload-").size(), r.folder_stays ? 1u : 0u);
    // Only in that row is the installation reached, since there the failure is its own answer. The
    // others must stop before it.
    if (r.name != "the installation fails") {
      EXPECT_TRUE(installs_.empty());
    }
  }
}

}  // namespace
