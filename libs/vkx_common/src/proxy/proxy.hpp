// The configured proxy as a route (http, https or socks5), the place a proxy is
// asked to reach, and the proxy module's failures with their texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "config/records.hpp"
#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "url/url.hpp"

namespace proxy {

using Endpoint = net::asio::ip::tcp::endpoint;

// Fault kinds of the HTTP response-head parser.
enum class HttpFault { HeaderName, HeaderValue, NewLine, Status, Token, TooManyHeaders, Version };
std::string_view fault_name(HttpFault f);
std::string_view fault_text(HttpFault f);

class ProxyFailure {
 public:
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };

  static ProxyFailure io(std::string text) { return {Kind::IoError, std::move(text)}; }
  static ProxyFailure target_parse(std::string text) { return {Kind::TargetParseError, std::move(text)}; }
  static ProxyFailure http_parse(HttpFault f) { return {Kind::HttpParseError, {}, 0, f}; }
  static ProxyFailure header_too_long(std::uint64_t size) {
    return {Kind::MaximumResponseHeaderLengthExceeded, {}, size};
  }
  static ProxyFailure end_of_file() { return {Kind::EndOfFile}; }
  // The URL text loses its user-info here: a password never reaches a message.
  static ProxyFailure bad_scheme(std::string_view text);
  static ProxyFailure url_parse(url::ParseError e) { return {Kind::UrlParseScheme, {}, 0, {}, e}; }
  static ProxyFailure no_http_code() { return {Kind::NoHttpCode}; }
  static ProxyFailure http_code(std::uint16_t code) { return {Kind::HttpCode200, {}, code}; }
  static ProxyFailure resolution_failed(std::string host) {
    return {Kind::AddressResolutionFailed, std::move(host)};
  }
  static ProxyFailure native_tls(std::string text) { return {Kind::NativeTlsError, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  operator net::Error() const { return net::Error(display()); }  // NOLINT: failures are errors
  friend bool operator==(const ProxyFailure&, const ProxyFailure&) = default;

 private:
  ProxyFailure(Kind k, std::string text = {}, std::uint64_t number = 0, HttpFault http = {},
               url::ParseError url = {})
      : kind_(k), text_(std::move(text)), number_(number), http_(http), url_(url) {}
  Kind kind_;
  std::string text_;
  std::uint64_t number_;
  HttpFault http_;
  url::ParseError url_;
};

// Drops the user-info (up to the last "@" of the authority) from a URL-like text.
std::string redact_userinfo(std::string_view text);

// The system's blocking name lookup: addresses, or the lookup's error text.
using NameLookup =
    std::function<net::Result<std::vector<Endpoint>, std::string>(const std::string& name, std::uint16_t port)>;
net::Result<std::vector<Endpoint>, std::string> system_lookup(const std::string& name, std::uint16_t port);

struct Credentials {
  std::string username, password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

class ProxyTarget {
 public:
  struct Name {
    std::string host;
    std::uint16_t port;
    friend bool operator==(const Name&, const Name&) = default;
  };
  // The failure text begins "Target address is invalid: ".
  static net::Result<ProxyTarget, std::string> from_text(std::string_view text);

  // Host and port as an HTTP request's authority names them (IPv6 in brackets).
  std::pair<std::string, std::uint16_t> host_and_port() const;
  const std::variant<Endpoint, Name>& value() const { return v_; }

 private:
  explicit ProxyTarget(std::variant<Endpoint, Name> v) : v_(std::move(v)) {}
  std::variant<Endpoint, Name> v_;
};

class ProxyRoute {
 public:
  enum class Kind { Http, Https, Socks5 };

  static net::Result<ProxyRoute, ProxyFailure> from_url(std::string_view text, std::uint64_t limit_ms,
                                                        const NameLookup& lookup = system_lookup);
  static net::Result<ProxyRoute, ProxyFailure> from_setting(const config::Socks5Server& setting,
                                                            std::uint64_t limit_ms,
                                                            const NameLookup& lookup = system_lookup);
  void set_auth(std::string username, std::string password) {
    auth_ = Credentials{std::move(username), std::move(password)};
  }

  Kind kind() const { return kind_; }
  // Http/Https: the URL's host, with ":" and the port when it is not the default.
  const std::string& host_text() const { return host_; }
  const Endpoint& socks_address() const { return socks_; }
  const std::optional<Credentials>& auth() const { return auth_; }
  std::uint64_t limit_ms() const { return limit_ms_; }

  std::string host_and_port() const;
  // The host without port (IPv6 without brackets): the name a TLS handshake presents.
  std::string host_name() const;
  std::string connect_request(std::string_view host, std::uint16_t port) const;
  // The proxy's socket address: stored for socks5, looked up for http and https.
  net::Result<Endpoint, ProxyFailure> resolve_address(const NameLookup& lookup = system_lookup) const;

 private:
  Kind kind_ = Kind::Http;
  std::string host_;
  Endpoint socks_;
  std::optional<Credentials> auth_;
  std::uint64_t limit_ms_ = 0;
};

// An endpoint in its standard text form (IPv6 in brackets, with a scope id).
std::string endpoint_text(const Endpoint& ep);

}  // namespace proxy
