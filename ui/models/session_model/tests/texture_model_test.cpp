// Texture registration and removal order, against the stand-in's journal.
#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "models/session_model/session_utils.hpp"
#include "models/desktop_render_texture.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/texture_model.hpp"

namespace korvane::testing {
namespace {

struct FakeRenderers : TextureRenderers {
  std::vector<std::string>* events;
  std::function<void()> beforeClose;  // notes what happened before each close
  explicit FakeRenderers(std::vector<std::string>* e) : events(e) {}
  int64_t createPixelbuffer(int32_t key) override { return key; }
  uint64_t pixelbufferPointer(int32_t key) override { return 0x1000u + static_cast<uint64_t>(key); }
  void closePixelbuffer(int32_t key) override {
    if (beforeClose) beforeClose();
    events->push_back("close pixel " + std::to_string(key));
  }
  std::optional<int64_t> registerGpu() override { return 7; }
  std::optional<uint64_t> gpuPointer(int64_t) override { return 0x2000; }
  void closeGpu(int64_t id) override {
    if (beforeClose) beforeClose();
    events->push_back("close gpu " + std::to_string(id));
  }
};

class TextureModelTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    parent = std::make_shared<SessionParent>();
  }
  // Journal calls (texture registrations) merged with renderer events.
  std::vector<std::string> events;
  void noteRegistrations() {
    for (auto& e : standin::journal()) {
      std::string call = e["call"].get<std::string>();
      if (call.find("register") != std::string::npos)
        events.push_back(call + " " + std::to_string(e["args"]["display"].get<int>()) + " " +
                         std::to_string(e["args"]["ptr"].get<uint64_t>()));
    }
    standin::reset();
  }
  void peerWithDisplays(int n, int current) {
    parent->ffiModel.pi.displays.assign(std::size_t(n), Display{});
    parent->ffiModel.pi.currentDisplay = current;
  }
  std::unique_ptr<TextureModel> model(FakeRenderers& r) {
    return std::make_unique<TextureModel>(parent, boundFFI(), QUuid::createUuid(), "123", r, timers, &log);
  }
  std::shared_ptr<SessionParent> parent;
  VirtualTimerService timers;
  DebugLog log;
};

TEST_F(TextureModelTest, ClosingSessionRegistersZeroThenWaitsThenCloses) {
  standin::scenario({{"calls", {{"main_has_gpu_texture_render", {{"value", true}}}}}});
  FakeRenderers r(&events);
  peerWithDisplays(1, 0);
  auto m = model(r);
  m->updateCurrentDisplay(0);
  noteRegistrations();
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 4097",
                                              "session_register_gpu_texture 0 8192"}));
  EXPECT_EQ(m->controls().at(0)->textureId(), 1);
  m->setTextureType(0, true);
  EXPECT_EQ(m->controls().at(0)->textureId(), 7);
  events.clear();
  auto done = m->onRemotePageDispose(true);
  noteRegistrations();
  // The core is told at once; the plugins free nothing before 100 ms have passed.
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 0",
                                              "session_register_gpu_texture 0 0"}));
  timers.advance(99);
  EXPECT_EQ(events.size(), 2u);
  timers.advance(1);
  QCoro::waitFor(std::move(done));
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 0",
                                              "session_register_gpu_texture 0 0", "close pixel 1", "close gpu 7"}));
  // Destroyed objects stay in their maps after a disposal; a second one does nothing.
  EXPECT_EQ(m->pixelbufferTextures().at(0)->textureKey, -1);
  QCoro::waitFor(m->onRemotePageDispose(true));
  noteRegistrations();
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(TextureModelTest, MovingSessionClosesWithoutRegisteringZeroAndNoGpuWithoutSupport) {
  FakeRenderers r(&events);
  peerWithDisplays(2, -1);
  auto m = model(r);
  m->updateCurrentDisplay(-1);
  noteRegistrations();
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 4097",
                                              "session_register_pixelbuffer_texture 1 4098"}));
  m->setTextureType(1, true);  // marked GPU with no GPU texture: shows nothing
  EXPECT_EQ(m->controls().at(1)->textureId(), -1);
  m->setTextureType(1, false);
  for (auto& [d, c] : m->controls()) EXPECT_EQ(c->textureId(), c->rgbaTextureId);
  events.clear();
  QCoro::waitFor(m->onRemotePageDispose(false));
  noteRegistrations();
  EXPECT_EQ(events, (std::vector<std::string>{"close pixel 1", "close pixel 2"}));
}

TEST_F(TextureModelTest, AllDisplaysThenSwitchingBetweenSingleOnes) {
  FakeRenderers r(&events);
  peerWithDisplays(3, -1);
  auto m = model(r);
  m->updateCurrentDisplay(-1);
  EXPECT_EQ(m->pixelbufferTextures().size(), 3u);
  EXPECT_EQ(m->controls().size(), 3u);
  noteRegistrations();
  events.clear();
  // Two displays, 0 shown then 1: display 0's texture goes, the core told 100 ms before.
  peerWithDisplays(2, 0);
  auto two = model(r);
  two->updateCurrentDisplay(0);
  noteRegistrations();
  events.clear();
  two->updateCurrentDisplay(1);
  noteRegistrations();
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 1 4097",
                                              "session_register_pixelbuffer_texture 0 0"}));
  EXPECT_FALSE(two->pixelbufferTextures().count(0));
  EXPECT_FALSE(two->controls().count(0));
  timers.advance(99);
  EXPECT_EQ(events.size(), 2u);
  timers.advance(1);
  EXPECT_EQ(events.back(), "close pixel 1");  // display 0's key (the journal reset restarts the keys)
}

TEST_F(TextureModelTest, FailuresAndAGoneSession) {
  struct Failing : FakeRenderers {
    using FakeRenderers::FakeRenderers;
    int64_t createPixelbuffer(int32_t) override { return -1; }
    std::optional<int64_t> registerGpu() override { throw std::runtime_error("no device"); }
  };
  standin::scenario({{"calls", {{"main_has_gpu_texture_render", {{"value", true}}}}}});
  DebugLog::Capture cap(log);
  Failing r(&events);
  peerWithDisplays(1, 0);
  auto m = model(r);
  m->updateCurrentDisplay(0);
  noteRegistrations();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(m->controls().count(0), 0u);
  EXPECT_TRUE(cap.contains("Failed to register gpu texture:no device"));
  parent.reset();
  FakeRenderers ok(&events);
  auto gone = std::make_unique<TextureModel>(std::weak_ptr<SessionParent>{}, boundFFI(), QUuid::createUuid(), "1",
                                             ok, timers);
  gone->updateCurrentDisplay(0);
  EXPECT_TRUE(gone->pixelbufferTextures().empty());
}

TEST_F(TextureModelTest, TheCorePresentsFramesIntoTheRegisteredTextureUntilItIsDropped) {
  standin::scenario({{"session", {{"displays", {{{"width", 8}, {"height", 4}}}}, {"fps", 100}}}});
  auto& ffi = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  QCoro::waitFor(ffi.ffiBind().mainSetLocalOption("use-texture-render", "Y"));
  FFI session(ffi, QUuid::createUuid(), "123");
  session.start();
  PixelbufferTextureRenderers renderers;
  peerWithDisplays(1, 0);
  TextureModel m(parent, ffi, session.sessionId(), "123", renderers, timers, &log);
  m.updateCurrentDisplay(0);
  const int64_t id = m.controls().at(0)->textureId();
  PixelbufferTexture* texture = renderers.texture(id);
  ASSERT_TRUE(texture);
  ASSERT_TRUE(pumpUntil([&] { return texture->presented() >= 2; }));
  const QImage* shown = texture->take();
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), QSize(8, 4));
  // The core writes R = frame number, G = y, B = x, A = 255.
  const uchar* px = shown->constScanLine(1) + 3 * 4;
  EXPECT_EQ((std::vector<int>{px[1], px[2], px[3]}), (std::vector<int>{1, 3, 255}));
  // Dropped: the core is told at once and writes no more; the texture goes 100 ms later.
  auto done = m.onRemotePageDispose(true);
  const uint64_t presented = texture->presented();
  pumpUntil([] { return false; }, 20);
  EXPECT_EQ(texture->presented(), presented);
  timers.advance(100);
  QCoro::waitFor(std::move(done));
  EXPECT_FALSE(renderers.texture(id));
}

// The model goes while its textures wait for their delay (a page closed with its session
// and destroyed at once): they are closed then, and the disposal ends.
TEST_F(TextureModelTest, AModelDestroyedDuringTheDelayClosesItsTexturesAtOnce) {
  standin::scenario({{"calls", {{"main_has_gpu_texture_render", {{"value", true}}}}}});
  FakeRenderers r(&events);
  peerWithDisplays(2, 0);
  auto m = model(r);
  m->updateCurrentDisplay(0);
  m->updateCurrentDisplay(1);  // display 0's textures start their delay
  auto done = m->onRemotePageDispose(true);
  EXPECT_EQ(m->pendingCloses(), 4u);
  EXPECT_TRUE(events.empty());
  m.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"close pixel 1", "close gpu 7", "close pixel 2", "close gpu 7"}));
  EXPECT_EQ(timers.activeCount(), 0u);
  EXPECT_TRUE(done.isReady());  // resumed, not left waiting for a timer that is gone
  QCoro::waitFor(std::move(done));
  // And one never disposed: the core is told to drop its textures before they close.
  standin::reset();
  standin::scenario({{"calls", {{"main_has_gpu_texture_render", {{"value", true}}}}}});
  events.clear();
  auto kept = model(r);
  kept->updateCurrentDisplay(0);
  standin::reset();
  r.beforeClose = [this] { noteRegistrations(); };
  kept.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"session_register_pixelbuffer_texture 0 0", "close pixel 1",
                                              "session_register_gpu_texture 0 0", "close gpu 7"}));
}

class TextureSessionTest : public TextureModelTest {
 protected:
  void SetUp() override {
    TextureModelTest::SetUp();
    standin::scenario({{"session",
                        {{"displays", {{{"width", 8}, {"height", 4}}, {{"width", 6}, {"height", 4}}}}, {"fps", 200}}}});
    ffi = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    QCoro::waitFor(ffi->ffiBind().mainSetLocalOption("use-texture-render", "Y"));
  }
  int64_t counter(const char* name) { return standin::counter(standin::counters(), name); }
  // The core holds the session from its add on, so the textures registered before the
  // stream opens find it.
  void add(const FFI& f) {
    EXPECT_EQ(ffi->ffiBind().sessionAddSync(f.sessionId(), f.peerId(), false, false, false, false, false, "", false,
                                            "", false, std::nullopt),
              "");
  }
  // Frames the core presented into a display's texture of `f`.
  static uint64_t presented(FFI& f, PixelbufferTextureRenderers& r, int display) {
    auto* t = f.textureModel() ? r.texture(f.textureModel()->controls().at(display)->rgbaTextureId) : nullptr;
    return t ? t->presented() : 0;
  }
  PlatformFFI* ffi = nullptr;
};

// The aggregate of a session that renders to textures is destroyed without being closed:
// the core stops writing into the textures before its renderers free them.
TEST_F(TextureSessionTest, DestroyingTheAggregateWithoutClosingDropsTheTexturesFirst) {
  auto f = std::make_unique<FFI>(*ffi, QUuid::createUuid(), "123");  // with its own renderers
  add(*f);
  f->start();
  ASSERT_TRUE(pumpUntil([&] { return counter("texture_frames") >= 3; }));
  const QUuid sid = f->sessionId();
  f.reset();
  json last = lastCall("session_register_pixelbuffer_texture");
  EXPECT_EQ(last["args"]["sessionId"], sid.toString(QUuid::WithoutBraces).toStdString());
  EXPECT_EQ(last["args"]["ptr"], 0);
  // The core carries on with the session and finds its stream gone.
  const int64_t written = counter("texture_frames");
  ASSERT_TRUE(pumpUntil([&] { return counter("sessions_abandoned") >= 1; }));
  EXPECT_EQ(counter("texture_frames"), written);
  EXPECT_EQ(counter("texture_bad_struct"), 0);
}

// A second window takes a texture session over, then the first closes its page: its
// textures go without telling the core (that would drop the new window's), so the core
// must have dropped them at the takeover; frames go on arriving in the new window.
TEST_F(TextureSessionTest, ASecondWindowTakesATextureSessionOverAndTheFirstCloses) {
  PixelbufferTextureRenderers firstRenderers, secondRenderers;
  SessionEnv firstEnv;
  firstEnv.textureRenderers = &firstRenderers;
  auto first = std::make_unique<FFI>(*ffi, QUuid::createUuid(), "123", firstEnv);
  first->ffiModel().pi.displays.assign(2, Display{});
  first->ffiModel().pi.currentDisplay = -1;
  add(*first);
  first->start(std::nullopt, -1);  // both displays
  ASSERT_EQ(first->textureModel()->controls().size(), 2u);
  ASSERT_TRUE(pumpUntil([&] { return presented(*first, firstRenderers, 0) && presented(*first, firstRenderers, 1); }));

  SessionEnv secondEnv;
  secondEnv.textureRenderers = &secondRenderers;
  FFI second(*ffi, first->sessionId(), "123", secondEnv);
  second.start();  // display 0
  EXPECT_EQ(counter("sessions_taken_over"), 1);
  EXPECT_EQ(counter("textures_dropped"), 1);  // the first window's display 1

  QCoro::waitFor(first->textureModel()->onRemotePageDispose(false));
  QCoro::waitFor(first->close(false));
  first.reset();
  const uint64_t before = presented(second, secondRenderers, 0);
  ASSERT_TRUE(pumpUntil([&] { return presented(second, secondRenderers, 0) >= before + 3; }));
  ASSERT_TRUE(pumpUntil([&] { return second.framesArrived() > 0; }));  // the texture notice came to it
  EXPECT_EQ(counter("texture_bad_struct"), 0);
  for (auto& e : standin::journal()) EXPECT_NE(e["call"], "session_close");
  QCoro::waitFor(second.textureModel()->onRemotePageDispose(true));
  QCoro::waitFor(second.close());
}

}  // namespace
}  // namespace korvane::testing
