// Proxy routes from URL texts and settings, targets, and the failure texts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proxy/proxy.hpp"
#include "support/child_process.hpp"

namespace {

using proxy::ProxyFailure;
using proxy::ProxyRoute;
using proxy::ProxyTarget;
using Kind = ProxyRoute::Kind;

// Counts look-ups; "localhost" resolves to 127.0.0.1, "empty.test" to nothing.
struct FakeLookup {
  std::vector<std::string> names;
  proxy::NameLookup fn() {
    return [this](const std::string& name, std::uint16_t port) -> net::Result<std::vector<proxy::Endpoint>, std::string> {
      names.push_back(name);
      if (name == "localhost") return std::vector<proxy::Endpoint>{{net::asio::ip::make_address("127.0.0.1"), port}};
      if (name == "empty.test") return std::vector<proxy::Endpoint>{};
      return net::fail(std::string("Name or service not known"));
    };
  }
};

TEST(ProxyRoute, FromUrlTable) {
  struct Row {
    const char* url;
    Kind kind;
    const char* host_and_port;
    const char* host_name;
    const char* host_text;  // Http/Https only
  };
  const Row rows[] = {
      {"127.0.0.1:1080", Kind::Socks5, "127.0.0.1:1080", "127.0.0.1", ""},
      {"socks5://10.0.0.2", Kind::Socks5, "10.0.0.2:1080", "10.0.0.2", ""},
      {"socks5://[2001:db8::5]:9050", Kind::Socks5, "[2001:db8::5]:9050", "2001:db8::5", ""},
      {"SOCKS5://10.0.0.3:1", Kind::Socks5, "10.0.0.3:1", "10.0.0.3", ""},
      {"socks5://localhost:7000", Kind::Socks5, "127.0.0.1:7000", "127.0.0.1", ""},
      {"http://10.0.0.1", Kind::Http, "10.0.0.1:80", "10.0.0.1", "10.0.0.1"},
      {"HTTP://10.0.0.1:80", Kind::Http, "10.0.0.1:80", "10.0.0.1", "10.0.0.1"},
      {"http://10.0.0.1:3128", Kind::Http, "10.0.0.1:3128", "10.0.0.1", "10.0.0.1:3128"},
      {"https://10.0.0.1", Kind::Https, "10.0.0.1:443", "10.0.0.1", "10.0.0.1"},
      {"https://10.0.0.1:443/x?y#z", Kind::Https, "10.0.0.1:443", "10.0.0.1", "10.0.0.1"},
      {"https://Proxy.Example:8443", Kind::Https, "proxy.example:8443", "proxy.example", "proxy.example:8443"},
      {"http://u:p@proxy.lan:3128/", Kind::Http, "proxy.lan:3128", "proxy.lan", "proxy.lan:3128"},
      // A bracketed IPv6 literal is a usable host: its ":"s are not a port.
      {"http://[2001:db8::1]:3128", Kind::Http, "[2001:db8::1]:3128", "2001:db8::1", "[2001:db8::1]:3128"},
      {"https://[::1]", Kind::Https, "[::1]:443", "::1", "[::1]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    FakeLookup lookup;
    auto route = ProxyRoute::from_url(r.url, 18000, lookup.fn());
    ASSERT_TRUE(route.ok()) << route.error().display();
    EXPECT_EQ(route->kind(), r.kind);
    EXPECT_EQ(route->host_and_port(), r.host_and_port);
    EXPECT_EQ(route->host_name(), r.host_name);
    if (r.kind != Kind::Socks5) {
      EXPECT_EQ(route->host_text(), r.host_text);
    }
    EXPECT_EQ(route->limit_ms(), 18000u);
    // Only a socks5 name is looked up while the route is built.
    EXPECT_EQ(lookup.names.size(), std::string(r.url).find("localhost") != std::string::npos ? 1u : 0u);
  }
}

TEST(ProxyRoute, FromUrlFailures) {
  struct Row {
    const char* url;
    const char* text;
  };
  const Row rows[] = {
      {"socks5h://10.0.0.1:1080", "The url is error: socks5h"},
      {"socks4://10.0.0.1", "The url is error: socks4"},
      {"ftp://h", "The url is error: ftp"},
      {"localhost:1080", "The url is error: localhost:1080"},
      {"proxy.example:3128", "The url is error: proxy.example:3128"},
      // The user-info never reaches the message.
      {"user:secret@proxy.example:1080", "The url is error: ***@proxy.example:1080"},
      {"socks5://nowhere.test:1080", "IO Error: Name or service not known"},
      {"socks5://empty.test", "The url parse error: empty host"},
      // A failed first parse is retried behind "socks5://", whatever the text held.
      {"socks5://a b:1", "IO Error: Name or service not known"},
      {"http://h:70000", "IO Error: Name or service not known"},
      {"1.2.3.4:70000", "The url parse error: invalid port number"},
      {"a b:1080", "The url parse error: invalid domain character"},
      {"", "The url is error: socks5://"},
      {"[::1", "The url parse error: invalid IPv6 address"},
  };
  for (const auto& r : rows) {
    FakeLookup lookup;
    auto route = ProxyRoute::from_url(r.url, 1, lookup.fn());
    ASSERT_FALSE(route.ok()) << r.url;
    EXPECT_EQ(route.error().display(), r.text) << r.url;
    EXPECT_EQ(route.error().display().find("secret"), std::string::npos);
  }
}

// The system's look-up of a name it cannot find, without asking any name server off
// this machine: the child has a network namespace of its own (a loopback that is down)
// and sees a resolver file that names only 127.0.0.1.
TEST(ProxyRoute, SystemLookupFailsForAnUnknownName) {
  auto child = korvane::testing::run_in_child([]() -> std::string {
    char dir[] = "/tmp/korvane-route-test-XXXXXX";
    if (!::mkdtemp(dir)) return std::string("mkdtemp: ") + std::strerror(errno);
    const std::string resolv = std::string(dir) + "/resolv.conf";
    std::ofstream(resolv) << "nameserver 127.0.0.1\n";
    std::string failed;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) failed = "unshare";
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed = "private /";
    else if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) failed = "bind";
    if (!failed.empty()) failed += std::string(": ") + std::strerror(errno);
    std::filesystem::remove_all(dir);
    if (!failed.empty()) return failed;
    auto route = ProxyRoute::from_url("socks5://no-such-host.invalid:1080", 1);
    std::string out = route.ok() ? "found" : route.error().display().substr(0, 10);
    auto local = ProxyRoute::from_url("socks5://localhost:1081", 1);
    out += local.ok() && local->socks_address().address().is_loopback() ? " / loopback" : " / not loopback";
    return out;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.text, "IO Error:  / loopback");
}

TEST(ProxyRoute, Credentials) {
  using C = std::optional<proxy::Credentials>;
  struct Row {
    const char* url;
    const char* user;
    const char* pass;
    C expected;
  };
  const Row rows[] = {
      {"socks5://u%41:p%40@10.0.0.1", "", "", proxy::Credentials{"u%41", "p%40"}},
      {"socks5://onlyuser@10.0.0.1", "", "", std::nullopt},
      {"socks5://:pw@10.0.0.1", "", "", proxy::Credentials{"", "pw"}},
      {"socks5://u:p@10.0.0.1", "su", "sp", proxy::Credentials{"su", "sp"}},
      {"socks5://u:p@10.0.0.1", "su", "", proxy::Credentials{"u", "p"}},
      {"socks5://u:p@10.0.0.1", "", "sp", proxy::Credentials{"u", "p"}},
      {"http://10.0.0.1:3128", "su", "sp", proxy::Credentials{"su", "sp"}},
  };
  for (const auto& r : rows) {
    auto route = ProxyRoute::from_setting({r.url, r.user, r.pass}, 5);
    ASSERT_TRUE(route.ok()) << r.url;
    EXPECT_EQ(route->auth(), r.expected) << r.url << " " << r.user << " " << r.pass;
  }
  auto route = ProxyRoute::from_url("http://a:b@10.0.0.1", 5);
  route->set_auth("c", "d");
  EXPECT_EQ(route->auth(), (proxy::Credentials{"c", "d"}));
}

TEST(ProxyRoute, ResolveAddress) {
  struct Row {
    const char* url;
    const char* name;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"http://localhost:3128", "localhost", 3128}, {"http://localhost", "localhost", 80},
      {"https://localhost", "localhost", 443},       {"https://localhost:8443", "localhost", 8443},
      {"http://[::1]:3128", "::1", 3128},            {"https://[::1]", "::1", 443},
  };
  for (const auto& r : rows) {
    FakeLookup lookup;
    auto route = ProxyRoute::from_url(r.url, 5, lookup.fn());
    ASSERT_TRUE(route.ok());
    std::uint16_t seen_port = 0;
    auto ep = route->resolve_address([&](const std::string& name, std::uint16_t port) {
      lookup.names.push_back(name);
      seen_port = port;
      return proxy::system_lookup(name, port);
    });
    ASSERT_TRUE(ep.ok()) << r.url << ": " << ep.error().display();
    EXPECT_EQ(lookup.names, std::vector<std::string>{r.name}) << r.url;
    EXPECT_EQ(seen_port, r.port) << r.url;
    EXPECT_EQ(ep->port(), r.port);
  }
  FakeLookup lookup;
  auto none = ProxyRoute::from_url("http://empty.test:3128", 5)->resolve_address(lookup.fn());
  EXPECT_EQ(none.error().display(), "The proxy address resolution failed: empty.test:3128");
  auto bad = ProxyRoute::from_url("https://nowhere.test", 5)->resolve_address(lookup.fn());
  EXPECT_EQ(bad.error().display(), "IO Error: Name or service not known");
}

TEST(ProxyRoute, ConnectRequestBytes) {
  auto route = ProxyRoute::from_url("http://10.0.0.1:3128", 5).value();
  EXPECT_EQ(route.connect_request("rs.example", 21116),
            "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n\r\n");
  route.set_auth("Aladdin", "open sesame");
  EXPECT_EQ(route.connect_request("[2001:db8::1]", 443),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ProxyTarget, FromTextTable) {
  const std::string long_name(256, 'a'), max_name(255, 'a');
  struct Row {
    std::string text;
    std::string error;  // empty: parses
    std::string host;
    std::uint16_t port;
    bool ip;
  };
  const std::vector<Row> rows = {
      {"10.0.0.9:21116", "", "10.0.0.9", 21116, true},
      {"[2001:db8::1]:21116", "", "[2001:db8::1]", 21116, true},
      {"rs.example:21116", "", "rs.example", 21116, false},
      {"rs.example:+21116", "", "rs.example", 21116, false},
      {":21116", "", "", 21116, false},
      {"a:b:1", "", "a:b", 1, false},
      {"010.0.0.9:80", "", "010.0.0.9", 80, false},
      {max_name + ":1", "", max_name, 1, false},
      {"rs.example", "invalid address format", "", 0, false},
      {"rs.example:", "invalid address format", "", 0, false},
      {"rs.example:70000", "invalid address format", "", 0, false},
      {"rs.example:+", "invalid address format", "", 0, false},
      {"rs.example:-", "invalid address format", "", 0, false},
      {"rs.example:-1", "invalid address format", "", 0, false},
      {"rs.example:1x", "invalid address format", "", 0, false},
      {long_name + ":1", "overlong domain", "", 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40));
    auto t = ProxyTarget::from_text(r.text);
    if (!r.error.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), "Target address is invalid: " + r.error);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->host_and_port(), std::make_pair(r.host, r.port));
    EXPECT_EQ(std::holds_alternative<proxy::Endpoint>(t->value()), r.ip);
  }
}

TEST(ProxyFailure, DisplayAndDebugTexts) {
  struct Row {
    ProxyFailure f;
    const char* display;
    const char* debug;
  };
  const Row rows[] = {
      {ProxyFailure::io("broken pipe"), "IO Error: broken pipe", "IoError(\"broken pipe\")"},
      {ProxyFailure::target_parse("Target address is invalid: overlong domain"),
       "Target parse error: Target address is invalid: overlong domain",
       "TargetParseError(\"Target address is invalid: overlong domain\")"},
      {ProxyFailure::http_parse(proxy::HttpFault::TooManyHeaders), "HTTP parse error: too many headers",
       "HttpParseError(TooManyHeaders)"},
      {ProxyFailure::header_too_long(4097), "The maximum response header length is exceeded: 4097",
       "MaximumResponseHeaderLengthExceeded(4097)"},
      {ProxyFailure::end_of_file(), "The end of file is reached", "EndOfFile"},
      {ProxyFailure::bad_scheme("socks5h"), "The url is error: socks5h", "UrlBadScheme(\"socks5h\")"},
      {ProxyFailure::url_parse(url::ParseError::InvalidPort), "The url parse error: invalid port number",
       "UrlParseScheme(InvalidPort)"},
      {ProxyFailure::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyFailure::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
      {ProxyFailure::resolution_failed("p:1"), "The proxy address resolution failed: p:1",
       "AddressResolutionFailed(\"p:1\")"},
      {ProxyFailure::native_tls("handshake \"x\""), "The native tls error: handshake \"x\"",
       "NativeTlsError(\"handshake \\\"x\\\"\")"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.f.display(), r.display);
    EXPECT_EQ(r.f.debug(), r.debug);
    EXPECT_EQ(net::Error(r.f).text(), r.display);
  }
  struct Fault {
    proxy::HttpFault f;
    const char* name;
    const char* text;
  };
  const Fault faults[] = {
      {proxy::HttpFault::HeaderName, "HeaderName", "invalid header name"},
      {proxy::HttpFault::HeaderValue, "HeaderValue", "invalid header value"},
      {proxy::HttpFault::NewLine, "NewLine", "invalid new line"},
      {proxy::HttpFault::Status, "Status", "invalid response status"},
      {proxy::HttpFault::Token, "Token", "invalid token"},
      {proxy::HttpFault::TooManyHeaders, "TooManyHeaders", "too many headers"},
      {proxy::HttpFault::Version, "Version", "invalid HTTP version"},
  };
  for (const auto& f : faults) {
    EXPECT_EQ(proxy::fault_name(f.f), f.name);
    EXPECT_EQ(proxy::fault_text(f.f), f.text);
  }
}

TEST(ProxyFailure, RedactsUserInfo) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"user:secret@proxy.example:1080", "***@proxy.example:1080"},
      {"socks5://u:p@h:1/x@y", "socks5://***@h:1/x@y"},
      {"localhost:1080", "localhost:1080"},
      {"a://b/c@d", "a://b/c@d"},
      {"x:a@b@c", "***@c"},
  };
  for (const auto& r : rows) EXPECT_EQ(proxy::redact_userinfo(r.in), r.out) << r.in;
}

}  // namespace
