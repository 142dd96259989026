// A session handed from one remote-desktop window to another in the same process while
// the peer streams as fast as its frames are acknowledged (the acknowledgement releases the
// next frame, so one is always in flight at the hand-over): every frame is acknowledged
// once (never twice, never dropped, or the stream would stop), the session is never
// closed by the windows it leaves, and only the last window's close ends it. A tab closed
// in the taking window while frames and the replay of the cached data are in flight ends
// the session once, and nothing of that session is sent afterwards.
#include <QPointer>

#include "desktop/pages/remote_page.hpp"
#include "desktop/screen/desktop_remote_screen.hpp"
#include "main/tab_controller.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPeer = "123456789";

class RemoteHandOver : public ShellTest {
 protected:
  void stream() {
    standin::scenario({{"session",
                        {{"displays", {{{"width", 320}, {"height", 200}}}},
                         {"fps", 0},  // free-running: the ack releases the next frame
                         {"frame_mode", "fast"},
                         {"startup",
                          {{{"name", "permission"}, {"keyboard", "true"}},
                           {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", ""}}}}}}});
  }
  // The remote window 2 for the peer, streaming; its session id.
  std::string openStreaming() {
    stream();
    started({});
    started({"multi_window", "2", QString::fromStdString(Json({{"type", 1}, {"id", kPeer}}).dump())}, 2);
    EXPECT_TRUE(pumpUntil([&] { return pageOf(2) && pageOf(2)->ffi() && pageOf(2)->ffi()->framesArrived() > 3; }, 10000));
    return pageOf(2) && pageOf(2)->ffi() ? pageOf(2)->ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString()
                                         : std::string();
  }
  DesktopRemoteScreen* screenOf(int windowId) {
    NativeWindow* w = hub->window(windowId);
    return w ? w->findChild<DesktopRemoteScreen*>() : nullptr;
  }
  RemotePage* pageOf(int windowId) {
    DesktopRemoteScreen* s = screenOf(windowId);
    return s && s->tabPage() ? s->tabPage()->page(kPeer) : nullptr;
  }
  static int closesOf(const std::string& session) {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == "session_close" && e["args"]["sessionId"] == session;
    return n;
  }
  static int64_t counter(const char* name) { return standin::counter(standin::counters(), name); }
};

TEST_F(RemoteHandOver, FramesInFlightAreAcknowledgedOnceAndTheMovedSessionIsClosedOnlyByItsLastWindow) {
  const std::string session = openStreaming();
  ASSERT_FALSE(session.empty());

  // Three hand-overs, each to a new window: 2 → 3 → 4 → 5.
  for (int to = 3; to <= 5; ++to) {
    SCOPED_TRACE("to window " + std::to_string(to));
    const int from = to - 1;
    QPointer<DesktopRemoteScreen> old(screenOf(from));
    const Json arg = {{"type", 1}, {"id", kPeer}, {"session_id", session}, {"tab_window_id", from}};
    InstanceContext& taking = started({"multi_window", QString::number(to), QString::fromStdString(arg.dump())}, to);
    // The take-over runs on the taking window's clock, after the session's first item there.
    ASSERT_TRUE(pumpUntil([&] {
      clockOf(taking).advance(10);
      return !old || !old->tabPage() || old->tabPage()->controller().length() == 0;
    }, 10000));
    ASSERT_TRUE(pumpUntil([&] { return pageOf(to) && pageOf(to)->ffi(); }, 10000));
    std::shared_ptr<FFI> moved = pageOf(to)->ffi();
    EXPECT_EQ(moved->sessionId().toString(QUuid::WithoutBraces).toStdString(), session);
    // The stream goes on in the new window: no frame was lost on the way.
    const int64_t acked = counter("frames_acked");
    ASSERT_TRUE(pumpUntil([&] { return moved->framesArrived() > 3 && counter("frames_acked") > acked + 3; }, 10000))
        << "the stream stopped at the hand-over";
    EXPECT_EQ(counter("acks_without_frame"), 0) << "a frame was acknowledged twice";
    EXPECT_EQ(closesOf(session), 0);
  }
  // At most the one frame in flight is not acknowledged yet.
  pump();
  const int64_t unacked = counter("frames_posted") - counter("frames_acked");
  EXPECT_GE(unacked, 0);
  EXPECT_LE(unacked, 1);
  saveShot(hub->window(5), "remote-hand-over-last-window");

  ASSERT_TRUE(run(screenOf(5)->tabPage()->closeTab(kPeer)));
  ASSERT_TRUE(pumpUntil([&] { return closesOf(session) == 1; }));
  pump();
  EXPECT_EQ(closesOf(session), 1);
  EXPECT_EQ(counter("acks_without_frame"), 0);
}

TEST_F(RemoteHandOver, ATabClosedWhileFramesAndTheReplayAreInFlightEndsTheSessionOnceAndSendsNothingAfter) {
  const std::string session = openStreaming();
  ASSERT_FALSE(session.empty());
  const Json arg = {{"type", 1}, {"id", kPeer}, {"session_id", session}, {"tab_window_id", 2}};
  start({"multi_window", "3", QString::fromStdString(arg.dump())});
  // Closed as soon as the taking page has its session: its first items (and so the
  // replay's question to window 2) are on their way.
  ASSERT_TRUE(pumpUntil([&] { return pageOf(3) && pageOf(3)->ffi(); }, 10000));
  ASSERT_TRUE(run(screenOf(3)->tabPage()->closeTab(kPeer)));
  ASSERT_TRUE(pumpUntil([&] { return closesOf(session) >= 1; }, 10000));
  const std::size_t closedAt = standin::journal().size();
  // Everything in flight lands: the stand-in's close item, window 2's answer.
  for (int i = 0; i < 10; ++i) pump();
  EXPECT_EQ(closesOf(session), 1);
  Json journal = standin::journal();
  for (std::size_t i = closedAt; i < journal.size(); ++i)
    EXPECT_NE(journal[i]["args"].value("sessionId", ""), session) << "sent after the close: " << journal[i]["call"];
  EXPECT_EQ(standin::counter(standin::counters(), "acks_without_frame"), 0);
  EXPECT_EQ(standin::counter(standin::counters(), "unknown_session_calls"), 0);
}

// The taking tab closed after its first item but before its take-over has run: the
// take-over never runs, so the window the session came from keeps its tab and is never
// asked for the session; the closed tab ends the session it took, once.
TEST_F(RemoteHandOver, ATabClosedBeforeItsTakeOverRunsLeavesTheOtherWindowsTabAlone) {
  const std::string session = openStreaming();
  ASSERT_FALSE(session.empty());
  int asked = 0;
  hub->callObserver = [&](int from, int to, const QString& method, const Json&) {
    asked += from == 3 && to == 2 && method == "get_cached_session_data";
  };
  const Json arg = {{"type", 1}, {"id", kPeer}, {"session_id", session}, {"tab_window_id", 2}};
  InstanceContext& taking = start({"multi_window", "3", QString::fromStdString(arg.dump())});
  // The first item has come: the take-over waits on the taking window's clock.
  ASSERT_TRUE(pumpUntil([&] { return pageOf(3) && pageOf(3)->ffi() && pageOf(3)->ffi()->replayScheduled(); }, 10000));
  ASSERT_TRUE(run(screenOf(3)->tabPage()->closeTab(kPeer)));
  // The take-over's turn comes while the closed tab's page may still wait to be deleted.
  clockOf(taking).advance(10);
  ASSERT_TRUE(pumpUntil([&] { return closesOf(session) == 1; }, 10000));
  for (int i = 0; i < 10; ++i) pump();
  EXPECT_EQ(asked, 0) << "the closed tab still took the session over";
  ASSERT_TRUE(screenOf(2) && screenOf(2)->tabPage());
  EXPECT_EQ(screenOf(2)->tabPage()->controller().length(), 1);
  EXPECT_NE(pageOf(2), nullptr);
  EXPECT_EQ(closesOf(session), 1);
  EXPECT_EQ(counter("unknown_session_calls"), 0);
}

}  // namespace
}  // namespace korvane::testing
