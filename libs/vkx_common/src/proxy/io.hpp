// Awaiting reads and writes over a ByteStream, and the stream that hands out the
// bytes a proxy sent after its answer before reading on.
#pragma once

#include <memory>
#include <span>

#include "net_common/byte_buffer.hpp"
#include "net_common/byte_stream.hpp"
#include "net_common/error.hpp"

namespace proxy {

// Reads what is there, waiting until something is; 0 means end of stream.
net::Task<net::IoResult<std::size_t>> read_some(net::ByteStream& io, std::span<std::uint8_t> into);
// Fills `into` whole; the end of stream first is "unexpected end of file".
net::Task<net::IoStatus> read_exact(net::ByteStream& io, std::span<std::uint8_t> into);
// A write that makes no progress fails with "failed to write whole buffer".
net::Task<net::IoStatus> write_all(net::ByteStream& io, std::span<const std::uint8_t> from);

class PrefixedStream final : public net::ByteStream {
 public:
  PrefixedStream(std::unique_ptr<net::ByteStream> inner, net::ByteBuffer prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  net::Task<std::error_code> wait_readable() override;
  net::Task<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  std::size_t read_some(std::span<std::uint8_t> into, std::error_code& ec) override;
  std::size_t write_some(std::span<const std::uint8_t> from, std::error_code& ec) override {
    return inner_->write_some(from, ec);
  }
  void close() override { inner_->close(); }

  std::size_t buffered() const { return prefix_.size(); }

 private:
  std::unique_ptr<net::ByteStream> inner_;
  net::ByteBuffer prefix_;
};

}  // namespace proxy
