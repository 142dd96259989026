// The local machine as the stand-in reports it: answers from the scenario's "system"
// object, permission prompts that turn true after some reads, the service's start, the
// input source, the mouse time and the texts the UI decodes.
#include <chrono>
#include <cstdlib>
#include <functional>

#include "harness.hpp"

namespace {

using namespace standin_test;

// Gives each test a way to make an asynchronous bridge call and get its single answer back as a
// value, so that a check reads like one on a synchronous call.
class StandinSystem : public StandinCore {
 protected:
  // async raises this before use, so the first call answers on 1001, the next on 1002. With a port
  // of its own, a call can't pick up the answer to an earlier one.
  int64_t port_ = 1000;
  // An async call's answer: [0, payload] or [1, code, message, details].
  template <typename Call>
  json async(Call call) {
    int64_t p = ++port_;
    call(p);
    return wait_messages(p, 1).at(0);
  }
};

TEST_F(StandinSystem, ScenarioAnswersAndDefaults) {
  // Lists of pairs are spelled with json::array because the JSON library would turn a braced list
  // of [string, value] pairs into an object.
  json system = {{"installed", false},
                 {"displays", {{{"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}}, {{"x", 800}, {"y", 0}, {"w", 1024}, {"h", 768}}}},
                 {"input_sources", json::array({json::array({"A", "Layout A"})})},
                 {"printers", {"Office", "Korvane Printer"}},
                 {"privacy_mode_impls", json::array({json::array({"privacy_mode_impl_mag", "Mag"}),
                                             json::array({"privacy_mode_impl_virtual_display", "VD"})})},
                 {"hwdecodings", {{"h264", true}}},
                 {"sound_inputs", {"Mic 1", "Mic 2"}},
                 {"wayland", true}};
  struct Case {
    const char* name;
    // Kept as a function, not a result, because each call runs twice: once before the scenario is
    // set and once after.
    std::function<json()> call;
    json with_scenario, without;
  };
  // Most expected values differ between the two columns, so a scenario that was ignored would show
  // up. With the scenario the main display is the first of the two, given as its width and height
  // alone, and the current input source is the name in the first pair. The last two cases expect
  // the same answer either way.
  std::vector<Case> cases = {
      {"installed", [&] { return sync(wire_main_is_installed())[0]; }, false, true},
      {"wayland", [&] { return sync(wire_main_current_is_wayland())[0]; }, true, false},
      {"displays", [&] { return json::parse(sync(wire_main_get_displays())[0].get<std::string>()); },
       system["displays"], {{{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}}},
      {"main display", [&] { return json::parse(sync(wire_main_get_main_display())[0].get<std::string>()); },
       {{"w", 800}, {"h", 600}}, {{"w", 1920}, {"h", 1080}}},
      {"input sources", [&] { return json::parse(sync(wire_main_supported_input_source())[0].get<std::string>()); },
       system["input_sources"],
       json::array({json::array({"Input source 1", "Input source 1"}), json::array({"Input source 2", "Input source 2"})})},
      {"input source", [&] { return sync(wire_main_get_input_source())[0]; }, "A", "Input source 1"},
      {"printers", [&] { return json::parse(sync(wire_main_get_printer_names())[0].get<std::string>()); },
       {"Office", "Korvane Printer"}, json::array()},
      {"privacy impls", [&] { return json::parse(sync(wire_main_supported_privacy_mode_impls())[0].get<std::string>()); },
       system["privacy_mode_impls"], json::array()},
      {"default privacy impl", [&] { return sync(wire_main_default_privacy_mode_impl())[0]; },
       "privacy_mode_impl_mag", ""},
      {"hwdecodings", [&] { return json::parse(sync(wire_main_supported_hwdecodings())[0].get<std::string>()); },
       {{"h264", true}}, {{"h264", false}, {"h265", false}}},
      {"sound inputs", [&] { return async([](int64_t p) { wire_main_get_sound_inputs(p); })[1]; },
       {"Mic 1", "Mic 2"}, {"Built-in Microphone"}},
      {"gpu texture", [&] { return sync(wire_main_has_gpu_texture_render())[0]; }, false, false},
      {"dock", [&] { return sync(wire_main_hide_dock())[0]; }, true, true},
  };
  // The defaults come first, since nothing in this test takes the scenario away again once it is
  // set.
  for (auto& c : cases) EXPECT_EQ(c.call(), c.without) << c.name;
  standin::scenario({{"system", system}});
  for (auto& c : cases) EXPECT_EQ(c.call(), c.with_scenario) << c.name;
  // No displays: the empty text.
  standin::scenario({{"system", {{"displays", json::array()}}}});
  EXPECT_EQ(sync(wire_main_get_displays())[0], "");
  EXPECT_EQ(sync(wire_main_get_main_display())[0], "");
  // A text that is not JSON reaches the UI as it is, so its decoding failure can be tested.
  standin::scenario({{"system", {{"printers", "[\"Office\""}, {"connect_status", "{"}}}});
  // Compared as raw text: parsing the unclosed array here would throw.
  EXPECT_EQ(sync(wire_main_get_printer_names())[0], "[\"Office\"");
  // The leading 0 shows that the call itself succeeds even though its payload can't be decoded.
  EXPECT_EQ(async([](int64_t p) { wire_main_get_connect_status(p); }), json({0, "{"}));
}

TEST_F(StandinSystem, ServiceStatusFollowsTheStartOrTheScenarioPollByPoll) {
  // The payload is JSON inside a string, so element 1 of the answer is parsed once more.
  auto status = [&] {
    return json::parse(async([](int64_t p) { wire_main_get_connect_status(p); })[1].get<std::string>());
  };
  EXPECT_EQ(status(), json({{"status_num", 0}, {"video_conn_count", 0}}));
  async([](int64_t p) { wire_main_check_connect_status(p); });
  // async holds the answer when it returns, so the start has been answered before the next status
  // is read.
  async([](int64_t p) { wire_main_start_service(p); });
  EXPECT_EQ(status(), json({{"status_num", 1}, {"video_conn_count", 0}}));

  standin::reset();
  // Registered again after the reset and before the next async call, since status() gets its
  // answer from what the collector gathers.
  store_ui_post_cobject(&collect);
  // A list gives one entry to each read. An entry comes back as written: no video_conn_count is
  // filled in, unlike in the default status above.
  standin::scenario({{"system", {{"connect_status", {{{"status_num", 0}}, {{"status_num", 1}}, {{"status_num", 2}}}}}}});
  EXPECT_EQ(status(), json({{"status_num", 0}}));
  EXPECT_EQ(status(), json({{"status_num", 1}}));
  EXPECT_EQ(status(), json({{"status_num", 2}}));
  EXPECT_EQ(status(), json({{"status_num", 2}}));  // the last one stays
}

TEST_F(StandinSystem, PromptedPermissionTurnsTrueAfterItsReads) {
  standin::scenario({{"system", {{"permissions",
                                  {{"screen_recording", {{"granted", false}, {"grant_after_polls", 3}}},
                                   {"accessibility", {{"granted", false}}},
                                   {"daemon", {{"granted", false}, {"grant_after_polls", 1}}}}}}}});
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(false))[0], false);
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(false))[0], false);  // no prompt yet
  // The countdown starts at this prompt, which still answers false itself. With grant_after_polls
  // at 3, the next three reads are false, the prompting one included, and the fourth is true. The
  // two reads before it counted for nothing.
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(true))[0], false);
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(true))[0], false);  // a second prompt restarts nothing
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(false))[0], false);
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(false))[0], false);
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(false))[0], true);
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(false))[0], true);
  // Each permission counts on its own; an unlisted one is granted.
  EXPECT_EQ(sync(wire_main_is_process_trusted(false))[0], false);
  // Accessibility names no grant_after_polls: after its prompt one read is false and the next is
  // true.
  sync(wire_main_is_process_trusted(true));
  EXPECT_EQ(sync(wire_main_is_process_trusted(false))[0], false);
  EXPECT_EQ(sync(wire_main_is_process_trusted(false))[0], true);
  EXPECT_EQ(sync(wire_main_is_can_input_monitoring(false))[0], true);
  EXPECT_EQ(sync(wire_main_is_installed_daemon(false))[0], false);
  // The very next read is true, although grant_after_polls is 1 and accessibility still answered
  // false once after its prompt.
  sync(wire_main_is_installed_daemon(true));  // installs the daemon
  EXPECT_EQ(sync(wire_main_is_installed_daemon(false))[0], true);
}

TEST_F(StandinSystem, RestoreTokenCursorAndRdpSharing) {
  standin::scenario({{"system", {{"restore_token", "tok"}, {"cursor_position_failures", 2}}}});
  // Returns element 1 alone, which is the payload of a success or the code of an error, so the
  // checks below compare texts only.
  auto token = [&](const char* key, const char* value) {
    return async([&](int64_t p) { wire_main_handle_wayland_screencast_restore_token(p, text(key), text(value)); })[1];
  };
  EXPECT_EQ(token("wayland-restore-token", "get"), "tok");
  EXPECT_EQ(token("other-key", "get"), "unknown key: other-key");
  // A clear that works answers with an empty text, and the get after it shows that the token is
  // gone. The order matters: the first get has to run before this.
  EXPECT_EQ(token("wayland-restore-token", "clear"), "");
  EXPECT_EQ(token("wayland-restore-token", "get"), "");
  EXPECT_EQ(token("wayland-restore-token", "drop"), "unknown action: drop");
  // With a clear error in the scenario, its text becomes the answer to the clear.
  standin::scenario({{"system", {{"restore_token", "tok"}, {"restore_token_clear_error", "Permission denied"}}}});
  EXPECT_EQ(token("wayland-restore-token", "clear"), "Permission denied");

  // Two failures are granted to this part: the first two calls answer false and the third true.
  standin::scenario({{"system", {{"cursor_position_failures", 2}}}});
  EXPECT_EQ(sync(wire_main_set_cursor_position(10, -5))[0], false);
  EXPECT_EQ(sync(wire_main_set_cursor_position(10, -5))[0], false);
  EXPECT_EQ(sync(wire_main_set_cursor_position(10, -5))[0], true);
  // Looks at the newest journal entry, so no other call may come between the move and this check.
  // The negative coordinate arrives unchanged.
  EXPECT_EQ(standin::journal().back()["args"], json({{"x", 10}, {"y", -5}}));

  EXPECT_EQ(sync(wire_main_is_share_rdp())[0], false);
  async([](int64_t p) { wire_main_set_share_rdp(p, true); });
  EXPECT_EQ(sync(wire_main_is_share_rdp())[0], true);
  EXPECT_EQ(sync(wire_main_video_save_directory(true))[0], "");
  // Built from HOME at run time, so the expected path follows the account that runs the test.
  EXPECT_EQ(sync(wire_main_video_save_directory(false))[0], std::string(getenv("HOME")) + "/Movies/Korvane");
}

TEST_F(StandinSystem, MouseTimeIsInMillisecondsSinceTheEpochAtTheCheck) {
  using namespace std::chrono;
  // Whole milliseconds as a double, the type in which the mouse time is read below.
  auto now = [] { return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()); };
  EXPECT_EQ(async([](int64_t p) { wire_main_get_mouse_time(p); }), json({0, 0.0}));  // no input yet
  standin::scenario({{"system", {{"mouse_idle_ms", 119}}}});
  // The two clock reads enclose the check, so the reported time must be the check's time less the
  // 119 ms of idling. If before is 1000 and the clock then reads 1005, after is 1006 and the time
  // must lie from 880 to 887. The extra millisecond on each side allows for rounding.
  double before = now();
  async([](int64_t p) { wire_main_check_mouse_time(p); });
  double after = now() + 1;
  // Read after the upper bound was taken: the time belongs to the check, not to this call.
  double m = async([](int64_t p) { wire_main_get_mouse_time(p); })[1].get<double>();
  EXPECT_GE(m, before - 119 - 1);
  EXPECT_LE(m, after - 119);
}

TEST_F(StandinSystem, InputSourceIsSetOnlyForAKnownSessionAndKey) {
  auto set = [&](uint8_t session, const char* value) {
    return async([&](int64_t p) { wire_main_set_input_source(p, uuid(session), text(value)); });
  };
  sync(wire_main_init_input_source());
  EXPECT_EQ(sync(wire_main_get_input_source())[0], "Input source 1");
  // Only the leading 1 is checked, which marks an error.
  EXPECT_EQ(set(9, "Input source 2")[0], 1);  // no such session
  standin::scenario({{"session", {{"displays", json::array()}}}});
  // Makes uuid(3) a known session for the calls below. Port 77 lies below the ports async hands
  // out, so the session's messages can't be taken for an answer.
  wire_session_start(77, uuid(3), text("123"));
  EXPECT_EQ(set(3, "Input source 9")[1], "bad_input_source");
  // The refused name has left the earlier source in place.
  EXPECT_EQ(sync(wire_main_get_input_source())[0], "Input source 1");
  EXPECT_EQ(set(3, "Input source 2"), json({0, nullptr}));
  EXPECT_EQ(sync(wire_main_get_input_source())[0], "Input source 2");
}

}  // namespace
