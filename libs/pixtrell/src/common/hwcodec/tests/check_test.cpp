// The probe's child side against a real main channel served in this process: what
// it sends for each platform answer, and its status when nobody serves the channel.
#include <gtest/gtest.h>

#include <utility>  // before Asio's awaitable.hpp
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <limits>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "ipc/hooks/services.hpp"
#include "log/capture.hpp"
#include "ipc/server/server.hpp"
#include "pixtrell/common/hwcodec/check.hpp"
#include "pixtrell/common/hwcodec/testing.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using hwcodec::CodecFormat;
using hwcodec::CodecInfo;
using hwcodec::HwDeviceType;
using hwcodec::PlatformCodecs;
namespace asio = boost::asio;

// The record store's end of the handler: every payload it is handed.
class Payloads : public ipc::hooks::Defaults {
 public:
  // The lock is needed because MainChannel runs its io_context on a thread of its own while the
  // test thread reads the list in nth().
  void save_hwcodec_config(const std::string& json) override {
    std::lock_guard lock(m_);
    saved_.push_back(json);
  }
  // The n-th payload (from 1), waited for (bounded).
  std::optional<std::string> nth(std::size_t n) {
    // 1000 tries of 10 ms give about ten seconds; after that the caller gets nullopt, which fails
    // the comparison with an expected text.
    for (int i = 0; i < 1000; ++i) {
      {
        // Held for the check alone and released before the sleep, so that a save is not kept out
        // while this waits.
        std::lock_guard lock(m_);
        if (saved_.size() >= n) return saved_[n - 1];
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex m_;
  std::vector<std::string> saved_;
};

// The main channel of this test's user, served on a thread of its own.
class MainChannel {
 public:
  MainChannel() {
    // Spawned before the thread starts, since run() returns at once on a context without work.
    asio::co_spawn(ctx_, ipc::accept_loop(""), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
    // Bounded wait until the listener is bound.
    for (int i = 0; i < 1000 && !std::filesystem::exists(config::ipc_path("")); ++i) std::this_thread::sleep_for(10ms);
  }
  ~MainChannel() {
    // stop() makes run() return even with the accept loop pending; a join without it could wait
    // forever.
    ctx_.stop();
    thread_.join();
  }

 private:
  asio::io_context ctx_{1};
  std::thread thread_;
};

std::string lines(const klog::ScopedCapture& log) {
  std::string out;
  for (const auto& l : log.lines()) out += l.message + "\n";
  return out;
}

class CheckChild : public ::testing::Test {
 protected:
  void SetUp() override { hwcodec::testing::reset_process_state(); }
  void TearDown() override {
    hwcodec::set_codec_detector(before_);
    ipc::hooks::restore_defaults();
    hwcodec::testing::reset_process_state();
  }
  korvane::testing::TempHome home;
  // Installed while the fixture is built, so a test that sets no detector gets an empty answer
  // whatever the machine has. The detector it replaced is kept for TearDown.
  hwcodec::CodecDetector before_ = hwcodec::set_codec_detector([] { return PlatformCodecs{}; });
};

// Each answer goes through the whole path from detector to check to channel to hook. The second
// one shows that a signature of 2^64-1 keeps all its digits, that a quote in a name is escaped,
// and that neither a set nor an unset mc_name is sent.
TEST_F(CheckChild, SendsTheRecordOfThePlatformsAnswer) {
  struct Case {
    std::string_view name;
    PlatformCodecs answer;
    std::string sent;
  } cases[] = {
      {"no hardware codec", {}, R"({"signature":0,"ram_encode":[],"ram_decode":[]})"},
      {"an encoder and a decoder",
       {std::numeric_limits<std::uint64_t>::max(),
        {CodecInfo{"h264_vaapi", std::string("mc"), CodecFormat::H264, 0, HwDeviceType::AV_HWDEVICE_TYPE_VAAPI}},
        {CodecInfo{"av1 \"q\"", std::nullopt, CodecFormat::AV1, -3, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN}}},
       R"({"signature":18446744073709551615,"ram_encode":[{"name":"h264_vaapi","format":"H264","priority":0,)"
       R"("hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}],"ram_decode":[{"name":"av1 \"q\"","format":"AV1","priority":-3,)"
       R"("hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}]})"},
  };
  auto payloads = std::make_shared<Payloads>();
  // Set before the channel opens, so the first record already reaches this hook.
  ipc::hooks::set_reachability(payloads);
  MainChannel channel;
  // Runs on across the cases because the payloads pile up in one list: the first case waits for
  // payload 1, the second for payload 2.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hwcodec::set_codec_detector([answer = c.answer] { return answer; });
    klog::ScopedCapture log;
    EXPECT_EQ(hwcodec::check_hwcodec_config(), 0) << lines(log);
    EXPECT_EQ(payloads->nth(++n), c.sent);
  }
}

TEST_F(CheckChild, TheDefaultPlatformAnswersNone) {
  // Puts back the detector that the fixture replaced, which is the one under test here.
  hwcodec::set_codec_detector(before_);
  EXPECT_EQ(hwcodec::detect_hwcodec_config(), hwcodec::HwCodecConfig{});
}

// No MainChannel is made, so the check has nobody to hand its record to and returns 1 instead of
// 0.
TEST_F(CheckChild, NobodyOnTheMainChannelEndsWithStatusOne) {
  EXPECT_EQ(hwcodec::check_hwcodec_config(), 1);
}

}  // namespace
