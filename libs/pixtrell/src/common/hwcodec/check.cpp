#include "pixtrell/common/hwcodec/check.hpp"

#include <utility>  // before Asio's awaitable.hpp
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>

#include "ipc/connection.hpp"
#include "log/log.hpp"

namespace hwcodec {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "pixtrell::common::hwcodec";

struct Detector {
  std::mutex m;
  CodecDetector detect = [] { return PlatformCodecs{}; };
};
Detector& detector() {
  static Detector d;
  return d;
}

asio::awaitable<int> deliver(std::string json) {
  auto conn = co_await ipc::connect(kCheckConnectLimitMs, "");
  if (!conn) {
    KLOG_ERROR(kTarget, "Failed to connect to the main channel for the hwcodec config: {}", conn.error());
    co_return 1;
  }
  // Built before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  ipc::data::HwCodecConfig message;
  message.c = std::move(json);
  const ipc::Data data(std::move(message));
  auto sent = co_await conn->send(data);
  if (!sent) {
    KLOG_ERROR(kTarget, "Failed to send the hwcodec config: {}", sent.error());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

CodecDetector set_codec_detector(CodecDetector d) {
  std::lock_guard lock(detector().m);
  return std::exchange(detector().detect, std::move(d));
}

HwCodecConfig detect_hwcodec_config() {
  CodecDetector detect;
  {
    std::lock_guard lock(detector().m);
    detect = detector().detect;
  }
  PlatformCodecs found = detect();
  return HwCodecConfig{found.signature, std::move(found.encoders), std::move(found.decoders)};
}

int check_hwcodec_config() {
  auto record = detect_hwcodec_config();
  KLOG_INFO(kTarget, "hwcodec check: {} encoders, {} decoders", record.ram_encode.size(), record.ram_decode.size());
  asio::io_context runtime(1);
  int status = 1;
  asio::co_spawn(runtime, deliver(HwCodecConfig::to_json(record)), [&](std::exception_ptr e, int s) {
    if (!e) status = s;
  });
  runtime.run();
  return status;
}

}  // namespace hwcodec
