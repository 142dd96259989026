/*
 * Turns the non-blocking calls of a ByteStream into awaiting ones: try first, wait only when the
 * call would block, then try again. PrefixedStream puts bytes that were already read in front of
 * another stream and owns both; writes go straight to the inner stream.
 */
#include "proxy/io.hpp"

#include <algorithm>
#include <cstring>

namespace proxy {

net::Task<net::IoResult<std::size_t>> read_some(net::ByteStream& io, std::span<std::uint8_t> into) {
  for (;;) {
    std::error_code ec;
    std::size_t n = io.read_some(into, ec);
    if (!ec) co_return n;
    if (!net::would_block(ec)) co_return net::fail(net::IoError::from_system(ec));
    ec = co_await io.wait_readable();
    if (ec) co_return net::fail(net::IoError::from_system(ec));
  }
}

net::Task<net::IoStatus> read_exact(net::ByteStream& io, std::span<std::uint8_t> into) {
  std::size_t off = 0;
  while (off < into.size()) {
    auto n = co_await read_some(io, into.subspan(off));
    if (!n) co_return net::fail(n.take_error());
    // Nothing more will come after a 0, so going on would loop without filling the rest.
    if (*n == 0) co_return net::fail(net::IoError{net::IoKind::InvalidData, "unexpected end of file"});
    off += *n;
  }
  co_return net::IoStatus{};
}

net::Task<net::IoStatus> write_all(net::ByteStream& io, std::span<const std::uint8_t> from) {
  std::size_t off = 0;
  while (off < from.size()) {
    std::error_code ec;
    std::size_t n = io.write_some(from.subspan(off), ec);
    if (ec && !net::would_block(ec)) co_return net::fail(net::IoError::from_system(ec));
    if (!ec && n == 0) co_return net::fail(net::IoError{net::IoKind::Other, "failed to write whole buffer"});
    // Added before the wait, so that bytes reported along with a would-block are not sent twice.
    off += n;
    if (ec) {
      ec = co_await io.wait_writable();
      if (ec) co_return net::fail(net::IoError::from_system(ec));
    }
  }
  co_return net::IoStatus{};
}

net::Task<std::error_code> PrefixedStream::wait_readable() {
  // Buffered bytes are ready now; waiting on the inner stream could hang although there is data to
  // read.
  if (!prefix_.empty()) co_return std::error_code{};
  co_return co_await inner_->wait_readable();
}

std::size_t PrefixedStream::read_some(std::span<std::uint8_t> into, std::error_code& ec) {
  if (prefix_.empty()) return inner_->read_some(into, ec);
  ec.clear();
  // A small buffer takes part of the prefix: 100 buffered bytes and room for 40 leave 60 for the
  // next read.
  std::size_t n = std::min(into.size(), prefix_.size());
  std::memcpy(into.data(), prefix_.data(), n);
  prefix_.consume(n);
  return n;
}

}  // namespace proxy
