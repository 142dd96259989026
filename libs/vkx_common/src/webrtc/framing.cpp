/*
 * Splits a frame into header-prefixed messages for a writer callback, and joins such messages back
 * into frames. Sending keeps no state between calls, while Reassembler holds the pieces of one
 * unfinished frame across calls to push. Its errors go through fail, which drops those pieces so
 * that the next message starts a new frame.
 */
#include "webrtc/framing.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace webrtc {

FragmentsWritten write_fragments(std::span<const std::uint8_t> payload, const MessageWriter& write) {
  if (payload.size() > kMaxDataChannelFrame) {
    return {net::fail(net::Error(net::IoError{net::IoKind::InvalidInput, "Overflow"})), false};
  }
  const std::size_t len = payload.size();
  std::size_t offset = 0;
  for (;;) {
    // The strict comparison keeps an exact multiple from producing an empty last fragment: 60,000
    // bytes go out as one message, 60,001 as two. An empty payload still sends one message, a lone
    // FRAG_END header.
    const bool more = offset + kFragmentPiece < len;
    const std::size_t end = more ? offset + kFragmentPiece : len;
    Bytes message(end - offset + 1);
    message[0] = more ? FRAG_MORE : FRAG_END;
    std::copy(payload.begin() + static_cast<std::ptrdiff_t>(offset),
              payload.begin() + static_cast<std::ptrdiff_t>(end), message.begin() + 1);
    // A non-zero offset means an earlier fragment was already written, so the peer may hold part
    // of this frame. A failure on the first fragment does not ask for a close.
    if (auto st = write(std::move(message)); !st) return {std::move(st), offset > 0};
    if (!more) return {};
    offset = end;
  }
}

bytes_codec::RecvResult Reassembler::fail(net::IoKind kind, std::string text) {
  reassembly_.clear();
  return net::fail(net::IoError{kind, std::move(text)});
}

std::optional<bytes_codec::RecvResult> Reassembler::push(Bytes message, std::size_t max_frame_size) {
  const std::size_t n = message.size();
  if (n == 0) {
    reassembly_.clear();
    return bytes_codec::RecvResult(std::optional<Bytes>{});
  }
  if (n > kMaxReadMessage) {
    return fail(net::IoKind::Other, "data channel read error: message of " + std::to_string(n) +
                                        " bytes is longer than " + std::to_string(kMaxReadMessage));
  }
  const std::uint8_t h = message[0];
  if (h > FRAG_MORE) {
    return fail(net::IoKind::InvalidData,
                "WebRTC fragment header " + std::to_string(h) + " is neither FRAG_END nor FRAG_MORE");
  }
  // Refusing empty continuations means each FRAG_MORE message brings the frame closer to the size
  // limit. A bare FRAG_END is accepted and simply completes what is pending.
  if (h == FRAG_MORE && n == 1) {
    return fail(net::IoKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload");
  }
  // Checked before the piece is stored: the limit holds at the fragment crossing it.
  if (reassembly_.size() + (n - 1) > max_frame_size) {
    return fail(net::IoKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size");
  }
  const std::span<const std::uint8_t> piece(message.data() + 1, n - 1);
  if (h == FRAG_MORE) {
    reassembly_.insert(reassembly_.end(), piece.begin(), piece.end());
    return std::nullopt;
  }
  if (reassembly_.empty()) {
    // A frame in one fragment is handed on in its own message buffer.
    message.erase(message.begin());
    return bytes_codec::RecvResult(std::optional<Bytes>(std::move(message)));
  }
  reassembly_.insert(reassembly_.end(), piece.begin(), piece.end());
  // The exchange leaves the member empty, ready for the next frame, while the joined bytes move
  // out without a copy.
  Bytes frame = std::exchange(reassembly_, Bytes{});
  return bytes_codec::RecvResult(std::optional<Bytes>(std::move(frame)));
}

}  // namespace webrtc
