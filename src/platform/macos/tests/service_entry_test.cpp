/*
 * Tests the service entry against a fake host put in place of the real one, so account names and
 * termination errors can be chosen per case. The launch and user name checks are tables of input
 * and expected result. The last two tests run start_os_service with small lambdas as its steps and
 * read the captured log, once with both steps working and once with a thread that cannot be
 * created. Each fixture test restores the previous host when it ends.
 */
#include "platform/macos/service_entry.hpp"

#include "log/capture.hpp"
#include "log/log.hpp"
#include "platform/host.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using platform::macos::plain_launch_of;
using platform::macos::server_launch_of;

// account_name ignores the user id and returns the preset name, counting the call; the counter is
// mutable because the method is const. Termination either throws or goes on to LinuxHost, which
// keeps the count of requests.
class FakeHost : public platform::LinuxHost {
 public:
  std::optional<std::string> name;
  mutable std::atomic<int> lookups{0};
  bool throw_on_terminate = false;
  std::optional<std::string> account_name(uid_t) const override {
    ++lookups;
    return name;
  }
  void terminate_application() override {
    if (throw_on_terminate) throw std::runtime_error("NSInternalInconsistencyException");
    LinuxHost::terminate_application();
  }
};

class ServiceEntry : public ::testing::Test {
 protected:
  void SetUp() override { old_ = platform::set_host(host_); }
  void TearDown() override { platform::set_host(old_); }
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<platform::Host> old_;
};

// The rows mark the edges of both rules: a bare "--" is already no plain launch, a single dash
// still is, and "--server" must match exactly, so a longer word, a capital or a trailing space
// makes it false. In the row with "x" first, the later "--server" is ignored.
TEST(LaunchFlags, OnlyTheFirstArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool plain, server;
  } cases[] = {
      {{"service"}, true, false},
      {{}, true, false},
      {{"service", "x"}, true, false},
      {{"service", "-"}, true, false},
      {{"service", "-server"}, true, false},
      {{"service", "server"}, true, false},
      {{"service", "--"}, false, false},
      {{"service", "--server"}, false, true},
      {{"service", "--server2"}, false, false},
      {{"service", "--Server"}, false, false},
      {{"service", "--server "}, false, false},
      {{"service", "x", "--server"}, true, false},
      {{"service", "--check-hwcodec-config"}, false, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(plain_launch_of(c.args), c.plain) << shown;
    EXPECT_EQ(server_launch_of(c.args), c.server) << shown;
  }
  // The flags of this test program follow its own command line.
  auto args = platform::LinuxHost().command_line();
  // The flags are cached for the life of the process, so they can be tested only against this
  // program's own arguments and not with a table.
  EXPECT_EQ(platform::macos::IS_PLAIN_LAUNCH.get(), plain_launch_of(args));
  EXPECT_EQ(platform::macos::IS_SERVER_LAUNCH.get(), false);
}

// Lengths are passed explicitly where a name holds NULs, since a plain literal would end at the
// first one. Only trailing NULs go: "\0a\0" keeps its leading one. The lone byte F6 is not valid
// UTF-8, so that name becomes "Unknown", while an empty name stays empty.
TEST_F(ServiceEntry, ActiveUsername) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  } cases[] = {
      {std::string("root"), "root"},
      {std::nullopt, "Unknown"},
      {std::string("ana\0\0", 5), "ana"},
      {std::string("ana  "), "ana  "},
      {std::string("\0a\0", 3), std::string("\0a", 2)},
      {std::string("j\xC3\xB6rg"), "j\xC3\xB6rg"},
      {std::string("j\xF6rg"), "Unknown"},
      {std::string(""), ""},
  };
  for (const auto& c : cases) {
    host_->name = c.name;
    EXPECT_EQ(platform::macos::active_username(), c.expected);
  }
}

TEST_F(ServiceEntry, QuitAppContainsWhatTheApplicationThrows) {
  klog::ScopedCapture log;
  platform::macos::quit_app();
  EXPECT_EQ(host_->terminate_requests(), 1);
  host_->throw_on_terminate = true;
  EXPECT_NO_THROW(platform::macos::quit_app());
  // One line in total: the first, successful request must not have logged anything.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "Failed to terminate the application: NSInternalInconsistencyException");
}

TEST_F(ServiceEntry, NamesTheUserStartsTheSchedulerThreadThenServesOnTheCallingThread) {
  host_->name = "root";
  klog::ScopedCapture log;
  std::promise<std::string> scheduler_name;
  std::atomic<bool> release{false};
  std::thread::id server_thread;
  platform::macos::ServiceSteps steps;
  // Runs on the new thread and reports that thread's own name, detach state and stack size through
  // the promise, so the test sees what the system applied and not merely what was asked for.
  steps.update_scheduler = [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    int detach = 0;
    pthread_attr_getdetachstate(&attr, &detach);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    scheduler_name.set_value(std::string(name) + (detach == PTHREAD_CREATE_DETACHED ? " detached " : " joinable ") +
                             std::to_string(stack));
    while (!release) std::this_thread::yield();
  };
  auto scheduler_started = scheduler_name.get_future();
  steps.ipc_server = [&]() -> std::optional<std::string> {
    server_thread = std::this_thread::get_id();
    // The server step waits for the scheduler's report before it returns, which shows that both
    // run at once; if the scheduler ran on the calling thread first, it would spin on release and
    // never get here.
    EXPECT_EQ(scheduler_started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return "Address already in use (os error 98)";
  };
  platform::macos::start_os_service(steps);
  release = true;
  EXPECT_EQ(server_thread, std::this_thread::get_id());
  // "korvane-auto-update" is cut to its first 15 characters, "korvane-auto-up", and 2u << 20 is
  // 2097152 bytes, the default stack size.
  EXPECT_EQ(scheduler_started.get(), "korvane-auto-up detached " + std::to_string(2u << 20));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Username: root");
  EXPECT_EQ(lines[0].level, klog::Level::Info);
  EXPECT_EQ(lines[0].target, "zidizezaro::platform::macos");
  EXPECT_EQ(lines[1].message, "Failed to start ipc_service: Address already in use (os error 98)");
  EXPECT_EQ(lines[1].level, klog::Level::Error);
  EXPECT_EQ(lines[1].target, "zidizezaro::platform::macos");
}

// Info off: the user name is not even looked up.
class ErrorsOnly : public klog::Sink {
 public:
  bool enabled(klog::Level level, std::string_view) const override { return level <= klog::Level::Error; }
  void write(const klog::Record& r) override { lines.emplace_back(r.message); }
  std::vector<std::string> lines;
};

// The impossible stack size makes the thread start fail, and the server step must run all the
// same. It returns no error, so the scheduler failure is the only line logged.
TEST_F(ServiceEntry, WithoutInfoNoLookupAndAFailedThreadLeavesTheServerRunning) {
  auto sink = std::make_shared<ErrorsOnly>();
  auto previous = klog::set_sink(sink);
  bool served = false;
  platform::macos::ServiceSteps steps;
  steps.update_scheduler = [] { ADD_FAILURE() << "no scheduler thread expected"; };
  steps.ipc_server = [&]() -> std::optional<std::string> {
    served = true;
    return std::nullopt;
  };
  steps.scheduler_stack = std::size_t(1) << 62;  // more than any system can map
  platform::macos::start_os_service(steps);
  klog::set_sink(previous);
  EXPECT_TRUE(served);
  // Zero lookups show that the user name is not computed when its log line is off.
  EXPECT_EQ(host_->lookups, 0);
  ASSERT_EQ(sink->lines.size(), 1u);
  // Only the start of the message and the "(os error " part are checked, so the test does not
  // depend on which error number the system gives.
  EXPECT_EQ(sink->lines[0].rfind("[root-update] Failed to start scheduler thread: ", 0), 0u) << sink->lines[0];
  EXPECT_NE(sink->lines[0].find("(os error "), std::string::npos);
}

}  // namespace
