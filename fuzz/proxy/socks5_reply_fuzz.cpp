// The SOCKS5 client handshake against a proxy that sends the input. The first byte picks
// the piece size, the second the target kind and whether credentials go along. On success
// the client read exactly the replies (method, optional password status, CONNECT reply
// with its bound address) and nothing of the tunnel's bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "proxy/socks5.hpp"
#include "scripted_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[1];
  const std::size_t piece = data[0] ? data[0] : 1;
  const std::string script(reinterpret_cast<const char*>(data) + 2, size - 2);
  static const char* kTargets[] = {"peer.test:21118", "192.0.2.7:21118", "[2001:db8::7]:21118"};
  auto target = proxy::ProxyTarget::from_text(kTargets[mode % 3]);
  if (!target) std::abort();
  std::optional<proxy::Credentials> auth;
  if (mode & 4) auth = proxy::Credentials{"user", "secret"};
  auto owned = std::make_unique<fuzzing::ScriptedStream>(script, piece);
  auto* stream = owned.get();
  auto r = fuzzing::run(proxy::socks5_connect(std::move(owned), *target, auth));
  if (!r) {
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  // Replies that passed: version 5 and a method the client offered.
  const auto* s = reinterpret_cast<const std::uint8_t*>(script.data());
  std::size_t expect = 2;
  if (s[1] == 0x02) {
    if (!auth) std::abort();
    expect += 2;
  }
  if (script.size() < expect + 4) std::abort();
  const std::uint8_t atyp = s[expect + 3];
  expect += 4;
  if (atyp == 0x01) expect += 4;
  else if (atyp == 0x04) expect += 16;
  else if (atyp == 0x03) expect += 1 + s[expect];
  else std::abort();
  expect += 2;
  if (stream->consumed() != expect) std::abort();
  return 0;
}
