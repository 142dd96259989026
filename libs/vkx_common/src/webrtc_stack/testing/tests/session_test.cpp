// WebRTC sessions over the in-memory stack: the session cache and its reuse rules,
// the hand-off of a set-up's stream and the closes of abandoned and dropped streams,
// the handlers that open, refuse and close channels, and frames through the stream.
#include <gtest/gtest.h>


#include <chrono>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "webrtc/endpoint.hpp"
#include "webrtc/io_runtime.hpp"
#include "webrtc_stack/session.hpp"
#include "webrtc_stack/testing/fake_stack.hpp"

namespace {

using namespace std::chrono_literals;
using webrtc::ConnState;
using webrtc::DataChannelStream;
using webrtc_stack::ConnectionState;
using webrtc_stack::testing::FakeChannel;
using webrtc_stack::testing::FakePeer;
using webrtc_stack::testing::FakeStack;
namespace asio = net::asio;

template <class T>
net::Task<void> into(std::optional<T>& out, net::Task<T> task) {
  T v = co_await std::move(task);
  out.emplace(std::move(v));
}

template <class T>
T run(net::Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, into(out, std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

net::Task<void> setup_into(std::promise<net::Result<webrtc::Handoff, net::Error>>& out, std::string endpoint) {
  out.set_value(co_await webrtc::setup_stream(std::move(endpoint), 0, false));
}

// Waits (bounded) for something another thread does.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 3000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

std::string offer_endpoint(const std::string& fingerprint_value) {
  std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=setup:actpass\r\n";
  if (!fingerprint_value.empty()) sdp += "a=fingerprint:" + fingerprint_value + "\r\n";
  return webrtc::encode_endpoint({webrtc::SdpType::Offer, sdp}, false).value();
}

std::size_t cache_entries_of(const std::shared_ptr<webrtc_stack::Peer>& peer) {
  auto& cache = webrtc::session_cache();
  std::lock_guard l(cache.m);
  std::size_t n = 0;
  for (auto& [k, v] : cache.entries) n += v.peer == peer;
  return n;
}

bool has_cache_key(const std::string& key) {
  auto& cache = webrtc::session_cache();
  std::lock_guard l(cache.m);
  return cache.entries.count(key) > 0;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    // Never the built-in public STUN list, even for the in-memory stack.
    config::OVERRIDE_OPTIONS.insert("ice-servers", "stun:127.0.0.1:9");
    webrtc::testing::set_session_stack(stack);
  }
  void TearDown() override { config::test_support::reset_process_state(); }

  net::Result<DataChannelStream, net::Error> connect(const std::string& endpoint, bool relay_only = false,
                                                     std::uint64_t timeout_ms = 0) {
    return run(webrtc::connect(endpoint, timeout_ms, relay_only));
  }
  // A set-up's output, as a caller that went away leaves it.
  webrtc::Handoff setup(const std::string& endpoint) {
    auto* rt = webrtc::io_runtime();
    std::promise<net::Result<webrtc::Handoff, net::Error>> done;
    auto f = done.get_future();
    asio::co_spawn(rt->executor(), setup_into(done, endpoint), asio::detached);
    auto r = f.get();
    EXPECT_TRUE(r.ok());
    return std::move(r.value());
  }
  std::shared_ptr<FakePeer> fake(const DataChannelStream& s) {
    for (auto& p : stack->peers())
      if (p == s.peer) return p;
    return nullptr;
  }
  int closes(const DataChannelStream& s) {
    auto p = fake(s);
    return p ? p->closes.load() : -1;
  }
  // Opens an answering session: the peer's channel arrives and opens.
  std::shared_ptr<FakeChannel> open_remote(const DataChannelStream& s) {
    auto ch = fake(s)->emit_remote_channel("bootstrap");
    ch->open();
    return ch;
  }

  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
};

TEST_F(Session, TheSameOfferTwiceGivesOneSessionAndRelayChoiceMakesAnother) {
  klog::ScopedCapture capture;
  const auto offer = offer_endpoint("sha-256 01:01");
  auto first = connect(offer);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = connect(offer);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(stack->peers().size(), 1u);
  EXPECT_EQ(first->peer, second->peer);
  EXPECT_EQ(*first->local_endpoint, *second->local_endpoint);
  EXPECT_EQ(first->key, "sha-256 01:01");
  EXPECT_EQ(capture.matching("Start webrtc with cached peer").size(), 1u);
  EXPECT_TRUE(has_cache_key("answer:sha-256 01:01"));

  auto relayed = connect(offer, true);
  ASSERT_TRUE(relayed.ok());
  EXPECT_EQ(capture.matching("Ignoring cached webrtc peer (relay_only false, wanted true)").size(), 1u);
  ASSERT_EQ(stack->peers().size(), 2u);
  EXPECT_NE(relayed->peer, first->peer);
  EXPECT_TRUE(stack->peers()[1]->settings.relay_only);
  EXPECT_EQ(cache_entries_of(relayed->peer), 1u);
  EXPECT_EQ(cache_entries_of(first->peer), 0u);
  // The answering side checks longer than the offering side.
  EXPECT_EQ(stack->peers()[0]->settings.max_connectivity_checks, 74u);
}

TEST_F(Session, CongestionControlFollowsTheOptionAtEverySetUp) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"N", false}, {"y", false}, {"Y", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) config::OVERRIDE_OPTIONS.insert("allow-webrtc-congestion-control", *c.value);
    const auto before = stack->peers().size();
    auto s = connect("webrtc://");
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(stack->peers().size(), before + 1);
    EXPECT_EQ(stack->peers().back()->settings.congestion_control, c.on);
    EXPECT_EQ(webrtc::sctp_congestion_control.load(), c.on);
    fake(*s)->emit_state(ConnectionState::Closed);  // out of the cache before its stack goes
  }
}

TEST_F(Session, SessionsThatEndedOrDisconnectedAreNotReused) {
  struct Case {
    const char* name;
    std::function<void(DataChannelStream&, FakePeer&)> end;
  } cases[] = {
      {"closed report", [](DataChannelStream&, FakePeer& p) { p.emit_state(ConnectionState::Closed); }},
      {"failed report", [](DataChannelStream&, FakePeer& p) { p.emit_state(ConnectionState::Failed); }},
      {"disconnected", [](DataChannelStream&, FakePeer& p) { p.emit_state(ConnectionState::Disconnected); }},
      {"closed by its guard", [](DataChannelStream& s, FakePeer&) { s.handoff->closed = true; }},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offer = offer_endpoint("sha-256 02:0" + std::to_string(n++));
    auto first = connect(offer);
    ASSERT_TRUE(first.ok());
    c.end(*first, *fake(*first));
    auto again = connect(offer);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->peer, first->peer);
  }
}

TEST_F(Session, DisconnectedThenConnectedIsReusedAgain) {
  const auto offer = offer_endpoint("sha-256 03:01");
  auto first = connect(offer);
  ASSERT_TRUE(first.ok());
  auto& p = *fake(*first);
  p.emit_state(ConnectionState::Disconnected);
  EXPECT_TRUE(first->disconnected->load());
  p.emit_state(ConnectionState::Connected);
  EXPECT_FALSE(first->disconnected->load());
  auto again = connect(offer);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->peer, first->peer);
}

TEST_F(Session, AClosedReportRemovesEveryCacheEntryOfThePeer) {
  auto offering = connect("webrtc://");
  ASSERT_TRUE(offering.ok());
  EXPECT_TRUE(has_cache_key("offer:" + offering->key));
  auto desc = webrtc::decode_endpoint(*offering->local_endpoint);
  ASSERT_TRUE(desc.ok());
  EXPECT_NE(desc.value().find("\"type\":\"offer\""), std::string::npos);
  klog::ScopedCapture capture;
  fake(*offering)->emit_state(ConnectionState::Closed);
  EXPECT_EQ(cache_entries_of(offering->peer), 0u);
  EXPECT_EQ(capture.matching("WebRTC session removed key: offer:" + offering->key).size(), 1u);
  EXPECT_EQ(offering->state->read().kind, ConnState::Kind::Closed);
  EXPECT_EQ(offering->state->read().reason, "closed");
}

TEST_F(Session, BadEndpointsFailBeforeAnyPeerConnectionExists) {
  struct Case {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {offer_endpoint(""), "SDP fingerprint attribute not found"},
      {"webrtc://!!!!", "Failed to decode Base64 SDP"},
      {"webrtc://" + std::string("bm90IGpzb24="), ""},  // "not json": the parser's error
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto r = connect(c.endpoint);
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_TRUE(stack->peers().empty());
  stack->fail_create = net::Error("no peer today");
  auto r = connect(offer_endpoint("sha-256 04:01"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no peer today");
}

TEST_F(Session, AnUnclaimedSetUpClosesItsPeerUnlessTheSessionWasHandedOut) {
  {
    auto abandoned = setup(offer_endpoint("sha-256 05:01"));
    ASSERT_FALSE(abandoned.empty());
  }
  ASSERT_EQ(stack->peers().size(), 1u);
  auto first_peer = stack->peers()[0];
  EXPECT_TRUE(eventually([&] { return first_peer && first_peer->closes.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return cache_entries_of(first_peer) == 0; }));

  const auto offer = offer_endpoint("sha-256 05:02");
  auto taken = connect(offer);
  ASSERT_TRUE(taken.ok());
  {
    auto cached = setup(offer);  // the cached session, its caller gone
  }
  EXPECT_TRUE(taken->handoff->handed_off.load());
  EXPECT_EQ(taken->handoff->pending.load(), 0u);
  EXPECT_FALSE(taken->handoff->closed.load());
  EXPECT_EQ(closes(*taken), 0);
}

TEST_F(Session, DroppingOneCopyOfAStreamClosesThePeerForTheOther) {
  const auto offer = offer_endpoint("sha-256 06:01");
  auto a = connect(offer);
  auto b = connect(offer);
  ASSERT_TRUE(a.ok() && b.ok());
  open_remote(*a);
  auto peer = fake(*b);
  ASSERT_TRUE(peer);
  stream::TransportStream kept(webrtc::into_carrier(std::move(b.value())));
  { stream::TransportStream dropped(webrtc::into_carrier(std::move(a.value()))); }
  EXPECT_TRUE(eventually([&] { return peer && peer->closes.load() == 1; }));
  auto r = run(kept.recv_timeout(30000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "WebRTC connection closed: closed");
}

TEST_F(Session, CandidatesAreQueuedAsTextUntilGatheringEnds) {
  auto s = connect(offer_endpoint("sha-256 07:01"));
  ASSERT_TRUE(s.ok());
  auto& p = *fake(*s);
  p.emit_candidate(0, "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host");
  p.emit_gathering_done();
  p.emit_candidate(0, "candidate:2 1 UDP 2122252543 127.0.0.1 40001 typ host");
  EXPECT_EQ(run(s->candidates->next()),
            R"({"candidate":"candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_EQ(run(s->candidates->next()), std::nullopt);
}

TEST_F(Session, RemoteChannelsThatAreNotOrderedAndReliableAreRefused) {
  klog::ScopedCapture capture;
  auto s = connect(offer_endpoint("sha-256 08:01"));
  ASSERT_TRUE(s.ok());
  auto& p = *fake(*s);
  struct Case {
    const char* label;
    bool ordered;
    std::optional<unsigned> retransmits, lifetime;
  } refused[] = {{"unordered", false, {}, {}}, {"retransmits", true, 0u, {}}, {"lifetime", true, {}, 500u}};
  for (auto& c : refused) {
    auto ch = p.emit_remote_channel(c.label, c.ordered, c.retransmits, c.lifetime);
    ch->open();
    EXPECT_FALSE(ch->is_open()) << c.label;  // closed as it opened
    EXPECT_EQ(capture.matching(std::string("Rejecting WebRTC data channel ") + c.label +
                               ": not ordered and fully reliable").size(), 1u);
  }
  EXPECT_EQ(s->state->read().kind, ConnState::Kind::Pending);
  auto taken = p.emit_remote_channel("reliable-1");
  auto extra = p.emit_remote_channel("reliable-2");
  taken->open();
  extra->open();
  EXPECT_EQ(s->state->read().kind, ConnState::Kind::Open);
  EXPECT_TRUE(taken->is_open());
  EXPECT_FALSE(extra->is_open());
  EXPECT_EQ(capture.matching("Ignoring extra WebRTC data channel reliable-2").size(), 1u);
}

TEST_F(Session, AFailedReportEndsAReceiveWaitingForTheChannel) {
  auto s = connect(offer_endpoint("sha-256 09:01"));
  ASSERT_TRUE(s.ok());
  auto peer = fake(*s);
  std::thread reporter([&] {
    // Once the receive waits on the cell.
    std::this_thread::sleep_for(50ms);
    peer->emit_state(ConnectionState::Failed);
  });
  auto r = run(s->recv());
  reporter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "WebRTC connection closed: failed");
  EXPECT_EQ(r.error().kind, net::IoKind::Other);
}

TEST_F(Session, FramesTravelAsFragmentsAndSendFailuresCloseOnlyAfterAPartialFrame) {
  auto s = connect(offer_endpoint("sha-256 10:01"));
  ASSERT_TRUE(s.ok());
  auto ch = open_remote(*s);
  net::Bytes frame(150000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(run(s->send_bytes(frame)).ok());
  auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 60001u);
  EXPECT_EQ(sent[2].size(), 30001u);
  EXPECT_EQ(sent[2][0], webrtc::FRAG_END);
  // The fragments back as the peer would send them; the first one arrives before the
  // receive starts, the others while it waits.
  ch->deliver(sent[0]);
  std::thread feeder([&] {
    ch->deliver(sent[1]);
    ch->deliver(sent[2]);
  });
  auto got = run(s->recv());
  feeder.join();
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_EQ(*got.value(), frame);
  EXPECT_EQ(s->received_bytes->load(), 150003u);

  ch->fail_sends_after = static_cast<int>(ch->sent().size());  // the next fragment fails
  EXPECT_FALSE(run(s->send_bytes(frame)).ok());
  EXPECT_EQ(closes(*s), 0);
  EXPECT_TRUE(s->send_gate->try_acquire());  // given back

  ch->fail_sends_after = static_cast<int>(ch->sent().size()) + 1;  // the second one fails
  EXPECT_FALSE(run(s->send_bytes(frame)).ok());
  EXPECT_TRUE(eventually([&] { return closes(*s) == 1; }));
  auto next = run(s->send_bytes(frame));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().text(), "WebRTC connection closed: closed");
}

TEST_F(Session, AReceiveAbandonedBetweenFragmentsLosesNothing) {
  auto s = connect(offer_endpoint("sha-256 11:01"));
  ASSERT_TRUE(s.ok());
  auto ch = open_remote(*s);
  stream::TransportStream t(webrtc::into_carrier(*s));
  net::Bytes first(60001, 7), last(11, 9);
  first[0] = webrtc::FRAG_MORE;
  last[0] = webrtc::FRAG_END;
  ch->deliver(first);
  auto r = run(t.recv_timeout(0));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());  // nothing yet
  ch->deliver(last);
  auto whole = run(t.recv_timeout(30000));
  ASSERT_TRUE(whole.ok() && whole.value());
  EXPECT_EQ(whole.value()->size(), 60010u);
}

TEST_F(Session, HostileFragmentsFailTheReceiveWithTheirTexts) {
  struct Case {
    net::Bytes message;
    std::string error;  // empty: the end of the stream
  } cases[] = {
      {{1}, "WebRTC FRAG_MORE fragment carries no payload"},
      {{2, 0}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {{255}, "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE"},
      {{}, ""},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = connect(offer_endpoint("sha-256 12:0" + std::to_string(n++)));
    ASSERT_TRUE(s.ok());
    auto ch = open_remote(*s);
    ch->deliver({1, 42});  // half a frame, dropped with the failure
    ch->deliver(c.message);
    auto r = run(s->recv());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r.value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().kind, net::IoKind::InvalidData);
    }
    EXPECT_EQ(s->receive_buffers->reassembly.pending(), 0u);
    EXPECT_TRUE(eventually([&] { return closes(*s) == 1; }));
  }
}

TEST_F(Session, SendTimeLimits) {
  auto s = connect(offer_endpoint("sha-256 13:01"), false, 200);
  ASSERT_TRUE(s.ok());
  auto r = run(s->send_bytes(net::Bytes{1}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "WebRTC connect timeout");
  auto ch = open_remote(*s);
  auto held = s->send_gate->try_acquire();
  auto gated = run(s->send_bytes(net::Bytes{1}));
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(gated.error().text(), "WebRTC send gate timeout");
  held.release();
  EXPECT_TRUE(ch->sent().empty());
  auto after = run(s->send_bytes(net::Bytes{1}));
  EXPECT_TRUE(after.ok()) << after.error().text();
}

}  // namespace

namespace {

TEST_F(Session, ASendThatTimesOutWhileWritingClosesThePeerHoldingTheGate) {
  auto s = connect(offer_endpoint("sha-256 14:01"), false, 200);
  ASSERT_TRUE(s.ok());
  auto ch = open_remote(*s);
  ch->buffered = 64u << 20;  // the stack never drains: the write waits for room
  auto r = run(s->send_bytes(net::Bytes(10, 1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "WebRTC send timeout");
  EXPECT_TRUE(eventually([&] { return closes(*s) == 1; }));
  ch->buffered = 0;
  auto next = run(s->send_bytes(net::Bytes(10, 1)));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().text(), "WebRTC connection closed: closed");
}

}  // namespace

namespace {

// The endpoint text is "webrtc://" and Base64 of the JSON text, so its length moves
// in steps of four: 1021 and 1025 are the lengths either side of the 1024-byte limit.
TEST_F(Session, AnEndpointOverTheUdpBudgetIsWarnedAboutAndStillWorks) {
  auto base = connect("webrtc://");
  ASSERT_TRUE(base.ok());
  const auto json = webrtc::decode_endpoint(*base->local_endpoint);
  ASSERT_TRUE(json.ok());
  struct Case {
    std::size_t endpoint_size;
    bool warned;
  } cases[] = {{1021, false}, {1025, true}, {1029, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.endpoint_size);
    // The JSON text that gives this endpoint size exactly: "a=x-pad:" and "\r\n"
    // (escaped to four bytes) around the padding.
    const std::size_t json_size = (c.endpoint_size - 9) / 4 * 3;
    ASSERT_GT(json_size, json.value().size() + 12);
    stack->sdp_extra = "a=x-pad:" + std::string(json_size - json.value().size() - 12, 'p') + "\r\n";
    klog::ScopedCapture capture;
    auto s = connect("webrtc://");
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_EQ(s->local_endpoint->size(), c.endpoint_size);
    const auto warnings = capture.matching("WebRTC endpoint is ");
    if (!c.warned) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, klog::Level::Warn);
    EXPECT_EQ(warnings[0].message, "WebRTC endpoint is " + std::to_string(c.endpoint_size) +
                                       " bytes, over the 1024 byte UDP budget; a peer reached over UDP may never "
                                       "receive it");
    EXPECT_TRUE(has_cache_key("offer:" + s->key));
  }
}

// Two set-ups for one remote offer that both negotiate: the one that stores first
// wins, the other hands out the winner's stream and closes its own peer connection.
TEST_F(Session, TwoConcurrentSetUpsForOneKeyKeepTheFirstStoredStream) {
  const auto offer = offer_endpoint("sha-256 15:01");
  std::promise<void> held, release;
  auto release_f = release.get_future().share();
  std::atomic<int> creates{0};
  stack->on_create_peer = [&] {
    if (creates.fetch_add(1) != 0) return;
    held.set_value();
    release_f.wait_for(60s);  // bounded: a broken test ends instead of hanging
  };
  std::optional<net::Result<DataChannelStream, net::Error>> late;
  std::thread slow([&] { late.emplace(connect(offer)); });
  ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready);
  // The first set-up waits between its look-up and its store; this one runs through.
  auto early = connect(offer);
  release.set_value();
  slow.join();
  ASSERT_TRUE(early.ok()) << early.error().text();
  ASSERT_TRUE(late && late->ok());
  ASSERT_EQ(stack->peers().size(), 2u);
  auto held_peer = stack->peers()[1];  // created last, by the set-up that was held
  EXPECT_NE(held_peer, early->peer);
  EXPECT_EQ(late->value().peer, early->peer);
  EXPECT_EQ(cache_entries_of(early->peer), 1u);
  EXPECT_EQ(cache_entries_of(held_peer), 0u);
  EXPECT_TRUE(eventually([&] { return held_peer->closes.load() == 1; }));
  EXPECT_EQ(closes(*early), 0);
  EXPECT_EQ(early->handoff->pending.load(), 0u);
  EXPECT_TRUE(early->handoff->handed_off.load());
}

}  // namespace
