// A byte stream that plays a peer's side from a fuzz input: reads hand out the input in
// pieces of a chosen size, each piece after one "would block", and writes are kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net_common/asio.hpp"
#include "net_common/byte_stream.hpp"

namespace fuzzing {

class ScriptedStream final : public net::ByteStream {
 public:
  ScriptedStream(std::string script, std::size_t piece) : script_(std::move(script)), piece_(std::max<std::size_t>(piece, 1)) {}

  net::Task<std::error_code> wait_readable() override { co_return std::error_code(); }
  net::Task<std::error_code> wait_writable() override { co_return std::error_code(); }
  std::size_t read_some(std::span<std::uint8_t> into, std::error_code& ec) override {
    ec.clear();
    if (!before_read_done_) {
      before_read_done_ = true;
      if (before_read) before_read(script_, written);
    }
    if (closed_) {
      ec = std::make_error_code(std::errc::bad_file_descriptor);
      return 0;
    }
    if (block_next_ && at_ < script_.size()) {
      block_next_ = false;
      ec = std::make_error_code(std::errc::operation_would_block);
      return 0;
    }
    block_next_ = true;
    const std::size_t n = std::min({into.size(), piece_, script_.size() - at_});
    if (n) std::memcpy(into.data(), script_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::size_t write_some(std::span<const std::uint8_t> from, std::error_code& ec) override {
    ec.clear();
    if (closed_) {
      ec = std::make_error_code(std::errc::broken_pipe);
      return 0;
    }
    written.append(reinterpret_cast<const char*>(from.data()), from.size());
    return from.size();
  }
  void close() override { closed_ = true; }

  std::size_t consumed() const { return at_; }
  std::string_view script() const { return script_; }

  // Runs once, before the first read: it may rewrite the script from what was written.
  void (*before_read)(std::string& script, const std::string& written) = nullptr;
  std::string written;

 private:
  std::string script_;
  std::size_t piece_;
  std::size_t at_ = 0;
  bool block_next_ = true;
  bool before_read_done_ = false;
  bool closed_ = false;
};

// Runs the task on an event loop of its own to its end; what it throws is thrown here.
template <class T>
T run(net::Task<T> task) {
  net::asio::io_context io(1);
  std::optional<T> out;
  net::asio::co_spawn(
      io, [&]() -> net::Task<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

// The input's first byte chooses the piece size (1 to 255 bytes, or 64 KiB for 0); the
// rest is the script. A long script comes in at most about 256 pieces, so that one input
// does not spend the run on waits.
inline std::pair<std::size_t, std::string> split_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {1, std::string()};
  std::size_t piece = data[0] == 0 ? (64u << 10) : data[0];
  piece = std::max(piece, (size - 1) / 256);
  return {piece, std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace fuzzing
