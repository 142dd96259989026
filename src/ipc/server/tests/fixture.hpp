// Each test runs as a fresh process would: its own HOME and root prefix, a
// machine identifier (secrets seal under it), nothing loaded, the recording
// service hooks and the Linux peer checks.
#pragma once

#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/testing.hpp"
#include "ipc/auth/peer_check.hpp"
#include "ipc/testing/recording.hpp"
#include "ipc/server/handler.hpp"
#include "log/log.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace ipc_tests {

class IpcTest : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    korvane::testing::write_file(config::hardware_uuid_path(), "0F6C2B9E-5D41-4A7B-9C3E-8B2D1F4E6A70");
    reset();
  }
  void TearDown() override { reset(); }
  static void reset() {
    config::testing::reset_secret_state();
    config::test_support::reset_process_state();
    ipc::hooks::restore_defaults();
    ipc::hooks::recording().reset();
    ipc::set_sleeper(nullptr);
    ipc::auth::reset_peer_platform();
    ipc::auth::rejection_limiter().reset();
  }
  static std::vector<std::string> calls() { return ipc::hooks::recording().calls(); }
};

}  // namespace ipc_tests
