// A session's input: the journal keeps every input call in call order, messages that do
// not decode are ignored, the pointer comes back in the next picture (due at once, one
// frame in flight, stamped with the last input's number, in fast mode too), and the input
// settings are read back as set.
#include <thread>

#include "harness.hpp"

namespace {

using namespace standin_test;

constexpr int64_t kPort = 300;

class StandinInput : public StandinCore {
 protected:
  void SetUp() override {
    StandinCore::SetUp();
    standin::scenario({{"session", {{"displays", {{{"width", 32}, {"height", 16}}, {{"width", 16}, {"height", 16}}}},
                                    {"fps", 10},
                                    {"keyboard_modes", {"legacy", "map"}}}}});
    standin::manual_clock();
    sync(wire_session_add_sync(uuid(1), text("peer"), false, false, false, false, false, text(""), false, text(""),
                               false, nullptr));
    wire_session_start(kPort, uuid(1), text("peer"));
    standin::advance(0);
  }
  void mouse(const std::string& msg) { wire_session_send_mouse(++port_, uuid(1), text(msg)); }
  // The pixel (x, y) of the display's frame now in flight, as B, G, R, A.
  std::vector<int> pixel(int display, int x, int y, int width) {
    const uint8_t* p = session_get_rgba(uuid_text(1).c_str(), display);
    if (!p) return {};
    p += (y * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void next_frames() {
    sync(wire_session_next_rgba(uuid(1), 0));
    sync(wire_session_next_rgba(uuid(1), 1));
    standin::advance(100);
  }
  json async(std::function<void(int64_t)> call) {
    int64_t p = ++port_;
    call(p);
    return wait_messages(p, 1).at(0);
  }
  int64_t port_ = 7000;
};

TEST_F(StandinInput, JournalKeepsCallOrderAndIgnoresUndecodableMessages) {
  mouse(R"({"x":"3","y":"4"})");
  wire_session_input_key(++port_, uuid(1), text("VK_A"), true, false, false, true, false, false);
  mouse("not json");
  mouse(R"(["x","3"])");
  mouse(R"({"x":3,"y":"4"})");  // values are texts
  mouse(R"({"type":"down","buttons":"left","x":"0","y":"0"})");
  wire_session_send_pointer(++port_, uuid(1), text(R"({"k":"touch","v":{"t":"scale","v":120}})"));
  wire_session_send_pointer(++port_, uuid(1), text(R"({"k":"touch"})"));
  sync(wire_session_enter_or_leave(uuid(1), false));
  wire_session_input_string(++port_, uuid(1), text("héllo"));
  wire_session_handle_vantile_key_event(++port_, uuid(1), text("a"), 4, 2, true);
  wire_session_handle_vantile_raw_key_event(++port_, uuid(1), text(""), 0, 0, 0, false);
  wire_session_ctrl_alt_del(++port_, uuid(1));
  wire_session_elevate_with_logon(++port_, uuid(1), text("admin"), text("pw"));
  wire_session_send_mouse(++port_, uuid(9), text(R"({"x":"1","y":"1"})"));  // no such session

  json in = standin::input(uuid_text(1));
  std::vector<std::string> calls;
  for (auto& e : in) calls.push_back(e["call"].get<std::string>());
  EXPECT_EQ(calls, (std::vector<std::string>{"session_send_mouse", "session_input_key", "session_send_mouse",
                                             "session_send_pointer", "session_enter_or_leave", "session_input_string",
                                             "session_handle_vantile_key_event",
                                             "session_handle_vantile_raw_key_event", "session_ctrl_alt_del",
                                             "session_elevate_with_logon"}));
  EXPECT_EQ(in[0]["args"]["msg"], json({{"x", "3"}, {"y", "4"}}));
  EXPECT_EQ(in[1]["args"], json({{"name", "VK_A"}, {"down", true}, {"press", false}, {"alt", false}, {"ctrl", true},
                                 {"shift", false}, {"command", false}}));
  EXPECT_EQ(in[2]["args"]["msg"]["buttons"], "left");
  EXPECT_EQ(in[3]["args"]["msg"]["v"], json({{"t", "scale"}, {"v", 120}}));
  EXPECT_EQ(in[5]["args"]["value"], "héllo");
  EXPECT_EQ(in[6]["args"], json({{"character", "a"}, {"usbHid", 4}, {"lockModes", 2}, {"downOrUp", true}}));
  auto c = standin::counters();
  EXPECT_EQ(standin::counter(c, "input_ignored"), 4);
  EXPECT_EQ(standin::counter(c, "unknown_session_calls"), 1);
  EXPECT_EQ(standin::input(uuid_text(9)), nullptr);
}

TEST_F(StandinInput, PointerComesBackInThePicture) {
  const std::vector<int> white = {255, 255, 255, 255};
  next_frames();
  EXPECT_NE(pixel(0, 10, 5, 32), white);
  mouse(R"({"x":"10","y":"5"})");
  next_frames();
  EXPECT_EQ(pixel(0, 10, 5, 32), white);
  EXPECT_EQ(pixel(0, 12, 7, 32), white);  // a 5 x 5 square around it
  EXPECT_NE(pixel(0, 13, 5, 32), white);
  EXPECT_NE(pixel(1, 0, 5, 16), white);
  // Relative moves add up; display 1 starts at x 32.
  mouse(R"({"type":"move_relative","x":"25","y":"3"})");
  next_frames();
  EXPECT_NE(pixel(0, 10, 5, 32), white);
  EXPECT_EQ(pixel(1, 3, 8, 16), white);
  // A button message does not move it; a far-off move leaves both pictures clean.
  mouse(R"({"type":"down","buttons":"left","x":"0","y":"0"})");
  next_frames();
  EXPECT_EQ(pixel(1, 3, 8, 16), white);
  mouse(R"({"x":"-99999999999999999999","y":"5"})");  // not a 64-bit number: no move
  mouse(R"({"x":"900000","y":"5"})");
  next_frames();
  EXPECT_NE(pixel(1, 3, 8, 16), white);
  EXPECT_EQ(standin::counter(standin::counters(), "ack_checksum_mismatch"), 0);
}

// Frames the session's displays have had so far.
int64_t framesPosted() { return standin::counter(standin::counters(), "frames_posted"); }

// The number a frame carries in its bottom-left pixel (B, G, R: bits 0-7, 8-15, 16-23).
uint64_t stamp(const std::vector<int>& bgra) {
  return bgra.size() == 4 ? uint64_t(bgra[0]) | uint64_t(bgra[1]) << 8 | uint64_t(bgra[2]) << 16 : 0;
}

// The clock stands still: only a pointer move or an ack lets a frame out before it is due,
// and never a second one while one is in flight.
TEST_F(StandinInput, PointerMoveMakesTheNextFrameDueAtOnceWithOneInFlight) {
  const std::vector<int> white = {255, 255, 255, 255};
  ASSERT_EQ(framesPosted(), 2);  // the first frame of each display
  sync(wire_session_next_rgba(uuid(1), 0));
  standin::advance(0);
  EXPECT_EQ(framesPosted(), 2) << "the next frame is due in 100 ms";

  mouse(R"({"x":"10","y":"5"})");
  standin::advance(0);
  ASSERT_EQ(framesPosted(), 3) << "a move makes display 0's next frame due now";
  EXPECT_EQ(pixel(0, 10, 5, 32), white);
  EXPECT_EQ(stamp(pixel(0, 0, 15, 32)), 1u);

  // In flight on both displays: further moves and a key let no frame out...
  mouse(R"({"x":"20","y":"8"})");
  wire_session_input_key(++port_, uuid(1), text("VK_A"), true, false, false, false, false, false);
  mouse(R"({"x":"21","y":"9"})");
  standin::advance(0);
  EXPECT_EQ(framesPosted(), 3);
  // ...until the ack: then the next is out at once, with the last pointer and input.
  sync(wire_session_next_rgba(uuid(1), 0));
  standin::advance(0);
  ASSERT_EQ(framesPosted(), 4);
  EXPECT_NE(pixel(0, 10, 5, 32), white);
  EXPECT_EQ(pixel(0, 21, 9, 32), white);
  EXPECT_EQ(stamp(pixel(0, 0, 15, 32)), 4u);
  // Display 1 drew the pointer's moves too (it starts at x 32: off it), with its stamp.
  sync(wire_session_next_rgba(uuid(1), 1));
  standin::advance(0);
  ASSERT_EQ(framesPosted(), 5);
  EXPECT_EQ(stamp(pixel(1, 0, 15, 16)), 4u);
  // Nothing moved: an ack waits for the frame's time again.
  sync(wire_session_next_rgba(uuid(1), 0));
  standin::advance(0);
  EXPECT_EQ(framesPosted(), 5);
  standin::advance(100);
  EXPECT_EQ(framesPosted(), 6);
  EXPECT_EQ(standin::counter(standin::counters(), "ack_checksum_mismatch"), 0);

  // The frame log: each input's arrival, and each frame with the last input it drew, in
  // the order they happened on one clock.
  json log = standin::frame_log(uuid_text(1));
  ASSERT_EQ(log["inputs"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(log["inputs"][i][0], i + 1);
  std::vector<std::pair<int, uint64_t>> frames;
  for (auto& f : log["frames"]) frames.emplace_back(f[0].get<int>(), f[2].get<uint64_t>());
  EXPECT_EQ(frames, (std::vector<std::pair<int, uint64_t>>{{0, 0}, {1, 0}, {0, 1}, {0, 4}, {1, 4}, {0, 4}}));
  const int64_t firstInput = log["inputs"][0][1].get<int64_t>();
  const int64_t itsFrame = log["frames"][2][3].get<int64_t>();
  EXPECT_LE(firstInput, itsFrame);
  EXPECT_LE(log["frames"][1][3].get<int64_t>(), firstInput);
  EXPECT_EQ(standin::frame_log(uuid_text(1)), json({{"inputs", json::array()}, {"frames", json::array()}}))
      << "taken once";
  EXPECT_EQ(standin::frame_log(uuid_text(9)), nullptr);
}

// Fast mode keeps one buffer per display: a move puts the gradient back where the square
// was and draws it at the new place; the stamp follows the last input.
TEST_F(StandinInput, FastFramesMoveThePointerSquareAndKeepTheGradient) {
  standin::control({{"op", "stop_sessions"}});
  standin::scenario({{"session", {{"displays", {{{"width", 300}, {"height", 40}}}}, {"fps", 10}, {"frame_mode", "fast"}}}});
  standin::manual_clock();
  const int64_t mapped = standin::counter(standin::counters(), "frame_buffers_mapped");
  sync(wire_session_add_sync(uuid(1), text("peer"), false, false, false, false, false, text(""), false, text(""),
                             false, nullptr));
  wire_session_start(kPort, uuid(1), text("peer"));
  standin::advance(0);
  const std::vector<int> white = {255, 255, 255, 255};
  auto gradient = [&](int x, int y) {
    std::vector<int> p = pixel(0, x, y, 300);
    return p.size() == 4 && p[0] == (x & 255) && p[1] == y && p[3] == 255;
  };
  struct Move {
    const char* msg;
    int x, y;                 // where the square is then
    std::vector<std::pair<int, int>> clean;  // where it no longer is
  };
  const std::vector<Move> moves = {
      {R"({"x":"10","y":"5"})", 10, 5, {{13, 5}, {7, 5}}},
      {R"({"x":"270","y":"30"})", 270, 30, {{10, 5}, {12, 7}, {8, 3}}},
      {R"({"type":"move_relative","x":"-3","y":"1"})", 267, 31, {{270, 30}, {272, 28}}},
      {R"({"x":"1","y":"39"})", 1, 39, {{267, 31}, {265, 33}}},  // clipped at the corner
      {R"({"x":"5000","y":"5"})", -1, -1, {{0, 38}, {2, 37}}},   // off the display
  };
  uint64_t seq = 0;
  for (const Move& m : moves) {
    SCOPED_TRACE(m.msg);
    sync(wire_session_next_rgba(uuid(1), 0));
    mouse(m.msg);
    ++seq;
    standin::advance(0);
    if (m.x >= 0) {
      EXPECT_EQ(pixel(0, m.x, m.y, 300), white);
      EXPECT_EQ(pixel(0, std::min(m.x + 2, 299), std::max(m.y - 2, 0), 300), white);
    }
    for (auto [x, y] : m.clean) EXPECT_TRUE(gradient(x, y)) << x << "," << y;
    EXPECT_EQ(stamp(pixel(0, 0, 39, 300)), seq);
    // The frame number changes the first two pixels' colour, never their alpha.
    EXPECT_EQ(pixel(0, 0, 0, 300).at(3), 255);
    EXPECT_EQ(pixel(0, 1, 0, 300).at(3), 255);
  }
  // A key moves nothing but stamps the next frame.
  sync(wire_session_next_rgba(uuid(1), 0));
  wire_session_input_key(++port_, uuid(1), text("VK_B"), true, false, false, false, false, false);
  standin::advance(100);
  EXPECT_EQ(stamp(pixel(0, 0, 39, 300)), seq + 1);
  EXPECT_TRUE(gradient(2, 37));
  EXPECT_EQ(standin::counter(standin::counters(), "frame_buffers_mapped") - mapped, 1) << "one buffer, kept";
}

// A test outside the process lets the peer answer by creating a file: until then the
// session sends nothing; a session closed while it waits ends at once.
TEST_F(StandinInput, PeerAnswersOnceItsConnectFileExists) {
  const std::string gate = (home_.path() / "connect").string();
  standin::scenario({{"session", {{"displays", {{{"width", 16}, {"height", 16}}}}, {"connect_file", gate}}}});
  auto held = [&](int64_t n) {
    for (int i = 0; i < 1000 && standin::counter(standin::counters(), "connects_held") < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return standin::counter(standin::counters(), "connects_held") == n;
  };
  for (uint8_t id : {2, 3})
    sync(wire_session_add_sync(uuid(id), text("peer"), false, false, false, false, false, text(""), false, text(""),
                               false, nullptr));
  wire_session_start(kPort + 2, uuid(2), text("peer"));
  ASSERT_TRUE(held(1));
  EXPECT_TRUE(messages(kPort + 2).empty());
  wire_session_start(kPort + 3, uuid(3), text("peer"));
  ASSERT_TRUE(held(2));
  wire_session_close(++port_, uuid(3));
  EXPECT_EQ(wait_messages(kPort + 3, 1), std::vector<json>({json::array({0, json::array({0, "close"})})}));

  korvane::testing::write_file(home_.path() / "connect", "");
  auto got = wait_messages(kPort + 2, 2);
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got[0].dump().find("peer_info"), std::string::npos) << got[0].dump();
  EXPECT_EQ(got[1], json::array({0, json::array({1, 0})}));
  EXPECT_EQ(standin::control({{"op", "scenario"}, {"scenario", {{"session", {{"connect_file", 5}}}}}})["error"],
            R"(scenario: "session.connect_file" must be a text)");
}

TEST_F(StandinInput, InputSettingsAreReadBackAndBadValuesIgnored) {
  auto get = [&](std::function<void(int64_t)> call) { return async(std::move(call))[1]; };
  EXPECT_EQ(get([](int64_t p) { wire_session_get_keyboard_mode(p, uuid(1)); }), nullptr);
  get([](int64_t p) { wire_session_set_keyboard_mode(p, uuid(1), text("map")); });
  get([](int64_t p) { wire_session_set_keyboard_mode(p, uuid(1), text("translate")); });  // not supported here
  EXPECT_EQ(get([](int64_t p) { wire_session_get_keyboard_mode(p, uuid(1)); }), "map");
  EXPECT_EQ(sync(wire_session_is_keyboard_mode_supported(uuid(1), text("legacy")))[0], true);
  EXPECT_EQ(sync(wire_session_is_keyboard_mode_supported(uuid(1), text("translate")))[0], false);
  EXPECT_EQ(sync(wire_session_is_keyboard_mode_supported(uuid(9), text("legacy")))[0], false);

  EXPECT_EQ(sync(wire_session_get_reverse_mouse_wheel_sync(uuid(1)))[0], nullptr);
  get([](int64_t p) { wire_session_set_reverse_mouse_wheel(p, uuid(1), text("Y")); });
  get([](int64_t p) { wire_session_set_reverse_mouse_wheel(p, uuid(1), text("yes")); });
  EXPECT_EQ(sync(wire_session_get_reverse_mouse_wheel_sync(uuid(1)))[0], "Y");

  get([](int64_t p) { wire_session_set_trackpad_speed(p, uuid(1), 2000); });  // kept; the UI bounds it
  EXPECT_EQ(get([](int64_t p) { wire_session_get_trackpad_speed(p, uuid(1)); }), 2000);
  get([](int64_t p) { wire_session_set_scroll_style(p, uuid(1), text("scrolledge")); });
  get([](int64_t p) { wire_session_set_scroll_style(p, uuid(1), text("sideways")); });
  EXPECT_EQ(get([](int64_t p) { wire_session_get_scroll_style(p, uuid(1)); }), "scrolledge");
  get([](int64_t p) { wire_session_set_edge_scroll_edge_thickness(p, uuid(1), 40); });
  EXPECT_EQ(get([](int64_t p) { wire_session_get_edge_scroll_edge_thickness(p, uuid(1)); }), 40);
  EXPECT_EQ(standin::counter(standin::counters(), "bad_value_calls"), 3);
}

}  // namespace
