// Frames over a data channel: the fragments a send writes, the frames a receive
// joins from them, and the messages a receive refuses.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>
#include <vector>

#include "webrtc/framing.hpp"

namespace {

using net::Bytes;
using webrtc::Reassembler;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

std::vector<Bytes> fragments_of(const Bytes& frame) {
  std::vector<Bytes> out;
  auto w = webrtc::write_fragments(frame, [&](Bytes m) {
    out.push_back(std::move(m));
    return net::Status<net::Error>{};
  });
  EXPECT_TRUE(w.status.ok());
  EXPECT_FALSE(w.needs_close);
  return out;
}

TEST(DataChannelFraming, FragmentSizesAndHeaders) {
  struct Case {
    std::size_t frame;
    std::vector<std::pair<std::uint8_t, std::size_t>> fragments;  // header, message length
  } cases[] = {
      {0, {{0, 1}}},
      {1, {{0, 2}}},
      {59999, {{0, 60000}}},
      {60000, {{0, 60001}}},
      {60001, {{1, 60001}, {0, 2}}},
      {120000, {{1, 60001}, {0, 60001}}},
      {150000, {{1, 60001}, {1, 60001}, {0, 30001}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const Bytes frame = pattern(c.frame);
    const auto got = fragments_of(frame);
    ASSERT_EQ(got.size(), c.fragments.size());
    Bytes joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i][0], c.fragments[i].first);
      EXPECT_EQ(got[i].size(), c.fragments[i].second);
      joined.insert(joined.end(), got[i].begin() + 1, got[i].end());
    }
    EXPECT_EQ(joined, frame);

    Reassembler r;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(r.push(got[i], webrtc::kMaxDataChannelFrame));
    auto last = r.push(got.back(), webrtc::kMaxDataChannelFrame);
    ASSERT_TRUE(last && last->ok());
    ASSERT_TRUE(last->value().has_value());
    EXPECT_EQ(*last->value(), frame);
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST(DataChannelFraming, RefusedMessages) {
  const std::string header_error = "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE";
  struct Case {
    std::vector<Bytes> before;  // accepted first, each leaves the frame unfinished
    Bytes message;
    std::size_t max_frame;
    net::IoKind kind;
    std::string text;
  } cases[] = {
      {{}, {1}, 100, net::IoKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload"},
      {{{1, 9}}, {1}, 100, net::IoKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload"},
      {{}, {2}, 100, net::IoKind::InvalidData, header_error},
      {{{1, 9, 9}}, {2, 5}, 100, net::IoKind::InvalidData, header_error},
      {{}, {255, 0}, 100, net::IoKind::InvalidData,
       "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE"},
      {{}, {0, 1, 2, 3}, 2, net::IoKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size"},
      {{{1, 1, 2}}, {1, 3}, 2, net::IoKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size"},
      {{{1, 1}}, {0, 2, 3}, 2, net::IoKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size"},
      {{{1, 1}}, Bytes(webrtc::kMaxReadMessage + 1, 0), 1 << 20, net::IoKind::Other,
       "data channel read error: message of 65537 bytes is longer than 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " after " + std::to_string(c.before.size()));
    Reassembler r;
    for (const auto& b : c.before) ASSERT_FALSE(r.push(b, c.max_frame));
    auto got = r.push(c.message, c.max_frame);
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().kind, c.kind);
    EXPECT_EQ(got->error().text, c.text);
    // The unfinished frame is gone: the next frame starts afresh.
    EXPECT_EQ(r.pending(), 0u);
    auto next = r.push({0, 42}, c.max_frame);
    ASSERT_TRUE(next && next->ok() && next->value());
    EXPECT_EQ(*next->value(), Bytes{42});
  }
}

TEST(DataChannelFraming, FramesAtTheLimit) {
  struct Case {
    std::size_t max_frame, frame;
    bool accepted;
  } cases[] = {
      {150000, 150000, true}, {150000, 150001, false}, {60000, 60000, true},
      {60000, 60001, false},  {0, 0, true},            {0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_frame) + "/" + std::to_string(c.frame));
    const Bytes frame = pattern(c.frame);
    const auto fragments = fragments_of(frame);
    Reassembler r;
    std::optional<bytes_codec::RecvResult> got;
    std::size_t used = 0;
    while (!got) got = r.push(fragments.at(used++), c.max_frame);
    if (c.accepted) {
      ASSERT_TRUE(got->ok());
      EXPECT_EQ(got->value(), frame);
      EXPECT_EQ(used, fragments.size());
    } else {
      ASSERT_FALSE(got->ok());
      // Refused at the fragment that crosses the limit, before its piece is kept.
      EXPECT_EQ(used, (c.max_frame / webrtc::kFragmentPiece) + 1);
      EXPECT_EQ(r.pending(), 0u);
    }
  }
}

TEST(DataChannelFraming, EmptyMessageEndsTheChannel) {
  Reassembler r;
  ASSERT_FALSE(r.push({1, 1, 2, 3}, 100));
  auto got = r.push({}, 100);
  ASSERT_TRUE(got && got->ok());
  EXPECT_FALSE(got->value().has_value());
  EXPECT_EQ(r.pending(), 0u);
}

TEST(DataChannelFraming, WriteErrors) {
  const net::Error refused("data channel is not open");
  struct Case {
    std::size_t frame;
    std::size_t fail_at;  // the write that fails
    bool needs_close;
  } cases[] = {
      {10, 0, false}, {150000, 0, false}, {150000, 1, true}, {150000, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame) + "/" + std::to_string(c.fail_at));
    std::size_t writes = 0;
    auto w = webrtc::write_fragments(pattern(c.frame), [&](Bytes) -> net::Status<net::Error> {
      if (writes++ == c.fail_at) return net::fail(refused);
      return {};
    });
    ASSERT_FALSE(w.status.ok());
    EXPECT_EQ(w.status.error(), refused);
    EXPECT_EQ(w.needs_close, c.needs_close);
    EXPECT_EQ(writes, c.fail_at + 1);
  }
}

TEST(DataChannelFraming, OverlongFrameIsRefusedBeforeAnyWrite) {
  // Untouched anonymous pages cost nothing, so a frame of 2^30 bytes can be offered.
  const std::size_t len = webrtc::kMaxDataChannelFrame + 1;
  void* mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::size_t writes = 0;
  auto w = webrtc::write_fragments({static_cast<const std::uint8_t*>(mem), len}, [&](Bytes) {
    ++writes;
    return net::Status<net::Error>{};
  });
  munmap(mem, len);
  ASSERT_FALSE(w.status.ok());
  EXPECT_EQ(w.status.error().text(), "Overflow");
  EXPECT_FALSE(w.needs_close);
  EXPECT_EQ(writes, 0u);
  EXPECT_EQ(webrtc::kMaxDataChannelFrame, 1073741823u);
}

}  // namespace
