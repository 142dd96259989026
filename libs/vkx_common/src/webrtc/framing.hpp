// Frames over a WebRTC data channel. A frame travels as a sequence of messages, each
// one fragment: a header byte (FRAG_END: the last fragment of its frame, FRAG_MORE:
// more follow) and the next piece of at most 60,000 bytes. The peer joins the pieces
// back in order; the channel is ordered and fully reliable, so nothing is numbered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "bytes_codec/framed.hpp"
#include "net_common/byte_buffer.hpp"
#include "net_common/error.hpp"

namespace webrtc {

using net::Bytes;

inline constexpr std::uint8_t FRAG_END = 0;
inline constexpr std::uint8_t FRAG_MORE = 1;
inline constexpr std::size_t kFragmentPiece = 60000;
// Largest frame a send takes, and the initial receive limit.
inline constexpr std::size_t kMaxDataChannelFrame = (std::size_t{1} << 30) - 1;
// The longest message a receive reads; the stack never delivers more.
inline constexpr std::size_t kMaxReadMessage = 65536;

// Writes one message; its error is returned by `write_fragments` unchanged.
using MessageWriter = std::function<net::Status<net::Error>(Bytes message)>;

struct FragmentsWritten {
  net::Status<net::Error> status;
  // A write failed after an earlier fragment of the frame went out: the channel
  // holds a partial frame and the peer connection must be closed.
  bool needs_close = false;
};

// Writes `payload` as its fragments, each copied once into its own message.
FragmentsWritten write_fragments(std::span<const std::uint8_t> payload, const MessageWriter& write);

// Joins received fragments into frames. It keeps an unfinished frame between
// messages, so a receive abandoned between two fragments loses nothing.
class Reassembler {
 public:
  // One received message. No value: the frame goes on in the next message. Else a
  // frame, nothing (the channel ended: an empty message), or an error; on every
  // outcome but a frame the unfinished frame is dropped.
  std::optional<bytes_codec::RecvResult> push(Bytes message, std::size_t max_frame_size);

  // Drops an unfinished frame (after a read error).
  void reset() { reassembly_.clear(); }
  std::size_t pending() const { return reassembly_.size(); }

 private:
  bytes_codec::RecvResult fail(net::IoKind kind, std::string text);

  Bytes reassembly_;
};

}  // namespace webrtc
