/*
 * Writes and reads length-prefixed frames, or passes bytes through unframed in raw mode. Decoding
 * has two states: a header is consumed as soon as it is complete and its length kept in pending_,
 * then later calls wait until that many payload bytes are buffered.
 */
#include "bytes_codec/frame_codec.hpp"

#include <algorithm>

namespace bytes_codec {

std::size_t encode_header(std::size_t n, std::uint8_t (&out)[4]) {
  // Two bits of the header hold its length, leaving 6, 14, 22 or 30 for n. For n = 64, len is 2
  // and h is 64 * 4 + 1 = 257, written as 01 01.
  std::size_t len = n < 0x40 ? 1 : n < 0x4000 ? 2 : n < 0x400000 ? 3 : 4;
  std::uint32_t h = static_cast<std::uint32_t>(n * 4 + (len - 1));
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return len;
}

net::IoStatus FrameCodec::encode(std::span<const std::uint8_t> payload, ByteBuffer& dst) const {
  if (raw_) {
    dst.append(payload);
    return {};
  }
  if (payload.size() > kMaxFrameLength) return net::fail(net::IoError{net::IoKind::InvalidInput, "Overflow"});
  std::uint8_t head[4];
  std::size_t len = encode_header(payload.size(), head);
  dst.reserve(len + payload.size());
  dst.append({head, len});
  dst.append(payload);
  return {};
}

net::IoResult<std::span<std::uint8_t>> FrameCodec::encode_room(std::size_t n, ByteBuffer& dst) const {
  std::uint8_t head[4];
  std::size_t len = 0;
  if (!raw_) {
    if (n > kMaxFrameLength) return net::fail(net::IoError{net::IoKind::InvalidInput, "Overflow"});
    len = encode_header(n, head);
  }
  // Reserving for header and payload together comes before the span is taken; the span is good
  // only until dst next changes its storage.
  dst.reserve(len + n);
  dst.append({head, len});
  std::span<std::uint8_t> room = dst.writable().subspan(0, n);
  dst.commit(n);
  return room;
}

net::IoResult<std::optional<Bytes>> FrameCodec::decode(ByteBuffer& src) {
  auto n = decode_length(src);
  if (!n) return net::fail(n.take_error());
  if (!n.value()) return std::optional<Bytes>();
  return std::optional<Bytes>(src.take_front(*n.value()));
}

net::IoResult<std::optional<std::size_t>> FrameCodec::decode_length(ByteBuffer& src) {
  using Length = std::optional<std::size_t>;
  if (raw_) {
    if (src.empty()) return Length();
    return Length(src.size());
  }
  if (!pending_) {
    if (src.empty()) return Length();
    std::size_t len = (src[0] & 3u) + 1;
    if (src.size() < len) return Length();
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < len; ++i) h |= std::uint32_t{src[i]} << (8 * i);
    std::size_t n = h >> 2;
    // Checked before the header is consumed, so a refused header stays in src.
    if (n > max_packet_length_)
      return net::fail(net::IoError{net::IoKind::InvalidData, "Too big packet"});
    src.consume(len);
    // An announced length alone claims limited memory: for n = 1000000 with 1000 bytes buffered,
    // 999000 are missing but 262144 are reserved.
    std::size_t ahead = std::min(n - std::min(n, src.size()), kMaxReserveAhead);
    if (src.spare() < ahead) src.reserve(ahead);
    pending_ = n;
  }
  if (src.size() < *pending_) return Length();
  std::size_t n = *pending_;
  // Back to the header state while the payload is still in src: the caller must consume those n
  // bytes before the next call, or they would be read as a header.
  pending_.reset();
  return Length(n);
}

}  // namespace bytes_codec
