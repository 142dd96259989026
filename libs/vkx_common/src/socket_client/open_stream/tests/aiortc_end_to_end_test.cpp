// The answering side end to end against python3-aiortc on 127.0.0.1: aiortc's offer
// as an endpoint text opens a stream through stream opening; our answer and local
// candidates go back to it; frames up to 1 MiB travel both ways through the
// TransportStream, aiortc joining ours and cutting its own by its own rules.
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "../../../webrtc_stack/tests/aiortc_peer.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "net_common/deadline.hpp"
#include "socket_client/open_stream/open_stream.hpp"
#include "webrtc_stack/session.hpp"

namespace {

using namespace aiortc_tests;

// Bounds on a hang only: SCTP's retransmission timer backs off to a minute per try, and a
// loaded machine can need one.
constexpr std::uint64_t kHangMs = 180000;

// Two lower-case hex digits per byte, the form in which the offerer's "frame" lines give the
// digest.
std::string sha256_hex(const net::Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Stores the task's result through a reference, so `out` must outlive the coroutine; run_task
// keeps it on its stack until io.run() has returned. The optional spares T a default constructor.
template <class T>
net::Task<void> into(std::optional<T>& out, net::Task<T> task) {
  T v = co_await std::move(task);
  out.emplace(std::move(v));
}

// Runs one task to its end on the caller's context, so that a stream opened in one call can go on
// being used in the next. An exception in the task is rethrown out of io.run() and reaches the
// test.
template <class T>
T run_task(asio::io_context& io, net::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, into(out, std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // A context whose run() has returned for lack of work stays stopped. Without the restart the
  // second call would return at once and `out` would be empty.
  io.restart();
  io.run();
  return std::move(*out);
}

// The local candidates until gathering ends (bounded).
net::Task<std::vector<std::string>> gathered(std::shared_ptr<webrtc::CandidateQueue> q) {
  std::vector<std::string> out;
  // One deadline bounds the whole gathering, not each wait for a candidate.
  const auto deadline = net::deadline_after(kHangMs);
  for (;;) {
    auto next = co_await net::time_limited(deadline, q->next());
    // The outer optional is empty when the deadline passed, the inner one when the queue has
    // ended. Both return what was collected so far.
    if (!next || !*next) co_return out;
    out.push_back(std::move(**next));
  }
}

// Runs the answering side on the real GStreamer stack, with the STUN server and the stack's
// address both on 127.0.0.1. The process state is reset before the option goes in, and again after
// the test.
class AnsweringEndToEnd : public AiortcPeerTest {
 protected:
  void SetUp() override {
    AiortcPeerTest::SetUp();
    config::test_support::reset_process_state();
    config::OVERRIDE_OPTIONS.insert("ice-servers", "stun:127.0.0.1:" + std::to_string(stun_port));
    webrtc::testing::set_session_stack(webrtc_stack::gstreamer_stack(), {"127.0.0.1"});
  }
  void TearDown() override { config::test_support::reset_process_state(); }
};

TEST_F(AnsweringEndToEnd, FramesUpToOneMebibyteBothWaysThroughTheTransportStream) {
  korvane::testing::ChildProcess offerer(
      {KORVANE_SYSTEM_PYTHON, std::string(KORVANE_TEST_DIR) + "/aiortc_offer.py", home.path().string(),
       "stun:127.0.0.1:" + std::to_string(stun_port)},
      {});
  auto offer = offerer.line(std::chrono::milliseconds(kHangMs));
  ASSERT_TRUE(offer && offer->rfind("offer webrtc://", 0) == 0) << offer.value_or("(none)");

  asio::io_context io;
  // The stream's own send and open limits come from here: generous too.
  auto opened = run_task(io, socket_client::open_stream(offer->substr(6), kHangMs));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  stream::TransportStream s = std::move(opened.value());
  auto* dc = webrtc::data_channel_stream(s);
  ASSERT_NE(dc, nullptr);
  auto answer = webrtc::decode_endpoint(*dc->local_endpoint);
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(answer.value().find("\"type\":\"answer\""), std::string::npos);

  auto candidates = run_task(io, gathered(dc->candidates));
  ASSERT_FALSE(candidates.empty());
  nlohmann::json handed{{"answer", *dc->local_endpoint}, {"candidates", candidates}};
  // Written under another name and then renamed within the same folder, so that a reader waiting
  // for answer.json never finds it half written.
  write_file(home.path() / "answer.json.tmp", handed.dump());
  std::filesystem::rename(home.path() / "answer.json.tmp", home.path() / "answer.json");

  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{60000}, std::size_t{60001},
                           std::size_t{150000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    net::Bytes frame(size);
    // The pattern repeats every 251 bytes (byte 36 is 252 % 251 = 1), which is no power of two, so
    // pieces joined in the wrong order or at the wrong offset are likely to change the digest.
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>((i * 7) % 251);
    auto sent = run_task(io, net::time_limited(net::deadline_after(kHangMs), s.carrier()->send_bytes(frame)));
    ASSERT_TRUE(sent) << "the send did not end";
    ASSERT_TRUE(sent->ok()) << sent->error().text();
    std::optional<std::string> line;
    // Skips "open" and other output until a "frame " or "bad " line comes or the wait gives
    // nothing. A "bad " line then fails the comparison below and so shows its text.
    do {
      line = offerer.line(std::chrono::milliseconds(kHangMs));
    } while (line && (*line == "open" || line->rfind("frame ", 0) != 0) && line->rfind("bad ", 0) != 0);
    ASSERT_TRUE(line) << "aiortc reported no frame";
    EXPECT_EQ(*line, fmt::format("frame {} {}", size, sha256_hex(frame)));
    auto back = run_task(io, s.recv_timeout(kHangMs));
    ASSERT_TRUE(back.ok()) << back.error().text;
    ASSERT_TRUE(back.value()) << "no frame came back; " << dc->received_bytes->load() << " bytes arrived in all";
    // The far end returns each frame reversed, so from the larger sizes on, a frame merely looped
    // back would not pass.
    net::Bytes reversed(frame.rbegin(), frame.rend());
    // Compared as a bool so that a failure does not print up to 1 MiB of bytes.
    EXPECT_EQ(*back.value() == reversed, true);
  }
  // The last frame alone has 1048576 bytes; the ones before it add 1 + 60000 + 60001 + 150000 =
  // 270002, so the total must be above 1 MiB.
  EXPECT_GT(dc->received_bytes->load(), std::uint64_t{1} << 20);
}

}  // namespace

namespace {

// An aiortc offerer (in `folder`, with `mode` as its third argument when given) and
// the stream that answers it, its answer and candidates handed back.
struct AnsweredOfferer {
  // Declared before the stream, so it is destroyed after it: the peer process is still there while
  // the stream closes.
  std::unique_ptr<korvane::testing::ChildProcess> offerer;
  std::optional<stream::TransportStream> stream;
  // Stays null when no stream could be opened, which is what the tests check before going on.
  webrtc::DataChannelStream* dc = nullptr;
};

// Goes through the same handover as the test above, but reports with ADD_FAILURE and returns what
// it has, since gtest's ASSERT macros need a function returning void. Each offerer needs a folder
// of its own, because the answer file has a fixed name.
AnsweredOfferer answer_offerer(asio::io_context& io, const std::filesystem::path& folder, std::uint16_t stun_port,
                               const std::string& mode) {
  AnsweredOfferer out;
  std::filesystem::create_directories(folder);
  std::vector<std::string> argv{KORVANE_SYSTEM_PYTHON, std::string(KORVANE_TEST_DIR) + "/aiortc_offer.py",
                                folder.string(), "stun:127.0.0.1:" + std::to_string(stun_port)};
  if (!mode.empty()) argv.push_back(mode);
  out.offerer = std::make_unique<korvane::testing::ChildProcess>(argv, korvane::testing::ChildProcess::Env{});
  auto offer = out.offerer->line(std::chrono::milliseconds(kHangMs));
  if (!offer || offer->rfind("offer webrtc://", 0) != 0) {
    ADD_FAILURE() << "no offer: " << offer.value_or("(none)");
    return out;
  }
  auto opened = run_task(io, socket_client::open_stream(offer->substr(6), kHangMs));
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().text();
    return out;
  }
  out.stream.emplace(std::move(opened.value()));
  out.dc = webrtc::data_channel_stream(*out.stream);
  auto candidates = run_task(io, gathered(out.dc->candidates));
  nlohmann::json handed{{"answer", *out.dc->local_endpoint}, {"candidates", candidates}};
  write_file(folder / "answer.json.tmp", handed.dump());
  std::filesystem::rename(folder / "answer.json.tmp", folder / "answer.json");
  return out;
}

// Until the session's connection-state cell holds Closed (bounded).
net::Task<bool> closed(std::shared_ptr<webrtc::StateCell> cell) {
  // The predicate holds its own reference to the cell and lives in the coroutine frame, so it
  // stays valid for the whole wait.
  const std::function<bool()> is_closed = [cell] { return cell->read().kind == webrtc::ConnState::Kind::Closed; };
  auto waited = co_await net::time_limited(net::deadline_after(kHangMs), cell->changes().wait(is_closed));
  co_return waited;
}

// Opens two sessions on one context and overfills the first. Its receive queue must stop at the
// limit and close that session, while the second still carries a frame both ways.
TEST_F(AnsweringEndToEnd, APeerThatSendsWhileNobodyReceivesEndsOnlyItsOwnStream) {
  asio::io_context io;
  auto flood = answer_offerer(io, home.path() / "flood", stun_port, "send-frames");
  ASSERT_TRUE(flood.dc);
  auto echo = answer_offerer(io, home.path() / "echo", stun_port, "");
  ASSERT_TRUE(echo.dc);

  // Nobody receives on the flooded stream: its queue fills up to the limit, then the
  // session ends.
  ASSERT_TRUE(run_task(io, closed(flood.dc->state)));
  std::shared_ptr<webrtc::Mailbox> box;
  {
    // The mailbox pointer is copied under the channel's lock; the shared ownership keeps the box
    // alive for the checks made after the lock is released.
    std::lock_guard l(flood.dc->channel->m);
    box = flood.dc->channel->current.mailbox;
  }
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->overflowed());
  EXPECT_LE(box->peak_bytes(), webrtc::kReceiveQueueLimit);
  // Taking the limit of 8388608 bytes named in the error below, the peak must be above 8388608 -
  // 65536 - 2 = 8323070, so the queue really filled up before the session ended.
  EXPECT_GT(box->peak_bytes(), webrtc::kReceiveQueueLimit - (64u << 10) - 2);
  // The queued frames are dropped on overflow, so the receive below meets the error at once
  // instead of older frames.
  EXPECT_EQ(box->queued_bytes(), 0u);
  auto r = run_task(io, flood.stream->recv_timeout(kHangMs));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "WebRTC receive queue exceeded its limit of 8388608 bytes");

  // The other session goes on.
  net::Bytes frame(100000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 253);
  auto sent = run_task(io, net::time_limited(net::deadline_after(kHangMs), echo.stream->carrier()->send_bytes(frame)));
  ASSERT_TRUE(sent && sent->ok());
  auto back = run_task(io, echo.stream->recv_timeout(kHangMs));
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_TRUE(back.value());
  EXPECT_TRUE(*back.value() == net::Bytes(frame.rbegin(), frame.rend()));
}

}  // namespace
