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

TEST_F(AiortcSmoke, AnswerWithAnotherFingerprintIsRefused) {
  connect("tamper");
  close();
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
