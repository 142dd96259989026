// The daemon's HTTP clients. Every client that the factory configures talks through
// the configured proxy, if any, and never through a system or environment proxy; it
// uses one of the two TLS profiles of the network layer and accepts invalid server
// certificates only when built to. Bodies may arrive compressed (zstd, gzip, brotli);
// redirects are followed only to https. Clients are cheap values: each request runs
// on a fresh transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net_common/asio.hpp"
#include "net_common/result.hpp"
#include "tls/cache.hpp"

namespace http_client {

inline constexpr std::string_view LOG_TARGET = "zidizezaro::vkxs_http::http_client";

// The longest (decoded) body a request collects when it names no `max_body`: a server
// that sends without end, or a small body that inflates without end, cannot fill memory.
inline constexpr std::size_t DEFAULT_MAX_BODY = 8 << 20;

enum class Method { Get, Head, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounds the whole request, body included; none: the client's own limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A (decoded) body longer than this fails the request; none: DEFAULT_MAX_BODY.
  // Streamed bodies (`write`) are the receiver's to bound.
  std::optional<std::size_t> max_body;
  // Streaming: the body goes to `write` in pieces of at most `buffer_size` bytes,
  // with the status of the answer, instead of into Response::body. Returning false
  // stops the transfer, which then fails as a Body error.
  std::function<bool(std::uint16_t status, std::string_view piece)> write;
  std::size_t buffer_size = 0;  // 0: the library's own
  // Bounds for long transfers: the time to connect, and the idle bound (fewer than
  // `low_speed_bytes` per second for `low_speed_time`). A `timeout` of zero sets no
  // bound on the whole transfer.
  std::optional<std::chrono::milliseconds> connect_timeout;
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries: where a name is reached
  // (the certificate is still checked for the name in the URL).
  std::vector<std::string> connect_to;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

class Error {
 public:
  // Builder: the request could not be formed (bad URL, bad header). Request: no
  // connection, TLS handshake failure, time-out, transport failure, an answer that is
  // not HTTP or whose head cannot be read (a header line too long, two different
  // lengths). Redirect: a redirect that is not followed. Body: the body could not be
  // read or decoded, or is longer than allowed.
  enum class Kind { Builder, Request, Redirect, Body };
  Error(Kind kind, std::string text, bool timed_out = false)
      : kind_(kind), text_(std::move(text)), timed_out_(timed_out) {}
  Kind kind() const { return kind_; }
  bool is_request() const { return kind_ == Kind::Request; }
  // The request's own time limit ended it.
  bool timed_out() const { return timed_out_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
  bool timed_out_;
};

using Result = net::Result<Response, Error>;

// What a built client does; visible for the checks of its users.
struct Settings {
  std::optional<tls::TlsType> tls;  // none: the library's own TLS set-up
  bool accept_invalid = false;
  bool system_proxy = false;  // follow the environment's proxy variables
  std::string proxy;          // "http://h:p", "https://h:p", "socks5://h:p" or ""
  std::string proxy_username, proxy_password;
  std::optional<std::chrono::milliseconds> timeout;
};

// Sends one request with `settings` on the calling thread.
Result perform(const Settings& settings, const Request& request);

class Client {
 public:
  explicit Client(Settings s) : settings_(std::move(s)) {}
  // Runs the transfer on a thread of its own and resumes on the caller's executor.
  net::Task<Result> send(Request request) const;
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

class BlockingClient {
 public:
  static constexpr std::chrono::seconds kTimeout{30};
  explicit BlockingClient(Settings s) : settings_(std::move(s)) {}
  Result send(const Request& request) const { return perform(settings_, request); }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// Never fail: a client that cannot be built as asked is replaced by a default one
// (library TLS, verification on, system proxy allowed), with an INFO line.
Client build_client(tls::TlsType tls, bool accept_invalid);
BlockingClient build_blocking_client(tls::TlsType tls, bool accept_invalid);

// A blocking client for `url`, probed with HEAD unless the choice is settled, walking
// the TLS choices until one works (remembered for `tls_url`); the client of the last
// attempt. Strict choices are all tried before any that accepts invalid certificates.
BlockingClient connect_with_tls_fallback(std::string_view url, std::string_view tls_url, tls::TlsType tls,
                                         bool tls_settled, std::optional<bool> accept_invalid,
                                         std::optional<bool> first_accept_invalid);

// One TLS attempt of a walk.
struct Attempt {
  tls::TlsType tls;
  bool accept_invalid;
  friend bool operator==(const Attempt&, const Attempt&) = default;
};
// The attempts in order: `tls` (standalone when none) with `accept_invalid`, or strict
// then accepting when it is none; when `to_system` and the first is the standalone
// TLS, the system TLS with `system_accept_invalid` likewise. Every strict attempt
// comes before every accepting one. Plain is one attempt.
std::vector<Attempt> plan_attempts(std::optional<tls::TlsType> tls, bool to_system,
                                   std::optional<bool> accept_invalid, std::optional<bool> system_accept_invalid);

// The words that name a TLS profile in log lines.
std::string_view profile_label(tls::TlsType t);

}  // namespace http_client
