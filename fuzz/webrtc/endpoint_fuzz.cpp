// Endpoint texts: whatever decodes is canonical Base64 (it encodes back to the same
// text), and any SDP that is UTF-8 once its candidates are gone survives encode
// then decode.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "text/utf8.hpp"
#include "webrtc/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = webrtc::decode_endpoint(in); d.ok()) {
    std::string b64(sodium_base64_encoded_len(d->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(d->data()), d->size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    if ("webrtc://" + b64 != in) std::abort();
    if (!text::utf8::valid(*d)) std::abort();
  }
  const bool relay_only = size % 2 == 1;
  auto e = webrtc::encode_endpoint({webrtc::SdpType::Answer, std::string(in)}, relay_only);
  if (e.ok() != text::utf8::valid(webrtc::strip_candidates(in))) std::abort();
  if (!e.ok()) return 0;
  auto back = webrtc::decode_endpoint(*e);
  if (!back.ok()) std::abort();
  auto json = nlohmann::json::parse(*back);
  if (json["sdp"] != webrtc::strip_candidates(in) || json["type"] != "answer" ||
      json.contains("ice_policy") == relay_only)
    std::abort();
  return 0;
}
