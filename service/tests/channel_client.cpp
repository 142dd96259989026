// A client of the daemon's protected channel, for the end-to-end tests: reads one
// message as its JSON text on stdin, sends it on "_service" through the ipc
// module's connection and prints the answer as JSON text. It must run from an
// executable beside the daemon's, or the daemon refuses it.
//
// Exit status: 0 an answer was printed, 1 the input is not a message, 2 no
// connection, 3 the message could not be sent, 4 no answer in time or the
// daemon closed the connection.
#include "ipc/connection.hpp"
#include "ipc/de/decode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kConnectLimitMs = 2000;
constexpr std::uint64_t kAnswerLimitMs = 5000;

asio::awaitable<int> exchange(ipc::Data message) {
  auto conn = co_await ipc::connect(kConnectLimitMs, "_service");
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().c_str());
    co_return 2;
  }
  if (auto sent = co_await conn->send(message); !sent) {
    std::fprintf(stderr, "send: %s\n", sent.error().c_str());
    co_return 3;
  }
  auto answer = co_await conn->next_timeout(kAnswerLimitMs);
  if (!answer) {
    std::fprintf(stderr, "answer: %s\n", answer.error().c_str());
    co_return 4;
  }
  if (!answer.value()) {
    std::fputs("answer: not a message\n", stderr);
    co_return 4;
  }
  const std::string text = ipc::encode_data(*answer.value());
  std::fwrite(text.data(), 1, text.size(), stdout);
  co_return 0;
}

}  // namespace

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto message = ipc::de::decode_data(input);
  if (!message) {
    std::fputs("input: not a message\n", stderr);
    return 1;
  }
  asio::io_context runtime(1);
  int status = 4;
  asio::co_spawn(runtime, exchange(std::move(*message)), [&](std::exception_ptr e, int s) {
    if (e) std::rethrow_exception(e);
    status = s;
  });
  runtime.run();
  return status;
}
