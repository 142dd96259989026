/*
 * Converts between a session description and its endpoint text, and finds the fingerprint in an
 * SDP. Encoding strips the candidates, checks UTF-8, writes the JSON by hand in a fixed key order
 * and appends its Base64 to the prefix. Decoding reverses only the outer layers and returns the
 * JSON text unparsed. The functions share no state.
 */
#include "webrtc/endpoint.hpp"

#include <sodium.h>

#include "text/json_write.hpp"
#include "text/utf8.hpp"
#include "webrtc/sdp.hpp"

namespace webrtc {
namespace {

bool starts_with(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
    case SdpType::Unspecified: break;
  }
  return "Unspecified";
}

std::string strip_candidates(std::string_view sdp) {
  std::string out;
  // The extra 64 bytes leave room for the carriage returns added when the input ends its lines
  // with a bare LF.
  out.reserve(sdp.size() + 64);
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    // The position moves on before the line is examined, so the continue below cannot repeat a
    // line. Without a final newline it becomes the text's size and ends the loop.
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, "a=candidate:") || starts_with(line, "a=end-of-candidates")) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

net::Result<std::string, net::Error> encode_endpoint(const SessionDescription& description,
                                                     bool relay_only) {
  const std::string sdp = strip_candidates(description.sdp);
  // A JSON text is Unicode; the peer's decoder refuses anything else.
  if (!text::utf8::valid(sdp))
    return net::fail(net::Error("Failed to serialize WebRTC session description: SDP is not valid UTF-8"));
  std::string json;
  json.reserve(sdp.size() + 64);
  json.push_back('{');
  // The policy key is written only when relaying is not forced, and it comes first. For a
  // relay-only endpoint the key is left out altogether.
  if (!relay_only) json.append("\"ice_policy\":\"all\",");
  text::json::write_key(json, "sdp");
  text::json::write_string(json, sdp);
  json.push_back(',');
  text::json::write_key(json, "type");
  text::json::write_string(json, sdp_type_name(description.type));
  json.push_back('}');

  std::string out(kEndpointPrefix);
  // The encoded length includes the terminating NUL: 3 bytes of JSON give 4 characters and a
  // length of 5. The buffer needs that extra byte while libsodium writes, and the last resize
  // removes it.
  const std::size_t b64_len = sodium_base64_encoded_len(json.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(kEndpointPrefix.size() + b64_len);
  sodium_bin2base64(out.data() + kEndpointPrefix.size(), b64_len,
                    reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

net::IoResult<std::string> decode_endpoint(std::string_view endpoint) {
  if (!starts_with(endpoint, kEndpointPrefix))
    return net::fail(net::IoError{net::IoKind::InvalidInput, "Invalid WebRTC endpoint format"});
  const std::string_view b64 = endpoint.substr(kEndpointPrefix.size());
  // libsodium's decoder takes some bytes above 0x7F for alphabet characters.
  for (char c : b64) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '/' || c == '=';
    if (!alphabet) return net::fail(net::IoError{net::IoKind::InvalidInput, "Failed to decode Base64 SDP"});
  }
  // Four characters decode to at most three bytes, and the extra 3 covers a partial group and
  // keeps the buffer non-empty: 8 characters get 9 bytes.
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium succeeds even if it stops early, so the end must be
  // compared as well. "QQ==QQ==" decodes its first group and stops after 4 of 8 characters, which
  // is refused here.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                        b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return net::fail(net::IoError{net::IoKind::InvalidInput, "Failed to decode Base64 SDP"});
  bytes.resize(len);
  if (!text::utf8::valid(bytes))
    return net::fail(net::IoError{net::IoKind::InvalidInput, "Failed to convert decoded bytes to UTF-8"});
  return bytes;
}

net::Result<std::string, net::Error> sdp_fingerprint(std::string_view text) {
  auto parsed = sdp::parse(text);
  if (!parsed) return net::fail(net::Error(parsed.error()));
  // The first attribute of this name settles each level. If it has no value, the search leaves
  // that level and goes on to the media sections instead of trying a later duplicate.
  for (const auto& a : parsed->attributes) {
    if (a.name != "fingerprint") continue;
    if (a.value) return *a.value;
    break;
  }
  for (const auto& m : parsed->media) {
    if (m.media != "application") continue;
    for (const auto& a : m.attributes) {
      if (a.name != "fingerprint") continue;
      if (a.value) return *a.value;
      break;
    }
  }
  return net::fail(net::Error("SDP fingerprint attribute not found"));
}

}  // namespace webrtc
