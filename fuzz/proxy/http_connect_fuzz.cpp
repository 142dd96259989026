// The HTTP CONNECT exchange against a proxy that sends the input: the answer head is read
// line by line within its size bound, and on a 200 every byte after the head reaches the
// tunnel, in order, before the stream reads on.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "proxy/connect.hpp"
#include "proxy/io.hpp"
#include "scripted_stream.hpp"

namespace {

const proxy::ProxyRoute& route() {
  static const proxy::ProxyRoute r = [] {
    auto no_lookup = [](const std::string&, std::uint16_t) -> net::Result<std::vector<proxy::Endpoint>, std::string> {
      return net::fail(std::string("no lookup"));
    };
    auto parsed = proxy::ProxyRoute::from_url("http://proxy.test:3128", 1000, no_lookup);
    if (!parsed) std::abort();
    parsed->set_auth("user", "secret");
    return std::move(parsed.value());
  }();
  return r;
}

// The exchange, then the tunnel's bytes to its end; none when the exchange failed.
net::Task<std::optional<std::string>> exchange(std::unique_ptr<net::ByteStream> io) {
  static const auto target = proxy::ProxyTarget::from_text("peer.test:21118").value();
  auto r = co_await proxy::http_connect(std::move(io), route(), target);
  if (!r) co_return std::nullopt;
  std::string got;
  for (;;) {
    std::uint8_t buf[512];
    auto n = co_await proxy::read_some(**r, buf);
    if (!n) std::abort();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [piece, script] = fuzzing::split_input(data, size);
  auto tunnel = fuzzing::run(exchange(std::make_unique<fuzzing::ScriptedStream>(script, piece)));
  if (!tunnel) return 0;
  auto end = script.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 > proxy::kMaxAnswerHead) std::abort();
  if (*tunnel != script.substr(end + 4)) std::abort();
  return 0;
}
