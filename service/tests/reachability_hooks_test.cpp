// The handler's hardware-codec arms reach the record through the hooks the daemon
// installs, and the other reachability services stay as they were.
#include "feature_hooks.hpp"

#include "config/config.hpp"
#include "ipc/hooks/services.hpp"
#include "ipc/server/server.hpp"
#include "log/capture.hpp"
#include "pixtrell/common/hwcodec/hwcodec.hpp"
#include "pixtrell/common/hwcodec/probe.hpp"
#include "pixtrell/common/hwcodec/testing.hpp"
#include "platform/host.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <utility>  // before Asio's awaitable.hpp
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The host whose own executable is the built `service` program.
class ServiceProgramHost : public platform::LinuxHost {
 public:
  std::optional<std::filesystem::path> executable_path() const override { return KORVANE_SERVICE_PROGRAM; }
};

// The probe's child reaches the folders of this test only through its environment.
class RootPrefixInEnvironment {
 public:
  explicit RootPrefixInEnvironment(const std::string& root) {
    if (const char* v = std::getenv("KORVANE_ROOT_PREFIX")) old_ = v;
    setenv("KORVANE_ROOT_PREFIX", root.c_str(), 1);
  }
  ~RootPrefixInEnvironment() {
    if (old_) setenv("KORVANE_ROOT_PREFIX", old_->c_str(), 1);
    else unsetenv("KORVANE_ROOT_PREFIX");
  }

 private:
  std::optional<std::string> old_;
};

// The main channel of this test's user, served on a thread of its own, as the user's
// application serves it.
class MainChannel {
 public:
  MainChannel() {
    asio::co_spawn(ctx_, ipc::accept_loop(""), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~MainChannel() {
    ctx_.stop();
    thread_.join();
  }

 private:
  asio::io_context ctx_{1};
  std::thread thread_;
};

// The hooks, the host and the hardware-codec state as a fresh process has them, before
// and after each case: a record received or a probe started earlier in this process
// would stop the probe from starting.
class ReachabilityHooks : public ::testing::Test {
 protected:
  void SetUp() override { hwcodec::testing::reset_process_state(); }
  void TearDown() override {
    if (before_host_) platform::set_host(before_host_);
    ipc::hooks::restore_defaults();
    hwcodec::testing::reset_process_state();
  }
  std::shared_ptr<platform::Host> before_host_;
};

template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ReachabilityHooks, HardwareCodecRecordThroughTheHooks) {
  korvane::testing::TempHome home;
  service::install_feature_hooks();
  // Installed again, the services first installed are gone and nothing refers to them.
  service::install_feature_hooks();
  auto& reach = ipc::hooks::reachability();
  EXPECT_FALSE(reach.cached_hwcodec_json());
  reach.save_hwcodec_config("not json");
  auto cached = reach.cached_hwcodec_json();
  ASSERT_TRUE(cached && cached->ok());
  EXPECT_EQ(cached->value(), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_FALSE(reach.server_flag());
}

TEST_F(ReachabilityHooks, TheProbedProgramReportsNoHardwareCodecToTheMainChannel) {
  korvane::testing::TempHome home;
  RootPrefixInEnvironment prefix(home.root().string());
  before_host_ = platform::set_host(std::make_shared<ServiceProgramHost>());
  service::install_feature_hooks();
  klog::ScopedCapture log;

  MainChannel channel;
  ASSERT_TRUE(wait_until([] { return std::filesystem::exists(config::ipc_path("")); }));

  ipc::hooks::reachability().start_hwcodec_probe();
  EXPECT_TRUE(wait_until(hwcodec::config_received));
  EXPECT_EQ(hwcodec::HwCodecConfig::load_cached(), hwcodec::HwCodecConfig{});
  auto cached = ipc::hooks::reachability().cached_hwcodec_json();
  ASSERT_TRUE(cached && cached->ok());
  EXPECT_EQ(cached->value(), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  // The child ended by itself, was reaped, and the record file holds the empty record.
  EXPECT_TRUE(wait_until([&] { return !log.matching("Check hwcodec config, exit with: ").empty(); }));
  auto ended = log.matching("Check hwcodec config, exit with: ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].message, "Check hwcodec config, exit with: exit status: 0");
  auto path = config::config_file_path("_hwcodec");
  EXPECT_EQ(korvane::testing::run_python("import sys, tomllib\nd = tomllib.load(open('" + path.string() +
                                         "', 'rb'))\nassert list(d) == ['config']\nsys.stdout.write(d['config'])\n"),
            hwcodec::HwCodecConfig::to_pretty_json(hwcodec::HwCodecConfig{}));
  // The child ran none of the daemon's start: no log folder of its own.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "home/Library/Logs"));
}

}  // namespace
