// The URL parser against node's built-in WHATWG URL as the oracle.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

const std::vector<std::string> kInputs = {
    "http://10.0.0.1", "HTTP://10.0.0.1:80", "http://10.0.0.1:3128", "https://10.0.0.1:443/",
    "https://Proxy.Example.COM:8443/a/b?q=1#f", "socks5://10.0.0.2", "socks5://[2001:db8::5]:9050",
    "SOCKS5://user:pa%40ss@Host.Lan:1080", "socks5://user@host", "socks5h://host:1", "localhost:1080",
    "127.0.0.1:1080", "proxy.example:3128", "user:secret@proxy.example:1080", "http://[2001:db8::1]:3128",
    "http://[2001:DB8:0:0:0:0:0:1]", "http://[::ffff:192.168.0.1]/", "http://[1:0:0:2:0:0:0:3]/",
    "http://[0:0:0:0:0:0:0:0]", "http://[::1", "http://[1::2::3]/", "http://0x7f.1/", "http://0177.0.0.1/",
    "http://2130706433/", "http://1.2.3.256/", "http://1.2.3.4.5/", "http://1.2.3.4./", "http://foo.1x/",
    "http://a b/", "http://a%20b/", "http://a%2Fb/", "http://h:65535/", "http://h:65536/", "http://h:0080/",
    "http://h:/", "http://h:1a/", "http://:80/", "http:///h/", "http://@h/", "http://u:p@/",
    "http://u:p:q@h/", "http://a@b@c/", "  http://h/\t", "ht\ntp://h/", "http:\\\\h\\p\\q", "http://h/a/../b/./c",
    "http://h/%2e%2E/x", "http://h/a b?c d#e f", "http://h/?'x'", "ws://h:80/ws/id", "wss://h:443/ws/relay",
    "ftp://h:21/", "foo://h:80/p", "foo:/p", "foo:opaque path?q#f", "mailto:a@b", "socks5://h:99999",
    "socks5://[::1]:1080", "socks5://a b:1", "socks5://%41:1", "stun:stun.example:3478", "turn:u@h:3478?transport=tcp",
    "file:///etc/passwd", "file://localhost/x", "file://host/share", "file:c:/x", "http://h/{}`^|",
    "http://h/p?a=<b>", "1http://h/", "+http://h/", "http://H%4fST/", "http://0x100000000/", "http://4294967295/",
    "http://4294967296/", "http://1.0x100.0.0/", "http://09/", "http://0x/", "socks5://[fe80::1%25eth0]:1",
    "https://h/#frag<>", "http://h?q", "http://h#", "http://h/?#", "a+b-c.d://h"};

std::string temp_path(const char* name) { return std::string(::testing::TempDir()) + name; }

TEST(UrlParser, AgreesWithNodesWhatwgUrl) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_FAIL() << "node is not installed";
  auto in_path = temp_path("url_inputs.json"), out_path = temp_path("url_outputs.json"),
       js_path = temp_path("url_oracle.js");
  std::ofstream(in_path) << nlohmann::json(kInputs).dump();
  std::ofstream(js_path) << R"(const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map(s => { try { const u = new URL(s); return {ok: true, href: u.href,
  protocol: u.protocol, username: u.username, password: u.password, hostname: u.hostname,
  port: u.port, pathname: u.pathname, search: u.search, hash: u.hash}; } catch (e) { return {ok: false}; } });
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)";
  ASSERT_EQ(std::system(("node " + js_path + " " + in_path + " " + out_path).c_str()), 0);
  std::ifstream f(out_path);
  auto expected = nlohmann::json::parse(f);
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    SCOPED_TRACE(kInputs[i]);
    const auto& e = expected[i];
    auto u = url::parse(kInputs[i]);
    ASSERT_EQ(u.ok(), e["ok"].get<bool>()) << (u.ok() ? u->href : std::string(url::error_name(u.error())));
    if (!u.ok()) continue;
    EXPECT_EQ(u->href, e["href"]);
    EXPECT_EQ(u->scheme + ":", e["protocol"]);
    EXPECT_EQ(u->username, e["username"]);
    EXPECT_EQ(u->password, e["password"]);
    EXPECT_EQ(u->host.value_or(""), e["hostname"]);
    EXPECT_EQ(u->port ? std::to_string(*u->port) : "", e["port"]);
    EXPECT_EQ(u->path, e["pathname"]);
    EXPECT_EQ(u->query && !u->query->empty() ? "?" + *u->query : "", e["search"]);
    EXPECT_EQ(u->fragment && !u->fragment->empty() ? "#" + *u->fragment : "", e["hash"]);
    if (u->host) {
      EXPECT_EQ(u->href.substr(u->host_start, u->host_end - u->host_start), *u->host);
    }
  }
}

TEST(UrlParser, FaultKinds) {
  struct Row {
    const char* input;
    url::ParseError error;
  };
  const Row rows[] = {
      {"127.0.0.1:1080", url::ParseError::RelativeUrlWithoutBase},
      {"http://", url::ParseError::EmptyHost},
      {"http://u:p@/", url::ParseError::EmptyHost},
      {"http://h:65536/", url::ParseError::InvalidPort},
      {"http://h:1a/", url::ParseError::InvalidPort},
      {"http://1.2.3.256/", url::ParseError::InvalidIpv4Address},
      {"http://[::1/", url::ParseError::InvalidIpv6Address},
      {"http://a b/", url::ParseError::InvalidDomainCharacter},
      {"socks5://a b:1", url::ParseError::InvalidDomainCharacter},
      {"http://\xc3\xa9xample/", url::ParseError::IdnaError},
  };
  for (const auto& r : rows) {
    auto u = url::parse(r.input);
    ASSERT_FALSE(u.ok()) << r.input;
    EXPECT_EQ(url::error_name(u.error()), url::error_name(r.error)) << r.input;
  }
  EXPECT_EQ(url::error_text(url::ParseError::SetHostOnCannotBeABaseUrl),
            "a cannot-be-a-base URL doesn\u2019t have a host to set");
}

}  // namespace
