// Frames sent as data-channel fragments to python3-aiortc, which records each
// message's length and header byte and echoes it: the fragments on the wire, and
// the frames joined again from the echoes.
#include "aiortc_peer.hpp"
#include "webrtc/framing.hpp"

namespace {

using namespace aiortc_tests;
using AiortcFraming = AiortcPeerTest;

TEST_F(AiortcFraming, FragmentsOnTheWireAndFramesJoinedFromEchoes) {
  connect("record");
  struct Case {
    std::size_t frame;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"fragment 1 0"}},
      {60000, {"fragment 60001 0"}},
      {60001, {"fragment 60001 1", "fragment 2 0"}},
      {150000, {"fragment 60001 1", "fragment 60001 1", "fragment 30001 0"}},
  };
  webrtc::Reassembler joined;
  std::size_t echoes_used = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    net::Bytes frame(c.frame);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 253);
    auto w = webrtc::write_fragments(frame, [&](net::Bytes m) { return channel->send(m); });
    ASSERT_TRUE(w.status.ok()) << w.status.error().text();
    std::vector<std::string> seen;
    while (seen.size() < c.lines.size()) {
      auto line = aiortc->line(kHang);
      ASSERT_TRUE(line) << "aiortc printed " << seen.size() << " fragment lines";
      if (line->rfind("fragment ", 0) == 0) seen.push_back(*line);
    }
    EXPECT_EQ(seen, c.lines);

    std::optional<bytes_codec::RecvResult> got;
    while (!got) {
      ASSERT_TRUE(ev.wait([&] { return ev.messages.size() > echoes_used; }, kHang));
      net::Bytes echo;
      {
        std::lock_guard l(ev.m);
        echo = ev.messages[echoes_used++];
      }
      got = joined.push(std::move(echo), webrtc::kMaxDataChannelFrame);
    }
    ASSERT_TRUE(got->ok()) << got->error().text;
    ASSERT_TRUE(got->value());
    EXPECT_EQ(*got->value(), frame);
  }
  close();
}

}  // namespace
