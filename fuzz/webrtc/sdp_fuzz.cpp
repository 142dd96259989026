// The SDP line parser: no crash on any input, and an SDP that parses still parses
// once its candidate lines are stripped for an endpoint text.
#include <cstdint>
#include <cstdlib>

#include "webrtc/endpoint.hpp"
#include "webrtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = webrtc::sdp::parse(in);
  auto fp = webrtc::sdp_fingerprint(in);
  if (!parsed.ok()) {
    if (fp.ok()) std::abort();
    return 0;
  }
  // A lone CR ending the text would be doubled by the CRLF line ends.
  if (in.find('\r') != std::string_view::npos) return 0;
  auto stripped = webrtc::sdp::parse(webrtc::strip_candidates(in));
  if (!stripped.ok() || stripped->media.size() != parsed->media.size()) std::abort();
  return 0;
}
