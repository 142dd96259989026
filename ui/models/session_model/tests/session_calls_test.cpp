// Device, session and input calls through the UI's bridge against the stand-in: results
// arrive in their types, a session opens in the orders the windows use, and pointer
// input sent by the UI comes back in the picture the image model decodes.
#include "bridge_fixture.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

class SessionCallsTest : public BridgeTest {
 protected:
  std::string text(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toStdString(); }
  std::string addNew(bridge::KorvaneImpl& b, const QUuid& id, const std::string& peer) {
    return b.sessionAddSync(id, peer, false, false, false, false, false, "", false, "", false, std::nullopt);
  }
  int64_t c(const char* name) { return standin::counter(standin::counters(), name); }
};

TEST_F(SessionCallsTest, DeviceAnswersArriveInTheirTypes) {
  standin::scenario({{"system", {{"connect_status", {{"status_num", 1}}},
                                 {"sound_inputs", {"Mic"}},
                                 {"mouse_idle_ms", 0},
                                 {"hwcodec", true}}}});
  auto& b = boundFFI().ffiBind();
  EXPECT_EQ(await(b.mainGetConnectStatus()), R"({"status_num":1})");
  EXPECT_EQ(await(b.mainGetSoundInputs()).toVector(), std::vector<std::string>{"Mic"});
  EXPECT_TRUE(b.mainHasHwcodec());
  EXPECT_FALSE(b.mainHasVram());
  await(b.mainCheckMouseTime());
  EXPECT_GT(await(b.mainGetMouseTime()), 1.6e12);  // milliseconds since the epoch
  await(b.mainTestWallpaper());
  EXPECT_EQ(c("wallpaper_tests"), 1);
  expectBalanced();
}

TEST_F(SessionCallsTest, SessionSettingsRoundTripThroughTheBridge) {
  standin::scenario({{"session", {{"displays", json::array()}}}});
  auto& b = boundFFI().ffiBind();
  QUuid id = QUuid::createUuid();
  EXPECT_EQ(addNew(b, id, "peer"), "");
  EXPECT_EQ(await(b.sessionGetCustomImageQuality(id)), std::nullopt);
  await(b.sessionSetCustomImageQuality(id, 77));
  EXPECT_EQ(await(b.sessionGetCustomImageQuality(id)), std::vector<int32_t>{77});
  EXPECT_EQ(await(b.sessionGetTrackpadSpeed(id)), std::nullopt);
  await(b.sessionSetTrackpadSpeed(id, 150));
  EXPECT_EQ(await(b.sessionGetTrackpadSpeed(id)), 150);
  EXPECT_EQ(await(b.sessionGetRemember(id)), std::nullopt);
  await(b.sessionLogin(id, "", "", "secret", true));
  EXPECT_EQ(await(b.sessionGetRemember(id)), true);
  EXPECT_EQ(b.sessionGetDisplaysAsIndividualWindows(id), std::nullopt);
  await(b.sessionSetDisplaysAsIndividualWindows(id, "Y"));
  EXPECT_EQ(b.sessionGetDisplaysAsIndividualWindows(id), "Y");
  EXPECT_EQ(b.sessionGetCommonSync(id), "false");
  EXPECT_EQ(await(b.sessionAlternativeCodecs(id)), R"({"vp8":true,"av1":true,"h264":false,"h265":false})");
  EXPECT_EQ(b.sessionGetConnToken(id), std::nullopt);  // not connected yet
  await(b.sessionClose(id));
  // Closed: calls are ignored with their default answers.
  EXPECT_EQ(await(b.sessionGetTrackpadSpeed(id)), std::nullopt);
  EXPECT_FALSE(b.sessionGetToggleOptionSync(id, "view-only"));
  expectBalanced();
}

TEST_F(SessionCallsTest, OpeningOrdersOfNewAttachedAndTakenOverWindows) {
  standin::scenario({{"session", {{"displays", {{{"width", 8}, {"height", 8}}, {{"width", 8}, {"height", 8}}}},
                                  {"fps", 0}, {"frames", 1}}}});
  auto& ffi = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  auto& b = ffi.ffiBind();
  QUuid owner = QUuid::createUuid(), attached = QUuid::createUuid();
  std::vector<std::string> events;
  auto listen = [&](FFI& f) {
    f.setDispatcher([&events](const json& e) -> QCoro::Task<> {
      events.push_back(e.value("name", ""));
      co_return;
    });
  };
  // A new session: add, then its stream.
  EXPECT_EQ(addNew(b, owner, "peer"), "");
  auto first = std::make_unique<FFI>(ffi, owner, "peer");
  listen(*first);
  first->start();
  ASSERT_TRUE(pumpUntil([&] { return first->framesArrived() == 2; }));
  // A display window on the running connection: add_existed, then its stream with the displays.
  EXPECT_EQ(b.sessionAddExistedSync("peer", attached, {1}, false), "");
  EXPECT_EQ(b.sessionAddExistedSync("other", QUuid::createUuid(), {1}, false), "no connection to other");
  auto second = std::make_unique<FFI>(ffi, attached, "peer");
  listen(*second);
  // As an attaching start sets it: this window shows display 1, so its first frame has
  // no other display to switch back to.
  second->ffiModel().pi.currentDisplay = 1;
  second->start(std::vector<int32_t>{1});
  ASSERT_TRUE(pumpUntil([&] { return second->framesArrived() == 1; }));
  EXPECT_EQ(second->imageModel().images().count(0), 0u);
  // The owner's tab moves to a new window: the same id, its stream only.
  first.reset();
  auto moved = std::make_unique<FFI>(ffi, owner, "peer");
  listen(*moved);
  moved->start();
  await(b.sessionRequestNewDisplayInitMsgs(owner, 0));
  ASSERT_TRUE(pumpUntil([&] { return events.size() >= 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"peer_info", "peer_info", "peer_info"}));
  std::vector<std::string> calls;
  for (auto& e : standin::journal()) {
    std::string n = e["call"].get<std::string>();
    if (n.rfind("session_add", 0) == 0 || n.rfind("session_start", 0) == 0) calls.push_back(n);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"session_add_sync", "session_start", "session_add_existed_sync",
                                             "session_add_existed_sync", "session_start_with_displays",
                                             "session_start"}));
  EXPECT_EQ(c("sessions_taken_over"), 1);
}

TEST_F(SessionCallsTest, PointerSentByTheUiComesBackInTheDecodedPicture) {
  standin::scenario({{"session", {{"displays", {{{"width", 40}, {"height", 20}}}}, {"fps", 200}}}});
  auto& ffi = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  auto& b = ffi.ffiBind();
  QUuid id = QUuid::createUuid();
  addNew(b, id, "peer");
  FFI f(ffi, id, "peer");
  f.start();
  auto at = [&](int x, int y) {
    auto& images = f.imageModel().images();
    auto it = images.find(0);
    return it == images.end() ? QRgb(0) : it->second.pixel(x, y);
  };
  ASSERT_TRUE(pumpUntil([&] { return f.framesArrived() > 0; }));
  // The first image sends the remote pointer to the display's origin.
  ASSERT_TRUE(pumpUntil([&] { return standin::input(text(id)).size() >= 1; }));
  EXPECT_NE(at(30, 12), qRgba(255, 255, 255, 255));
  b.sessionSendMouse(id, R"({"x":"30","y":"12"})");  // not awaited, as the pointer senders do
  ASSERT_TRUE(pumpUntil([&] { return at(30, 12) == qRgba(255, 255, 255, 255); }));
  EXPECT_EQ(qBlue(at(20, 12)), 20);  // the gradient elsewhere
  auto input = standin::input(text(id));
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[0]["args"]["msg"], json({{"x", "0"}, {"y", "0"}}));
  EXPECT_EQ(input[1]["args"]["msg"], json({{"x", "30"}, {"y", "12"}}));
  await(b.sessionClose(id));
  ASSERT_TRUE(pumpUntil([&] { return f.ended(); }));
}

}  // namespace
}  // namespace korvane::testing
