// The fake macOS root that the update tests run in (run_sandbox.sh mounts it): its folders,
// the fakes of the system tools, the accounts, the launch manager's state and the bundles;
// and the fixture of the tests that run in it.
#pragma once

#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/resources.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::testing::macos_sandbox {

namespace fs = std::filesystem;

// The installed application and its launch definitions.
inline const std::string kApp = "/Applications/Korvane.app";
inline const std::string kDaemonLabel = "com.pellund.Korvane_service";
inline const std::string kAgentLabel = "com.pellund.Korvane_server";
inline const std::string kDaemonPlist = "/Library/LaunchDaemons/com.pellund.Korvane_service.plist";
inline const std::string kAgentPlist = "/Library/LaunchAgents/com.pellund.Korvane_server.plist";

// The launch definition of `resource` ("daemon.plist", "agent.plist") as the product writes it.
inline std::string definition(const char* resource) {
  return platform::macos::correct_plist_template(*platform::macos::embedded_resource(resource), "Korvane",
                                                 std::nullopt);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct User {
  std::string name;
  int uid = 0, gid = 0;
};

class Tree {
 public:
  Tree(fs::path root, fs::path sandbox_dir) : root_(std::move(root)), dir_(std::move(sandbox_dir)) {}

  const fs::path& root() const { return root_; }
  // The sandbox's place of an absolute macOS path.
  fs::path at(const std::string& absolute) const { return root_ / absolute.substr(1); }

  // The folders, the fake tools and `inside` (a script of the sandbox folder) as the script
  // that runs inside; `extra` are further folders.
  void lay_out(const char* inside, std::initializer_list<const char*> extra = {}) const {
    for (auto d : {"fake/bin", "sandbox-etc", "var/fake", "var/root", "var/log", "var/run", "tmp", "Applications",
                   "Library/LaunchDaemons", "Library/LaunchAgents"})
      fs::create_directories(root_ / d);
    for (auto d : extra) fs::create_directories(root_ / d);
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(root_ / "var/fake", fs::perms::all);
    fs::copy_file(dir_ / "fake_tool.py", root_ / "fake/bin/fake_tool.py");
    // By name only for the set-up steps: the daemon and the update script find their tools
    // at their system paths alone (where the sandbox puts its fakes).
    for (auto t : {"launchctl", "fake-start"}) fs::create_symlink("fake_tool.py", root_ / "fake/bin" / t);
    fs::copy_file(dir_ / inside, root_ / "fake/inside.sh");
    write_file(root_ / "var/fake/runs.log", "");
    fs::permissions(root_ / "var/fake/runs.log", fs::perms(0666));
  }

  // root, then `users` (home /tmp) in passwd and the fakes' user table; wheel and
  // `groups` ("name:x:gid:" lines) in group.
  void accounts(const std::vector<User>& users, const std::string& groups = "") const {
    std::string passwd = "root:x:0:0:root:/var/root:/bin/bash\n", table = "root 0 0\n";
    for (const User& u : users) {
      passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::/tmp:/bin/bash\n";
      table += u.name + " " + std::to_string(u.uid) + " " + std::to_string(u.gid) + "\n";
    }
    write_file(root_ / "sandbox-etc/passwd", passwd);
    write_file(root_ / "sandbox-etc/group", "root:x:0:\nwheel:x:0:\n" + groups);
    write_file(root_ / "var/fake/users", table);
  }

  // The signed-in sessions and the login window's audit session id (null: none).
  void launch_manager(nlohmann::json sessions, nlohmann::json login_window_asid) const {
    write_file(root_ / "var/fake/launchd.json",
               nlohmann::json({{"sessions", std::move(sessions)},
                               {"asid", std::move(login_window_asid)},
                               {"jobs", nlohmann::json::object()}})
                   .dump());
  }

  // What runs inside before the test's own steps.
  void setup_script(const std::string& text) const { write_file(root_ / "var/fake/setup.sh", text); }

  // "role version uid" of the live process the launch manager's job `key` runs (as its
  // fake programs report them), or "" when it runs none.
  std::string job(const std::string& key) const {
    auto state = nlohmann::json::parse(read_file(root_ / "var/fake/launchd.json"));
    if (!state["jobs"].contains(key)) return "";
    const std::string pid = std::to_string(state["jobs"][key]["pid"].get<int>());
    bool alive = false;
    for (const auto& l : lines_of(read_file(root_ / "var/fake/ps.txt"))) {
      std::istringstream in(l);
      std::string p, pgid, uid, stat;
      in >> p >> pgid >> uid >> stat;
      if (p == pid && stat.find('Z') == std::string::npos) alive = true;
    }
    if (!alive) return "";
    std::string found;
    for (const auto& l : lines_of(read_file(root_ / "var/fake/runs.log"))) {
      if (l.find("pgid=" + pid + " ") == std::string::npos || l.find("state=ready") == std::string::npos) continue;
      auto field = [&](const std::string& k) {
        auto b = l.find(k + "=") + k.size() + 1;
        return l.substr(b, l.find(' ', b) - b);
      };
      found = field("role") + " " + field("version") + " " + field("uid");
    }
    return found;
  }

  // A bundle of `version` with `main_program` as its program "Korvane", `service_program`
  // (when given) as its "service", and the behaviour lines its fake programs play.
  static void bundle(const fs::path& app, const std::string& version, const fs::path& main_program,
                     const std::optional<fs::path>& service_program, const std::vector<std::string>& behaviour = {}) {
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Resources");
    fs::copy_file(main_program, app / "Contents/MacOS/Korvane");
    if (service_program) fs::copy_file(*service_program, app / "Contents/MacOS/service");
    write_file(app / "Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version +
                   "</string>\n</dict>\n</plist>\n");
    write_file(app / "Contents/Resources/test-version", version + "\n");
    std::string lines;
    for (const auto& l : behaviour) lines += l + "\n";
    write_file(app / "Contents/Resources/test-behaviour", lines);
  }

 private:
  fs::path root_, dir_;
};

// A test that runs in the sandbox, as root only: the tree lies under the test's home.
class SandboxTest : public HomeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root (mount, pid and network namespaces, chown)";
    root_ = home_.path() / "sandbox";
    tree_ = Tree(root_, KORVANE_SANDBOX_DIR);
  }

  fs::path at(const std::string& absolute) const { return tree_.at(absolute); }
  std::string job(const std::string& key) const { return tree_.job(key); }

  // run_sandbox.sh over the tree in a mount and pid namespace of its own (and a network
  // namespace with `own_network`). Bounded: a run that hangs is killed after `limit_s`
  // seconds with every process of its namespaces.
  platform::RunResult run_sandbox(bool own_network, int limit_s) const {
    std::vector<std::string> argv = {"timeout", "--kill-after=5", std::to_string(limit_s), "unshare", "--mount",
                                     "--pid"};
    if (own_network) argv.push_back("--net");
    for (const char* a : {"--fork", "--kill-child", "/bin/bash"}) argv.push_back(a);
    argv.push_back((fs::path(KORVANE_SANDBOX_DIR) / "run_sandbox.sh").string());
    argv.push_back(root_.string());
    return platform::run(argv);
  }

  fs::path root_;
  Tree tree_{{}, {}};
};

}  // namespace korvane::testing::macos_sandbox
