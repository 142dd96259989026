// A session's input: the journal keeps every input call in call order, messages that do
// not decode are ignored, the pointer comes back in the next picture, and the input
// settings are read back as set.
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
