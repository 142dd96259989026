// Roles of this test binary started again as a child: when KORVANE_IPC_ROLE is
// set the process does its part and exits before any test runs.
//   server: ipc::start(KORVANE_IPC_POSTFIX) under the product KORVANE_IPC_PRODUCT;
//           every log line goes to standard output as "LOG <level> <target>\t<message>",
//           every call on the service stand-ins as "CALL <call>".
//   fetch:  one SyncConfig fetch on "_service"; prints "ANSWER <json>" or "FAILED <text>".
#include "config/config.hpp"
#include "ipc/connection.hpp"
#include "ipc/testing/recording.hpp"
#include "ipc/server/server.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutSink final : public klog::Sink {
 public:
  bool enabled(klog::Level, std::string_view) const override { return true; }
  void write(const klog::Record& r) override {
    print_line(fmt::format("LOG {} {}\t{}", klog::level_name(r.level), r.target, r.message));
  }
};

int server_role() {
  klog::set_sink(std::make_shared<StdoutSink>());
  ipc::hooks::recording().on_call = [](const std::string& call) { print_line("CALL " + call); };
  const char* postfix = std::getenv("KORVANE_IPC_POSTFIX");
  auto failure = ipc::start(postfix ? postfix : "");
  print_line("ERR\t" + failure.text);
  return 1;
}

int fetch_role() {
  boost::asio::io_context ctx;
  std::string result = "FAILED no result";
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        auto conn = co_await ipc::connect(2000, "_service");
        if (!conn) {
          result = "FAILED " + conn.error();
          co_return;
        }
        if (auto sent = co_await conn->send(ipc::Data(ipc::data::SyncConfig{})); !sent) {
          result = "FAILED " + sent.error();
          co_return;
        }
        auto answer = co_await conn->next_timeout(5000);
        if (!answer) result = "FAILED " + answer.error();
        else if (!answer.value()) result = "FAILED no message";
        else result = "ANSWER " + ipc::encode_data(*answer.value());
      },
      boost::asio::detached);
  ctx.run();
  print_line(result);
  return 0;
}

[[maybe_unused]] const bool role = [] {
  const char* r = std::getenv("KORVANE_IPC_ROLE");
  if (!r) return false;
  if (const char* product = std::getenv("KORVANE_IPC_PRODUCT")) config::PRODUCT_NAME.set(product);
  const std::string_view name(r);
  const int rc = name == "server" ? server_role() : name == "fetch" ? fetch_role() : 2;
  std::fflush(stdout);
  _exit(rc);
}();

}  // namespace
