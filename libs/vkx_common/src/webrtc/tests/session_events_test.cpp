// The local candidate text and the choice of the remote data channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/capture.hpp"
#include "webrtc/session_events.hpp"

namespace {

TEST(SessionEvents, LocalCandidateTexts) {
  struct Case {
    std::string candidate, text;
  } cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40407 typ host",
       R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40407 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"},
      {"2 1 UDP 1015021823 127.0.0.1 49152 typ relay raddr 127.0.0.1 rport 0",
       R"({"candidate":"candidate:2 1 UDP 1015021823 127.0.0.1 49152 typ relay raddr 127.0.0.1 rport 0","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"},
      {"candidate:", R"({"candidate":"candidate:","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"},
      {"", R"({"candidate":"candidate:","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"},
      {"candidate:a\"b\\c\x01\n", R"({"candidate":"candidate:a\"b\\c\u0001\n","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(webrtc::local_candidate_text(c.candidate), c.text);
}

// The arrivals share one flag, so their order is part of the test: three refusals leave it false,
// "first" sets it, "second" then finds it set, and "late-unordered" is still refused, which shows
// that reliability is judged before the flag is.
TEST(SessionEvents, RemoteChannelChoice) {
  using webrtc::ChannelChoice;
  struct Arrival {
    std::string label;
    bool ordered;
    // Empty means no limit. A limit of 0 is still a limit, so the "retransmits" case must be
    // refused and not read as unset.
    std::optional<unsigned> retransmits, lifetime;
    ChannelChoice choice;
    std::string line;  // "" for the debug line of a taken channel
  };
  const std::vector<Arrival> arrivals = {
      {"unordered", false, {}, {}, ChannelChoice::Refuse,
       "Rejecting WebRTC data channel unordered: not ordered and fully reliable"},
      {"retransmits", true, 0u, {}, ChannelChoice::Refuse,
       "Rejecting WebRTC data channel retransmits: not ordered and fully reliable"},
      {"lifetime", true, {}, 500u, ChannelChoice::Refuse,
       "Rejecting WebRTC data channel lifetime: not ordered and fully reliable"},
      {"first", true, {}, {}, ChannelChoice::Take, "Remote data channel first ready"},
      {"second", true, {}, {}, ChannelChoice::Extra, "Ignoring extra WebRTC data channel second"},
      {"late-unordered", false, 3u, {}, ChannelChoice::Refuse,
       "Rejecting WebRTC data channel late-unordered: not ordered and fully reliable"},
  };
  std::atomic<bool> taken = false;
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.label);
    // A fresh capture per arrival, so the count below covers one call.
    klog::ScopedCapture capture;
    EXPECT_EQ(webrtc::choose_remote_channel(taken, a.label, a.ordered, a.retransmits, a.lifetime), a.choice);
    const auto lines = capture.lines();
    // ASSERT rather than EXPECT: with nothing captured, lines[0] would read past the end.
    ASSERT_EQ(lines.size(), 1u);
    const auto& l = lines[0];
    EXPECT_EQ(l.target, "vkx_common::webrtc");
    EXPECT_EQ(l.level, a.choice == ChannelChoice::Take ? klog::Level::Debug : klog::Level::Warn);
    EXPECT_EQ(l.message, a.line);
    // Refusals leave the slot free: the session waits for an acceptable channel.
    EXPECT_EQ(taken.load(), a.label != "unordered" && a.label != "retransmits" && a.label != "lifetime");
  }
}

}  // namespace
