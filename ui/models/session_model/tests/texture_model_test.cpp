// Texture registration and removal order, against the stand-in's journal.
#include "bridge_fixture.hpp"
#include "models/session_model/texture_model.hpp"

namespace korvane::testing {
namespace {

struct FakeRenderers : TextureRenderers {
  std::vector<std::string>* events;
  explicit FakeRenderers(std::vector<std::string>* e) : events(e) {}
  int64_t createPixelbuffer(int32_t key) override { return key; }
  uint64_t pixelbufferPointer(int32_t key) override { return 0x1000u + static_cast<uint64_t>(key); }
  void closePixelbuffer(int32_t key) override { events->push_back("close pixel " + std::to_string(key)); }
  std::optional<int64_t> registerGpu() override { return 7; }
  std::optional<uint64_t> gpuPointer(int64_t) override { return 0x2000; }
  void closeGpu(int64_t id) override { events->push_back("close gpu " + std::to_string(id)); }
};

class TextureModelTest : public BridgeTest {
 protected:
  // Journal calls (texture registrations and sleeps) merged with renderer events.
  std::vector<std::string> events;
  // The core's view at the moment the model starts to wait.
  TextureModel::Sleep sleep = [this](int ms) -> QCoro::Task<> {
    noteRegistrations();
    events.push_back("sleep " + std::to_string(ms));
    co_return;
  };
  void noteRegistrations() {
    for (auto& e : standin::journal()) {
      std::string call = e["call"].get<std::string>();
      if (call.find("register") != std::string::npos)
        events.push_back(call + " " + std::to_string(e["args"]["display"].get<int>()) + " " +
                         std::to_string(e["args"]["ptr"].get<uint64_t>()));
    }
    standin::reset();
  }
};

TEST_F(TextureModelTest, ClosingSessionRegistersZeroThenWaitsThenCloses) {
  standin::scenario({{"calls", {{"main_has_gpu_texture_render", {{"value", true}}}}}});
  auto& ffi = boundFFI();
  FakeRenderers r(&events);
  TextureModel model(ffi, QUuid::createUuid(), r, sleep);
  model.addDisplay(0);
  noteRegistrations();
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 4097",
                                              "session_register_gpu_texture 0 8192"}));
  events.clear();
  QCoro::waitFor(model.dispose(true));
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 0",
                                              "session_register_gpu_texture 0 0", "sleep 100",
                                              "close pixel 1", "close gpu 7"}));
}

TEST_F(TextureModelTest, MovingSessionClosesWithoutRegisteringZeroAndNoGpuWithoutSupport) {
  auto& ffi = boundFFI();
  FakeRenderers r(&events);
  TextureModel model(ffi, QUuid::createUuid(), r, sleep);
  model.addDisplay(0);
  model.addDisplay(1);
  noteRegistrations();
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 4097",
                                              "session_register_pixelbuffer_texture 1 4098"}));
  events.clear();
  QCoro::waitFor(model.dispose(false));
  noteRegistrations();
  EXPECT_EQ(events, (std::vector<std::string>{"close pixel 1", "close pixel 2"}));
}

}  // namespace
}  // namespace korvane::testing
