// A session started on the stand-in core with the wiring its window gives it: render
// textures made at the start and switched by the texture items, the cursor model fed by
// the peer's cursor events and the window's per-peer states, and an incoming print job
// opening its dialog on the session's dialog manager.
#include <gtest/gtest.h>

#include "desktop/pages/shell_pages.hpp"
#include "dialog_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/theme.hpp"
#include "models/desktop_render_texture.hpp"
#include "models/session_model/session_ffi.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

constexpr const char* kPeer = "123456789";

class SessionEnvTest : public DialogTest {
 protected:
  // A session of kPeer in the driven window, added to the core and started.
  std::unique_ptr<FFI> startSession(const json& peerSession, json scenario = json::object()) {
    scenario["session"] = peerSession;
    standin::scenario(scenario);
    initSharedStates(ctx->registry(), kPeer);
    SessionEnv env;
    wireSessionEnv(*ctx, *manager, env);
    env.textureRenderers = &renderers;
    auto f = std::make_unique<FFI>(ctx->platformFFI(), QUuid::createUuid(), kPeer, std::move(env));
    EXPECT_EQ(ctx->bind().sessionAddSync(f->sessionId(), kPeer, false, false, false, false, false, "", false, "",
                                         false, std::nullopt),
              "");
    f->start();
    return f;
  }
  void closeSession(std::unique_ptr<FFI>& f) {
    // The textures go first: the core is told to drop them before they are freed.
    if (f->textureModel()) run(f->textureModel()->onRemotePageDispose(true));
    run(f->close());
    f.reset();
  }
  std::shared_ptr<Rx<bool>> moved() { return RemoteCursorMovedState.find(ctx->registry(), kPeer); }
  std::shared_ptr<Rx<bool>> shown() { return ShowRemoteCursorState.find(ctx->registry(), kPeer); }

  PixelbufferTextureRenderers renderers;
};

struct TextureCase {
  const char* name;
  const char* useTextureRender;  // the local option at the session's start
  json item;                     // a scripted texture item, or null
  bool framesInTexture;
  const char* logLine;
};

void PrintTo(const TextureCase& c, std::ostream* os) { *os << c.name; }

class SessionTextures : public SessionEnvTest, public ::testing::WithParamInterface<TextureCase> {};

TEST_P(SessionTextures, AreMadeAtTheStartAndFollowTheTextureItems) {
  const TextureCase& c = GetParam();
  QCoro::waitFor(ctx->bind().mainSetLocalOption("use-texture-render", c.useTextureRender));
  json peerSession = {{"displays", {{{"width", 64}, {"height", 32}}}}, {"fps", 30}, {"frames", 3}};
  if (!c.item.is_null()) peerSession["events"] = json::array({{{"at_ms", 0}, {"item", c.item}}});
  klog::ScopedCapture capture;
  auto f = startSession(peerSession);
  ASSERT_NE(f->textureModel(), nullptr);
  TextureModel& textures = *f->textureModel();
  ASSERT_EQ(textures.controls().count(0), 1u);
  const int64_t rgbaId = textures.controls().at(0)->rgbaTextureId;
  EXPECT_GE(rgbaId, 0);
  EXPECT_EQ(textures.controls().at(0)->textureId.value(), rgbaId);
  json registered = lastCall("session_register_pixelbuffer_texture");
  EXPECT_EQ(registered["args"]["sessionId"], f->sessionId().toString(QUuid::WithoutBraces).toStdString());
  EXPECT_EQ(registered["args"]["display"], 0);
  EXPECT_NE(registered["args"]["ptr"], 0);

  ASSERT_TRUE(pumpUntil([&] { return !capture.matching(c.logLine).empty(); })) << c.logLine;
  // A texture item never switches a display to a GPU texture it does not have.
  EXPECT_FALSE(textures.controls().at(0)->isGpu);
  EXPECT_EQ(textures.controls().at(0)->textureId.value(), rgbaId);
  if (c.framesInTexture) {
    ASSERT_TRUE(pumpUntil([&] { return renderers.texture(rgbaId) && renderers.texture(rgbaId)->presented() > 0; }));
  }
  closeSession(f);
}

INSTANTIATE_TEST_SUITE_P(
    Items, SessionTextures,
    ::testing::Values(
        // The core renders into the texture and tells which one it used.
        TextureCase{"texture_render", "Y", nullptr, true, "setTextureType: display=0, isGpuTexture=false"},
        // A GPU texture announced where the core has no GPU rendering changes nothing.
        TextureCase{"gpu_not_supported", "", json::array({2, 0, true}), false, "the gpuTexture is not supported."},
        TextureCase{"rgba_texture_item", "", json::array({2, 0, false}), false,
                    "setTextureType: display=0, isGpuTexture=false"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SessionEnvTest, ThePeersCursorMovesMarkTheRemoteCursorAsMoved) {
  // No displays: no first image places the cursor meanwhile.
  auto f = startSession({{"displays", json::array()},
                         {"events", json::array({{{"at_ms", 0},
                                                  {"event", {{"name", "cursor_position"}, {"x", "120"}, {"y", "45"}}}},
                                                 {{"at_ms", 0},
                                                  {"event", {{"name", "cursor_position"}, {"x", "x"}, {"y", "1"}}}}})}});
  EXPECT_FALSE(moved()->value());
  ASSERT_TRUE(pumpUntil([&] { return moved()->value(); }));
  EXPECT_DOUBLE_EQ(f->cursorModel().x, 120);
  EXPECT_DOUBLE_EQ(f->cursorModel().y, 45);
  // The peer's show-remote-cursor state is the window's.
  EXPECT_FALSE(f->cursorModel().showsRemoteCursor());
  shown()->set(true);
  EXPECT_TRUE(f->cursorModel().showsRemoteCursor());
  // Without the window's states the cursor model still takes the position.
  ShowRemoteCursorState.remove(ctx->registry(), kPeer);
  EXPECT_FALSE(f->cursorModel().showsRemoteCursor());
  closeSession(f);
}

TEST_F(SessionEnvTest, AnIncomingPrintJobOpensItsDialogAndIsAnswered) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    applyTheme(window, dark);
    json peerSession = {{"displays", json::array()},
                    {"events", json::array({{{"at_ms", 0},
                                             {"event", {{"name", "printer_request"}, {"id", 7},
                                                        {"path", "/tmp/job.pdf"}}}}})}};
    auto f = startSession(peerSession, {{"system", {{"printers", json::array({"P1"})}}}});
    ASSERT_TRUE(pumpUntil([&] { return topFrame() && topFrame()->findChild<QWidget*>("PrinterRequestDialog"); }));
    saveShot(window, QString("session-printer-request-") + (dark ? "dark" : "light"));
    std::size_t mark = journalCalls(standin::journal()).size();
    click(button(topFrame(), "OK"));
    auto answered = [&] {
      json j = standin::journal();
      for (std::size_t i = mark; i < j.size(); ++i)
        if (j[i]["call"] == "session_printer_response") return j[i]["args"];
      return json();
    };
    ASSERT_TRUE(pumpUntil([&] { return !answered().is_null(); }));
    json r = answered();
    EXPECT_EQ(r["sessionId"], f->sessionId().toString(QUuid::WithoutBraces).toStdString());
    EXPECT_EQ(r["id"], 7);
    EXPECT_EQ(r["path"], "/tmp/job.pdf");
    EXPECT_EQ(openDialogs(), 0);
    closeSession(f);
  }
}

TEST_F(SessionEnvTest, CursorModelsAreNumberedPerWindow) {
  auto made = [this] {
    SessionEnv env;
    wireSessionEnv(*ctx, *manager, env);
    env.renderTextures = false;
    return std::make_unique<FFI>(ctx->platformFFI(), QUuid::createUuid(), kPeer, std::move(env));
  };
  auto first = made();
  auto second = made();
  EXPECT_EQ(first->cursorModel().generation, 1u);
  EXPECT_EQ(second->cursorModel().generation, 2u);
  // Another window counts its own models; a session left unwired counts itself alone.
  open({"multi_window", "7", R"({"type":1})"}, 7);
  auto other = made();
  EXPECT_EQ(other->cursorModel().generation, 1u);
  FFI bare(ctx->platformFFI(), QUuid::createUuid(), kPeer, SessionEnv{.renderTextures = false});
  EXPECT_EQ(bare.cursorModel().generation, 1u);
}

}  // namespace
}  // namespace korvane::testing
