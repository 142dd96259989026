// The peer role of this test binary: when KORVANE_ENDPOINT_PEER is set the
// process does its part and exits before any test runs.
//   listen: new_listener(KORVANE_PEER_POSTFIX) under the product name
//           KORVANE_PEER_PRODUCT (and the root prefix KORVANE_ROOT_PREFIX); prints the
//           log lines ("LOG <level> <target>\t<message>") and "OK" or "ERR\t<text>".
//   bind:   binds and listens on KORVANE_PEER_PATH only.
// With KORVANE_PEER_SERVE set, a peer that holds a listener prints "READY" and
// serves until its standard input closes: it answers every SyncConfig with
// KORVANE_PEER_ANSWER: "pair" (records, the default), "empty" (no payload) or
// "silent" (nothing).
#include "config/config.hpp"
#include "ipc/connection.hpp"
#include "ipc/endpoint.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;

asio::awaitable<void> answer_on(ipc::Connection conn, std::string answer) {
  for (;;) {
    auto got = co_await conn.next();
    if (!got.ok()) co_return;
    if (!got.value() || !std::holds_alternative<ipc::data::SyncConfig>(*got.value()) || answer == "silent")
      continue;
    ipc::data::SyncConfig reply;
    if (answer != "empty") reply.c.emplace();
    (void)co_await conn.send(reply);
  }
}

asio::awaitable<void> serve(ipc::Listener& listener, std::string answer) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(listener.get_executor(), answer_on(ipc::Connection(std::move(socket)), answer), asio::detached);
  }
}

int peer_main(std::string_view role) {
  const char* postfix = std::getenv("KORVANE_PEER_POSTFIX");
  const char* path = std::getenv("KORVANE_PEER_PATH");
  if (const char* product = std::getenv("KORVANE_PEER_PRODUCT")) config::PRODUCT_NAME.set(product);
  const bool serving = std::getenv("KORVANE_PEER_SERVE") != nullptr;
  const char* answer = std::getenv("KORVANE_PEER_ANSWER");
  asio::io_context ctx;
  std::optional<ipc::Listener> listener;
  if (role == "bind") {
    auto bound = ipc::bind_unix_listener(ctx.get_executor(), path ? path : "", 16);
    if (!bound) {
      std::printf("ERR\t%s\n", bound.error().c_str());
      return 1;
    }
    listener.emplace(std::move(bound.value()));
    std::printf("OK\n");
  } else {
    klog::ScopedCapture capture;
    std::optional<ipc::Outcome<ipc::Listener>> result;
    asio::co_spawn(ctx, ipc::new_listener(postfix ? postfix : ""),
                   [&](std::exception_ptr, ipc::Outcome<ipc::Listener> r) { result = std::move(r); });
    ctx.run();
    for (const auto& line : capture.lines())
      std::printf("LOG %d %s\t%s\n", static_cast<int>(line.level), line.target.c_str(), line.message.c_str());
    if (!result || !*result) {
      std::printf("ERR\t%s\n", result ? result->error().c_str() : "no result");
      return 1;
    }
    listener.emplace(std::move(result->value()));
    std::printf("OK\n");
  }
  if (serving) {
    std::printf("READY\n");
    std::fflush(stdout);
    ctx.restart();
    asio::co_spawn(ctx, serve(*listener, answer ? answer : "pair"), asio::detached);
    auto work = asio::make_work_guard(ctx);
    std::thread stdin_watch([&] {
      char buf[64];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ctx.stop();
    });
    ctx.run();
    stdin_watch.join();
  }
  return 0;
}

[[maybe_unused]] const bool peer_role = [] {
  if (const char* role = std::getenv("KORVANE_ENDPOINT_PEER")) {
    int rc = peer_main(role);
    std::fflush(stdout);
    _exit(rc);
  }
  return false;
}();

}  // namespace
