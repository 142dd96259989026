/*
 * Turns proxy settings and target texts into checked values and puts failures into words.
 * ProxyRoute::from_url() builds a route: a SOCKS5 proxy is resolved right there, while an HTTP or
 * HTTPS proxy keeps its host text, which resolve_address() looks up later. ProxyTarget is either
 * an endpoint or a name with a port, and its host and port go into connect_request(). Routes look
 * names up through a function the caller passes in. ProxyFailure holds one kind with its data and
 * has two text forms, display() and debug().
 */
#include "proxy/proxy.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace proxy {

namespace asio = net::asio;
using net::fail;

std::string_view fault_name(HttpFault f) {
  switch (f) {
    case HttpFault::HeaderName: return "HeaderName";
    case HttpFault::HeaderValue: return "HeaderValue";
    case HttpFault::NewLine: return "NewLine";
    case HttpFault::Status: return "Status";
    case HttpFault::Token: return "Token";
    case HttpFault::TooManyHeaders: return "TooManyHeaders";
    case HttpFault::Version: return "Version";
  }
  // Reached by a value that has no case above. Without a default, the compiler can warn when a new
  // fault is missing here.
  return "";
}

std::string_view fault_text(HttpFault f) {
  switch (f) {
    case HttpFault::HeaderName: return "invalid header name";
    case HttpFault::HeaderValue: return "invalid header value";
    case HttpFault::NewLine: return "invalid new line";
    case HttpFault::Status: return "invalid response status";
    case HttpFault::Token: return "invalid token";
    case HttpFault::TooManyHeaders: return "too many headers";
    case HttpFault::Version: return "invalid HTTP version";
  }
  return "";
}

std::string redact_userinfo(std::string_view text) {
  auto sep = text.find("://");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  if (sep == std::string_view::npos) {
    // Without "//" a user name can stand where a parser sees the scheme.
    auto colon = text.find(':');
    if (colon != std::string_view::npos) start = colon + 1;
  }
  // An "@" in a path, query or fragment does not end a user name, so the search stops before them.
  auto end = text.find_first_of("/?#", start);
  auto authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  // Empty without "://", because what stands before the colon may then be the user name.
  std::string out(text.substr(0, sep == std::string_view::npos ? 0 : start));
  if (sep == std::string_view::npos) return "***@" + std::string(text.substr(start + at + 1));
  return out + "***@" + std::string(text.substr(start + at + 1));
}

// Redacted before it is stored, so display() and debug() both show the redacted text.
ProxyFailure ProxyFailure::bad_scheme(std::string_view text) {
  return {Kind::UrlBadScheme, redact_userinfo(text)};
}

std::string ProxyFailure::display() const {
  switch (kind_) {
    case Kind::IoError: return "IO Error: " + text_;
    case Kind::TargetParseError: return "Target parse error: " + text_;
    case Kind::HttpParseError: return "HTTP parse error: " + std::string(fault_text(http_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", number_);
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return "The url is error: " + text_;
    case Kind::UrlParseScheme: return "The url parse error: " + std::string(url::error_text(url_));
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    // The number is the code that came instead of 200, as in "The HTTP code is not equal 200:
    // 407".
    case Kind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", number_);
    case Kind::AddressResolutionFailed: return "The proxy address resolution failed: " + text_;
    case Kind::NativeTlsError: return "The native tls error: " + text_;
  }
  return {};
}

namespace {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

// A new kind needs a case here and in display(); without one the text is empty.
std::string ProxyFailure::debug() const {
  switch (kind_) {
    case Kind::IoError: return "IoError(" + quoted(text_) + ")";
    case Kind::TargetParseError: return "TargetParseError(" + quoted(text_) + ")";
    case Kind::HttpParseError: return "HttpParseError(" + std::string(fault_name(http_)) + ")";
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("MaximumResponseHeaderLengthExceeded({})", number_);
    case Kind::EndOfFile: return "EndOfFile";
    case Kind::UrlBadScheme: return "UrlBadScheme(" + quoted(text_) + ")";
    case Kind::UrlParseScheme: return "UrlParseScheme(" + std::string(url::error_name(url_)) + ")";
    case Kind::NoHttpCode: return "NoHttpCode";
    case Kind::HttpCode200: return fmt::format("HttpCode200({})", number_);
    case Kind::AddressResolutionFailed: return "AddressResolutionFailed(" + quoted(text_) + ")";
    case Kind::NativeTlsError: return "NativeTlsError(" + quoted(text_) + ")";
  }
  return {};
}

// Asks for IPv4 and IPv6 alike and keeps the resolver's order, which matters to callers that take
// the first entry. The call blocks its thread until the resolver answers.
net::Result<std::vector<Endpoint>, std::string> system_lookup(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  auto service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have texts of their own.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(text);
  }
  std::vector<Endpoint> out;
  for (auto* a = res; a; a = a->ai_next) {
    Endpoint ep;
    // Guards the copy below. An address that does not fit is left out, so the list can be empty
    // although the lookup succeeded.
    if (a->ai_addrlen <= ep.capacity()) {
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::string endpoint_text(const Endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

namespace {

// Decimal digits, optionally after one "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Only one sign is dropped: "+80" gives 80, while "+" and "++80" give nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so v never gets above 655359 and cannot overflow, however long the
    // text is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// "a.b.c.d:port" or "[v6]:port" (a scope id allowed inside the brackets).
std::optional<Endpoint> socket_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    // Searching for both characters at once makes a bracketed address without a port no match.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  // IPv6 must have the brackets and IPv4 must not, so "::1:80" is refused. Reading text[0] is
  // fine, as an empty text has no colon and returned earlier.
  if (ec || (text[0] == '[') != addr.is_v6()) return std::nullopt;
  return Endpoint(addr, *p);
}

}  // namespace

// Tries the text as an address with a port first; what fails that is kept as a name, without any
// lookup.
net::Result<ProxyTarget, std::string> ProxyTarget::from_text(std::string_view text) {
  constexpr std::string_view kPrefix = "Target address is invalid: ";
  if (auto ep = socket_address(text)) return ProxyTarget(*ep);
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(std::string(kPrefix) + "invalid address format");
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail(std::string(kPrefix) + "invalid address format");
  // The colon's position is the length of the name, so 255 bytes pass and 256 fail.
  if (colon >= 256) return fail(std::string(kPrefix) + "overlong domain");
  return ProxyTarget(Name{std::string(text.substr(0, colon)), *port});
}

std::pair<std::string, std::uint16_t> ProxyTarget::host_and_port() const {
  if (auto* n = std::get_if<Name>(&v_)) return {n->host, n->port};
  const auto& ep = std::get<Endpoint>(v_);
  // connect_request() writes ":" and the port right after the host, so an IPv6 address needs its
  // brackets.
  if (ep.address().is_v6()) return {"[" + ep.address().to_string() + "]", ep.port()};
  return {ep.address().to_string(), ep.port()};
}

net::Result<ProxyRoute, ProxyFailure> ProxyRoute::from_url(std::string_view text, std::uint64_t limit_ms,
                                                           const NameLookup& lookup) {
  auto parsed = url::parse(text);
  if (!parsed) {
    // Only a text that does not parse gets this second try, and if it fails too, its error is the
    // one reported. A text that parses with an unknown scheme is not retried and ends in
    // bad_scheme().
    parsed = url::parse("socks5://" + std::string(text));
    if (!parsed) return fail(ProxyFailure::url_parse(parsed.error()));
  }
  const url::Url& u = parsed.value();
  if (!u.host || u.host->empty()) return fail(ProxyFailure::bad_scheme(u.href));
  ProxyRoute r;
  if (u.scheme == "http" || u.scheme == "https") {
    r.kind_ = u.scheme == "http" ? Kind::Http : Kind::Https;
    r.host_ = *u.host;
    // The port is kept only when the parsed URL has one; host_and_port() and resolve_address()
    // fill in 80 or 443 otherwise.
    if (u.port) r.host_ += fmt::format(":{}", *u.port);
  } else if (u.scheme == "socks5") {
    r.kind_ = Kind::Socks5;
    std::uint16_t port = u.port.value_or(1080);
    std::string host = *u.host;
    // make_address() takes IPv6 without brackets, so "[::1]" has to become "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      r.socks_ = Endpoint(addr, port);
    } else {
      auto found = lookup(host, port);
      if (!found) return fail(ProxyFailure::io(found.error()));
      if (found->empty()) return fail(ProxyFailure::url_parse(url::ParseError::EmptyHost));
      // Keeps the first address found and sets the port from the URL, whatever port the lookup
      // returned.
      r.socks_ = Endpoint(found->front().address(), port);
    }
  } else {
    return fail(ProxyFailure::bad_scheme(u.scheme));
  }
  // A user name without a password sets no credentials, and connect_request() then sends no
  // authorization line.
  if (!u.password.empty()) r.auth_ = Credentials{u.username, u.password};
  r.limit_ms_ = limit_ms;
  return r;
}

net::Result<ProxyRoute, ProxyFailure> ProxyRoute::from_setting(const config::Socks5Server& setting,
                                                               std::uint64_t limit_ms,
                                                               const NameLookup& lookup) {
  auto r = from_url(setting.proxy, limit_ms, lookup);
  if (!r) return r;
  // Both must be filled in to replace the credentials from the URL; if one is empty, those of the
  // URL stay.
  if (!setting.username.empty() && !setting.password.empty()) r->set_auth(setting.username, setting.password);
  return r;
}

std::string ProxyRoute::host_and_port() const {
  switch (kind_) {
    case Kind::Http:
    case Kind::Https: {
      // An IPv6 literal holds ":" itself; only a ":" after its "]" is a port.
      std::string_view h = host_;
      // "[::1]" leaves the tail "]" and gets ":443" on HTTPS, while "[::1]:8443" leaves "]:8443"
      // and is returned as it stands.
      auto tail = h.starts_with("[") && h.find(']') != std::string_view::npos ? h.substr(h.find(']')) : h;
      if (tail.find(':') != std::string_view::npos) return host_;
      return host_ + (kind_ == Kind::Http ? ":80" : ":443");
    }
    case Kind::Socks5:
      return endpoint_text(socks_);
  }
  return {};
}

// Gives the host without brackets or port, the form the TLS session takes as its name: "[::1]:443"
// becomes "::1".
std::string ProxyRoute::host_name() const {
  if (kind_ == Kind::Socks5) return socks_.address().to_string();
  if (host_.starts_with("[")) {
    auto close = host_.find(']');
    if (close != std::string::npos) return host_.substr(1, close - 1);
  }
  return host_.substr(0, host_.find(':'));
}

std::string ProxyRoute::connect_request(std::string_view host, std::uint16_t port) const {
  std::string req = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (auth_) {
    std::string plain = auth_->username + ":" + auth_->password;
    // The length sodium gives includes a closing zero byte: "user:pw" is 7 bytes, which makes 12
    // characters and a length of 13.
    std::string b64(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Cuts off that zero byte, which would otherwise end up inside the header line.
    b64.resize(std::strlen(b64.c_str()));
    // Wiped once encoded. The returned request still carries the password, so http_connect() wipes
    // that one after sending.
    sodium_memzero(plain.data(), plain.size());
    req += "Proxy-Authorization: Basic " + b64 + "\r\n";
    sodium_memzero(b64.data(), b64.size());
  }
  return req + "\r\n";
}

// A SOCKS5 endpoint was settled in from_url(), so lookup is not called for it. For the other kinds
// host_ is split again: "[::1]:8443" gives "::1" and "8443".
net::Result<Endpoint, ProxyFailure> ProxyRoute::resolve_address(const NameLookup& lookup) const {
  if (kind_ == Kind::Socks5) return socks_;
  std::uint16_t port = kind_ == Kind::Http ? 80 : 443;
  std::string name;
  std::string_view rest;
  if (host_.starts_with("[") && host_.find(']') != std::string::npos) {
    auto close = host_.find(']');
    name = host_.substr(1, close - 1);
    rest = std::string_view(host_).substr(close + 1);
    if (rest.starts_with(":")) rest.remove_prefix(1);
  } else {
    auto colon = host_.find(':');
    name = host_.substr(0, colon);
    if (colon != std::string::npos) rest = std::string_view(host_).substr(colon + 1);
  }
  // An empty rest, or one that is no valid port, leaves the default of the kind in place.
  if (auto p = parse_port(rest)) port = *p;
  auto found = lookup(name, port);
  if (!found) return fail(ProxyFailure::io(found.error()));
  // An empty list counts as a failure here, which also keeps front() below from reading an empty
  // vector.
  if (found->empty()) return fail(ProxyFailure::resolution_failed(host_));
  return found->front();
}

}  // namespace proxy
