/*
 * Owns the worker threads that run WebRTC background work, and starts peer closes on them. The
 * process-wide runtime is created by the first call to io_runtime, through a replaceable builder,
 * and the outcome of that call, success or failure, is kept. Closing a peer spawns a detached
 * coroutine that holds the connection and its gate permit until the close has ended.
 */
#include "webrtc/io_runtime.hpp"

#include <pthread.h>

#include <latch>
#include <system_error>

#include "log/log.hpp"
#include "net_common/log_targets.hpp"

namespace webrtc {
namespace {

using net::log_target::kWebrtc;
using Builder = std::function<net::Result<std::unique_ptr<IoRuntime>, std::string>()>;

Builder& builder() {
  static Builder b = [] { return IoRuntime::build(kIoThreads, kIoThreadName); };
  return b;
}

// Both parameters are taken by value, so the coroutine frame keeps the connection alive across the
// suspension. The permit is released after a failed close too.
net::Task<void> close_task(std::shared_ptr<PeerConnection> peer, SendGate::Permit permit) {
  auto closed = co_await peer->close();
  if (!closed.ok()) KLOG_DEBUG(kWebrtc, "WebRTC close failed: {}", closed.error().text());
  permit.release();
}

void spawn_close(std::shared_ptr<PeerConnection> peer, SendGate::Permit permit) {
  IoRuntime* rt = io_runtime();
  if (!rt) return;  // the permit goes back as it is dropped here
  net::asio::co_spawn(rt->executor(), close_task(std::move(peer), std::move(permit)),
                      net::asio::detached);
}

}  // namespace

net::Result<std::unique_ptr<IoRuntime>, std::string> IoRuntime::build(std::size_t threads,
                                                                      std::string_view name) {
  std::unique_ptr<IoRuntime> rt(new IoRuntime());
  // Linux thread names hold 15 bytes.
  const std::string thread_name(name.substr(0, 15));
  // The runtime is handed out once every worker carries its name.
  std::latch named(static_cast<std::ptrdiff_t>(threads));
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      // The latch is captured by reference, which is sound because both ways out of the try block
      // wait on it before build returns. The context's address is stable since the runtime lives
      // on the heap.
      rt->threads_.emplace_back([ctx = &rt->context_, thread_name, &named] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        named.count_down();
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    // Counts down for the workers that never started, or the wait would hang. If the second of two
    // fails, one count comes from here and one from the running worker. Returning then destroys
    // the runtime, which joins that worker.
    for (std::size_t i = rt->threads_.size(); i < threads; ++i) named.count_down();
    named.wait();
    return net::fail(std::string(e.what()));
  }
  named.wait();
  return rt;
}

IoRuntime::~IoRuntime() {
  // The workers' run calls must return before the joins can finish. Stopping the context ends them
  // without waiting for queued work.
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

IoRuntime* io_runtime() {
  // Never destroyed: background tasks may still run while the process exits.
  static IoRuntime* const slot = [] () -> IoRuntime* {
    auto built = builder()();
    if (!built) {
      KLOG_ERROR(kWebrtc, "failed to build the WebRTC I/O runtime: {}", built.error());
      return nullptr;
    }
    return std::move(built).value().release();
  }();
  return slot;
}

net::Result<IoRuntime*, net::Error> require_io_runtime() {
  if (IoRuntime* rt = io_runtime()) return rt;
  return net::fail(net::Error(std::string(kRuntimeUnavailable)));
}

void close_peer_in_background(std::shared_ptr<PeerConnection> peer) {
  spawn_close(std::move(peer), SendGate::Permit());
}

void close_peer_holding_gate(std::shared_ptr<PeerConnection> peer, SendGate::Permit permit) {
  spawn_close(std::move(peer), std::move(permit));
}

namespace testing {
void set_io_runtime_builder(Builder b) { builder() = std::move(b); }
}  // namespace testing

}  // namespace webrtc
