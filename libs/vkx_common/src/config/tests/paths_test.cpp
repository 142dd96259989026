// Preferences folder, record file, log folder and IPC paths.
#include "child_process.hpp"
#include "config_fixture.hpp"
#include "platform/root.hpp"

#include <pwd.h>

namespace config_tests {
namespace {

class PathsTest : public ConfigTest {};

// Looks up the real user id in the user database. The text is copied into a string because
// getpwuid returns storage that a later call may overwrite. A user without an entry gives an empty
// text.
std::string passwd_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

TEST_F(PathsTest, HomeFolderComesFromHomeOrTheUserDatabase) {
  const std::string db = passwd_home();
  ASSERT_FALSE(db.empty());
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"set", "/h/u", "/h/u/Library/Preferences/com.pellund.Korvane/Korvane2.toml"},
      {"empty", "", db + "/Library/Preferences/com.pellund.Korvane/Korvane2.toml"},
      {"unset", std::nullopt, db + "/Library/Preferences/com.pellund.Korvane/Korvane2.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty HOME and a missing one are separate cases, yet both must fall back to the folder
    // from the user database.
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(config::config_file_path("2").string(), c.want);
  }
}

TEST_F(PathsTest, FolderFileAndLogNamesFollowTheProductName) {
  ::setenv("HOME", "/h", 1);
  struct Case {
    const char* product;
    const char* suffix;
    const char* folder;
    const char* file;
    const char* logs;
  };
  // A space becomes a dash in the preferences folder only: "My App" gives the folder
  // "com.pellund.My-App" but the file "My App2.toml" and the log folder "My App". Dots stay as
  // they are. With an empty product name the dot before it goes too, leaving "com.pellund".
  const Case cases[] = {
      {"Korvane", "", "/h/Library/Preferences/com.pellund.Korvane/",
       "/h/Library/Preferences/com.pellund.Korvane/Korvane.toml", "/h/Library/Logs/Korvane"},
      {"Korvane", "_local", "/h/Library/Preferences/com.pellund.Korvane/",
       "/h/Library/Preferences/com.pellund.Korvane/Korvane_local.toml", "/h/Library/Logs/Korvane"},
      {"My App", "2", "/h/Library/Preferences/com.pellund.My-App/",
       "/h/Library/Preferences/com.pellund.My-App/My App2.toml", "/h/Library/Logs/My App"},
      {"A.B", "", "/h/Library/Preferences/com.pellund.A.B/",
       "/h/Library/Preferences/com.pellund.A.B/A.B.toml", "/h/Library/Logs/A.B"},
      {"", "_hwcodec", "/h/Library/Preferences/com.pellund/",
       "/h/Library/Preferences/com.pellund/_hwcodec.toml", "/h/Library/Logs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    config::PRODUCT_NAME.set(c.product);
    EXPECT_EQ(config::config_dir().string(), c.folder);
    EXPECT_EQ(config::config_file_path(c.suffix).string(), c.file);
    EXPECT_EQ(config::log_dir().string(), c.logs);
  }
  config::PRODUCT_NAME.set("Korvane");
  // The organisation part of the folder name gets the same dash in place of a space.
  config::BUNDLE_ORG.set("my org");
  EXPECT_EQ(config::config_dir("x/y").string(), "/h/Library/Preferences/my-org.Korvane/x/y");
  // A relative argument is appended to the folder, while an absolute one replaces it entirely.
  EXPECT_EQ(config::config_dir("/abs").string(), "/abs");
}

TEST_F(PathsTest, EveryApplicationSupportInAValidPathBecomesPreferences) {
  ::setenv("HOME", "/x/Application Support/h", 1);
  // The replacement works on the whole path, so the part that came from HOME is changed along with
  // the folder's own.
  EXPECT_EQ(config::config_dir().string(), "/x/Preferences/h/Library/Preferences/com.pellund.Korvane/");
  ::setenv("HOME", "/x/Application Support/\xff", 1);
  // The byte 0xff is not valid UTF-8, and for such a path the replacement is skipped altogether,
  // leaving both places with "Application Support".
  EXPECT_EQ(config::config_dir().string(),
            "/x/Application Support/\xff/Library/Application Support/com.pellund.Korvane/");
}

TEST_F(PathsTest, IpcFoldersAndSockets) {
  const std::string root = platform::root_prefix();
  ASSERT_FALSE(root.empty());  // nothing here may point at the real /tmp
  struct Case {
    const char* postfix;
    const char* folder;
  };
  // "_service" must match exactly, so "_servicex" gets the folder of the user. "_uinput_" is a
  // prefix, and it matches even with nothing after it. The shared folder does not contain the user
  // id 501.
  const Case cases[] = {
      {"", "/tmp/Korvane-501"},
      {"_service", "/tmp/Korvane-service"},
      {"_servicex", "/tmp/Korvane-501"},
      {"_uinput_1", "/tmp/Korvane-service"},
      {"_uinput_", "/tmp/Korvane-service"},
      {"_cm", "/tmp/Korvane-501"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::ipc_dir(501, c.postfix), root + c.folder) << c.postfix;

  const std::string uid = std::to_string(::geteuid());
  // The socket name is "ipc" followed directly by the postfix, and the folder uses the effective
  // user id of the process.
  EXPECT_EQ(config::ipc_path(""), root + "/tmp/Korvane-" + uid + "/ipc");
  EXPECT_EQ(config::ipc_path("_service"), root + "/tmp/Korvane-service/ipc_service");
  config::PRODUCT_NAME.set("My App");
  // Unlike the preferences folder, this one keeps the space of the product name.
  EXPECT_EQ(config::ipc_dir(501, "_service"), root + "/tmp/My App-service");
  config::PRODUCT_NAME.set("Bad\xff");
  // A product name that is not valid UTF-8 gives an empty path and not a partly built one.
  EXPECT_EQ(config::ipc_path(""), "");
}

TEST_F(PathsTest, IpcPathUsesTheEffectiveUserId) {
  const std::string root = platform::root_prefix();
  // Running as another user gives an id different from that of the test process, so a path built
  // from the wrong id shows up.
  EXPECT_EQ(run_as_user(65534, 65534, [] { return config::ipc_path("_cm"); }),
            root + "/tmp/Korvane-65534/ipc_cm");
}

TEST_F(PathsTest, WithoutAHomeFolderEveryPathIsEmpty) {
  ::unsetenv("HOME");
  // This relies on id 54321 having no entry in the user database, so that with HOME unset both
  // sources of a home folder fail.
  std::string out = run_as_user(54321, 54321, [] {
    return config::config_dir("x").string() + "|" + config::config_file_path("").string() + "|" +
           config::log_dir().string();
  });
  // Three empty texts joined by two bars. Even the relative "x" must not come back by itself, as
  // it would point into the current folder.
  EXPECT_EQ(out, "||");
}

}  // namespace
}  // namespace config_tests
