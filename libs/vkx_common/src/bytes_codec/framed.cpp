/*
 * Carries frames over a non-blocking byte stream, as coroutines. Receiving loops over decoding
 * what is buffered, reading more, and waiting for readability only when a read would block; take()
 * then moves the finished frame out of the read buffer. Sending encodes into the write buffer and
 * flushes it. Partial data stays in the buffers when a deadline passes, so a later call resumes
 * where the last one stopped.
 */
#include "bytes_codec/framed.hpp"

#include <algorithm>

namespace bytes_codec {

namespace {
const net::IoError kBytesRemaining{net::IoKind::Other, "bytes remaining on stream"};
}

Framed::Framed(std::unique_ptr<net::ByteStream> io)
    : io_(std::move(io)), read_(kInitialCapacity), write_(kInitialCapacity) {}

net::Task<RecvResult> Framed::next() { co_return take(co_await ready_impl(std::nullopt)); }

net::Task<std::optional<RecvResult>> Framed::next_until(net::Deadline deadline) {
  auto r = co_await ready_until(deadline);
  if (!r) co_return std::nullopt;
  co_return std::optional<RecvResult>(take(std::move(*r)));
}

RecvResult Framed::take(Ready r) {
  if (!r) return net::fail(r.take_error());
  if (!r.value()) return std::optional<Bytes>();
  return std::optional<Bytes>(read_.take_front(*r.value()));
}

net::Task<std::optional<Framed::Ready>> Framed::ready_until(net::Deadline deadline) {
  bool timed_out = false;
  Ready r = co_await ready_impl(deadline, &timed_out);
  if (timed_out) co_return std::nullopt;
  co_return std::optional<Ready>(std::move(r));
}

net::Task<Framed::Ready> Framed::ready_impl(std::optional<net::Deadline> deadline, bool* timed_out) {
  using Length = std::optional<std::size_t>;
  // After an end or an error, further calls report a plain end of stream and do not touch the
  // stream again.
  if (ended_) co_return Length();
  for (;;) {
    // Decoding comes before reading, because one read may have brought several frames.
    auto decoded = codec_.decode_length(read_);
    if (!decoded) {
      ended_ = true;
      co_return net::fail(decoded.take_error());
    }
    if (decoded.value()) co_return decoded.value();

    // A read of 0 bytes without an error counts as end of stream below, so the buffer must have
    // room before reading.
    if (read_.spare() == 0) {
      std::size_t missing = codec_.missing(read_);
      // Asks for the missing bytes, but at least the initial capacity and at most the larger of
      // that and the present capacity, so the buffer grows with the data received and not with the
      // length announced.
      read_.reserve(std::clamp<std::size_t>(missing, kInitialCapacity,
                                            std::max(read_.capacity(), kInitialCapacity)));
    }
    std::error_code ec;
    std::size_t n = io_->read_some(read_.writable(), ec);
    if (!ec && n > 0) {
      read_.commit(n);
      continue;
    }
    if (!ec) {  // end of stream
      ended_ = true;
      // A header whose payload never came is an unfinished frame too.
      if (read_.empty() && codec_.missing(read_) == 0) co_return Length();
      co_return net::fail(kBytesRemaining);
    }
    if (!net::would_block(ec)) {
      ended_ = true;
      co_return net::fail(net::IoError::from_system(ec));
    }
    if (deadline) {
      // An empty length alone would look like the end of the stream, so a timeout is told apart by
      // the flag. ended_ stays false, and the next call can go on.
      if (net::Clock::now() >= *deadline) {
        *timed_out = true;
        co_return Length();
      }
      auto waited = co_await net::time_limited(*deadline, io_->wait_readable());
      if (!waited) {
        *timed_out = true;
        co_return Length();
      }
      ec = *waited;
    } else {
      ec = co_await io_->wait_readable();
    }
    if (ec) {
      ended_ = true;
      co_return net::fail(net::IoError::from_system(ec));
    }
  }
}

net::Task<net::IoStatus> Framed::send(std::span<const std::uint8_t> payload,
                                      std::optional<net::Deadline> deadline) {
  // The frame goes behind any bytes an earlier, timed-out flush left, so the order on the stream
  // holds.
  auto st = codec_.encode(payload, write_);
  if (!st) co_return st;
  co_return co_await flush(deadline);
}

net::Task<net::IoStatus> Framed::flush(std::optional<net::Deadline> deadline) {
  while (!write_.empty()) {
    std::error_code ec;
    std::size_t n = io_->write_some(write_.bytes(), ec);
    if (!ec) {
      // A write may take only part of the bytes; the rest stays at the front for the next round.
      write_.consume(n);
      continue;
    }
    if (!net::would_block(ec)) co_return net::fail(net::IoError::from_system(ec));
    // The deadline matters only once the stream would block; bytes it accepts at once are sent
    // even when the deadline has passed.
    if (deadline) {
      auto waited = co_await net::time_limited(*deadline, io_->wait_writable());
      if (!waited) co_return net::fail(net::IoError::timed_out());
      ec = *waited;
    } else {
      ec = co_await io_->wait_writable();
    }
    if (ec) co_return net::fail(net::IoError::from_system(ec));
  }
  co_return net::IoStatus{};
}

}  // namespace bytes_codec
