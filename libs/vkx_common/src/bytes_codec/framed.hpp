// A framed connection over any ByteStream (TCP, a proxy tunnel, a Unix socket):
// the codec, the read and write buffers and the reader's state live here, so a
// receive or send abandoned at a deadline loses nothing.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "bytes_codec/frame_codec.hpp"
#include "net_common/byte_stream.hpp"
#include "net_common/deadline.hpp"

namespace bytes_codec {

// A frame, nothing (end of stream), or an I/O error.
using RecvResult = net::IoResult<std::optional<Bytes>>;

class Framed {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;
  explicit Framed(std::unique_ptr<net::ByteStream> io);

  // The next frame. When the stream ends inside a frame: "bytes remaining on
  // stream"; after that, and after any read or codec error, nothing.
  net::Task<RecvResult> next();
  // As next(), or no value when the deadline passes first.
  net::Task<std::optional<RecvResult>> next_until(net::Deadline deadline);

  // As next() and next_until(), but the frame is left at the front of the read
  // buffer and only its length is returned: read it with frame(n), then drop it
  // with consume(n) before the next receive.
  using Ready = net::IoResult<std::optional<std::size_t>>;
  net::Task<Ready> ready() { return ready_impl(std::nullopt); }
  net::Task<std::optional<Ready>> ready_until(net::Deadline deadline);
  std::span<const std::uint8_t> frame(std::size_t n) const { return read_.bytes().first(n); }
  void consume(std::size_t n) { read_.consume(n); }

  // Encodes one frame and flushes the write buffer. With a deadline, a time-out
  // fails with "deadline has elapsed" and the unwritten bytes stay buffered for the
  // next flush, keeping the framing intact.
  net::Task<net::IoStatus> send(std::span<const std::uint8_t> payload,
                                std::optional<net::Deadline> deadline = std::nullopt);
  // As send(), with the payload written by `fill` into n bytes of the write buffer.
  template <class Fill>
  net::Task<net::IoStatus> send_with(std::size_t n, Fill fill, std::optional<net::Deadline> deadline) {
    auto room = codec_.encode_room(n, write_);
    if (!room) co_return net::fail(room.take_error());
    fill(room.value());
    co_return co_await flush(deadline);
  }
  net::Task<net::IoStatus> flush(std::optional<net::Deadline> deadline = std::nullopt);

  FrameCodec& codec() { return codec_; }
  net::ByteStream& io() { return *io_; }
  const ByteBuffer& read_buffer() const { return read_; }
  const ByteBuffer& write_buffer() const { return write_; }

 private:
  net::Task<Ready> ready_impl(std::optional<net::Deadline> deadline, bool* timed_out = nullptr);
  RecvResult take(Ready r);

  FrameCodec codec_;
  std::unique_ptr<net::ByteStream> io_;
  ByteBuffer read_;
  ByteBuffer write_;
  bool ended_ = false;
};

}  // namespace bytes_codec
