// The frame path against the stand-in's synthetic session: peer information, then frames
// one in flight per display, each read once and acknowledged once.
#include <algorithm>

#include "bridge_fixture.hpp"
#include "models/session_model/session_ffi.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

class FrameTest : public BridgeTest {
 protected:
  // The scenario is set before the core is bound, and the dispatcher before the start, so that the
  // first event is already recorded. The dispatcher refers to the fixture, so the returned session
  // must not outlive the test body.
  std::unique_ptr<FFI> startSession(json session, std::optional<std::vector<int32_t>> displays = {}) {
    json s = {{"session", session}};
    standin::scenario(s);
    auto& ffi = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    auto f = std::make_unique<FFI>(ffi, QUuid::createUuid(), "123456789");
    f->setDispatcher([this](const json& e) -> QCoro::Task<> {
      events_.push_back(e.value("name", ""));
      co_return;
    });
    f->start(displays);
    return f;
  }
  int64_t c(const char* name) { return standin::counter(standin::counters(), name); }
  std::vector<std::string> events_;
};

TEST_F(FrameTest, FramesArriveAfterPeerInfoAndAreAcknowledgedOnce) {
  auto f = startSession({{"displays", {{{"width", 64}, {"height", 32}}, {{"width", 16}, {"height", 8}}}},
                         {"fps", 0}, {"frames", 5}});
  // Two displays with five frames each make ten acknowledgements.
  ASSERT_TRUE(pumpUntil([&] { return c("frames_acked") == 10; }));
  // One more pump after the count is reached lets a surplus frame or a second acknowledgement
  // arrive, which the exact counts below would then show.
  pump();
  EXPECT_EQ(events_.front(), "peer_info");
  EXPECT_EQ(f->framesArrived(), 10);
  EXPECT_EQ(c("frames_posted"), 10);
  EXPECT_EQ(c("frame_reads"), 10);
  EXPECT_EQ(c("ack_checksum_mismatch"), 0);
  EXPECT_EQ(c("acks_without_frame"), 0);
  EXPECT_EQ(c("frames_unacked"), 0);
  const auto& images = f->imageModel().images();
  ASSERT_EQ(images.size(), 2u);
  QImage img = images.at(0);
  ASSERT_EQ(img.size(), QSize(64, 32));
  // The core writes blue = x, green = y, alpha 255 (bytes B, G, R, A).
  QRgb px = img.pixel(10, 3);
  EXPECT_EQ(qBlue(px), 10);
  EXPECT_EQ(qGreen(px), 3);
  EXPECT_EQ(qAlpha(px), 255);
  EXPECT_EQ(images.at(1).size(), QSize(16, 8));
  // The frame symbol got the 36-character text form of the id.
  expectBalanced();
}

TEST_F(FrameTest, OnlyChosenDisplaysAreStreamed) {
  auto f = startSession({{"displays", {{{"width", 8}, {"height", 8}}, {{"width", 4}, {"height", 4}}}},
                         {"fps", 0}, {"frames", 2}},
                        std::vector<int32_t>{1});
  ASSERT_TRUE(pumpUntil([&] { return c("frames_acked") == 2; }));
  // Gives a frame of display 0 the chance to turn up before its absence is checked.
  pump();
  EXPECT_EQ(f->imageModel().images().count(0), 0u);
  EXPECT_EQ(f->imageModel().images().count(1), 1u);
}

TEST_F(FrameTest, SizeThatDisagreesWithThePeerInformationIsSkippedAndAcknowledged) {
  klog::ScopedCapture log;
  auto f = startSession({{"displays", {{{"width", 64}, {"height", 32}}}},
                         {"peer_info", {{"displays", R"([{"x":0,"y":0,"width":65,"height":32}])"}}},
                         {"fps", 0},
                         {"frames", 3}});
  // The peer information claims 65 x 32, which needs 8,320 bytes, while the core draws 64 x 32,
  // which is 8,192. Each of the three frames fails the size check, is logged and is still
  // acknowledged, or the next one would not come.
  ASSERT_TRUE(pumpUntil([&] { return c("frames_acked") == 3; }));
  pump();
  EXPECT_TRUE(f->imageModel().images().empty());
  EXPECT_EQ(log.matching("onRgba error: ").size(), 3u);
  EXPECT_EQ(c("ack_checksum_mismatch"), 0);
}

TEST_F(FrameTest, NoticeWithoutAFrameIsAcknowledgedWithoutReading) {
  auto f = startSession({{"displays", json::array()}, {"fps", 0}});
  ASSERT_TRUE(pumpUntil([&] { return !events_.empty(); }));
  auto sid = f->sessionId().toString(QUuid::WithoutBraces).toStdString();
  // The session has no displays and so draws no frame; the notice for display 7 is pushed by hand.
  ASSERT_TRUE(standin::control({{"op", "push_session"}, {"session", sid},
                                {"message", json::array({0, json::array({1, 7})})}})["ok"]);
  ASSERT_TRUE(pumpUntil([&] { return !lastCall("session_next_rgba").is_null(); }));
  pump();
  int nexts = 0;
  for (auto& e : standin::journal())
    if (e["call"] == "session_next_rgba") {
      ++nexts;
      EXPECT_EQ(e["args"]["display"], 7);
      EXPECT_EQ(e["args"]["sessionId"], sid);
    }
  // Exactly one acknowledgement, though no pixels were read: the notice alone calls for it.
  EXPECT_EQ(nexts, 1);
  EXPECT_EQ(c("frame_reads"), 0);
}

TEST_F(FrameTest, CloseEndsEventHandlingAndIsNotDecoded) {
  klog::ScopedCapture log;
  auto f = startSession({{"displays", json::array()}});
  ASSERT_TRUE(pumpUntil([&] { return !events_.empty(); }));
  auto sid = f->sessionId().toString(QUuid::WithoutBraces).toStdString();
  // The order matters: an item that does not parse must not end the loop, the close must, and the
  // event after the close must not reach the dispatcher.
  for (json item : {json::array({0, "not json"}), json::array({0, "close"}), json::array({0, R"({"name":"late"})"})})
    standin::control({{"op", "push_session"}, {"session", sid}, {"message", json::array({0, item})}});
  ASSERT_TRUE(pumpUntil([&] { return f->ended(); }));
  pump();
  EXPECT_EQ(events_, std::vector<std::string>{"peer_info"});
  // One failure, from the first item; had the close text been parsed as JSON, there would be two.
  EXPECT_EQ(log.matching("json.decode fail1(): ").size(), 1u);
  EXPECT_EQ(log.matching("Exit session event loop").size(), 1u);
}

TEST_F(FrameTest, CursorItemsAndFetchedShapes) {
  klog::ScopedCapture log;
  auto f = startSession({{"displays", json::array()},
                         {"cursors", {{{"id", "c1"}, {"hotx", 1}, {"hoty", 0}, {"width", 2}, {"height", 1},
                                       {"colors", {{"$u8", {255, 0, 0, 255, 0, 255, 0, 128}}}}},
                                      {{"id", "c2"}, {"width", 2}, {"height", 2},
                                       {"colors", {{"$u8", {1, 2, 3}}}}}}}});
  // The second cursor is the last one sent, so once it is current the first has been handled as
  // well.
  ASSERT_TRUE(pumpUntil([&] { return f->lastCursorId() == "c2"; }));
  auto& cursors = f->cursorModel();
  // c1 is kept as a raster record; c2 (3 bytes for 2 x 2) is current and unavailable.
  ASSERT_TRUE(cursors.dataById().count("c1"));
  const QImage& c1 = *cursors.dataById().at("c1")->pixelImage;
  EXPECT_EQ(qRed(c1.pixel(0, 0)), 255);
  EXPECT_EQ(qAlpha(c1.pixel(1, 0)), 128);
  EXPECT_EQ(cursors.unavailableId(), "c2");

  // A shape the core no longer keeps, and one of the wrong length.
  standin::scenario({{"calls", {{"session_get_cursor_shape",
                                  {{"sequence", {json::object({{"value", nullptr}}),
                                                 json::object({{"value", {1, 2, 3, 4}}}),
                                                 json::object({{"value", {0, 0, 1, 1, {{"$u8", {5, 6, 7, 8}}}}}})}}}}}}});
  // The scripted answers are used up in order, one per fetch: none for c9, four elements for c8, a
  // full record for c7. Changing the order of the fetches changes which answer each one gets.
  cursors.setId("c9");
  QCoro::waitFor(cursors.restorePixels("c9"));
  EXPECT_EQ(cursors.unavailableId(), "c9");
  EXPECT_EQ(log.matching("Cursor c9 is not kept by the core").size(), 1u);
  cursors.setId("c8");
  QCoro::waitFor(cursors.restorePixels("c8"));
  EXPECT_EQ(log.matching("Failed to fetch cursor c8: unexpected arr length: expect 5 but see 4").size(), 1u);
  EXPECT_EQ(cursors.unavailableId(), "c8");
  // A later cursor for an unavailable id makes it available again.
  EXPECT_TRUE(cursors.updateCursorData("c8", 0, 0, 1, 1, {1, 1, 1, 1}));
  // The data for c8 was good this time, so the mark left by its failed fetch is gone.
  EXPECT_FALSE(cursors.unavailableId());
  cursors.setId("c7");
  QCoro::waitFor(cursors.restorePixels("c7"));
  EXPECT_TRUE(cursors.dataById().count("c7"));
  // The shape's bytes are red, green, blue, alpha, so blue is the third of 5, 6, 7, 8.
  EXPECT_EQ(qBlue(cursors.currentImage().pixel(0, 0)), 7);
}

TEST(DecodeImage, SizeRules) {
  // Room for six pixels, 24 bytes. Cases that claim more must be refused before a pixel is read.
  std::vector<uint8_t> px(4 * 6, 7);
  struct Case {
    uint64_t size;
    int64_t w, h;
    bool ok;
  };
  for (Case k : {Case{24, 3, 2, true}, Case{24, 2, 3, true}, Case{24, 4, 2, false}, Case{20, 3, 2, false},
                 Case{24, 0, 2, false}, Case{24, -3, -2, false}, Case{24, 6, 0, false},
                 Case{0, kMaxImageSide + 1, 1, false},
                 // 64-bit product that would wrap in 32 bits
                 Case{(uint64_t{1} << 32) * 4, uint64_t{1} << 16, uint64_t{1} << 16, false}}) {
    std::string err;
    // Two cases have a matching length and must still fail: -3 x -2 x 4 is 24, so the signs need
    // their own check, and 65,536 x 65,536 x 4 equals the size given although the buffer holds 24
    // bytes.
    auto img = decodeImage(px.data(), k.size, k.w, k.h, QImage::Format_ARGB32, &err);
    EXPECT_EQ(img.has_value(), k.ok) << k.size << " " << k.w << "x" << k.h;
    if (!k.ok) {
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST_F(BridgeTest, FrameReadWithoutTheSymbolGivesNothing) {
  auto& ffi = platformFFI(makeInstance());  // init never ran
  EXPECT_EQ(ffi.getRgba(QUuid::createUuid(), 0, 16), nullptr);
}

TEST_F(BridgeTest, TextureRegistrationsReachTheCore) {
  auto& ffi = boundFFI();
  QUuid sid = QUuid::createUuid();
  ffi.registerPixelbufferTexture(sid, 1, 0xdead);
  // A zero pointer is passed on to the core like any other value, not swallowed.
  ffi.registerGpuTexture(sid, 1, 0);
  EXPECT_EQ(lastCall("session_register_pixelbuffer_texture")["args"]["ptr"], 0xdead);
  EXPECT_EQ(lastCall("session_register_gpu_texture")["args"]["ptr"], 0);
  expectBalanced();
}

// A screenshot the core holds, saved to a file: a PNG of the frame on screen, even when the
// session's first pointer move (to the display's corner) reaches the core after that frame
// was drawn.
TEST_F(FrameTest, AScreenshotSavedToAFileIsAPngOfTheCurrentFrame) {
  auto f = startSession({{"displays", {{{"width", 40}, {"height", 24}}}}, {"fps", 0}, {"frames", 1},
                         {"screenshot_supported", true}});
  ASSERT_TRUE(pumpUntil([&] { return c("frames_acked") == 1; }));
  // The instance the session was started on is the last one made, so the calls below reach the
  // same core.
  auto& bind = platformFFI(*instances_.back()).ffiBind();
  await(bind.sessionTakeScreenshot(f->sessionId(), 0));
  // The core reports by event that it holds the screenshot; saving is asked for after that.
  ASSERT_TRUE(pumpUntil([&] { return std::count(events_.begin(), events_.end(), "screenshot") == 1; }));

  // A folder that does not exist: the core's error text, to be shown as it is.
  const QString missing = QString::fromStdString((home_.path() / "gone" / "shot.png").string());
  EXPECT_EQ(await(bind.sessionHandleScreenshot(f->sessionId(), "0:" + missing.toStdString())),
            "No such file or directory (os error 2)");
  const QString path = QString::fromStdString((home_.path() / "shot.png").string());
  // An empty answer means the file was written. The failed attempt before it did not use up the
  // screenshot.
  EXPECT_EQ(await(bind.sessionHandleScreenshot(f->sessionId(), "0:" + path.toStdString())), "");
  QImage saved(path, "PNG");
  ASSERT_FALSE(saved.isNull());
  const QImage& shown = f->imageModel().images().at(0);
  ASSERT_EQ(saved.size(), shown.size());
  // One common format makes the pixels comparable; PNG loses nothing, so they must be equal and
  // not just close.
  const QImage a = saved.convertToFormat(QImage::Format_ARGB32), b = shown.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      ASSERT_EQ(a.pixel(x, y), b.pixel(x, y)) << "first difference at " << x << "," << y;
  // The close is awaited while the session object still exists.
  QCoro::waitFor(f->close());
}

}  // namespace
}  // namespace korvane::testing
