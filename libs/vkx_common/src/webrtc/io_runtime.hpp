// The WebRTC I/O runtime: two worker threads named "webrtc-io", built on first use
// and kept for the life of the process. WebRTC set-ups and the background closes of
// peer connections run there, whatever runtime their callers use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/send_gate.hpp"

namespace webrtc {

inline constexpr std::string_view kIoThreadName = "webrtc-io";
inline constexpr std::size_t kIoThreads = 2;
inline constexpr std::string_view kRuntimeUnavailable = "WebRTC I/O runtime unavailable";

class IoRuntime {
 public:
  // Starts `threads` workers named `name`; the error text says why it could not.
  static net::Result<std::unique_ptr<IoRuntime>, std::string> build(std::size_t threads,
                                                                   std::string_view name);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  net::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  IoRuntime() : work_(net::asio::make_work_guard(context_)) {}

  net::asio::io_context context_;
  net::asio::executor_work_guard<net::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process's runtime, or null when building it failed (logged once; never retried).
IoRuntime* io_runtime();
// As io_runtime(), failing with "WebRTC I/O runtime unavailable".
net::Result<IoRuntime*, net::Error> require_io_runtime();

// Closes `peer` on the runtime without waiting; a failure is logged at debug level.
void close_peer_in_background(std::shared_ptr<PeerConnection> peer);
// The same, giving `permit` back to its gate only once the close has ended.
void close_peer_holding_gate(std::shared_ptr<PeerConnection> peer, SendGate::Permit permit);

namespace testing {
// Replaces how the process's runtime is built; only before its first use.
void set_io_runtime_builder(
    std::function<net::Result<std::unique_ptr<IoRuntime>, std::string>()> builder);
}  // namespace testing

}  // namespace webrtc
