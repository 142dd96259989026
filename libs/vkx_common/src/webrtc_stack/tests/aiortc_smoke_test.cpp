// Our offer from webrtcbin accepted by python3-aiortc on 127.0.0.1 with coturn on
// loopback as the STUN server: one message goes over the data channel and back.
// The same with the answer's fingerprint altered: the channel is never handed out.
#include "aiortc_peer.hpp"

namespace {

using namespace aiortc_tests;
using AiortcSmoke = AiortcPeerTest;

TEST_F(AiortcSmoke, OfferAcceptedAndOneMessageRoundTrips) {
  connect("");
  const std::string text = "one message over the data channel";
  ASSERT_TRUE(channel->send(as_bytes(text)).ok());
  ASSERT_TRUE(ev.wait([&] { return !ev.messages.empty(); }, kHang));
  {
    std::lock_guard l(ev.m);
    EXPECT_EQ(as_text(ev.messages[0]), text);
  }
  close();
  auto lines = aiortc->until("echoed");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "channel bootstrap");
  EXPECT_EQ(lines.back(), "echoed 33");
}

TEST_F(AiortcSmoke, ACloseLeavesItsThreadFreeWhileItWaits) {
  connect("");
  // One thread runs both: the posted task runs while the close waits for the peer,
  // not after it.
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(io, [&]() -> net::Task<void> {
    auto st = co_await peer->close();
    EXPECT_TRUE(st.ok());
    order.push_back("closed");
  }, asio::detached);
  asio::post(io, [&] { order.push_back("other work"); });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other work", "closed"}));
  std::lock_guard l(ev.m);
  EXPECT_EQ(ev.states.back(), ConnectionState::Closed);
}

TEST_F(AiortcSmoke, AnswerWithAnotherFingerprintIsRefused) {
  connect("tamper");
  close();
}

TEST(IceServersForTheStack, OneStunServerAlwaysAndEveryRelay) {
  const std::string builtin = "stun://" + std::string(webrtc::DEFAULT_STUN_SERVERS[0]).substr(5);
  struct Case {
    std::string option, stun;
    std::vector<std::string> turn, unused;
  } cases[] = {
      {"", builtin, {}, {"stun:stun.l.google.com:19302", "stun:stun.nextcloud.com:3478", "stun:stun.sipgate.net:443"}},
      {"stun:10.0.0.1", "stun://10.0.0.1:3478", {}, {}},
      {"stun:10.0.0.1:1,stun:10.0.0.2:2", "stun://10.0.0.1:1", {}, {"stun:10.0.0.2:2"}},
      // webrtcbin takes no STUN over TLS: the built-in server stays.
      {"stuns:10.0.0.1:5349", builtin, {}, {"stuns:10.0.0.1:5349"}},
      {"stuns:10.0.0.1:5349,stun:10.0.0.2:2", "stun://10.0.0.2:2", {}, {"stuns:10.0.0.1:5349"}},
      {"turn://u%20s:p@ss@10.0.0.3:3478,turns://a:b@[::1]:5349",
       builtin,
       {"turn://u%20s:p%40ss@10.0.0.3:3478", "turns://a:b@[::1]:5349"},
       {"stun:stun.l.google.com:19302", "stun:stun.nextcloud.com:3478", "stun:stun.sipgate.net:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto got = webrtc_stack::gst_ice_servers(webrtc::parse_ice_servers(c.option));
    EXPECT_EQ(got.stun, c.stun);
    EXPECT_EQ(got.turn, c.turn);
    EXPECT_EQ(got.unused, c.unused);
  }
}

TEST(LocalAddresses, LinkLocalIpv6IsLeftOut) {
  EXPECT_TRUE(webrtc_stack::usable_local_address("192.0.2.2"));
  EXPECT_TRUE(webrtc_stack::usable_local_address("127.0.0.1"));
  EXPECT_TRUE(webrtc_stack::usable_local_address("fd00::2"));
  EXPECT_TRUE(webrtc_stack::usable_local_address("fec0::1"));
  EXPECT_FALSE(webrtc_stack::usable_local_address("fe80::1"));
  EXPECT_FALSE(webrtc_stack::usable_local_address("febf::1"));
  EXPECT_FALSE(webrtc_stack::usable_local_address("not an address"));
}

}  // namespace
