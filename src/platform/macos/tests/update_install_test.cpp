/*
 * Exercises the root-side installation of an update image on a file tree under the root prefix,
 * with fake tools at the macOS tool paths. The first tests take the steps singly: checking a
 * bundle, copying definitions, finding GUI sessions and unpacking an image. The Installation
 * fixture then runs the whole sequence, once up to the started script and once per failing case,
 * and the last test runs recovery on leftover bundles. Files in a state folder steer the fake
 * tools and a call log there is read back, so both folder and tool links must exist before the
 * tested call. Root prefix, clock, product name and FAKE_STATE_DIR are process-wide, so they are
 * put back afterwards.
 */
#include "platform/macos/update_install.hpp"

#include "config/config.hpp"
#include "log/capture.hpp"
#include "platform/clock.hpp"
#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/update_recovery.hpp"
#include "platform/macos/update_script.hpp"
#include "platform/root.hpp"
#include "platform/virtual_clock.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::write_file;
using platform::macos::check_update_bundle;

// One script serves for all the faked tools; the links made by FakeTools lead to it from their
// different paths.
const fs::path kFakeTool = fs::path(KORVANE_TEST_DIR) / "sandbox/fake_tool.py";

// The fake macOS tools at their system paths under the root prefix (the real tools
// there for the rest), their state in a folder of the test.
class FakeTools {
 public:
  // `names` picks the tools to fake. A tool left out is linked to the one of that name in /usr/bin
  // if there is one; otherwise its path stays empty and starting it fails. The default leaves out
  // PlistBuddy and bash, which the Installation fixture adds.
  explicit FakeTools(const fs::path& dir, std::vector<std::string> names = {"launchctl", "hdiutil", "ditto", "who", "id"})
      : state_(dir / "fake") {
    fs::create_directories(state_);
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"launchctl", platform::macos::kLaunchctl}, {"hdiutil", platform::macos::kHdiutil},
        {"ditto", platform::macos::kDitto},         {"who", platform::macos::kWho},
        {"id", platform::macos::kId},               {"PlistBuddy", platform::macos::kPlistBuddy},
        {"bash", platform::macos::kBash},           {"mktemp", platform::macos::kMktemp},
        {"chmod", platform::macos::kChmod},         {"ls", platform::macos::kLs}};
    for (const auto& [name, absolute] : tools) {
      const fs::path at = platform::rooted(absolute);
      fs::create_directories(at.parent_path());
      std::error_code ec;
      // An entry left at this path would make create_symlink throw. The error_code form keeps a
      // failed removal from throwing here.
      fs::remove(at, ec);
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        fs::create_symlink(kFakeTool, at.parent_path() / name);
        // rename moves the link itself and not the script it points to, so the fake ends up at the
        // exact system path even where that path's file name differs from the short name.
        if (at.filename() != name) fs::rename(at.parent_path() / name, at);
      } else if (fs::exists("/usr/bin/" + name)) {
        fs::create_symlink("/usr/bin/" + name, at);
      }
    }
    // Child processes inherit this variable, which is how a tool started with the test's
    // environment finds its state folder.
    setenv("FAKE_STATE_DIR", state_.c_str(), 1);
    // For tools started with a clean environment.
    write_file(platform::rooted("/fake-state"), state_.string());
  }
  // The variable belongs to the whole process, so two FakeTools alive at once would share the
  // later folder, and the first one destroyed would clear it for both.
  ~FakeTools() { unsetenv("FAKE_STATE_DIR"); }
  const fs::path& state() const { return state_; }
  // Reads the log afresh on each call, so a test can poll it while a detached process is still
  // starting.
  std::string calls() const { return read_file(state_ / "calls.log"); }

 private:
  fs::path state_;
};

// Starts from a bundle that passes the check, then gives each row a fresh copy with one offending
// entry added, so the reported error can come from that entry alone.
TEST(UpdateBundle, WalkRefusesLinksOutsideFrameworksAndOddFiles) {
  korvane::testing::TempHome home;
  const fs::path b = home.path() / "Korvane.app";
  fs::create_directories(b / "Contents/MacOS");
  write_file(b / "Contents/MacOS/Korvane", "x");
  const fs::path fw = b / "Contents/Frameworks/Foo.framework";
  fs::create_directories(fw / "Versions/A");
  write_file(fw / "Versions/A/Foo", "x");
  fs::create_directory_symlink("A", fw / "Versions/Current");
  fs::create_symlink("Versions/Current/Foo", fw / "Foo");
  fs::create_symlink(fw / "Versions/A", fw / "Absolute");
  // Shows which links are accepted: one to a sibling folder, one that goes through another link,
  // and an absolute one, as long as they end inside their own framework.
  ASSERT_EQ(check_update_bundle(b, std::nullopt), std::nullopt);
  // The absolute link names this very folder, so the copies below go without it.
  fs::remove(fw / "Absolute");

  struct Row {
    std::string what;
    std::function<fs::path(const fs::path&)> make;  // adds the offending entry, gives its path
    // A text starting with "[root-update]" is followed by the offending path. The other texts are
    // plain system errors and are compared whole, without a path.
    std::string error_prefix;
  };
  const std::vector<Row> rows = {
      {"link outside any framework", [&](const fs::path& r) {
         // The target is a regular file in the same folder of the bundle. The link is still
         // refused, because outside a framework no link is accepted, wherever it leads.
         fs::create_symlink("Korvane", r / "Contents/MacOS/Other");
         return r / "Contents/MacOS/Other";
       }, "[root-update] symlink in update bundle: "},
      {"link to a sibling folder", [&](const fs::path& r) {
         // From Foo.framework, "../.." is Contents, so the link ends at Contents/MacOS: inside the
         // bundle but outside the framework, which is the boundary that counts.
         fs::create_symlink("../../MacOS", r / "Contents/Frameworks/Foo.framework/Up");
         return r / "Contents/Frameworks/Foo.framework/Up";
       }, "[root-update] symlink outside framework: "},
      {"link to a name that only begins like the framework", [&](const fs::path& r) {
         // The folder really exists, so the link resolves. Its path begins with the text
         // "Foo.framework", so a plain string prefix comparison would accept it; the check has to
         // compare whole path components.
         fs::create_directories(r / "Contents/Frameworks/Foo.frameworkX");
         fs::create_symlink("../Foo.frameworkX", r / "Contents/Frameworks/Foo.framework/Near");
         return r / "Contents/Frameworks/Foo.framework/Near";
       }, "[root-update] symlink outside framework: "},
      {"link to a system folder", [&](const fs::path& r) {
         fs::create_symlink("/etc", r / "Contents/Frameworks/Foo.framework/Etc");
         return r / "Contents/Frameworks/Foo.framework/Etc";
       }, "[root-update] symlink outside framework: "},
      {"inner framework pointing into the outer one", [&](const fs::path& r) {
         // "../../Versions" seen from Bar.framework is Foo.framework/Versions. That lies inside
         // the outer framework but outside the inner one, so the innermost framework around a link
         // sets its limit.
         auto inner = r / "Contents/Frameworks/Foo.framework/Frameworks/Bar.framework";
         fs::create_directories(inner);
         fs::create_symlink("../../Versions", inner / "Out");
         return inner / "Out";
       }, "[root-update] symlink outside framework: "},
      {"dangling link in a framework", [&](const fs::path& r) {
         // Versions/B does not exist, so resolving the link fails and the system's error text
         // comes back instead of a refusal that names the link.
         fs::create_symlink("Versions/B/Foo", r / "Contents/Frameworks/Foo.framework/Gone");
         return r / "Contents/Frameworks/Foo.framework/Gone";
       }, "No such file or directory (os error 2)"},
      {"link loop in a framework", [&](const fs::path& r) {
         // The two links name each other, so resolving either one never reaches a file. Error
         // number 40 is the Linux value for this condition, which ties the expected text to that
         // platform.
         fs::create_symlink("LoopB", r / "Contents/Frameworks/Foo.framework/LoopA");
         fs::create_symlink("LoopA", r / "Contents/Frameworks/Foo.framework/LoopB");
         return r / "Contents/Frameworks/Foo.framework/LoopA";
       }, "Too many levels of symbolic links (os error 40)"},
      {"named pipe", [&](const fs::path& r) {
         // The pipe sits beside the ordinary file Foo, in a folder whose content is otherwise
         // accepted, so its file type is the reason for the refusal.
         auto p = r / "Contents/Frameworks/Foo.framework/Versions/A/pipe";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       }, "[root-update] unsupported file in update bundle: "},
  };
  for (const auto& row : rows) {
    const fs::path copy = home.path() / "case";
    fs::remove_all(copy);
    // copy_symlinks keeps links as links. Without it the copy would follow them, and
    // Versions/Current would become a real folder, so the rows would no longer start from the
    // accepted layout.
    fs::copy(b, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto offending = row.make(copy);
    auto error = check_update_bundle(copy, std::nullopt);
    ASSERT_TRUE(error) << row.what;
    if (row.error_prefix.starts_with("[root-update]")) {
      EXPECT_EQ(*error, row.error_prefix + offending.string()) << row.what;
    } else {
      EXPECT_EQ(*error, row.error_prefix) << row.what;
    }
  }
  // A bundle path that does not exist is reported as an error and does not count as an empty,
  // acceptable bundle.
  EXPECT_EQ(*check_update_bundle(home.path() / "missing", std::nullopt), "No such file or directory (os error 2)");
}

TEST(UpdateBundle, CopiesOnlyARegularInstalledDefinition) {
  korvane::testing::TempHome home;
  const fs::path d = home.path();
  write_file(d / "daemon.plist", "<plist/>\n");
  fs::permissions(d / "daemon.plist", fs::perms(0640));
  // The old content is longer than the new one, so a copy that failed to truncate the destination
  // would leave a visible tail.
  write_file(d / "saved.plist", "old and longer text\n");
  EXPECT_EQ(platform::macos::copy_regular_file(d / "daemon.plist", d / "saved.plist"), std::nullopt);
  EXPECT_EQ(read_file(d / "saved.plist"), "<plist/>\n");
  // The mode of the source is carried over even though the destination existed before with a mode
  // of its own.
  EXPECT_EQ(fs::status(d / "saved.plist").permissions(), fs::perms(0640));

  fs::create_symlink(d / "daemon.plist", d / "link.plist");
  fs::create_directory(d / "dir.plist");
  // The link leads to a valid regular file and is refused all the same, so the check looks at the
  // entry itself and does not follow it.
  EXPECT_EQ(platform::macos::copy_regular_file(d / "link.plist", d / "x"),
            "[root-update] plist is not a regular file: " + (d / "link.plist").string());
  EXPECT_EQ(platform::macos::copy_regular_file(d / "dir.plist", d / "x"),
            "[root-update] plist is not a regular file: " + (d / "dir.plist").string());
  EXPECT_EQ(platform::macos::copy_regular_file(d / "none.plist", d / "x"),
            "[root-update] required installed plist is missing: " + (d / "none.plist").string());
  // None of the three refusals may leave a destination file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(d / "x"));
}

TEST(GuiSessions, UidTexts) {
  using platform::macos::parse_uid;
  // The accepted form is digits with at most one leading plus sign, within 32 bits: 4294967295 is
  // the largest value and 4294967296 is refused. Spaces, a minus sign and trailing letters are
  // refused, and so is the zero-padded 501, although its value alone would fit.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows = {
      {"501", 501},   {"+501", 501}, {"0", 0},          {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"5x", std::nullopt},
      {" 5", std::nullopt}, {"00000000000501", std::nullopt}};
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_uid(text), want) << text;
}

// A user counts when `who` lists the name, the name has a uid, and launchd has a GUI domain for
// that uid. The owner of the console is considered in addition. Changing the owner of the console
// file needs root, hence the skip.
TEST(GuiSessions, SignedInUsersWithAGuiDomainAndTheConsoleOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the console to another user";
  korvane::testing::TempHome home;
  FakeTools tools(home.path());
  // Each line holds a name, a uid and a gid. zed is missing here on purpose: a signed-in name
  // without a uid has to be passed over without failing the listing.
  write_file(tools.state() / "users", "alice 501 20\nbob 502 20\ncarol 503 20\ndave 504 20\n");
  // alice appears twice but may be listed once. bob's line ends in a carriage return, carol's has
  // no date, and the empty and blank lines must not produce a user.
  write_file(tools.state() / "who",
             "alice    console  Dec 19 09:00\nbob      ttys000  Dec 19 09:01\r\ncarol ttys001\n"
             "alice    ttys002  Dec 19 09:03\nzed ttys003\n\n   \n");
  // bob's 502 has no domain, so he drops out although he is signed in. dave's 504 has one but he
  // is not signed in, so he can appear only as the console owner.
  write_file(tools.state() / "launchd.json", R"({"sessions": [501, 503, 504], "asid": null, "jobs": {}})");
  const fs::path console = platform::rooted("/dev/console");
  fs::create_directories(console.parent_path());

  struct Row {
    // No value means that the console file does not exist for this row.
    std::optional<uid_t> console_owner;
    std::vector<std::uint32_t> want;
  };
  // Without a console the answer is 501 and 503. Owner 0 is added although launchd lists no domain
  // for it. Owner 504 is added because its domain exists, while 505 has none and is left out. The
  // expected lists are in ascending order.
  for (const auto& row : std::vector<Row>{{std::nullopt, {501, 503}}, {0, {0, 501, 503}}, {504, {501, 503, 504}},
                                          {505, {501, 503}}}) {
    // Removing the file first keeps the owner set by the previous row from reaching a row that has
    // no console.
    fs::remove(console);
    if (row.console_owner) {
      write_file(console, "");
      ASSERT_EQ(::chown(console.c_str(), *row.console_owner, 0), 0);
    }
    EXPECT_EQ(platform::macos::list_gui_sessions(), row.want);
    // The owner comes back as decimal text, and as an empty string when the console does not
    // exist.
    EXPECT_EQ(platform::macos::console_owner("-n"),
              row.console_owner ? std::to_string(*row.console_owner) : std::string());
  }
  // Nobody signed in and the login window on the console.
  write_file(tools.state() / "who", "");
  fs::remove(console);
  // With no user found at all the list is not empty but holds uid 0.
  EXPECT_EQ(platform::macos::list_gui_sessions(), (std::vector<std::uint32_t>{0}));
}

// Gives each test a small image and a way to look for mount folders left behind.
class DiskImage : public ::testing::Test {
 protected:
  fs::path image() {
    fs::path src = home_.path() / "image";
    fs::create_directories(src / "Korvane.app/Contents/MacOS");
    write_file(src / "Korvane.app/Contents/MacOS/Korvane", "binary");
    write_file(src / "Korvane.app/Contents/Info.plist", "<plist/>");
    fs::path img = home_.path() / "korvane-1.5.0-x86_64.dmg";
    // The image is a tar archive with a .dmg name, made for the faked hdiutil. With -C the stored
    // names start at Korvane.app, so the application lies at the top of the mounted image.
    EXPECT_EQ(std::system(("tar -cf '" + img.string() + "' -C '" + src.string() + "' Korvane.app").c_str()), 0);
    return img;
  }
  std::vector<fs::path> mounts() {
    std::vector<fs::path> out;
    // The iterator throws if the rooted /tmp is missing, so this must not be called once a test
    // has removed that folder.
    for (auto& e : fs::directory_iterator(platform::rooted("/tmp")))
      if (e.path().filename().string().starts_with(".korvanemount-")) out.push_back(e.path());
    return out;
  }

  korvane::testing::TempHome home_;
  // Members are built in the order of their declaration, and this one reads home_.path(), so it
  // has to stay below home_.
  FakeTools tools_{home_.path()};
};

TEST_F(DiskImage, CopiesTheApplicationOutAndDetaches) {
  auto img = image();
  fs::path dest = home_.path() / "staging";
  fs::create_directories(dest);
  EXPECT_EQ(platform::macos::extract_app_from_dmg(img, dest, "Korvane"), std::nullopt);
  EXPECT_EQ(read_file(dest / "Korvane.app/Contents/MacOS/Korvane"), "binary");
  EXPECT_TRUE(mounts().empty());
  auto calls = tools_.calls();
  // The mount point has a random ending, so the search stops after its fixed prefix.
  EXPECT_NE(calls.find(R"("attach", "-nobrowse", "-mountpoint", ")" + platform::rooted("/tmp/.korvanemount-")),
            std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("-force"])"), std::string::npos) << calls;
}

// Goes through the steps in turn: attaching fails, the tool cannot be started, the copy fails, and
// the mount folder cannot be created. The first three also check that no mount folder stays.
TEST_F(DiskImage, FailuresNameTheirPathsAndLeaveNoMountFolder) {
  fs::path dest = home_.path() / "staging";
  fs::create_directories(dest);
  fs::path missing = home_.path() / "none.dmg";
  EXPECT_EQ(platform::macos::extract_app_from_dmg(missing, dest, "Korvane"),
            "Failed to attach DMG image at " + missing.string() + ": exit status: 2");
  EXPECT_TRUE(mounts().empty());

  // A tool missing at its system path fails the step, naming the path.
  {
    const std::string hdiutil = platform::rooted(platform::macos::kHdiutil);
    fs::rename(hdiutil, hdiutil + ".away");
    auto error = platform::macos::extract_app_from_dmg(image(), dest, "Korvane");
    // The tool goes back to its place before the assertions, since a failing ASSERT leaves the
    // function at once.
    fs::rename(hdiutil + ".away", hdiutil);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(hdiutil + ": ")) << *error;
    EXPECT_TRUE(mounts().empty());
  }

  // An image without the product's application: the copy fails, the image is detached.
  auto img = image();
  // The image attaches properly but holds no Other.app, so the copy is the step that fails.
  // Detaching still has to follow, or the mount folder could not be removed.
  auto error = platform::macos::extract_app_from_dmg(img, dest, "Other");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Failed to copy application from " + platform::rooted("/tmp/.korvanemount-")))
      << *error;
  EXPECT_TRUE(error->ends_with("/Other.app to " + (dest / "Other.app").string() + ": exit status: 1")) << *error;
  EXPECT_TRUE(mounts().empty());
  EXPECT_NE(tools_.calls().find(R"("detach")"), std::string::npos);

  // No private folder can be made.
  fs::remove_all(platform::rooted("/tmp"));
  // With the rooted /tmp gone there is no place for the mount folder. mounts() is not asked here
  // because it would throw on the missing folder.
  EXPECT_EQ(platform::macos::extract_app_from_dmg(img, dest, "Korvane"),
            "Failed to create a private DMG mount directory");
}

// --- the whole installation, on a rooted layout with the fake tools

struct InstallCase {
  // Also serves as the GoogleTest parameter name, so it has to be unique and made of letters,
  // digits or underscores.
  std::string name;
  std::string error;  // "@" stands for the rooted layout's root, "*" for a random folder name
  // True when one staging folder is expected to remain after the failure, false when none may.
  bool staging_stays = true;
  // Runs before the image is packed, so changes to `image_source` end up in the image, while
  // changes to `root` alter the installed layout.
  std::function<void(const fs::path& root, const fs::path& image_source)> arrange = [](auto&, auto&) {};
  // Answers are used in order, and true is given once they run out: {true, false} therefore fails
  // the second check.
  std::vector<bool> idle = {true, true, true, true};  // the four session checks' answers
  // Makes the second listing of GUI sessions differ from the first.
  bool sessions_change = false;
  std::string version = "1.5.1";
};

// `pattern` with each "*" standing for any text.
bool matches(const std::string& pattern, const std::string& text) {
  std::size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == text;
  if (text.compare(0, star, pattern, 0, star) != 0) return false;
  // The end position is included so that a star can stand for no text at all, also at the very
  // end.
  for (std::size_t from = star; from <= text.size(); ++from)
    if (matches(pattern.substr(star + 1), text.substr(from))) return true;
  return false;
}

// GoogleTest finds this by its name and the argument's namespace, and shows the case name in place
// of the raw bytes of the struct.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

// Lays out an installed 1.5.0 and the source of a 1.5.1 image, with one signed-in user. A test may
// change either before it calls image().
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation's pause runs on the virtual clock, so it is recorded and not waited for.
    // The previous clock is kept for TearDown.
    old_clock_ = platform::set_clock(clock_);
    root_ = platform::root_prefix();
    fs::create_directories(root_ / "Library/LaunchDaemons");
    fs::create_directories(root_ / "Library/LaunchAgents");
    // The installed version, complete (its recovery check finds nothing to repair).
    for (auto f : {"Contents/MacOS/Korvane", "Contents/MacOS/service", "Contents/Info.plist"})
      write_file(root_ / "Applications/Korvane.app" / f, "1.5.0\n");
    write_file(platform::macos::daemon_plist_path("Korvane"), "<plist>daemon</plist>\n");
    write_file(platform::macos::agent_plist_path("Korvane"), "<plist>agent</plist>\n");
    source_ = home_.path() / "image";
    auto app = source_ / "Korvane.app/Contents";
    fs::create_directories(app / "MacOS");
    write_file(app / "MacOS/Korvane", "x");
    write_file(app / "MacOS/service", "x");
    // The version check reads this key from the staged bundle, so it has to agree with the version
    // requested by the test.
    write_file(app / "Info.plist", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                                   "<key>CFBundleShortVersionString</key><string>1.5.1</string></dict></plist>\n");
    // These three files together make alice, uid 501, the one GUI session. The success test relies
    // on that because it keeps the default session listing.
    write_file(tools_.state() / "users", "alice 501 20\n");
    write_file(tools_.state() / "who", "alice console\n");
    write_file(tools_.state() / "launchd.json", R"({"sessions": [501], "asid": null, "jobs": {}})");
  }
  void TearDown() override {
    platform::set_clock(old_clock_);
    // The UnsafeName case changes this global setting, and later tests would fail if it stayed.
    config::PRODUCT_NAME.set("Korvane");
  }

  fs::path image() {
    fs::path img = home_.path() / "korvane-1.5.1-x86_64.dmg";
    // Packs the whole source folder and not Korvane.app by name, so a case may rename or remove
    // the application and still get an image.
    EXPECT_EQ(std::system(("tar -cf '" + img.string() + "' -C '" + source_.string() + "' .").c_str()), 0);
    return img;
  }
  std::vector<fs::path> stagings() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(root_ / "tmp"))
      if (e.path().filename().string().starts_with(".korvaneupdate-root-")) out.push_back(e.path());
    return out;
  }

  korvane::testing::TempHome home_;
  // bash is faked here, so starting the update script is recorded and the script itself does not
  // run.
  FakeTools tools_{home_.path(), {"launchctl", "hdiutil", "ditto", "who", "id", "PlistBuddy", "bash"}};
  std::shared_ptr<platform::VirtualClock> clock_ = std::make_shared<platform::VirtualClock>();
  std::shared_ptr<platform::Clock> old_clock_;
  fs::path root_;
  fs::path source_;
};

TEST_F(Installation, StagesSavesAndStartsTheScript) {
  klog::ScopedCapture log;
  int asked = 0;
  // The idle check counts its calls and answers true each time, so the whole sequence runs
  // through.
  platform::macos::InstallationServices services{[&] { return ++asked > 0; }};
  ASSERT_EQ(platform::macos::update_from_dmg_as_root(image(), "1.5.1", services), std::nullopt);
  // The count pins the number of session checks; the failing cases rely on it, since their answers
  // go by position.
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)}));
  auto s = stagings();
  ASSERT_EQ(s.size(), 1u);
  const fs::path staging = s[0];
  // Only the owner may enter the staging folder, which holds the script and the copies that the
  // script is given.
  EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_file(staging / "daemon_plist.bak"), "<plist>daemon</plist>\n");
  EXPECT_EQ(read_file(staging / "agent_plist.bak"), "<plist>agent</plist>\n");
  EXPECT_TRUE(fs::is_regular_file(staging / "Korvane.app/Contents/MacOS/service"));
  // The script is the template filled in with this installation's eleven values.
  const std::string r = root_.string();
  // The values are given by position, so their order must follow the fields of the struct. The
  // paths carry the root prefix, while the labels and the application name do not.
  platform::macos::UpdateScriptParameters p{r + "/Library/LaunchAgents/com.pellund.Korvane_server.plist",
                                            {501},
                                            "com.pellund.Korvane_server",
                                            "Korvane",
                                            "com.pellund.Korvane_service",
                                            r + "/Library/LaunchDaemons/com.pellund.Korvane_service.plist",
                                            staging.string(),
                                            r + "/Applications/Korvane.app",
                                            staging.string() + "/daemon_plist.bak",
                                            staging.string() + "/agent_plist.bak",
                                            staging.string() + "/Korvane.app"};
  EXPECT_EQ(read_file(staging / "korvane_update.sh"), *platform::macos::update_script_text(p).text);
  EXPECT_NE(fs::status(staging / "korvane_update.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Started with bash and the script as its only argument, in a process group of its
  // own, with its streams on the null device and a clean environment.
  std::string bash_call = R"({"tool": "bash", "argv": [")" + (staging / "korvane_update.sh").string() +
                          R"("], "uid": 0, "own_group": true, "stdio": ["/dev/null", "/dev/null", "/dev/null"], )"
                          R"("env": ["PATH=/usr/bin:/bin:/usr/sbin:/sbin"]})";
  // The script runs detached and is not waited for: wait for its start to show, bounded.
  for (int i = 0; i < 2000 && tools_.calls().find(bash_call) == std::string::npos; ++i) ::usleep(10'000);
  // The wait above lasts at most 2000 times 10 ms, or 20 seconds of real time, as usleep does not
  // go through the virtual clock. This check then reports the log if the call did not appear.
  EXPECT_NE(tools_.calls().find(bash_call), std::string::npos) << tools_.calls();
  EXPECT_EQ(log.matching("[root-update] Update script launched.").size(), 1u);
  EXPECT_EQ(log.matching("[root-update] DMG extracted to " + staging.string()).size(), 1u);
}

class InstallationFailure : public Installation, public ::testing::WithParamInterface<InstallCase> {};

// Lets one step fail per case, then compares the error text, the staging folders left and the call
// log, in which the script must not have been started.
TEST_P(InstallationFailure, FailsWithItsTextAndItsCleanUp) {
  const auto& c = GetParam();
  // Has to come before image(), or changes to the source folder would miss the archive.
  c.arrange(root_, source_);
  std::size_t asked = 0;
  // The bound on the index lets a case list just the answers up to its failure; checks after the
  // last listed answer count as idle.
  platform::macos::InstallationServices services{[&] { return asked < c.idle.size() ? c.idle[asked++] : true; }};
  int listed = 0;
  // Only the second listing can gain 502, so the set is first recorded as {501} and then found to
  // differ before the launch.
  services.gui_sessions = [&] { return ++listed == 2 && c.sessions_change ? std::vector<std::uint32_t>{501, 502}
                                                                           : std::vector<std::uint32_t>{501}; };
  auto img = image();
  auto error = platform::macos::update_from_dmg_as_root(img, c.version, services);
  std::string want = c.error;
  // Fills in the root path before matching, which leaves "*" as the sole wildcard for the random
  // folder names.
  for (auto at = want.find('@'); at != std::string::npos; at = want.find('@')) want.replace(at, 1, root_.string());
  ASSERT_TRUE(error);
  EXPECT_TRUE(matches(want, *error)) << *error << "\n  is not\n" << want;
  EXPECT_EQ(stagings().size(), c.staging_stays ? 1u : 0u);
  EXPECT_EQ(tools_.calls().find(R"("tool": "bash")"), std::string::npos);
}

std::vector<InstallCase> install_cases() {
  // Returns an arrange step that writes the given version into the image. The text is captured by
  // value because the step runs long after this call has returned.
  auto version = [](std::string v) {
    return [v](const fs::path&, const fs::path& src) {
      write_file(src / "Korvane.app/Contents/Info.plist",
                 "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>" +
                     v + "</string></dict></plist>\n");
    };
  };
  // Cases whose staging flag is false either stop before the folder is made or have it removed
  // again. Versions are compared as text, so 1.5.01 does not match 1.5.1, and a single space
  // counts as empty. A leftover backup is noticed even when it is just a link. SessionsChange
  // answers idle four times, so that the differing listing is its cause of failure.
  return {
      {"UnsafeName", "[root-update] unsafe application name", false,
       [](const fs::path&, const fs::path&) { config::PRODUCT_NAME.set("Kor vane"); }},
      {"BusyAtStart", "[root-update] Active session detected, deferring update.", true, [](auto&, auto&) {},
       {false}},
      {"ImageWithoutTheApplication",
       "Failed to copy application from @/tmp/.korvanemount-*/Korvane.app to @/tmp/.korvaneupdate-root-*/Korvane.app: "
       "exit status: 1",
       true, [](const fs::path&, const fs::path& src) { fs::rename(src / "Korvane.app", src / "Other.app"); }},
      {"LinkInBundle", "[root-update] symlink in update bundle: @/tmp/.korvaneupdate-root-*/Korvane.app/Contents/MacOS/K2",
       true,
       [](const fs::path&, const fs::path& src) { fs::create_symlink("Korvane", src / "Korvane.app/Contents/MacOS/K2"); }},
      {"VersionMismatch", "[root-update] staged bundle version mismatch: expected 1.5.1, found 1.5.01", false,
       version("1.5.01")},
      {"VersionEmpty", "[root-update] staged bundle version is empty", false, version(" ")},
      {"VersionUnreadable",
       "[root-update] failed to read staged bundle version: Print: Entry, \":CFBundleShortVersionString\", Does Not Exist",
       false,
       [](const fs::path&, const fs::path& src) {
         // The plist is valid but has no version key, so the tool's own message must appear after
         // the fixed beginning of the error.
         write_file(src / "Korvane.app/Contents/Info.plist", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
       }},
      {"BackupLeftOver", "[root-update] stale application recovery path requires inspection: @/Applications/Korvane.app.bak",
       false, [](const fs::path& root, const fs::path&) { fs::create_symlink("/nowhere", root / "Applications/Korvane.app.bak"); }},
      {"FailedBundleLeftOver",
       "[root-update] stale application recovery path requires inspection: @/Applications/Korvane.app.failed-update", false,
       [](const fs::path& root, const fs::path&) { fs::create_directories(root / "Applications/Korvane.app.failed-update"); }},
      {"DaemonDefinitionIsALink",
       "[root-update] plist is not a regular file: @/Library/LaunchDaemons/com.pellund.Korvane_service.plist", true,
       [](const fs::path& root, const fs::path&) {
         // The installed file has to go first, since a link cannot be created over an existing
         // entry.
         auto p = root / "Library/LaunchDaemons/com.pellund.Korvane_service.plist";
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       }},
      {"AgentDefinitionMissing",
       "[root-update] required installed plist is missing: @/Library/LaunchAgents/com.pellund.Korvane_server.plist", true,
       [](const fs::path& root, const fs::path&) { fs::remove(root / "Library/LaunchAgents/com.pellund.Korvane_server.plist"); }},
      {"ServiceMissing",
       "[root-update] staged service binary is missing: @/tmp/.korvaneupdate-root-*/Korvane.app/Contents/MacOS/service",
       true,
       [](const fs::path&, const fs::path& src) { fs::remove(src / "Korvane.app/Contents/MacOS/service"); }},
      {"BusyAfterExtraction", "[root-update] Active session detected after extraction, deferring update.", false,
       [](auto&, auto&) {}, {true, false}},
      {"BusyAfterThePause", "[root-update] active session started before update launch", true, [](auto&, auto&) {},
       {true, true, false}},
      {"SessionsChange", "[root-update] GUI session set changed before update launch", true, [](auto&, auto&) {},
       {true, true, true, true}, true},
      {"BusyAtLaunch", "[root-update] active session started before update launch", true, [](auto&, auto&) {},
       {true, true, true, false}},
  };
}

INSTANTIATE_TEST_SUITE_P(EachStep, InstallationFailure, ::testing::ValuesIn(install_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace

// --- recovery of an interrupted update, on a root prefix of its own

namespace {

// One state in which an update may have been broken off, and what recovery has to make of it. The
// bundle kinds are built by `make` in the test below.
struct RecoveryRow {
  std::string name;
  std::string installed, backup, failed;  // "" absent, "complete", "hardened", "partial"
  platform::macos::Recovery outcome;
  std::string installed_after;  // the version at the install path afterwards, "" none
  // Whether the .bak and .failed-update entries and the failure marker file under var/root exist
  // after recovery.
  bool backup_after, failed_after, marker;
};

}  // namespace

// Builds the installed, .bak and .failed-update bundles of a row under a root of its own, runs
// recovery once and checks what is left. Root is needed because the bundles change owner.
TEST(UpdateRecovery, EachLeftoverStateEndsRunnableOrKeepsEveryCopy) {
  const bool root = geteuid() == 0;
  if (!root) GTEST_SKIP() << "hardening needs root (chown)";
  using platform::macos::Recovery;
  // A complete backup replaces an installed bundle that is missing, partial or unhardened. If the
  // installed bundle is hardened, it stays and the leftovers go. An unhardened one without a
  // backup is hardened in place. A partial bundle with no leftovers is not touched, and without a
  // complete bundle on either side recovery is Stuck and keeps the backup. The marker is expected
  // where leftovers were cleared, so not for Nothing or Stuck.
  const std::vector<RecoveryRow> rows = {
      {"nothing to do", "hardened", "", "", Recovery::Nothing, "new", false, false, false},
      {"no installation at all", "", "", "", Recovery::Nothing, "", false, false, false},
      {"incomplete, no trace of an update", "partial", "", "", Recovery::Nothing, "new", false, false, false},
      {"killed between the two moves", "", "complete", "", Recovery::Restored, "old", false, false, true},
      {"installed bundle cut short", "partial", "hardened", "", Recovery::Restored, "old", false, false, true},
      {"unhardened with a backup", "complete", "hardened", "", Recovery::Restored, "old", false, false, true},
      {"unhardened without a backup", "complete", "", "", Recovery::Finished, "new", false, false, false},
      {"swapped, never committed", "hardened", "hardened", "", Recovery::Finished, "new", false, false, true},
      {"vacated bundle left over", "hardened", "", "partial", Recovery::Finished, "new", false, false, true},
      {"both incomplete", "partial", "partial", "", Recovery::Stuck, "new", true, false, false},
      {"installed missing, backup incomplete", "", "partial", "", Recovery::Stuck, "", true, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    korvane::testing::TempHome home;
    const fs::path root_dir = home.path() / "root";
    for (auto d : {"Applications", "var/root", "var/run", "Library/LaunchDaemons", "Library/LaunchAgents"})
      fs::create_directories(root_dir / d);
    // Paths are resolved against this folder from here on, so it must be set before hardening or
    // recovery runs.
    platform::set_root_prefix(root_dir.string());
    const fs::path app = root_dir / "Applications/Korvane.app";
    auto make = [&](const fs::path& at, const std::string& kind, const std::string& version) {
      if (kind.empty()) return;
      fs::create_directories(at / "Contents/MacOS");
      // The version is the bundle's identity in this test: reading it later shows which copy ended
      // up at the install path.
      write_file(at / "Contents/Info.plist", version + "\n");
      write_file(at / "Contents/MacOS/Korvane", "#!/bin/sh\n");
      // A partial bundle differs from a complete one by its missing service binary.
      if (kind != "partial") {
        // A service that writes no definitions: enough for the restart step.
        write_file(at / "Contents/MacOS/service", "#!/bin/sh\nexit 0\n");
      }
      // Opens the modes fully, so that a bundle passes as hardened only if harden_bundle has
      // really run on it.
      for (auto& e : fs::recursive_directory_iterator(at)) fs::permissions(e.path(), fs::perms::all);
      // The iterator visits what is inside the folder but not the folder itself.
      fs::permissions(at, fs::perms::all);
      if (kind == "hardened") {
        ASSERT_EQ(platform::macos::harden_bundle(at, "Korvane"), std::nullopt);
      } else {
        // Giving the top folder to a normal user keeps "complete" and "partial" bundles from
        // counting as hardened. A failing ASSERT leaves this lambda only, not the test.
        ASSERT_EQ(lchown(at.c_str(), 501, 20), 0);
      }
    };
    make(app, r.installed, "new");
    make(app.string() + ".bak", r.backup, "old");
    make(app.string() + ".failed-update", r.failed, "failed");
    auto result = platform::macos::recover_interrupted_update("Korvane");
    EXPECT_EQ(result.outcome, r.outcome) << result.text;
    // An empty text stands for no installed bundle, which matches the empty `installed_after` of a
    // row.
    const std::string after = fs::exists(app / "Contents/Info.plist") ? read_file(app / "Contents/Info.plist") : "";
    EXPECT_EQ(after, r.installed_after.empty() ? "" : r.installed_after + "\n");
    // Both outcomes promise a runnable installation. That includes the row whose backup was
    // complete but not hardened, so restoring has to harden the bundle too.
    if (r.outcome == Recovery::Restored || r.outcome == Recovery::Finished) {
      EXPECT_TRUE(platform::macos::bundle_complete(app, "Korvane"));
      EXPECT_TRUE(platform::macos::bundle_hardened(app, "Korvane"));
    }
    // symlink_status looks at the entry itself, so even a dangling link would count as still
    // present.
    EXPECT_EQ(fs::exists(fs::symlink_status(app.string() + ".bak")), r.backup_after);
    EXPECT_EQ(fs::exists(fs::symlink_status(app.string() + ".failed-update")), r.failed_after);
    EXPECT_EQ(fs::exists(root_dir / "var/root/.korvaneupdate_failed"), r.marker);
    if (r.outcome == Recovery::Stuck) {
      // The installation refuses while it lasts, with the state in its text.
      config::PRODUCT_NAME.set("Korvane");
      klog::ScopedCapture log;
      // The image x.dmg is not created, and the error is still about recovery, so the refusal
      // comes before the image is used.
      auto refused = platform::macos::update_from_dmg_as_root(home.path() / "x.dmg", "2", {[] { return true; }});
      ASSERT_TRUE(refused);
      EXPECT_TRUE(refused->starts_with("[root-update] interrupted update cannot be recovered: ")) << *refused;
      EXPECT_EQ(log.matching("[root-update] CRITICAL: interrupted update cannot be recovered, updates stopped: ").size(), 1u);
      // Both copies are still there.
      EXPECT_TRUE(fs::exists(fs::symlink_status(app.string() + ".bak")));
    }
    // The row's folder is about to be deleted with `home`, so the prefix must not go on pointing
    // into it.
    platform::set_root_prefix("");
  }
}
