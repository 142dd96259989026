// View-camera sessions: the peer's cameras in place of its displays, a picture of their
// own that a pixel tells from a desktop frame, and a camera that switches to another size
// mid-stream without new peer information.
#include "harness.hpp"

namespace {

using namespace standin_test;

constexpr int64_t kPort = 300;

class StandinCamera : public StandinCore {
 protected:
  // Adds session `seed` of "peer" (a camera when asked) and starts its stream on port `port`.
  void open(uint8_t seed, bool camera, int64_t port) {
    ASSERT_EQ(sync(wire_session_add_sync(uuid(seed), text("peer"), false, camera, false, false, false, text(""),
                                         false, text(""), false, nullptr))[0],
              "");
    wire_session_start(port, uuid(seed), text("peer"));
    standin::advance(0);
    ASSERT_FALSE(messages(port).empty()) << "started";
  }
  std::vector<json> items(int64_t port, int tag) {
    std::vector<json> out;
    for (auto& m : messages(port))
      if (m.size() == 2 && m[0] == 0 && m[1].is_array() && m[1][0] == tag) out.push_back(m[1]);
    return out;
  }
  json displays(int64_t port) {
    for (auto& e : items(port, 0))
      if (json j = json::parse(e[1].get<std::string>(), nullptr, false); j.value("name", "") == "peer_info")
        return json::parse(j["displays"].get<std::string>());
    return nullptr;
  }
  // The BGRA bytes of the pixel at x, y of the frame in flight, `width` pixels a row.
  std::vector<int> pixel(uint8_t seed, int x, int y, int width) {
    const uint8_t* p = session_get_rgba(uuid_text(seed).c_str(), 0);
    if (!p) return {};
    const uint8_t* px = p + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return {px[0], px[1], px[2], px[3]};
  }
  int64_t frame_bytes(uint8_t seed) { return sync(wire_session_get_rgba_size(uuid(seed), 0))[0].get<int64_t>(); }
  void ack(uint8_t seed) { sync(wire_session_next_rgba(uuid(seed), 0)); }
};

TEST_F(StandinCamera, ACameraSendsItsOwnPictureBesideTheDesktop) {
  standin::scenario({{"session", {{"displays", {{{"width", 8}, {"height", 4}}}}, {"fps", 10}}}});
  standin::manual_clock();
  open(1, true, kPort);
  open(2, false, kPort + 1);
  // Without a camera of the scenario's, one of 320 x 240 in place of the peer's displays.
  EXPECT_EQ(displays(kPort), json::parse(R"([{"x":0,"y":0,"width":320,"height":240}])"));
  EXPECT_EQ(displays(kPort + 1), json::parse(R"([{"x":0,"y":0,"width":8,"height":4}])"));
  ASSERT_EQ(items(kPort, 1).size(), 1u);
  EXPECT_EQ(frame_bytes(1), 320 * 240 * 4);
  // Camera: blue = y, green = x, red = 192 + frame number; desktop: blue = x, green = y.
  EXPECT_EQ(pixel(1, 5, 2, 320), (std::vector<int>{2, 5, 192, 255}));
  EXPECT_EQ(pixel(1, 300, 200, 320), (std::vector<int>{200, 300 % 256, 192, 255}));
  EXPECT_EQ(pixel(2, 5, 2, 8), (std::vector<int>{5, 2, 0, 255}));
  ack(1);
  standin::advance(100);
  ASSERT_EQ(items(kPort, 1).size(), 2u);
  EXPECT_EQ(pixel(1, 5, 2, 320), (std::vector<int>{2, 5, 193, 255}));
  EXPECT_EQ(standin::counter(standin::counters(), "ack_checksum_mismatch"), 0);
}

TEST_F(StandinCamera, ACameraOfAnotherSizeMidStreamKeepsTheAnnouncedDisplay) {
  standin::scenario({{"session",
                      {{"fps", 10},
                       {"camera", {{"displays", {{{"width", 8}, {"height", 4}}}},
                                   {"resize", {{"after", 2}, {"width", 4}, {"height", 6}}}}}}}});
  standin::manual_clock();
  open(1, true, kPort);
  EXPECT_EQ(displays(kPort), json::parse(R"([{"x":0,"y":0,"width":8,"height":4}])"));
  std::vector<int64_t> sizes;
  std::vector<std::vector<int>> corners;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(items(kPort, 1).size(), static_cast<std::size_t>(i + 1));
    sizes.push_back(frame_bytes(1));
    corners.push_back(pixel(1, 3, 1, i < 2 ? 8 : 4));
    ack(1);
    standin::advance(100);
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{8 * 4 * 4, 8 * 4 * 4, 4 * 6 * 4, 4 * 6 * 4}));
  EXPECT_EQ(corners, (std::vector<std::vector<int>>{{1, 3, 192, 255}, {1, 3, 193, 255}, {1, 3, 194, 255},
                                                    {1, 3, 195, 255}}));
  // No new peer information told of the new size.
  std::size_t infos = 0;
  for (auto& e : items(kPort, 0))
    if (json j = json::parse(e[1].get<std::string>(), nullptr, false); j.value("name", "") == "peer_info") ++infos;
  EXPECT_EQ(infos, 1u);
  EXPECT_EQ(standin::counter(standin::counters(), "ack_checksum_mismatch"), 0);
}

TEST_F(StandinCamera, AScenarioWithAMalformedCameraIsRefused) {
  for (const json& camera : {json(5), json({{"displays", 1}}), json({{"displays", {{{"width", "w"}}}}}),
                             json({{"resize", {{"after", "2"}}}})}) {
    auto answer = standin::control({{"op", "scenario"}, {"scenario", {{"session", {{"camera", camera}}}}}});
    EXPECT_TRUE(answer.contains("error")) << camera.dump();
  }
  EXPECT_FALSE(standin::control({{"op", "scenario"}, {"scenario", {{"session", {{"camera", json::object()}}}}}})
                   .contains("error"));
}

}  // namespace
