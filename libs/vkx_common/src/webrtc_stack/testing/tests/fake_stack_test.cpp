// The in-memory stack keeps the interface's contract as the real one shows it in the
// aiortc smoke test: offer, answer, a channel on each side, one message each way,
// and the closed state after close.
#include <gtest/gtest.h>

#include "webrtc_stack/testing/fake_stack.hpp"

namespace {

using namespace webrtc_stack;
using webrtc_stack::testing::FakePeer;
using webrtc_stack::testing::FakeStack;

TEST(FakeStack, TwoPeersExchangeMessagesThroughTheInterface) {
  FakeStack stack;
  auto a = stack.create_peer({}).value();
  auto b = stack.create_peer({}).value();
  std::vector<ConnectionState> states;
  std::vector<std::string> got;
  std::shared_ptr<DataChannel> accepted;
  a->set_handlers({nullptr, nullptr, [&](ConnectionState s) { states.push_back(s); }, nullptr});
  b->set_handlers({nullptr, nullptr, nullptr, [&](std::shared_ptr<DataChannel> ch) {
                     accepted = ch;
                     ch->set_handlers({nullptr, [&](net::Bytes m) { got.emplace_back(m.begin(), m.end()); }, nullptr});
                   }});
  auto ch = a->create_data_channel("bootstrap").value();
  bool opened = false;
  ch->set_handlers({[&] { opened = true; }, [&](net::Bytes m) { got.emplace_back(m.begin(), m.end()); }, nullptr});

  auto offer = a->create_offer().value();
  ASSERT_TRUE(a->set_local_description(offer).ok());
  ASSERT_TRUE(b->set_remote_description(offer).ok());
  auto answer = b->create_answer().value();
  ASSERT_TRUE(b->set_local_description(answer).ok());
  ASSERT_TRUE(a->set_remote_description(answer).ok());
  EXPECT_EQ(webrtc::sdp_fingerprint(offer.sdp).value(), static_cast<FakePeer&>(*a).fingerprint);
  EXPECT_NE(webrtc::sdp_fingerprint(answer.sdp).value(), webrtc::sdp_fingerprint(offer.sdp).value());

  FakeStack::connect(static_cast<FakePeer&>(*a), static_cast<FakePeer&>(*b));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(accepted && accepted->is_open());
  EXPECT_EQ(accepted->label(), "bootstrap");
  const std::string hello = "to b", back = "to a";
  ASSERT_TRUE(ch->send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}).ok());
  ASSERT_TRUE(accepted->send({reinterpret_cast<const std::uint8_t*>(back.data()), back.size()}).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"to b", "to a"}));

  net::asio::io_context io;
  bool closed = false;
  net::asio::co_spawn(io, [&]() -> net::Task<void> { closed = (co_await a->close()).ok(); }, net::asio::detached);
  io.run();
  EXPECT_TRUE(closed);
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected,
                                                  ConnectionState::Closed}));
  EXPECT_FALSE(accepted->is_open());
  EXPECT_FALSE(ch->send({}).ok());
}

TEST(FakeStack, RemoteDescriptionWithoutFingerprintIsRefused) {
  FakeStack stack;
  auto a = stack.create_peer({}).value();
  auto r = a->set_remote_description({webrtc::SdpType::Offer, "v=0\r\ns=-\r\n"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "SDP fingerprint attribute not found");
}

}  // namespace
