// Channels that python3-aiortc opens towards us: only an ordered, fully reliable one
// carries the session, and only the first of those.
#include "aiortc_peer.hpp"

#include <algorithm>

namespace {

using namespace aiortc_tests;
using AiortcChannels = AiortcPeerTest;

TEST_F(AiortcChannels, OnlyTheFirstOrderedReliableChannelIsTaken) {
  connect("channels");
  ASSERT_TRUE(ev.wait([&] { return ev.remote_channels.size() >= 5; }, kHang));
  std::vector<std::shared_ptr<webrtc_stack::DataChannel>> arrived;
  {
    std::lock_guard l(ev.m);
    arrived = ev.remote_channels;
  }
  // The stack's flags as aiortc set them, and the choice in order of arrival.
  std::atomic<bool> taken = false;
  std::vector<std::string> labels, reliable;
  for (const auto& d : arrived) {
    const std::string label = d->label();
    SCOPED_TRACE(label);
    labels.push_back(label);
    EXPECT_EQ(d->ordered(), label != "unordered");
    EXPECT_EQ(d->max_retransmits(), label == "retransmits" ? std::optional<unsigned>(0) : std::nullopt);
    EXPECT_EQ(d->max_packet_lifetime(), label == "lifetime" ? std::optional<unsigned>(500) : std::nullopt);
    const bool acceptable = label.rfind("reliable-", 0) == 0;
    const auto expected = !acceptable         ? webrtc::ChannelChoice::Refuse
                          : reliable.empty() ? webrtc::ChannelChoice::Take
                                             : webrtc::ChannelChoice::Extra;
    if (acceptable) reliable.push_back(label);
    EXPECT_EQ(webrtc::choose_remote_channel(taken, label, d->ordered(), d->max_retransmits(),
                                            d->max_packet_lifetime()),
              expected);
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"lifetime", "reliable-1", "reliable-2", "retransmits", "unordered"}));
  close();
}

}  // namespace
