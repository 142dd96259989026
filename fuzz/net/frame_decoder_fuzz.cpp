// The frame decoder over a byte stream cut at random points gives the same frames
// (and the same failure) as over the whole stream at once.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bytes_codec/frame_codec.hpp"

namespace {

// What one pass over the stream produced. After a failure left stays 0, so only the frames and the
// failure itself are compared then.
struct Outcome {
  std::vector<net::Bytes> frames;
  bool failed = false;
  std::size_t left = 0;
};

Outcome decode(const std::uint8_t* data, std::size_t size, const std::uint8_t* cuts, std::size_t ncuts,
               std::size_t max_packet) {
  bytes_codec::FrameCodec codec;
  codec.set_max_packet_length(max_packet);
  net::ByteBuffer in(64);
  Outcome out;
  std::size_t pos = 0, c = 0;
  while (pos < size && !out.failed) {
    std::size_t take = size - pos;
    // Each cut byte gives a piece of 1 to 64 bytes, and the cuts repeat in a cycle: 130 gives 1 +
    // 130 % 64 = 3. The 1 keeps the loop moving.
    if (ncuts) take = std::min<std::size_t>(take, 1 + cuts[c++ % ncuts] % 64);
    in.append({data + pos, take});
    pos += take;
    // One piece may complete several frames, so the buffer is drained until the codec reports none
    // ready.
    for (;;) {
      auto r = codec.decode(in);
      if (!r.ok()) {
        out.failed = true;
        break;
      }
      if (!r.value()) break;
      out.frames.push_back(std::move(*r.value()));
    }
  }
  out.left = out.failed ? 0 : in.size() + codec.missing(in);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t ncuts = data[0] % 16;
  if (size < 1 + ncuts) return 0;
  const std::uint8_t* cuts = data + 1;
  // data[1] also serves as the first cut byte or, when there are no cuts, as the first byte of the
  // stream.
  std::size_t max_packet = data[1] & 1 ? 4096 : SIZE_MAX;
  const std::uint8_t* stream = data + 1 + ncuts;
  std::size_t n = size - 1 - ncuts;
  Outcome whole = decode(stream, n, nullptr, 0, max_packet);
  Outcome split = decode(stream, n, cuts, ncuts, max_packet);
  if (whole.frames != split.frames || whole.failed != split.failed) std::abort();
  if (!whole.failed && whole.left != split.left) std::abort();
  // Every frame encodes and decodes back to itself.
  bytes_codec::FrameCodec codec;
  // All frames are written back to back before the first is read, so a wrong boundary in one would
  // spoil those after it.
  net::ByteBuffer buf;
  for (const auto& f : whole.frames)
    if (!codec.encode(f, buf)) std::abort();
  for (const auto& f : whole.frames) {
    auto r = codec.decode(buf);
    if (!r.ok() || !r.value() || *r.value() != f) std::abort();
  }
  return 0;
}
