// Sequences of data-channel messages into the reassembler. Input: one byte choosing
// the frame limit, then messages as a 2-byte big-endian length and that many bytes.
// Every frame it gives must be the pieces seen since the last frame or refusal, and
// must come back unchanged when sent again as fragments.
#include <cstdint>
#include <cstdlib>

#include "webrtc/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kLimits[] = {0, 1, 2, 7, 100, 60000, 60001, webrtc::kMaxDataChannelFrame};
  const std::size_t limit = kLimits[data[0] % std::size(kLimits)];
  webrtc::Reassembler r;
  net::Bytes expected;  // the pieces of the unfinished frame
  for (std::size_t at = 1; at + 2 <= size;) {
    std::size_t n = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    net::Bytes message(data + at, data + at + n);
    at += n;
    const bool well_formed = n > 0 && message[0] <= 1 && !(message[0] == 1 && n == 1) &&
                             expected.size() + n - 1 <= limit;
    if (n > 0) expected.insert(expected.end(), message.begin() + 1, message.end());
    const bool last = n > 0 && message[0] == 0;
    auto got = r.push(std::move(message), limit);
    if (!well_formed) {
      if (!got) std::abort();
      if (n == 0 ? !(got->ok() && !got->value()) : got->ok()) std::abort();
      if (r.pending() != 0) std::abort();
      expected.clear();
      continue;
    }
    if (!last) {
      if (got || r.pending() != expected.size()) std::abort();
      continue;
    }
    if (!got || !got->ok() || !got->value() || *got->value() != expected) std::abort();
    webrtc::Reassembler again;
    std::optional<bytes_codec::RecvResult> back;
    auto w = webrtc::write_fragments(expected, [&](net::Bytes m) {
      if (back || m.size() > webrtc::kFragmentPiece + 1) std::abort();
      back = again.push(std::move(m), limit);
      return net::Status<net::Error>{};
    });
    if (!w.status || !back || !back->ok() || *back->value() != expected) std::abort();
    expected.clear();
  }
  return 0;
}
