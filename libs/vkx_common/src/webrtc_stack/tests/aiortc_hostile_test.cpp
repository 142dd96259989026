// Fragments from a hostile python3-aiortc peer, as webrtcbin delivers them, into the
// reassembler: every refusal drops the unfinished frame and the next frame still joins.
// An empty message does not get through the stack at all.
#include "aiortc_peer.hpp"
#include "webrtc/framing.hpp"

namespace {

using namespace aiortc_tests;
using AiortcHostile = AiortcPeerTest;

std::string outcome(const std::optional<bytes_codec::RecvResult>& r) {
  if (!r) return "more";
  if (!r->ok()) return r->error().text;
  if (!r->value()) return "end";
  return "frame " + as_text(*r->value());
}

TEST_F(AiortcHostile, RefusedFragmentsAndTheFramesAroundThem) {
  connect("hostile");
  ASSERT_TRUE(ev.wait([&] { return !ev.messages.empty() && as_text(ev.messages.back()) == "done"; }, kHang));
  std::vector<net::Bytes> messages;
  {
    std::lock_guard l(ev.m);
    messages = ev.messages;
  }
  webrtc::Reassembler r;
  std::vector<std::string> got;
  for (auto& m : messages) got.push_back(outcome(r.push(std::move(m), 100000)));
  const std::vector<std::string> expected = {
      "more",
      "frame ab",
      "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE",
      "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE",
      "WebRTC FRAG_MORE fragment carries no payload",
      "frame c",
      // The empty message never arrives: webrtcbin does not deliver empty binary
      // messages, so only the channel's close ends the stream.
      "more",
      "WebRTC reassembled message exceeded maximum frame size",
      "frame r",
      "WebRTC fragment header 100 is neither FRAG_END nor FRAG_MORE",
  };
  EXPECT_EQ(got, expected);
  close();
}

}  // namespace
