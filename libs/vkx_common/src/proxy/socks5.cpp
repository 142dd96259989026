/*
 * Runs the client side of a SOCKS5 handshake over a byte stream it owns. It offers authentication
 * methods, sends the credentials if the proxy picks the password method, asks for a connection to
 * the target and reads the reply to its last byte. The steps are strictly sequential on one
 * stream, and the first failure ends the exchange. On success the same stream is handed back,
 * positioned at the first tunnel byte.
 */
#include "proxy/socks5.hpp"

#include <array>

#include "config/utf8.hpp"
#include "proxy/io.hpp"

namespace proxy {

namespace {

using net::Error;
using net::fail;
using Bytes = std::vector<std::uint8_t>;

// Version byte of the main exchange; the password exchange has its own version, 0x01.
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuth = 0x00, kPassword = 0x02, kNoMethod = 0xff;

// Texts for a non-zero second reply byte; 0 is success and is handled by the caller. A code such
// as 9 gives "Unknown error".
const char* reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "General SOCKS server failure";
    case 2: return "Connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "Unknown error";
  }
}

}  // namespace

// Sets no time limit itself, so the caller wraps it in one. On failure `io` is destroyed with the
// coroutine, so a half-finished handshake is never reused.
net::Task<net::Result<std::unique_ptr<net::ByteStream>, net::Error>> socks5_connect(
    std::unique_ptr<net::ByteStream> io, const ProxyTarget& target, const std::optional<Credentials>& auth) {
  if (auth) {
    // Each length travels in one byte, so 256 would be sent as 0. Both checks come before anything
    // is written.
    if (auth->username.empty() || auth->username.size() > 255)
      co_return fail(Error("Invalid auth values: username length should between 1 to 255"));
    if (auth->password.empty() || auth->password.size() > 255)
      co_return fail(Error("Invalid auth values: password length should between 1 to 255"));
  }
  auto send = [&](const Bytes& b) { return write_all(*io, b); };
  auto recv = [&](std::span<std::uint8_t> b) { return read_exact(*io, b); };

  // Method selection.
  Bytes hello = auth ? Bytes{kVersion, 2, kNoAuth, kPassword} : Bytes{kVersion, 1, kNoAuth};
  // The second byte counts the methods after it: 05 02 00 02 with credentials, 05 01 00 without.
  if (auto s = co_await send(hello); !s) co_return fail(Error(s.error()));
  std::array<std::uint8_t, 2> choice{};
  if (auto s = co_await recv(choice); !s) co_return fail(Error(s.error()));
  if (choice[0] != kVersion) co_return fail(Error("Invalid response version"));
  if (choice[1] == kNoMethod) co_return fail(Error("No acceptable auth methods"));
  if (choice[1] == kPassword) {
    // The proxy chose a method that was not offered.
    if (!auth) co_return fail(Error("Authorization required"));
    // Version, name length, name, password length, password: a four-letter name starts the message
    // with 01 04.
    Bytes req{0x01, static_cast<std::uint8_t>(auth->username.size())};
    req.insert(req.end(), auth->username.begin(), auth->username.end());
    req.push_back(static_cast<std::uint8_t>(auth->password.size()));
    req.insert(req.end(), auth->password.begin(), auth->password.end());
    auto s = co_await send(req);
    std::fill(req.begin(), req.end(), 0);
    if (!s) co_return fail(Error(s.error()));
    std::array<std::uint8_t, 2> status{};
    if (auto r = co_await recv(status); !r) co_return fail(Error(r.error()));
    if (status[0] != 0x01) co_return fail(Error("Invalid response version"));
    if (status[1] != 0) co_return fail(Error("Password auth failure, code: " + std::to_string(status[1])));
  } else if (choice[1] != kNoAuth) {
    co_return fail(Error("Unknown auth method"));
  }

  // CONNECT.
  Bytes req{kVersion, 0x01, 0x00};
  std::uint16_t port = 0;
  // A name carries a length byte, so "rs.example" becomes 03 0a and ten characters; the IP forms
  // below have fixed sizes and need none.
  if (const auto* name = std::get_if<ProxyTarget::Name>(&target.value())) {
    req.push_back(0x03);
    req.push_back(static_cast<std::uint8_t>(name->host.size()));
    req.insert(req.end(), name->host.begin(), name->host.end());
    port = name->port;
  } else {
    const auto& ep = std::get<Endpoint>(target.value());
    if (ep.address().is_v4()) {
      req.push_back(0x01);
      auto b = ep.address().to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(0x04);
      auto b = ep.address().to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
    port = ep.port();
  }
  // High byte first: port 21116 is 0x527c and goes out as 52 7c.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (auto s = co_await send(req); !s) co_return fail(Error(s.error()));

  // Only these four bytes are certain; the last one decides how much follows.
  std::array<std::uint8_t, 4> head{};
  if (auto s = co_await recv(head); !s) co_return fail(Error(s.error()));
  if (head[0] != kVersion) co_return fail(Error("Invalid response version"));
  if (head[1] != 0) co_return fail(Error(reply_text(head[1])));
  if (head[2] != 0) co_return fail(Error("Invalid reserved byte"));
  std::size_t addr_len = 0;
  switch (head[3]) {
    case 0x01: addr_len = 4; break;
    case 0x04: addr_len = 16; break;
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      if (auto s = co_await recv(len); !s) co_return fail(Error(s.error()));
      addr_len = len[0];
      break;
    }
    default:
      co_return fail(Error("Unknown address type"));
  }
  // The bound address and two port bytes must be consumed although unused, or they would appear as
  // tunnel data. IPv4 takes 6 bytes.
  Bytes bound(addr_len + 2);
  if (auto s = co_await recv(bound); !s) co_return fail(Error(s.error()));
  if (head[3] == 0x03 &&
      !config::utf8::valid(std::string_view(reinterpret_cast<const char*>(bound.data()), addr_len)))
    co_return fail(Error("Target address is invalid: not a valid UTF-8 string"));
  co_return std::move(io);
}

}  // namespace proxy
