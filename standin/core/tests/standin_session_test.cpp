// The synthetic session on the manual clock: the frame rate and one frame in flight,
// scheduled items and kept cursor shapes, and frames written into a registered
// pixel-buffer texture with the registration of 0 waiting for a write in progress.
#include <standin/pixelbuffer_texture.h>

#include <atomic>
#include <thread>

#include "harness.hpp"

namespace {

using namespace standin_test;

constexpr int64_t kPort = 100;

class StandinSession : public StandinCore {
 protected:
  void start(const json& session) {
    standin::scenario({{"session", session}});
    standin::manual_clock();
    wire_session_start(kPort, uuid(1), text("peer"));
    standin::advance(0);  // the worker's first pass is done
  }
  // Session stream items of one tag (1 frame, 2 texture, 3 cursor, 0 event).
  std::vector<json> items(int tag) {
    std::vector<json> out;
    for (auto& m : messages(kPort))
      if (m.size() == 2 && m[0] == 0 && m[1].is_array() && m[1][0] == tag) out.push_back(m[1]);
    return out;
  }
  std::size_t frames() { return items(1).size(); }
  void ack(int display = 0) { sync(wire_session_next_rgba(uuid(1), static_cast<uintptr_t>(display))); }
  json cursor_shape(const std::string& id) {
    wire_session_get_cursor_shape(7, uuid(1), text(id));
    return answer(7);
  }
};

TEST_F(StandinSession, FrameRateFollowsTheClockWithOneFrameInFlight) {
  start({{"displays", {{{"width", 8}, {"height", 4}}}}, {"fps", 10}});
  ASSERT_EQ(frames(), 1u);
  EXPECT_EQ(sync(wire_session_get_rgba_size(uuid(1), 0)), json({8 * 4 * 4, true}));
  const uint8_t* p = session_get_rgba(uuid_text(1).c_str(), 0);
  ASSERT_NE(p, nullptr);
  const uint8_t* px = p + (2 * 8 + 5) * 4;  // x 5, y 2: BGRA
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{5, 2, 0, 255}));
  ack();

  standin::advance(0);
  EXPECT_EQ(frames(), 1u);
  standin::advance(99);
  EXPECT_EQ(frames(), 1u);
  standin::advance(1);
  EXPECT_EQ(frames(), 2u);
  // Not acknowledged: however much time passes, no second frame is in flight.
  standin::advance(5000);
  EXPECT_EQ(frames(), 2u);
  ack();
  standin::advance(0);
  EXPECT_EQ(frames(), 3u);
  // One second at 10 fps with prompt acknowledgements.
  for (int i = 0; i < 10; ++i) {
    ack();
    standin::advance(100);
  }
  EXPECT_EQ(frames(), 13u);
  EXPECT_EQ(standin::counter(standin::counters(), "ack_checksum_mismatch"), 0);
  EXPECT_EQ(standin::counter(standin::counters(), "frames_unacked"), 1);
}

TEST_F(StandinSession, ScheduledItemsAndTheCursorsTheCoreKeeps) {
  json c1 = {{"id", "c1"}, {"hotx", 1}, {"hoty", 0}, {"width", 1}, {"height", 1}, {"colors", {{"$u8", {1, 2, 3, 4}}}}};
  json c2 = {{"id", "c2"}, {"width", 1}, {"height", 1}, {"colors", {{"$u8", {5, 6, 7, 8}}}}, {"kept", false}};
  json c3 = {{"id", "c3"}, {"hoty", 2}, {"width", 1}, {"height", 1}, {"colors", {{"$u8", {9, 9, 9, 9}}}}};
  json box = {{"name", "msgbox"}, {"type", "input-password"}, {"title", "Password Required"}};
  start({{"displays", json::array()},
         {"cursors", {c1, c2}},
         {"events", {{{"at_ms", 500}, {"event", box}},
                     {{"at_ms", 200}, {"cursor", c3}},
                     {{"at_ms", 700}, {"forget_cursor", "c1"}}}}});
  ASSERT_EQ(items(3).size(), 2u);
  EXPECT_EQ(items(3)[0], json({3, "c1", 1, 0, 1, 1, {{"$u8", {1, 2, 3, 4}}}}));
  EXPECT_EQ(cursor_shape("c1"), json({0, {1, 0, 1, 1, {{"$u8", {1, 2, 3, 4}}}}}));
  EXPECT_EQ(cursor_shape("c2"), json({0, nullptr}));  // sent, not kept
  EXPECT_EQ(cursor_shape("c3"), json({0, nullptr}));  // not sent yet

  standin::advance(199);
  EXPECT_EQ(items(3).size(), 2u);
  standin::advance(1);
  ASSERT_EQ(items(3).size(), 3u);
  EXPECT_EQ(cursor_shape("c3"), json({0, {0, 2, 1, 1, {{"$u8", {9, 9, 9, 9}}}}}));

  std::size_t events = items(0).size();  // peer_info
  standin::advance(299);
  EXPECT_EQ(items(0).size(), events);
  standin::advance(1);
  ASSERT_EQ(items(0).size(), events + 1);
  EXPECT_EQ(json::parse(items(0).back()[1].get<std::string>()), box);

  EXPECT_EQ(cursor_shape("c1")[1].size(), 5u);
  standin::advance(200);
  EXPECT_EQ(cursor_shape("c1"), json({0, nullptr}));
  EXPECT_EQ(cursor_shape("c3")[1].size(), 5u);
  EXPECT_EQ(standin::counter(standin::counters(), "scheduled_events"), 3);
}

// A texture whose present callback can be held inside a write.
struct Texture {
  kv_pixelbuffer_texture t{KV_PIXELBUFFER_TEXTURE_MAGIC, 0, this, &Texture::present};
  std::mutex m;
  std::condition_variable cv;
  int presents = 0;
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  bool hold = false, entered = false;
  std::atomic<bool>* unregistered = nullptr;
  bool unregistered_while_writing = false;

  static void present(void* user, const uint8_t* rgba, int32_t w, int32_t h, int32_t stride) {
    auto* self = static_cast<Texture*>(user);
    std::unique_lock lock(self->m);
    self->presents++;
    self->width = w;
    self->height = h;
    self->pixels.assign(rgba, rgba + static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
    self->entered = true;
    self->cv.notify_all();
    self->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !self->hold; });
    if (self->unregistered && self->unregistered->load()) self->unregistered_while_writing = true;
  }
  int count() {
    std::lock_guard lock(m);
    return presents;
  }
};

TEST_F(StandinSession, FramesGoIntoTheRegisteredPixelbufferTextureUntilItIsWithdrawn) {
  wire_main_set_local_option(1, text("use-texture-render"), text("Y"));
  start({{"displays", {{{"width", 4}, {"height", 2}}}}, {"fps", 10}});
  ASSERT_EQ(frames(), 1u);
  ack();

  Texture tex;
  auto ptr = reinterpret_cast<uintptr_t>(&tex.t);
  sync(wire_session_register_pixelbuffer_texture(uuid(1), 0, ptr));
  standin::advance(100);
  ASSERT_EQ(tex.count(), 1);
  EXPECT_EQ(tex.width, 4);
  EXPECT_EQ(tex.height, 2);
  const uint8_t* px = tex.pixels.data() + (1 * 4 + 3) * 4;  // x 3, y 1: RGBA, red = frame number
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{1, 1, 3, 255}));
  standin::advance(100);
  EXPECT_EQ(tex.count(), 2);
  EXPECT_EQ(items(2), (std::vector<json>{json({2, 0, false})}));  // announced once
  EXPECT_EQ(frames(), 1u);

  // Withdraw while a write is held inside the texture: the registration returns only
  // after the write has ended.
  {
    std::lock_guard lock(tex.m);
    tex.hold = true;
    tex.entered = false;
  }
  std::atomic<bool> unregistered{false};
  tex.unregistered = &unregistered;
  std::thread clock([] { standin::advance(100); });
  {
    std::unique_lock lock(tex.m);
    ASSERT_TRUE(tex.cv.wait_for(lock, std::chrono::seconds(10), [&] { return tex.entered; }));
  }
  std::thread withdraw([&] {
    sync(wire_session_register_pixelbuffer_texture(uuid(1), 0, 0));
    unregistered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong early return
  {
    std::lock_guard lock(tex.m);
    tex.hold = false;
  }
  tex.cv.notify_all();
  withdraw.join();
  clock.join();
  EXPECT_FALSE(tex.unregistered_while_writing);
  int written = tex.count();

  // The old pointer is never used again; the frame path takes over.
  for (int i = 0; i < 3; ++i) standin::advance(100);
  EXPECT_EQ(tex.count(), written);
  EXPECT_EQ(frames(), 2u);

  // A struct of another kind is not written into.
  Texture other;
  other.t.magic = 0;
  ack();
  sync(wire_session_register_pixelbuffer_texture(uuid(1), 0, reinterpret_cast<uintptr_t>(&other.t)));
  standin::advance(100);
  EXPECT_EQ(other.count(), 0);
  EXPECT_GE(standin::counter(standin::counters(), "texture_bad_struct"), 1);
  sync(wire_session_register_pixelbuffer_texture(uuid(1), 0, 0));  // before `other` goes
}

TEST_F(StandinSession, WithoutTheTextureSwitchARegisteredTextureIsNotWritten) {
  start({{"displays", {{{"width", 4}, {"height", 2}}}}, {"fps", 10}});
  Texture tex;
  sync(wire_session_register_pixelbuffer_texture(uuid(1), 0, reinterpret_cast<uintptr_t>(&tex.t)));
  ack();
  standin::advance(100);
  EXPECT_EQ(tex.count(), 0);
  EXPECT_EQ(frames(), 2u);
  sync(wire_session_register_pixelbuffer_texture(uuid(1), 0, 0));
}

}  // namespace

namespace {

using namespace standin_test;

using StandinTimeline = StandinCore;

TEST_F(StandinTimeline, GlobalEventsOfTheScenarioArriveAtTheirOffsets) {
  wire_start_global_event_stream(50, text("main"));
  standin::manual_clock();
  json update = {{"name", "check_software_update_finish"}, {"url", ""}};
  standin::scenario({{"events",
                      {{{"at_ms", 1000}, {"event", update}},
                       {{"at_ms", 300}, {"app_type", "cm"}, {"text", R"({"name":"add_connection"})"}},
                       {{"at_ms", 500}, {"app_type", "main"}, {"text", R"({"name":"theme","dark":"dark"})"}}}}});
  standin::advance(299);
  EXPECT_TRUE(messages(50).empty());
  standin::advance(1);  // for the connection manager, which has no stream open
  EXPECT_TRUE(messages(50).empty());
  EXPECT_EQ(standin::counter(standin::counters(), "global_events_undelivered"), 1);
  standin::advance(200);
  EXPECT_EQ(messages(50), (std::vector<json>{json({0, R"({"name":"theme","dark":"dark"})"})}));
  standin::advance(499);
  EXPECT_EQ(messages(50).size(), 1u);
  standin::advance(1);
  ASSERT_EQ(messages(50).size(), 2u);
  EXPECT_EQ(json::parse(messages(50)[1][1].get<std::string>()), update);
  // A new scenario drops what the old one had not delivered yet.
  standin::scenario({{"events", {{{"at_ms", 100}, {"text", "{}"}}}}});
  standin::scenario(json::object());
  standin::advance(1000);
  EXPECT_EQ(messages(50).size(), 2u);
}

}  // namespace
