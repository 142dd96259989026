// The synthetic peer's state as the session pages read it: settings that fall back from
// the session to the peer's stored option to the default for new sessions, per-peer
// options that outlive a restart, the peer information and display events the scenario
// describes, screenshots saved as PNG files, frames that carry the last input's number,
// and scenarios of the wrong types refused with the key named.
#include <config/config.hpp>

#include <filesystem>

#include "harness.hpp"

namespace {

using namespace standin_test;
using korvane::testing::run_python;

// Session n listens on port 300 + n. As n is a uint8_t, these ports end at 555 and stay clear of
// the one-off ports that async() takes from 7001 on.
constexpr int64_t kPort = 300;

class StandinPeerState : public StandinCore {
 protected:
  void SetUp() override {
    StandinCore::SetUp();
    standin::scenario(scenario_);
    standin::manual_clock();
  }

 public:  // the case tables call these
  using StandinCore::sync;
  // A session of `peer` added and started on its own port (kPort + session).
  void open(uint8_t session, const char* peer) {
    // The session is added by a synchronous call, so it exists before the start call below names
    // it.
    sync(wire_session_add_sync(uuid(session), text(peer), false, false, false, false, false, text(""), false, text(""),
                               false, nullptr));
    wire_session_start(kPort + session, uuid(session), text(peer));
    // Moves the clock by nothing, so an event scripted for a later time, such as 50 ms, is still
    // outstanding when open() returns.
    standin::advance(0);
  }
  template <typename Call>
  json async(Call call) {
    // A fresh port for every call, so the first message on it can only be the answer to this call
    // and not one left over from an earlier call.
    int64_t p = ++port_;
    call(p);
    // Waiting here also orders the calls: the next one starts after this one has answered.
    return wait_messages(p, 1).at(0);
  }
  template <typename Call>
  json get(Call call) {
    // An answer is a pair of status and value, as in [0, "av1"]. The status is dropped unchecked,
    // so a test that cares about it has to use async() itself. The value is copied out before the
    // temporary pair is gone.
    return async(call)[1];
  }
  void set_default(const std::string& key, const std::string& value) {
    // The answer is not checked here; a default that was not taken shows up at the next read.
    async([&](int64_t p) { wire_main_set_user_default_option(p, text(key), text(value)); });
  }
  // A fresh process state that keeps the files: the store reads them again.
  void restart() {
    // Repeats the steps of SetUp after the reset: message callback first, then scenario, then
    // clock. port_ is left alone, so ports used before the restart are not used again.
    standin::reset();
    store_ui_post_cobject(&collect);
    standin::scenario(scenario_);
    standin::manual_clock();
  }
  json event(int64_t port, const std::string& name) {
    // Stays null when no message matches, which lets a test check that an event has not been sent
    // yet. With several matches the last one wins.
    json found;
    for (auto& m : messages(port))
      if (m.size() == 2 && m[1][0] == 0 && m[1][1] != "close") {
        // The filter above has to come first: "close" is a bare word and not JSON, so parsing it
        // would throw.
        json e = json::parse(m[1][1].get<std::string>());
        if (e.value("name", "") == name) found = e;
      }
    return found;
  }
  // One 8 x 4 display, so a frame of four bytes a pixel has 128 bytes, and 10 frames a second, so
  // frames are 100 ms apart on the manual clock.
  json scenario_ = {{"session", {{"displays", {{{"width", 8}, {"height", 4}}}}, {"fps", 10}, {"screenshot_supported", true}}}};
  // Incremented before use, so the first call answers on 7001.
  int64_t port_ = 7000;
};

// One setting through its calls: `set` writes `value`, `read` answers it in the call's form.
struct SettingCase {
  const char* name;
  const char* key;  // the default for new sessions behind it
  // Empty means that no default is stored, and defaultAnswer is then null.
  std::string defaultText;
  // In the type the getter answers, not the stored text: "40" comes back as the number 40, and "Y"
  // of a toggle as true.
  json defaultAnswer;
  std::function<void(int64_t, uint8_t)> set;  // sets the value below on the session
  // Must differ from defaultAnswer, or the reads could not tell which layer answered.
  json setAnswer;
  // Gets the fixture passed in, since a captureless lambda in the table has no other way to reach
  // get() and sync().
  std::function<json(StandinPeerState&, uint8_t)> read;
};

// Every row takes the same path: nothing set, default set, value set on session 1, then a look
// from a second session of the same peer and from a session of another peer.
TEST_F(StandinPeerState, SettingsAnswerTheSessionThenThePeerThenTheDefaultForNewSessions) {
  auto async_read = [](void (*call)(int64_t, wire_uint_8_list*)) {
    // The getter is captured by value because the returned lambda outlives this one. The inner
    // capture by reference is fine, as get() waits for the answer before it returns.
    return [call](StandinPeerState& t, uint8_t s) { return t.get([&](int64_t p) { call(p, uuid(s)); }); };
  };
  auto sync_read = [](WireSyncReturn (*call)(wire_uint_8_list*)) {
    // Element 0 is the value; a synchronous answer carries a flag behind it, as in ["Y", true].
    return [call](StandinPeerState& t, uint8_t s) { return t.sync(call(uuid(s)))[0]; };
  };
  const std::vector<SettingCase> cases = {
      {"view style", "view_style", "adaptive", "adaptive",
       [](int64_t p, uint8_t s) { wire_session_set_view_style(p, uuid(s), text("original")); }, "original",
       async_read(&wire_session_get_view_style)},
      {"scroll style", "scroll_style", "scrolledge", "scrolledge",
       [](int64_t p, uint8_t s) { wire_session_set_scroll_style(p, uuid(s), text("scrollbar")); }, "scrollbar",
       async_read(&wire_session_get_scroll_style)},
      {"edge thickness", "edge-scroll-edge-thickness", "40", 40,
       [](int64_t p, uint8_t s) { wire_session_set_edge_scroll_edge_thickness(p, uuid(s), 120); }, 120,
       async_read(&wire_session_get_edge_scroll_edge_thickness)},
      {"image quality", "image_quality", "low", "low",
       [](int64_t p, uint8_t s) { wire_session_set_image_quality(p, uuid(s), text("best")); }, "best",
       async_read(&wire_session_get_image_quality)},
      {"custom quality", "custom_image_quality", "70", 70,
       [](int64_t p, uint8_t s) { wire_session_set_custom_image_quality(p, uuid(s), 90); }, 90,
       [](StandinPeerState& t, uint8_t s) {  // a list of one i32; the harness shows its first byte
         json a = t.get([&](int64_t p) { wire_session_get_custom_image_quality(p, uuid(s)); });
         // An unset quality is null rather than a byte list and passes through as it is. The first
         // byte is enough for 70 and 90; a value above 255 in this row would need the other bytes
         // too.
         return a.is_object() ? a["$u8"].at(0) : a;
       }},
      {"trackpad speed", "trackpad-speed", "150", 150,
       [](int64_t p, uint8_t s) { wire_session_set_trackpad_speed(p, uuid(s), 300); }, 300,
       async_read(&wire_session_get_trackpad_speed)},
      {"keyboard mode", "keyboard_mode", "", nullptr,
       [](int64_t p, uint8_t s) { wire_session_set_keyboard_mode(p, uuid(s), text("translate")); }, "translate",
       async_read(&wire_session_get_keyboard_mode)},
      {"reverse wheel", "reverse_mouse_wheel", "Y", "Y",
       [](int64_t p, uint8_t s) { wire_session_set_reverse_mouse_wheel(p, uuid(s), text("N")); }, "N",
       sync_read(&wire_session_get_reverse_mouse_wheel_sync)},
      {"individual windows", "displays_as_individual_windows", "Y", "Y",
       [](int64_t p, uint8_t s) { wire_session_set_displays_as_individual_windows(p, uuid(s), text("N")); }, "N",
       sync_read(&wire_session_get_displays_as_individual_windows)},
      {"custom fps", "custom-fps", "24", "24",
       [](int64_t p, uint8_t s) { wire_session_set_custom_fps(p, uuid(s), 60); }, "60",
       [](StandinPeerState& t, uint8_t s) {
         // Set as the number 60 but read through the general option call, so the expected answer
         // is the text "60".
         return t.get([&](int64_t p) { wire_session_get_option(p, uuid(s), text("custom-fps")); });
       }},
      {"view-only toggle", "view_only", "Y", true,
       [](int64_t p, uint8_t s) { wire_session_toggle_option(p, uuid(s), text("view-only")); }, false,
       [](StandinPeerState& t, uint8_t s) {
         // The setter of this row flips the toggle instead of writing a value. It yields false
         // because the default "Y" made it true just before. The calls use the hyphen form while
         // the default is stored under view_only.
         return t.get([&](int64_t p) { wire_session_get_toggle_option(p, uuid(s), text("view-only")); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files survive this reset, so peer-a keeps what earlier rows stored for it. Rows must
    // therefore have different keys, or a later one would not start unset.
    standin::reset();
    store_ui_post_cobject(&collect);
    standin::scenario(scenario_);
    open(1, "peer-a");
    // Unset everywhere: none, but a session always has a view style.
    EXPECT_EQ(c.read(*this, 1), std::string(c.key) == "view_style" ? json("original") : json(nullptr));
    if (!c.defaultText.empty()) set_default(c.key, c.defaultText);
    // Session 1 was opened before the default was stored, so this holds only if the default is
    // looked up at each read and not copied when the session starts.
    EXPECT_EQ(c.read(*this, 1), c.defaultAnswer);
    async([&](int64_t p) { c.set(p, 1); });
    EXPECT_EQ(c.read(*this, 1), c.setAnswer);
    // Another session of the same peer: the peer's stored value (toggles stay with the
    // session); another peer: the default.
    open(2, "peer-a");
    open(3, "peer-b");
    // Switching view-only off in session 1 is not stored for the peer, so session 2 still answers
    // true from the default. The other settings answer what session 1 set.
    EXPECT_EQ(c.read(*this, 2), std::string(c.key) == "view_only" ? c.defaultAnswer : c.setAnswer);
    EXPECT_EQ(c.read(*this, 3), c.defaultAnswer);
  }
}

TEST_F(StandinPeerState, PeerOptionsLiveInAFileOfTheStoreAndSurviveARestart) {
  const char* odd = "../12 3/x";  // never a path: the file name encodes every such byte
  open(1, odd);
  async([](int64_t p) { wire_session_peer_option(p, uuid(1), text("codec-preference"), text("av1")); });
  async([](int64_t p) { wire_session_set_vantile_option(p, uuid(1), text("custom_scale_percent"), text("150")); });
  // The value is itself JSON text. It has to come back byte for byte, so "1.0" must not turn into
  // "1".
  async([](int64_t p) {
    wire_session_set_vantile_option(p, uuid(1), text("canvas"), text(R"({"xCursor":1.0,"scale":2.0})"));
  });
  async([](int64_t p) { wire_session_set_view_style(p, uuid(1), text("adaptive")); });
  // Names the peer by its id instead of a session. It has to reach the same record as the session
  // calls, which the count of one file below confirms.
  async([](int64_t p) { wire_main_set_peer_option(p, text("../12 3/x"), text("force-always-relay"), text("Y")); });

  // Searches the whole home folder instead of the expected place, so a record that landed
  // elsewhere under it because of the "../" would be found as well.
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
    if (e.path().filename().string().find("_peer_") != std::string::npos) files.push_back(e.path());
  // Has to stop the test on failure, because files[0] is used from here on.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), config::config_file_path("_x").parent_path());
  // The first slash, dot or space in the name must be the dot of ".toml". With a raw ".." or space
  // from the id in the name, the first position would come earlier and the two would differ.
  EXPECT_EQ(files[0].filename().string().find_first_of("/. "), files[0].filename().string().rfind(".toml"));
  json file = json::parse(run_python("import tomllib,json,sys\n"
                                     "print(json.dumps(tomllib.load(open(sys.stdin.read(),'rb'))))\n",
                                     files[0].string()));
  EXPECT_EQ(file["options"]["codec-preference"], "av1");
  EXPECT_EQ(file["options"]["view_style"], "adaptive");
  EXPECT_EQ(file["ui_vantile"]["canvas"], R"({"xCursor":1.0,"scale":2.0})");

  restart();
  // A different session number from the one that wrote the options, so the answers have to come
  // from the peer's record.
  open(2, odd);
  EXPECT_EQ(get([](int64_t p) { wire_session_get_option(p, uuid(2), text("codec-preference")); }), "av1");
  EXPECT_EQ(get([](int64_t p) { wire_session_get_vantile_option(p, uuid(2), text("custom_scale_percent")); }), "150");
  EXPECT_EQ(get([](int64_t p) { wire_session_get_view_style(p, uuid(2)); }), "adaptive");
  EXPECT_EQ(get([](int64_t p) { wire_main_get_peer_option(p, text("../12 3/x"), text("force-always-relay")); }), "Y");
  // An unset peer text is null, whereas the local call for UI texts answers an empty one.
  EXPECT_EQ(get([](int64_t p) { wire_session_get_vantile_option(p, uuid(2), text("missing")); }), nullptr);
}

TEST_F(StandinPeerState, PeerInformationAndDisplayEventsCarryWhatTheScenarioDescribes) {
  // The first display leaves out its position and the second has a negative one, so both the
  // filled-in zeros and the sign are covered.
  scenario_["session"]["displays"] = {
      {{"width", 8}, {"height", 4}, {"resolutions", {{{"width", 8}, {"height", 4}}, {{"width", 4}, {"height", 2}}}}},
      {{"width", 6}, {"height", 4}, {"x", -6}, {"y", 2}, {"cursor_embedded", true}, {"original_width", 12},
       {"original_height", 8}}};
  scenario_["session"]["peer_info"] = {{"hostname", "studio"}};
  scenario_["session"]["events"] = {{{"at_ms", 50}, {"cursor_id", "c7"}}};
  restart();
  open(1, "peer-a");
  json info = event(kPort + 1, "peer_info");
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_EQ(info["hostname"], "studio");
  EXPECT_FALSE(info["version"].get<std::string>().empty());
  EXPECT_FALSE(info["username"].get<std::string>().empty());
  EXPECT_EQ(json::parse(info["features"].get<std::string>()), json({{"privacy_mode", false}}));
  // The display list is JSON text inside the event's JSON, hence the second parse. The first
  // display gets x and y of 0, optional keys appear just for the display that has them, and
  // cursor_embedded turns from true into 1.
  EXPECT_EQ(json::parse(info["displays"].get<std::string>()),
            json({{{"x", 0}, {"y", 0}, {"width", 8}, {"height", 4}},
                  {{"x", -6}, {"y", 2}, {"width", 6}, {"height", 4}, {"cursor_embedded", 1}, {"original_width", 12},
                   {"original_height", 8}}}));
  // The list belongs to the first display and sits under a key of its own inside the text.
  EXPECT_EQ(json::parse(info["resolutions"].get<std::string>())["resolutions"],
            scenario_["session"]["displays"][0]["resolutions"]);

  auto* l = new_int_32_list_0(1);
  // Display numbers count from 0, so 1 is the second display, the one at x = -6.
  l->ptr[0] = 1;
  async([&](int64_t p) { wire_session_switch_display(p, true, uuid(1), l); });
  json sw = event(kPort + 1, "switch_display");
  // Unlike the display list above, this event holds every value as text: -6 is "-6" and true is
  // "1". A display without resolutions sends the text "[]".
  EXPECT_EQ(sw, json({{"name", "switch_display"}, {"display", "1"}, {"x", "-6"}, {"y", "2"}, {"width", "6"},
                      {"height", "4"}, {"cursor_embedded", "1"}, {"original_width", "12"},
                      {"original_height", "8"}, {"resolutions", "[]"}}));
  // The clock still stands at 0, so the event set for 50 ms must not have been sent. Advancing by
  // exactly 50 is enough to send it.
  EXPECT_TRUE(event(kPort + 1, "cursor_id").is_null());
  standin::advance(50);
  EXPECT_EQ(event(kPort + 1, "cursor_id"), json({{"name", "cursor_id"}, {"id", "c7"}}));
}

TEST_F(StandinPeerState, ScreenshotsAreSavedAsPngCopiedOrDropped) {
  open(1, "peer-a");
  // The action text picks the outcome: "0:" and a path saves, "1" copies, "2" drops. The answer is
  // an empty text on success and the reason otherwise.
  auto handle = [&](const std::string& action) {
    return get([&](int64_t p) { wire_session_handle_screenshot(p, uuid(1), text(action)); });
  };
  EXPECT_EQ(handle("0:" + (home_.path() / "none.png").string()), "No screenshot to save");
  async([](int64_t p) { wire_session_take_screenshot(p, uuid(1), 0); });
  // A screenshot taken is announced without a message.
  EXPECT_EQ(event(kPort + 1, "screenshot"), json({{"name", "screenshot"}}));

  // A folder that does not exist: the system's text; the screenshot is kept for a retry.
  EXPECT_EQ(handle("0:" + (home_.path() / "missing" / "shot.png").string()), "No such file or directory (os error 2)");
  auto path = home_.path() / "shot.png";
  // No new screenshot was taken since the failed save, so this succeeds only because that failure
  // kept the picture.
  EXPECT_EQ(handle("0:" + path.string()), "");
  // Python's zlib and struct decode it: 8 x 4 RGBA, red = frame number 0, green = y,
  // blue = x, opaque.
  json png = json::parse(run_python(R"(import json,struct,sys,zlib
d=open(sys.stdin.read(),'rb').read()
assert d[:8]==b'\x89PNG\r\n\x1a\n'
pos,idat,head=8,b'',None
while pos<len(d):
  n,=struct.unpack('>I',d[pos:pos+4]); t=d[pos+4:pos+8]; body=d[pos+8:pos+8+n]
  assert zlib.crc32(t+body)==struct.unpack('>I',d[pos+8+n:pos+12+n])[0]
  if t==b'IHDR': head=struct.unpack('>IIBBBBB',body)
  if t==b'IDAT': idat+=body
  pos+=12+n
raw=zlib.decompress(idat); w,h=head[0],head[1]
rows=[raw[y*(w*4+1):(y+1)*(w*4+1)] for y in range(h)]
assert all(r[0]==0 for r in rows)
print(json.dumps({'head':list(head),'px':[list(rows[y][1+x*4:5+x*4]) for y in range(h) for x in range(w)]})))",
                                    path.string()));
  // Width 8, height 4, 8 bits a channel, colour type 6 for RGBA, then compression, filter method
  // and interlacing, all 0.
  EXPECT_EQ(png["head"], json({8, 4, 8, 6, 0, 0, 0}));
  // The pixels form one flat list by rows: x = 3, y = 2 is entry 2 * 8 + 3 = 19 and must be [0, 2,
  // 3, 255].
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(png["px"][y * 8 + x], json({0, y, x, 255})) << x << "," << y;
  EXPECT_EQ(handle("0:" + path.string()), "No screenshot to save");  // saved once

  async([](int64_t p) { wire_session_take_screenshot(p, uuid(1), 0); });
  EXPECT_EQ(handle("1"), "");
  EXPECT_EQ(standin::counter(standin::counters(), "screenshots_copied"), 1);
  async([](int64_t p) { wire_session_take_screenshot(p, uuid(1), 0); });
  EXPECT_EQ(handle("2"), "");
  // The file from the first save still exists, so the answer depends on the kept screenshot and
  // not on the path.
  EXPECT_EQ(handle("0:" + path.string()), "No screenshot to save");
}

TEST_F(StandinPeerState, ScreenshotEventsAndQualityFiguresAsTheScenarioScriptsThem) {
  auto handle = [&](uint8_t session, const std::string& action) {
    return get([&](int64_t p) { wire_session_handle_screenshot(p, uuid(session), text(action)); });
  };
  const std::string path = (home_.path() / "refused.png").string();
  // The peer's refusal: its message, and nothing kept to save.
  scenario_["session"]["screenshot_msg"] = "Display 1 is locked";
  // Hands the edited scenario over; the session opened next is the first to see the refusal.
  restart();
  open(1, "peer-a");
  async([](int64_t p) { wire_session_take_screenshot(p, uuid(1), 0); });
  // The msg key is what marks a refusal; the event of a screenshot that was taken normally has no
  // such key.
  EXPECT_EQ(event(kPort + 1, "screenshot"), json({{"name", "screenshot"}, {"msg", "Display 1 is locked"}}));
  EXPECT_EQ(handle(1, "0:" + path), "No screenshot to save");
  // A taken screenshot with the empty message, when asked for.
  scenario_["session"].erase("screenshot_msg");
  // The refusal has to be erased first, so that the empty message is the only one the scenario
  // asks for.
  scenario_["session"]["screenshot_empty_msg"] = true;
  restart();
  open(2, "peer-b");
  async([](int64_t p) { wire_session_take_screenshot(p, uuid(2), 0); });
  EXPECT_EQ(event(kPort + 2, "screenshot"), json({{"name", "screenshot"}, {"msg", ""}}));
  // An empty message still counts as taken: the save succeeds, where the refused one above had
  // nothing to save.
  EXPECT_EQ(handle(2, "0:" + path), "");

  // Turning the quality monitor on sends the figures: the frame rate of every display shown.
  async([](int64_t p) { wire_session_toggle_option(p, uuid(2), text("show-quality-monitor")); });
  json q = event(kPort + 2, "update_quality_status");
  // Stops the test when no event came, since reading the texts below from a null would throw.
  ASSERT_TRUE(q.is_object());
  // The frame rates are JSON text inside the event, keyed by display number, so the single display
  // is "0".
  EXPECT_TRUE(json::parse(q["fps"].get<std::string>()).contains("0"));
  for (const char* k : {"speed", "delay", "target_bitrate", "codec_format", "chroma"}) EXPECT_TRUE(q[k].is_string()) << k;
  // Turning it off sends nothing more; the scenario's figures replace the made-up ones.
  async([](int64_t p) { wire_session_toggle_option(p, uuid(2), text("show-quality-monitor")); });
  scenario_["session"]["quality_status"] = {{"speed", "9MB/s"}};
  restart();
  open(3, "peer-c");
  async([](int64_t p) { wire_session_toggle_option(p, uuid(3), text("show-quality-monitor")); });
  // The comparison is exact: the scripted figures replace the whole set, and no made-up delay or
  // bitrate is left beside the speed.
  EXPECT_EQ(event(kPort + 3, "update_quality_status"), json({{"speed", "9MB/s"}, {"name", "update_quality_status"}}));
}

TEST_F(StandinPeerState, FramesCarryTheNumberOfTheLastInput) {
  scenario_["session"]["frame_mode"] = "fast";  // the frame stays readable after its ack
  restart();
  open(1, "peer-a");
  // Reads the first pixel of the bottom row: row 3 of 8 pixels at 4 bytes each starts at byte 96
  // of 128. Without a frame it returns an empty list, so the comparison fails instead of reading
  // through null.
  auto last_pixel = [&] {
    const uint8_t* f = session_get_rgba(uuid_text(1).c_str(), 0);
    return f ? std::vector<int>{f[(3 * 8) * 4], f[(3 * 8) * 4 + 1], f[(3 * 8) * 4 + 2]} : std::vector<int>{};
  };
  // The bytes are blue, green, red, so x = 0, y = 3 and frame number 0 give 0, 3, 0.
  EXPECT_EQ(last_pixel(), (std::vector<int>{0, 3, 0}));  // the gradient: no input yet
  // More than 255 inputs, so the number needs a second byte: 258 = 1 * 256 + 2. With fewer, green
  // would be 0 and a lost upper byte would go unnoticed.
  for (int i = 0; i < 258; ++i)
    async([&](int64_t p) { wire_session_send_mouse(p, uuid(1), text(R"({"x":"100","y":"100"})")); });
  // Acknowledges the frame read above, so that a newer one can take its place.
  sync(wire_session_next_rgba(uuid(1), 0));
  // Two frame intervals at 10 frames a second, enough for a frame made after the last input.
  standin::advance(200);
  EXPECT_EQ(last_pixel(), (std::vector<int>{258 & 255, 1, 0}));  // B, G, R: 258 = 0x000102
}

TEST_F(StandinPeerState, ScenariosOfTheWrongTypesAreRefusedWithTheKeyNamed) {
  // Each message spells out the path to the bad value, with list positions in brackets counted
  // from 0, and the type or range expected there.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"session", {{"fps", "fast"}}}}, R"(scenario: "session.fps" must be a number)"},
      {{{"session", {{"displays", {{{"width", "8"}}}}}}}, R"(scenario: "session.displays[0].width" must be an integer)"},
      {{{"session", {{"displays", {{{"width", 8}, {"height", 99999}}}}}}},
       R"(scenario: "session.displays[0].height" must be from 0 to 16384)"},
      {{{"session", {{"displays", {{{"resolutions", {{{"width", 1.5}}}}}}}}}},
       R"(scenario: "session.displays[0].resolutions[0].width" must be an integer)"},
      {{{"session", {{"peer_info", "Linux"}}}}, R"(scenario: "session.peer_info" must be an object)"},
      {{{"session", {{"events", {{{"at_ms", "soon"}}}}}}}, R"(scenario: "session.events[0].at_ms" must be an integer)"},
      {{{"session", {{"keyboard_modes", {"map", 1}}}}}, R"(scenario: "session.keyboard_modes" must be a list of texts)"},
      {{{"session", {{"multi_ui", "yes"}}}}, R"(scenario: "session.multi_ui" must be true or false)"},
      {{{"session", json::array()}}, R"(scenario: "session" must be an object)"},
      {{{"journal", 0}}, R"(scenario: "journal" must be true or false)"},
      {json::array(), R"(scenario: "scenario" must be an object)"},
  };
  for (const auto& [bad, message] : cases) {
    SCOPED_TRACE(bad.dump());
    // A refusal comes back as an error text in the answer, so the loop can go straight on to the
    // next scenario.
    EXPECT_EQ(standin::control({{"op", "scenario"}, {"scenario", bad}})["error"], message);
  }
  // The scenario in force stays: the session still has its 8 x 4 display.
  open(1, "peer-a");
  // 128 bytes. Some refused scenarios held a valid width next to the bad value, so this also shows
  // that nothing of them was applied.
  EXPECT_EQ(sync(wire_session_get_rgba_size(uuid(1), 0))[0], 8 * 4 * 4);
}

// A scenario file of the wrong types is not loaded: the message names the key, and calls
// answer as without a scenario.
TEST(StandinScenarioFileTypes, AreRefusedWithTheKeyNamed) {
  if (KORVANE_SANITIZED) GTEST_SKIP() << "sanitized build";  // not loadable into the interpreter
  korvane::testing::TempHome tmp;
  auto file = tmp.path() / "scenario.json";
  // The scripted app name is valid and just the display width is wrong, so the test can tell a
  // file refused as a whole from one loaded in part.
  korvane::testing::write_file(
      file, R"({"calls":{"main_get_app_name_sync":{"value":"Scripted"}},"session":{"displays":[{"width":"wide"}]}})");
  // The variable and the redirected stderr must be in place before the library is loaded. The
  // redirect works on descriptor 2, because the library does not write through Python's
  // sys.stderr. restype is set because ctypes would otherwise take the returned pointer for an int
  // and cut it. The name is copied out before the answer is freed.
  std::string out = run_python(
      "import ctypes,os,sys\n"
      "lib_path,scenario,err=sys.stdin.read().split('\\n')[:3]\n"
      "os.environ['KORVANE_STANDIN_SCENARIO']=scenario\n"
      "fd=os.open(err,os.O_WRONLY|os.O_CREAT|os.O_TRUNC); os.dup2(fd,2)\n"
      "lib=ctypes.CDLL(lib_path)\n"
      "class Obj(ctypes.Structure):\n"
      "  _fields_=[('type',ctypes.c_int32),('pad',ctypes.c_int32),('a',ctypes.c_void_p),('b',ctypes.c_void_p)]\n"
      "lib.wire_main_get_app_name_sync.restype=ctypes.POINTER(Obj)\n"
      "r=lib.wire_main_get_app_name_sync()\n"
      "vals=ctypes.cast(r.contents.b,ctypes.POINTER(ctypes.POINTER(Obj)))\n"
      "print(ctypes.string_at(vals[0].contents.a).decode())\n"
      "lib.free_WireSyncReturn(r)\n"
      "print(open(err).read().strip())\n",
      std::string(KORVANE_STANDIN_LIB) + "\n" + file.string() + "\n" + (tmp.path() / "stderr.txt").string() + "\n");
  // The script prints the name first and the captured stderr after it, so the first line is the
  // answer of the call.
  EXPECT_EQ(out.substr(0, out.find('\n')), "Korvane");  // the product name, not "Scripted"
  EXPECT_NE(out.find(R"(scenario: "session.displays[0].width" must be an integer; not loaded)"), std::string::npos)
      << out;
}

}  // namespace
