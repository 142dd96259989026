// The WebRTC endpoint text: "webrtc://" and the Base64 of a compact JSON session
// description ({"ice_policy"?, "sdp", "type"}) whose SDP carries no ICE candidates.
// The peer decodes it byte for byte, so the JSON form is fixed.
#pragma once

#include <string>
#include <string_view>

#include "net_common/error.hpp"

namespace webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };
// "offer", "pranswer", "answer", "rollback", "Unspecified".
std::string_view sdp_type_name(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
};

// The SDP with candidate and end-of-candidates lines removed and every line ended by
// CRLF.
std::string strip_candidates(std::string_view sdp);

net::Result<std::string, net::Error> encode_endpoint(const SessionDescription& description,
                                                     bool relay_only);
// The description JSON (not parsed here); the empty text for "webrtc://" alone.
net::IoResult<std::string> decode_endpoint(std::string_view endpoint);

// The value of the SDP's "fingerprint" attribute: the session level's, else that of
// the first "application" media section that has one.
net::Result<std::string, net::Error> sdp_fingerprint(std::string_view sdp);

}  // namespace webrtc
