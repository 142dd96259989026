// The core's answer to a request the App had it send: read into a response or refused
// with a reason that never quotes the answer (it may carry a token).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/http_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvane::http::HttpResponse out;
  auto why = korvane::http::parseCoreAnswer(text, out);
  if (why) {
    // The reasons are fixed texts under 64 bytes that never quote the answer; an answer
    // may still be a reason's own words ("not JSON").
    if (why->empty() || why->size() >= 64) std::abort();
    if (text.size() >= 8 && *why != text && why->find(text) != std::string::npos) std::abort();
    if (out.statusCode != 0 || !out.body.isEmpty() || !out.headers.isEmpty()) std::abort();
    return 0;
  }
  if (out.statusCode < 0 || out.statusCode > 999) std::abort();
  (void)korvane::http::decode_http_response(out);
  return 0;
}
