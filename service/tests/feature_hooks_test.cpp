// The IPC handler's close handling reaches the held-key release and privacy mode
// through the hooks the daemon installs.
#include "feature_hooks.hpp"

#include "audio_service/audio_service.hpp"
#include "connection/connection.hpp"
#include "input_service/input_service.hpp"
#include "ipc/hooks/services.hpp"
#include "platform/desktop/desktop.hpp"
#include "privacy_mode/blackout.hpp"
#include "privacy_mode/privacy_mode.hpp"

#include "platform/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace platform::desktop;

// Works through the ipc::hooks accessors and reads the effect on the simulated events and
// displays, which shows that the installed services reach the same held-key table and privacy mode
// that the daemon uses directly.
TEST(FeatureHooks, CloseHandlingReleasesHeldKeysAndEndsPrivacyMode) {
  // Before anything of the process's modules is built.
  auto events = std::make_shared<SimEvents>();
  // One screen with id 1 is enough: the lit(1) checks below ask about this same id.
  auto displays = std::make_shared<SimDisplays>();
  SimDisplays::Display screen;
  screen.id = 1;
  screen.uuid = "UUID-1";
  displays->add(screen);
  set_events(events);
  set_displays(displays);
  service::install_feature_hooks();

  // Code 29 goes into the table and the event posted later carries keycode 56, so the release
  // translates the code instead of passing it on.
  input_service::held_keys().record_key(input_service::CodeHeldKey{29}, true);
  // The table is already empty when this call returns, but the key-up is posted later from another
  // queue, hence the wait that follows.
  ipc::hooks::input().fix_key_down_timeout_at_exit();
  EXPECT_EQ(input_service::held_keys().size(), 0u);
  // Ends as soon as an event is there; the bound is 60,000 sleeps of 1 ms, at least a minute. The
  // size is then asserted, because posted()[0] must exist before it is read.
  for (int i = 0; i < 60'000 && events->posted().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(events->posted().size(), 1u) << "the key-up, from the main queue";
  EXPECT_EQ(events->posted()[0].event.keycode(), 56);

  {
    // The mutex is held for this block only, so it is free again before the hooks below run.
    auto& current = privacy_mode::current_privacy_mode_impl();
    std::lock_guard lock(current.mutex);
    ASSERT_TRUE(current.impl->turn_on(9));
  }
  EXPECT_FALSE(displays->lit(1));
  ipc::hooks::privacy_mode().switch_privacy_impl("privacy_mode_impl_macos");
  EXPECT_TRUE(privacy_mode::MacPrivacyModeActive()) << "the same key keeps the implementation";
  // Privacy mode was turned on with 9 and is turned off with 0 here; both the active flag and the
  // screen must return.
  ipc::hooks::privacy_mode().turn_off_privacy(0);
  EXPECT_FALSE(privacy_mode::MacPrivacyModeActive());
  EXPECT_TRUE(displays->lit(1));
  // The hooks are shared by the whole process, so each case puts the defaults back for the next
  // one.
  ipc::hooks::restore_defaults();
}

}  // namespace

namespace {

// The handler's audio and switch-sides questions reach the daemon's own tables.
TEST(FeatureHooks, AudioAndConnectionQuestionsReachTheDaemonTables) {
  service::install_feature_hooks();
  // The request flag outlives a case; once cleared, a true value below can only come from the hook
  // call.
  audio_service::clear_restart_request();
  ipc::hooks::audio().audio_restart(std::string("Mic"), true);
  EXPECT_EQ(audio_service::voice_call_input_device(), "Mic");
  EXPECT_EQ(ipc::hooks::audio().voice_call_input_device(), "Mic");
  EXPECT_TRUE(audio_service::restart_requested());

  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ipc::hooks::switch_sides().remember_switch_sides_uuid("peer", uuid);
  // Remembering the uuid through the hook must not be enough; only the grant added below makes the
  // answer true.
  EXPECT_FALSE(ipc::hooks::switch_sides().check_switch_sides_uuid(uuid, ipc::SwitchUuidAction::Check, "peer"))
      << "a request is never a grant";
  connection::add_switch_sides_grant("peer", uuid, connection::Clock::now());
  // Consuming uses the grant up: the first call finds it, and the second, with the same uuid and
  // peer, does not.
  EXPECT_TRUE(ipc::hooks::switch_sides().check_switch_sides_uuid(uuid, ipc::SwitchUuidAction::Consume, "peer"));
  EXPECT_FALSE(ipc::hooks::switch_sides().check_switch_sides_uuid(uuid, ipc::SwitchUuidAction::Consume, "peer"));

  EXPECT_TRUE(ipc::hooks::connections().no_active_conns());
  // One authorized id is enough to flip the answer, and the empty set afterwards removes it again
  // for the last question.
  connection::set_authorized_conn_ids({4});
  EXPECT_FALSE(ipc::hooks::connections().no_active_conns());
  connection::set_authorized_conn_ids({});
  EXPECT_EQ(ipc::hooks::connections().control_permissions_remote_modify(), std::nullopt);
  ipc::hooks::restore_defaults();
}

// The users' channels are asked for the GUI sessions the platform lists (who, id and
// the launch manager), and the system information names the effective user.
TEST(FeatureHooks, SessionsComeFromThePlatform) {
  namespace fs = std::filesystem;
  korvane::testing::TempHome home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"who", "echo 'alice console'; echo 'bob ttys001'"},
      {"id", "case \"$2\" in alice) echo 501;; bob) echo 502;; esac"},
      {"launchctl", "[ \"$2\" = gui/501 ]"},  // only alice has a GUI domain
      {"ls", "exit 1"}};
  for (const auto& [name, body] : tools) {
    korvane::testing::write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms(0755));
  }
  // The folder goes in front of the old PATH, so these tools are found first while the shell's
  // other commands stay reachable; the old value returns right after the single call that needs
  // them.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  service::install_feature_hooks();
  const auto sessions = ipc::hooks::sessions().list_gui_sessions();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(sessions, (std::vector<std::uint32_t>{501}));
  // Python looks the name up from the effective user id, which gives an expected value independent
  // of the code under test.
  const std::string user = korvane::testing::run_python(
      "import os, pwd, sys\nsys.stdout.write(pwd.getpwuid(os.geteuid()).pw_name)\n");
  EXPECT_EQ(ipc::hooks::sessions().active_username(), user);
  ipc::hooks::restore_defaults();
}

}  // namespace
