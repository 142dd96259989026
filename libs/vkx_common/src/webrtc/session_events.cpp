#include "webrtc/session_events.hpp"

#include "log/log.hpp"
#include "net_common/log_targets.hpp"
#include "text/json_write.hpp"

namespace webrtc {

using net::log_target::kWebrtc;

std::string local_candidate_text(std::string_view candidate) {
  constexpr std::string_view kPrefix = "candidate:";
  std::string attribute;
  if (candidate.substr(0, kPrefix.size()) != kPrefix) attribute = kPrefix;
  attribute += candidate;
  std::string out = "{\"candidate\":";
  text::json::write_string(out, attribute);
  out += ",\"sdpMid\":\"\",\"sdpMLineIndex\":0,\"usernameFragment\":null}";
  return out;
}

ChannelChoice choose_remote_channel(std::atomic<bool>& taken, std::string_view label, bool ordered,
                                    std::optional<unsigned> max_retransmits,
                                    std::optional<unsigned> max_packet_lifetime) {
  if (!ordered || max_retransmits || max_packet_lifetime) {
    KLOG_WARN(kWebrtc, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
    return ChannelChoice::Refuse;
  }
  if (taken.exchange(true)) {
    KLOG_WARN(kWebrtc, "Ignoring extra WebRTC data channel {}", label);
    return ChannelChoice::Extra;
  }
  KLOG_DEBUG(kWebrtc, "Remote data channel {} ready", label);
  return ChannelChoice::Take;
}

}  // namespace webrtc
