// The daemon end to end on its protected channel: copies of the built `service` and
// of a small channel client are run from one folder, as installed programs sit
// beside each other, under a root prefix and HOME of the test's own.
#include "platform/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::run_python;
using korvane::testing::write_file;

constexpr std::string_view kFetch = R"({"t":"SyncConfig","c":null})";
// The seeded records as answered_records() and stored_records() show them.
constexpr std::string_view kSeeded =
    "seeded-salt True [('rs-a.example', True)]\n"
    "rs-a.example:21116 1 7 [('direct-server', 'Y')]\n";

// Polls `done` every 10 ms for at most 5 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ProtectedChannel : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(KORVANE_SERVICE_PROGRAM, bin_ / "service");
    fs::copy_file(KORVANE_SERVICE_CLIENT, bin_ / "Korvane");
    // A machine identifier as every real machine has; without one the daemon retries
    // reading it for most of a second on its first records access.
    write_file(home_.root() / "etc/machine-id", "4f1c2d3e5a6b47c8a9d0e1f2a3b4c5d6\n");
    write_file(prefs_ / "Korvane.toml",
               "salt = \"seeded-salt\"\nkey_confirmed = true\n\n[keys_confirmed]\n\"rs-a.example\" = true\n");
    write_file(prefs_ / "Korvane2.toml",
               "rendezvous_server = \"rs-a.example:21116\"\nnat_type = 1\nserial = 7\n\n"
               "[options]\ndirect-server = \"Y\"\n");
  }
  void TearDown() override {
    for (auto& d : daemons_) {
      if (d.try_wait()) continue;
      d.kill(SIGKILL);
      d.wait();
    }
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"HOME=" + home().string(), "KORVANE_ROOT_PREFIX=" + home_.root().string()};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    return env;
  }
  fs::path home() const { return home_.path() / "home"; }

  // Starts the daemon copy and waits until its pid file names it.
  platform::Child& start_daemon() {
    auto child = platform::Child::spawn({(bin_ / "service").string()},
                                        {.null_stdio = true, .environment = environment()});
    if (!child) throw std::runtime_error("the daemon did not start");
    daemons_.push_back(std::move(*child));
    auto& d = daemons_.back();
    EXPECT_TRUE(eventually([&] { return read_file(pid_file_) == std::to_string(d.pid()) || d.try_wait(); }));
    EXPECT_FALSE(d.try_wait()) << "the daemon ended by itself";
    return d;
  }
  void stop(platform::Child& d) {
    ASSERT_TRUE(d.kill(SIGTERM));
    EXPECT_EQ(d.wait().signal, SIGTERM);
  }

  // One message to the channel from `client`; its status and the answer's JSON text.
  platform::RunResult send(std::string_view message, const fs::path& client) const {
    return platform::run({client.string()}, {.input = std::string(message), .environment = environment()});
  }
  platform::RunResult send(std::string_view message) const { return send(message, bin_ / "Korvane"); }

  bool log_has(const std::string& text) const { return read_file(log_).find(text) != std::string::npos; }

  const fs::path bin_ = home_.path() / "bin";
  const fs::path prefs_ = home() / "Library/Preferences/com.pellund.Korvane";
  const fs::path ipc_dir_ = home_.root() / "tmp/Korvane-service";
  const fs::path socket_ = ipc_dir_ / "ipc_service";
  const fs::path pid_file_ = ipc_dir_ / "ipc_service.pid";
  const fs::path log_ = home() / "Library/Logs/Korvane/service/service_rCURRENT.log";
  std::vector<platform::Child> daemons_;
};

struct stat lstat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The record fields both sides agree on, from a SyncConfig answer (JSON on stdin).
std::string answered_records(const std::string& answer) {
  return run_python(
      "import json, sys\n"
      "m = json.load(sys.stdin)\n"
      "c, c2 = m['c']\n"
      "print(m['t'], c['salt'], c['key_confirmed'], sorted(c['keys_confirmed'].items()))\n"
      "print(c2['rendezvous_server'], c2['nat_type'], c2['serial'], sorted(c2['options'].items()))\n",
      answer);
}

// The same fields as the record files hold them.
std::string stored_records(const fs::path& prefs) {
  return run_python(
      "import sys, tomllib\n"
      "prefs = sys.stdin.read()\n"
      "c = tomllib.load(open(prefs + '/Korvane.toml', 'rb'))\n"
      "c2 = tomllib.load(open(prefs + '/Korvane2.toml', 'rb'))\n"
      "print(c['salt'], c['key_confirmed'], sorted(c['keys_confirmed'].items()))\n"
      "print(c2['rendezvous_server'], c2['nat_type'], c2['serial'], sorted(c2['options'].items()))\n",
      prefs.string());
}

TEST_F(ProtectedChannel, TheDaemonPreparesItsEndpointAndSyncsItsRecordsWithTheProductBesideIt) {
  auto& daemon = start_daemon();

  auto dir = lstat_of(ipc_dir_), sock = lstat_of(socket_), pid = lstat_of(pid_file_);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0711u);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0666u);
  EXPECT_TRUE(S_ISREG(pid.st_mode));
  EXPECT_EQ(pid.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(pid_file_), std::to_string(daemon.pid()));
  EXPECT_TRUE(log_has("Started protected ipc service server: postfix=_service")) << read_file(log_);

  auto fetched = send(kFetch);
  ASSERT_EQ(fetched.status.code, 0) << fetched.err;
  EXPECT_EQ(answered_records(fetched.out), "SyncConfig " + std::string(kSeeded));

  // The fetched pair, changed in both records, goes back as the records to store.
  const std::string changed = run_python(
      "import json, sys\n"
      "m = json.load(sys.stdin)\n"
      "c, c2 = m['c']\n"
      "c['salt'] = 'changed-salt'\n"
      "c['keys_confirmed']['rs-b.example'] = False\n"
      "c2['nat_type'] = 2\n"
      "c2['options']['enable-lan-discovery'] = 'N'\n"
      "sys.stdout.write(json.dumps(m, separators=(',', ':')))\n",
      fetched.out);
  auto stored = send(changed);
  ASSERT_EQ(stored.status.code, 0) << stored.err;
  EXPECT_EQ(stored.out, kFetch);  // the acknowledgement carries no records
  const std::string now =
      "changed-salt True [('rs-a.example', True), ('rs-b.example', False)]\n"
      "rs-a.example:21116 2 7 [('direct-server', 'Y'), ('enable-lan-discovery', 'N')]\n";
  EXPECT_EQ(stored_records(prefs_), now);

  auto again = send(kFetch);
  ASSERT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(answered_records(again.out), "SyncConfig " + now);
  stop(daemon);
}

TEST_F(ProtectedChannel, ExecutablesOtherThanTheDaemonsSiblingsAreRefused) {
  auto& daemon = start_daemon();
  fs::copy_file(KORVANE_SERVICE_CLIENT, bin_ / "korvane");
  for (const fs::path& client : {fs::path(KORVANE_SERVICE_CLIENT), bin_ / "korvane"}) {
    auto r = send(kFetch, client);
    EXPECT_TRUE(r.status.code == 3 || r.status.code == 4) << client << ": " << r.status.text() << " " << r.err;
    EXPECT_EQ(r.out, "") << client;
    EXPECT_TRUE(eventually([&] { return log_has("peer_exe='" + fs::canonical(client).string() + "'"); }))
        << client << "\n" << read_file(log_);
  }
  EXPECT_TRUE(log_has("Rejected unauthorized connection on protected service-scoped IPC channel due to "
                      "executable mismatch: postfix=_service"));
  // The sibling named exactly like the product is still served.
  EXPECT_EQ(send(kFetch).status.code, 0);
  stop(daemon);
}

TEST_F(ProtectedChannel, ASecondDaemonLeavesTheLiveDaemonsSocketAlone) {
  auto& first = start_daemon();
  const auto before = lstat_of(socket_);

  auto second = platform::Child::spawn({(bin_ / "service").string()},
                                       {.null_stdio = true, .environment = environment()});
  ASSERT_TRUE(second);
  std::optional<platform::ExitStatus> ended;
  EXPECT_TRUE(eventually([&] { return (ended = second->try_wait()).has_value(); }));
  if (!ended) {
    second->kill(SIGKILL);
    second->wait();
  }
  ASSERT_TRUE(ended) << "the second daemon kept running";
  EXPECT_EQ(ended->code, 0) << ended->text();
  EXPECT_TRUE(log_has("Failed to start ipc_service: ")) << read_file(log_);

  const auto after = lstat_of(socket_);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(pid_file_), std::to_string(first.pid()));
  EXPECT_FALSE(first.try_wait());
  auto fetched = send(kFetch);
  ASSERT_EQ(fetched.status.code, 0) << fetched.err;
  EXPECT_EQ(answered_records(fetched.out), "SyncConfig " + std::string(kSeeded));
  stop(first);
}

}  // namespace
