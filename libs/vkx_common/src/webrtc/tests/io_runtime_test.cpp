// The WebRTC I/O runtime: its threads as the kernel names them, a runtime that cannot
// be built, and the background closes with and without the send gate.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include "support/child_process.hpp"
#include "log/capture.hpp"
#include "webrtc/io_runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = net::asio;

// The names of this process's threads, from /proc/self/task/<tid>/comm.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(f, n)) names.push_back(n);
  }
  closedir(d);
  return names;
}

// A peer connection whose close waits until the test lets it finish.
class HeldPeer final : public webrtc::PeerConnection {
 public:
  std::promise<void> started;
  std::promise<void> finish;
  std::shared_future<void> finish_future = finish.get_future().share();
  bool fail = false;
  std::atomic<int> closes{0};

  net::Task<net::Status<net::Error>> close() override {
    ++closes;
    started.set_value();
    finish_future.wait();  // blocks one of the runtime's two workers, as a slow stack would
    if (fail) co_return net::fail(net::Error("stack refused"));
    co_return net::Status<net::Error>{};
  }
};

TEST(IoRuntime, TwoWorkersNamedWebrtcIoWhateverTheCores) {
  auto status = korvane::testing::run_in_child([] {
    webrtc::IoRuntime* rt = webrtc::io_runtime();
    if (!rt || webrtc::io_runtime() != rt) return 1;
    int named = 0;
    for (const auto& n : thread_names()) named += n == "webrtc-io";
    return named == 2 ? 0 : 10 + named;
  });
  EXPECT_EQ(status, 0);
}

TEST(IoRuntime, FailedBuildIsLoggedOnceAndNeverRetried) {
  auto out = korvane::testing::run_in_child([]() -> std::string {
    klog::ScopedCapture capture;
    int builds = 0;
    webrtc::testing::set_io_runtime_builder([&]() -> net::Result<std::unique_ptr<webrtc::IoRuntime>, std::string> {
      ++builds;
      return net::fail(std::string("Resource temporarily unavailable"));
    });
    std::string r;
    for (int i = 0; i < 3; ++i) {
      auto rt = webrtc::require_io_runtime();
      r += rt.ok() ? "ok;" : rt.error().text() + ";";
    }
    // Without a runtime a held permit goes straight back.
    auto gate = webrtc::SendGate::make(asio::system_executor());
    webrtc::close_peer_holding_gate(std::make_shared<HeldPeer>(), gate->try_acquire());
    r += gate->try_acquire() ? "free;" : "held;";
    r += "builds=" + std::to_string(builds) + ";";
    for (const auto& l : capture.lines())
      r += std::string(klog::level_name(l.level)) + " " + l.target + " " + l.message + ";";
    return r;
  });
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.text,
            "WebRTC I/O runtime unavailable;WebRTC I/O runtime unavailable;WebRTC I/O runtime unavailable;"
            "free;builds=1;"
            "ERROR vkx_common::webrtc failed to build the WebRTC I/O runtime: Resource temporarily unavailable;");
}

TEST(IoRuntime, BackgroundCloseLogsAFailureAtDebugLevel) {
  klog::ScopedCapture capture;
  auto peer = std::make_shared<HeldPeer>();
  peer->fail = true;
  auto started = peer->started.get_future();
  webrtc::close_peer_in_background(peer);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  peer->finish.set_value();
  // The task drops its reference when it ends; wait for that, bounded.
  for (int i = 0; i < 2000 && peer.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.use_count(), 1);
  auto lines = capture.matching("WebRTC close failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, klog::Level::Debug);
  EXPECT_EQ(lines[0].message, "WebRTC close failed: stack refused");
}

TEST(IoRuntime, GateHoldingCloseKeepsTheNextSendWaiting) {
  asio::io_context caller;
  auto gate = webrtc::SendGate::make(caller.get_executor());
  auto peer = std::make_shared<HeldPeer>();
  auto started = peer->started.get_future();

  webrtc::SendGate::Permit first = gate->try_acquire();
  ASSERT_TRUE(first);
  webrtc::close_peer_holding_gate(peer, std::move(first));
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);

  bool second_sent = false;
  asio::co_spawn(caller, [&]() -> net::Task<void> {
    auto p = co_await gate->acquire();
    second_sent = true;
  }, asio::detached);
  caller.poll();
  EXPECT_FALSE(second_sent) << "a send passed the gate while the close held it";
  EXPECT_FALSE(gate->try_acquire());

  peer->finish.set_value();
  for (int i = 0; i < 2000 && !second_sent; ++i) {
    caller.run_for(10ms);
    caller.restart();
  }
  EXPECT_TRUE(second_sent);
  EXPECT_EQ(peer->closes, 1);
}

}  // namespace
