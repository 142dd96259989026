/*
 * Checks the launch definitions from embedded template to file on disk. The first tests compare
 * the embedded resources with their source files and the templates with expected JSON; a table
 * then covers the text substitution alone. The fixture tests call write_plists under a temporary
 * home and look at content, mode, repeat runs and what each kind of failure leaves behind. Parsed
 * files are compared through Python's plistlib, so those checks see keys, values and key order but
 * not XML layout.
 */
#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/resources.hpp"

#include "log/capture.hpp"
#include "log/log.hpp"
#include "platform/host.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::run_python;
using korvane::testing::write_file;
using platform::macos::correct_plist_template;

// The property list as Debian's plistlib reads it, as JSON with the keys in file order.
std::string plist_as_json(const fs::path& p) {
  // Python dicts keep insertion order, so a key that moves in the file changes this text. print
  // adds a final newline, which is why the expected strings below end in one.
  return run_python("import json, plistlib, sys\n"
                    "d = plistlib.load(sys.stdin.buffer)\n"
                    "print(json.dumps(d, separators=(',', ':')))\n",
                    read_file(p));
}

// The name appears as given in the label but in lower case in the two log paths: "Acme" gives
// com.pellund.Acme_service and /var/log/acme_service.err. The program and working directory stay
// under Korvane.app for any name.
std::string daemon_json(const std::string& name, const std::string& bundle) {
  std::string lname = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return R"({"Label":"com.pellund.)" + name + R"(_service","AssociatedBundleIdentifiers":")" + bundle +
         R"(","KeepAlive":true,"ThrottleInterval":1,"ProgramArguments":["/bin/sh","-c","/Applications/Korvane.app/Contents/MacOS/service"],"RunAtLoad":true,"WorkingDirectory":"/Applications/Korvane.app/Contents/MacOS/","StandardErrorPath":"/var/log/)" +
         lname + R"(_service.err","StandardOutPath":"/var/log/)" + lname + "_service.out\"}\n";
}

// Only the label and the bundle identifier vary here; the program path keeps "Korvane" whatever
// the name is.
std::string agent_json(const std::string& name, const std::string& bundle) {
  return R"({"Label":"com.pellund.)" + name + R"(_server","AssociatedBundleIdentifiers":")" + bundle +
         R"(","LimitLoadToSessionType":["LoginWindow","Aqua"],"KeepAlive":{"SuccessfulExit":false,"AfterInitialDemand":false},"ThrottleInterval":1,"RunAtLoad":true,"ProgramArguments":["/Applications/Korvane.app/Contents/MacOS/Korvane","--server"],"WorkingDirectory":"/Applications/Korvane.app/Contents/MacOS/","ProcessType":"Interactive"})"
         "\n";
}

// Gives each test its own LinuxHost, so a bundle identifier set in one test does not reach the
// next. The two launch folders are made here because write_plists reports an error when the daemon
// folder is missing.
class LaunchDefinitions : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    host_ = std::make_shared<platform::LinuxHost>();
    // set_host returns the host it replaces, which TearDown puts back for the tests that follow.
    old_host_ = platform::set_host(host_);
    fs::create_directories(home_.root() / "Library/LaunchDaemons");
    fs::create_directories(home_.root() / "Library/LaunchAgents");
  }
  void TearDown() override { platform::set_host(old_host_); }

  std::shared_ptr<platform::LinuxHost> host_;
  std::shared_ptr<platform::Host> old_host_;
};

TEST(EmbeddedResources, AllFiveAreThereAndNamesCompareByComponent) {
  for (auto name : {"agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt", "update.scpt"}) {
    auto r = platform::macos::embedded_resource(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, read_file(fs::path(KORVANE_TEST_DIR) / "../resources" / name)) << name;
  }
  // A trailing slash adds no component to the name, so it still matches, while a leading "./" or
  // "/" does and must not.
  EXPECT_TRUE(platform::macos::embedded_resource("daemon.plist/"));
  EXPECT_FALSE(platform::macos::embedded_resource("./daemon.plist"));
  EXPECT_FALSE(platform::macos::embedded_resource("/daemon.plist"));
  EXPECT_FALSE(platform::macos::embedded_resource("daemon.plis"));
  EXPECT_FALSE(platform::macos::embedded_resource(""));
  EXPECT_NE(platform::macos::embedded_resource("update.scpt")->find("Korvane wants to update itself"),
            std::string_view::npos);
}

TEST(EmbeddedResources, TemplatesReadAsTheDefinitionsBeforeAdaptation) {
  korvane::testing::TempHome home;
  auto d = home.path() / "d.plist", a = home.path() / "a.plist";
  write_file(d, *platform::macos::embedded_resource("daemon.plist"));
  write_file(a, *platform::macos::embedded_resource("agent.plist"));
  EXPECT_EQ(plist_as_json(d), daemon_json("Korvane", "com.pellund.korvane"));
  EXPECT_EQ(plist_as_json(a), agent_json("Korvane", "com.pellund.korvane"));
  // The JSON comparison cannot show the XML declaration or the doctype, so the raw start of the
  // file is checked too. rfind with position 0 matches only at the very beginning.
  auto text = std::string(*platform::macos::embedded_resource("daemon.plist"));
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"", 0), 0u);
}

// Each row gives the template text, the application name, an optional bundle identifier and the
// result. In the second row there is no identifier, so com.pellund.korvane becomes
// com.pellund.acme desk through the lower-case name, while the label takes "Acme Desk" unchanged.
// All-capital KORVANE matches neither spelling and stays.
TEST(CorrectPlistTemplate, ReplacesBundleIdThenLowerThenCapitalisedName) {
  struct Case {
    std::string text, name;
    std::optional<std::string> bundle;
    std::string expected;
  } cases[] = {
      {"com.pellund.korvane|com.pellund.Korvane_service|/var/log/korvane_service.err", "Korvane",
       "com.pellund.quillmar", "com.pellund.quillmar|com.pellund.Korvane_service|/var/log/korvane_service.err"},
      {"com.pellund.korvane|com.pellund.Korvane_service|/var/log/korvane_service.err", "Acme Desk", std::nullopt,
       "com.pellund.acme desk|com.pellund.Acme Desk_service|/var/log/acme desk_service.err"},
      {"com.pellund.korvane|Korvane", "Acme", "org.example.app", "org.example.app|Acme"},
      // An identifier that holds the product word is altered again by the second step.
      {"com.pellund.korvane", "Acme", "com.pellund.korvane.beta", "com.pellund.acme.beta"},
      // Only ASCII letters change case; the identifier's bad bytes become U+FFFD.
      {"com.pellund.korvane korvane", "\xC3\x89tude", "id\xFF", "id\xEF\xBF\xBD \xC3\x89tude"},
      {"KORVANE korvanekorvane", "X", std::nullopt, "KORVANE xx"},
      // The installation path stays, whatever the name.
      {"/Applications/Korvane.app/Contents/MacOS/Korvane /Applications/Korvane.app/x Korvane.app", "Acme",
       std::nullopt, "/Applications/Korvane.app/Contents/MacOS/Korvane /Applications/Korvane.app/x Acme.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(correct_plist_template(c.text, c.name, c.bundle), c.expected) << c.text;
}

// The bundle identifier comes from the host and must show up in both files. The second call
// replaces existing files and has to give the same bytes, so nothing that varies between runs may
// enter them.
TEST_F(LaunchDefinitions, WritesBothDefinitionsAdaptedWithMode0644AndIdenticalOnRepeat) {
  host_->set_main_bundle_identifier("com.example.desk");
  klog::ScopedCapture log;
  ASSERT_EQ(platform::macos::write_plists("Korvane"), std::nullopt);
  auto d = home_.root() / "Library/LaunchDaemons/com.pellund.Korvane_service.plist";
  auto a = home_.root() / "Library/LaunchAgents/com.pellund.Korvane_server.plist";
  EXPECT_EQ(platform::macos::daemon_plist_path("Korvane"), d);
  EXPECT_EQ(platform::macos::agent_plist_path("Korvane"), a);
  EXPECT_EQ(plist_as_json(d), daemon_json("Korvane", "com.example.desk"));
  EXPECT_EQ(plist_as_json(a), agent_json("Korvane", "com.example.desk"));
  for (const auto& p : {d, a}) {
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask 07777 also takes in the setuid, setgid and sticky bits, so a stray one of these
    // fails the test as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  ASSERT_EQ(log.matching("[write-plists] Wrote daemon and agent plists").size(), 1u);
  EXPECT_EQ(log.matching("[write-plists]")[0].target, "zidizezaro::platform::macos");

  auto before_d = read_file(d), before_a = read_file(a);
  ASSERT_EQ(platform::macos::write_plists("Korvane"), std::nullopt);
  EXPECT_EQ(read_file(d), before_d);
  EXPECT_EQ(read_file(a), before_a);
  // Counts the entries of the daemon folder: exactly one means that no temporary file stayed
  // beside the definition.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.parent_path()), fs::directory_iterator()), 1);
}

// The host is given no identifier here, so com.pellund.acme is built from the lower-cased name
// "Acme".
TEST_F(LaunchDefinitions, WithoutBundleIdentifierTheLowerCaseNameStandsIn) {
  ASSERT_EQ(platform::macos::write_plists("Acme"), std::nullopt);
  auto d = home_.root() / "Library/LaunchDaemons/com.pellund.Acme_service.plist";
  EXPECT_EQ(plist_as_json(d), daemon_json("Acme", "com.pellund.acme"));
}

// The first call must fail without touching the old daemon file, yet clear the leftover, so that
// the same call succeeds when repeated.
TEST_F(LaunchDefinitions, LeftoverTemporaryFileFailsTheFirstAttemptAndIsRemoved) {
  auto d = platform::macos::daemon_plist_path("Korvane");
  auto a = platform::macos::agent_plist_path("Korvane");
  write_file(d, "old daemon");
  // The temporary name is the target path plus ".tmp." and the process id. write_plists runs in
  // this same process, so getpid() gives the very name it will try to create.
  fs::path leftover = d.string() + ".tmp." + std::to_string(getpid());
  write_file(leftover, "left by an earlier process");
  EXPECT_EQ(platform::macos::write_plists("Korvane"), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(d), "old daemon");
  EXPECT_FALSE(fs::exists(a));  // the daemon failed first: the agent is not touched
  EXPECT_EQ(platform::macos::write_plists("Korvane"), std::nullopt);
  EXPECT_NE(read_file(d), "old daemon");
  EXPECT_TRUE(fs::exists(a));
}

// A file cannot be renamed over a directory, so the agent step fails with EISDIR, number 21 on
// Linux. The daemon definition is written before that and stays in place: the two files are not
// replaced as one unit.
TEST_F(LaunchDefinitions, AFailedRenameKeepsWhatWasThereAndLeavesNoTemporaryFile) {
  auto a = platform::macos::agent_plist_path("Korvane");
  fs::create_directories(a / "inside");  // a folder where the agent file should go
  auto error = platform::macos::write_plists("Korvane");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(a / "inside"));
  EXPECT_TRUE(fs::exists(platform::macos::daemon_plist_path("Korvane")));
  for (auto& e : fs::directory_iterator(a.parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}

// With the daemon folder gone the first write fails with ENOENT, number 2, and the agent file is
// not written although its own folder exists.
TEST_F(LaunchDefinitions, MissingLaunchFolderIsTheSystemError) {
  fs::remove_all(home_.root() / "Library/LaunchDaemons");
  EXPECT_EQ(platform::macos::write_plists("Korvane"), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(platform::macos::agent_plist_path("Korvane")));
}

}  // namespace
