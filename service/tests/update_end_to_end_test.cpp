// The whole automatic update, run for real: the built `service` program is the
// installed daemon of version 1.5.0 in a sandbox whose /Applications, /Library, /var and
// /tmp are test folders (a private mount, pid and network namespace), with fakes of the
// macOS tools at their system paths. Its scheduler asks the API server, downloads the announced
// image from the update host over HTTPS (nginx on loopback port 443, names in the
// sandbox's /etc/hosts, a test CA as the system's roots), verifies its SHA-256, installs
// the bundle from the image (a tar file for the fake hdiutil) and starts the real update
// script, which swaps the bundle and restarts the daemon and the agent from version 2.0.0.
#include "platform/process.hpp"
#include "sandbox_tree.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::write_file;
using korvane::testing::macos_sandbox::SandboxTest;
using korvane::testing::macos_sandbox::Tree;
using korvane::testing::macos_sandbox::definition;
using korvane::testing::macos_sandbox::kAgentLabel;
using korvane::testing::macos_sandbox::kAgentPlist;
using korvane::testing::macos_sandbox::kApp;
using korvane::testing::macos_sandbox::kDaemonLabel;
using korvane::testing::macos_sandbox::kDaemonPlist;
using korvane::testing::macos_sandbox::lines_of;

const std::string kUpdateHost = "updates.korvane.test";
const std::string kApiHost = "api.korvane.test";
constexpr int kLoginWindowAsid = 100017;
// Newer than the running 1.5.0.5.
const std::string kNewVersion = "2.0.0";


bool has_line_starting(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class UpdateEndToEnd : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    for (auto tool : {"/usr/sbin/nginx", "/usr/sbin/ip", "/usr/bin/openssl"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps)";
  }

  void shell(const std::string& script) {
    auto r = platform::run({"bash", "-c", script});
    ASSERT_TRUE(r.ran() && r.status.success()) << script << "\n" << r.out << r.err;
  }

  // The test CA, and one certificate for both server names.
  void make_certificates() {
    const fs::path tls = root_ / "srv/tls";
    fs::create_directories(tls);
    write_file(tls / "server.ext", "subjectAltName=DNS:" + kUpdateHost + ",DNS:" + kApiHost +
                                       "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    shell("cd '" + tls.string() +
          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
          " -days 2 -subj '/CN=Korvane End-to-End Test CA' 2>&1"
          " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
          " -subj '/CN=update' 2>&1 && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
          " -out server.crt -days 2 -extfile server.ext 2>&1");
  }

  // nginx on loopback port 443: the update document at the API server, the images at
  // the update host.
  void make_servers(const std::string& document) {
    const fs::path n = root_ / "srv/nginx";
    fs::create_directories(n);
    std::string temp;
    for (auto k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temp += std::string("  ") + k + "_temp_path /srv/nginx/" + k + ";\n";
    write_file(n / "nginx.conf",
               "master_process off;\npid /srv/nginx/nginx.pid;\nerror_log /srv/nginx/error.log info;\n"
               "events { worker_connections 64; }\nhttp {\n" + temp +
                   "  log_format e2e '$ssl_server_name $request_method $uri $status';\n"
                   "  access_log /srv/nginx/access.log e2e;\n  default_type application/octet-stream;\n"
                   "  ssl_certificate /srv/tls/server.crt;\n  ssl_certificate_key /srv/tls/server.key;\n"
                   "  server {\n    listen 127.0.0.1:443 ssl;\n    server_name " + kUpdateHost +
                   ";\n    root /srv/www;\n  }\n"
                   "  server {\n    listen 127.0.0.1:443 ssl;\n    server_name " + kApiHost +
                   ";\n    location = /api/quillmar/config {\n      default_type application/json;\n"
                   "      return 200 '" + document + "';\n    }\n  }\n}\n");
  }

  void prepare() {
    tree_.lay_out("update_run.sh", {"srv/www"});
    tree_.accounts({});
    write_file(root_ / "sandbox-etc/hosts", "127.0.0.1 localhost " + kUpdateHost + " " + kApiHost + "\n");
    // Nobody signed in: the login window's agent is the one session.
    tree_.launch_manager(nlohmann::json::array(), kLoginWindowAsid);

    // Installed: version 1.5.0, the real daemon and an agent that answers on its channel.
    Tree::bundle(at(kApp), "1.5.0", KORVANE_BUNDLE_AGENT, fs::path(KORVANE_SERVICE_PROGRAM));
    write_file(at(kDaemonPlist), definition("daemon.plist") + "<!-- installed with version 1.5.0 -->\n");
    write_file(at(kAgentPlist), definition("agent.plist") + "<!-- installed with version 1.5.0 -->\n");
    write_file(at("/var/root/Library/Preferences/com.pellund.Korvane/Korvane2.toml"),
               "[options]\nallow-auto-update = \"Y\"\napi-server = \"https://" + kApiHost + "\"\n");

    // Announced: version 2.0.0, its image a tar file of the bundle.
    const fs::path source = home_.path() / "image";
    Tree::bundle(source / "Korvane.app", kNewVersion, KORVANE_BUNDLE_PROCESS, fs::path(KORVANE_BUNDLE_PROCESS));
    const fs::path image = root_ / ("srv/www/releases/download/" + kNewVersion + "/Korvane-" + kNewVersion +
                                    "-x86_64.dmg");
    fs::create_directories(image.parent_path());
    shell("tar -cf '" + image.string() + "' -C '" + source.string() + "' Korvane.app");
    auto sum = platform::run({"sha256sum", image.string()});
    ASSERT_TRUE(sum.ran() && sum.status.success()) << sum.err;
    const std::string document =
        nlohmann::json({{"atualizacao",
                         {{"versao", kNewVersion},
                          {"mac",
                           {{"url", "https://" + kUpdateHost + "/releases/tag/" + kNewVersion},
                            {"sha256", sum.out.substr(0, 64)}}}}}})
            .dump();
    make_certificates();
    make_servers(document);

    // The agent first: the daemon's first cycle, 30 s after its start, asks it.
    tree_.setup_script("set -e\nlaunchctl load -w -S LoginWindow " + kAgentPlist + "\nlaunchctl bootstrap system " +
                       kDaemonPlist + "\n");
  }

  void run() {
    prepare();
    if (HasFatalFailure()) return;
    auto r = run_sandbox(true, 250);
    ASSERT_TRUE(r.ran()) << r.error;
    ASSERT_FALSE(fs::exists(root_ / "var/fake/setup.failed"))
        << read_file(root_ / "var/fake/setup.out") << read_file(root_ / "srv/nginx/error.log") << r.err;
  }

};

TEST_F(UpdateEndToEnd, TheDaemonDownloadsVerifiesAndInstallsTheAnnouncedVersion) {
  run();
  if (HasFatalFailure()) return;
  const std::string service_log = read_file(root_ / "var/fake/service.log");
  const auto daemon = lines_of(service_log);
  const std::string url = "https://" + kUpdateHost + "/releases/download/" + kNewVersion + "/Korvane-" +
                          kNewVersion + "-x86_64.dmg";
  // The daemon's own account of the cycle, in order, and no failure.
  std::size_t from = 0;
  for (const std::string& step :
       {std::string("[root-update] Auto-update scheduler thread started."),
        std::string("[root-update] Running scheduled update check..."),
        "[root-update] New version: " + kNewVersion + ", downloading from " + url,
        std::string("[root-update] Downloaded to /tmp/.korvanedownload-"),
        std::string("[root-update] Starting silent root update from /tmp/.korvanedownload-"),
        std::string("[root-update] DMG extracted to /tmp/.korvaneupdate-root-"),
        std::string("[root-update] Update script launched.")}) {
    const auto found = service_log.find(step, from);
    ASSERT_NE(found, std::string::npos) << step << "\n" << service_log;
    from = found + step.size();
  }
  EXPECT_FALSE(has_line_starting(daemon, "Update check failed")) << service_log;

  // The requests went to the servers by name, over TLS checked against the test CA;
  // with no TLS choice settled for the update host, the download probes it first.
  const std::string image = "/releases/download/" + kNewVersion + "/Korvane-" + kNewVersion + "-x86_64.dmg";
  EXPECT_EQ(lines_of(read_file(root_ / "srv/nginx/access.log")),
            (std::vector<std::string>{kApiHost + " GET /api/quillmar/config 200", kUpdateHost + " HEAD " + image + " 200",
                                      kUpdateHost + " GET " + image + " 200"}));

  // The script committed: version 2.0.0 is installed and runs as daemon and agent.
  EXPECT_EQ(lines_of(read_file(root_ / "var/fake/update.log")),
            (std::vector<std::string>{"[root-update] Plist definitions written by new binary", "[root-update] Done!"}))
      << service_log;
  EXPECT_EQ(read_file(at(kApp + "/Contents/Resources/test-version")), kNewVersion + "\n");
  EXPECT_EQ(job("system/" + kDaemonLabel), "daemon " + kNewVersion + " 0");
  EXPECT_EQ(job("login/" + std::to_string(kLoginWindowAsid) + "/" + kAgentLabel), "agent " + kNewVersion + " 0");
  // The old daemon and agent are gone.
  for (const auto& l : lines_of(read_file(root_ / "var/fake/runs.log"))) {
    if (l.find("version=1.5.0") == std::string::npos) continue;
    const std::string pid = l.substr(4, l.find(' ') - 4);
    for (const auto& p : lines_of(read_file(root_ / "var/fake/ps.txt"))) {
      std::istringstream in(p);
      std::string first;
      in >> first;
      EXPECT_NE(first, pid) << l;
    }
  }
  // The new program wrote the definitions; nothing of the transaction is left.
  EXPECT_EQ(read_file(at(kDaemonPlist)), definition("daemon.plist"));
  EXPECT_EQ(read_file(at(kAgentPlist)), definition("agent.plist"));
  const std::string staging = std::string(lines_of(read_file(root_ / "var/fake/staging")).at(0));
  ASSERT_TRUE(staging.starts_with("/tmp/.korvaneupdate-root-")) << staging;
  EXPECT_FALSE(fs::exists(at(staging)));
  EXPECT_FALSE(fs::exists(at(kApp + ".bak")));
  EXPECT_FALSE(fs::exists(at("/var/root/.korvaneupdate_failed")));
  for (const auto& e : fs::directory_iterator(root_ / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".korvanemount-")) << e.path();
}

}  // namespace
