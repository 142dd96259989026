// The frame format of every byte stream of the system (TCP carriers and local IPC
// sockets): a 1-to-4-byte little-endian length header whose two low bits give the
// header length minus one, followed by the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "net_common/byte_buffer.hpp"
#include "net_common/error.hpp"

namespace bytes_codec {

using net::ByteBuffer;
using net::Bytes;

inline constexpr std::size_t kMaxFrameLength = (std::size_t{1} << 30) - 1;
// The decoder never reserves more than this ahead of an announced payload.
inline constexpr std::size_t kMaxReserveAhead = 262144;

// Writes the shortest header for a payload of n < 2^30 bytes; returns its length.
std::size_t encode_header(std::size_t n, std::uint8_t (&out)[4]);

class FrameCodec {
 public:
  void set_max_packet_length(std::size_t n) { max_packet_length_ = n; }
  void set_raw(bool raw) { raw_ = raw; }

  // Appends one frame. "Overflow" (invalid input) for 2^30 bytes or more; the
  // destination is then left unchanged.
  net::IoStatus encode(std::span<const std::uint8_t> payload, ByteBuffer& dst) const;
  net::IoStatus encode(Bytes payload, ByteBuffer& dst) const {
    Bytes owned = std::move(payload);
    return encode(std::span<const std::uint8_t>(owned), dst);
  }

  // Appends the header of an n-byte frame and n bytes of room, returned for the
  // caller to fill (so a sealed payload is written straight into the buffer).
  net::IoResult<std::span<std::uint8_t>> encode_room(std::size_t n, ByteBuffer& dst) const;

  // A frame split off the front of `src`, nothing when none is complete yet, or
  // "Too big packet" (invalid data) for a header above the maximum.
  net::IoResult<std::optional<Bytes>> decode(ByteBuffer& src);
  // As decode(), but the complete frame stays at the front of `src` and only its
  // length is returned; the caller reads it there and then consumes it, so a frame
  // can be opened or copied out without an intermediate copy.
  net::IoResult<std::optional<std::size_t>> decode_length(ByteBuffer& src);

  // Payload bytes still missing for the frame in progress (0 in the header state).
  std::size_t missing(const ByteBuffer& src) const {
    return pending_ && *pending_ > src.size() ? *pending_ - src.size() : 0;
  }

 private:
  std::optional<std::size_t> pending_;  // payload state: length of the frame
  std::size_t max_packet_length_ = std::numeric_limits<std::size_t>::max();
  bool raw_ = false;
};

}  // namespace bytes_codec
