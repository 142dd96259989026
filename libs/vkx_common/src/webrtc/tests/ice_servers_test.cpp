// The option "ice-servers" turned into ICE servers, with the warnings it logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/capture.hpp"
#include "webrtc/ice_servers.hpp"

namespace {

using webrtc::IceServer;

IceServer builtin() {
  IceServer s;
  for (auto u : webrtc::DEFAULT_STUN_SERVERS) s.urls.emplace_back(u);
  return s;
}
IceServer entry(std::string url, std::string user = "", std::string pass = "") {
  return IceServer{{std::move(url)}, std::move(user), std::move(pass)};
}

TEST(IceServers, OptionTextsAsTable) {
  const IceServer B = builtin();
  struct Case {
    std::string text;
    std::vector<IceServer> servers;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {B}, {}},
      {"turn://u:p@relay.example:3479", {B, entry("turn:relay.example:3479", "u", "p")}, {}},
      {"turn:relay.example:3479", {B},
       {"Ignoring TURN server without credentials: turn:relay.example:3479 (use turn://user:pass@host:port)"}},
      {"turn://u:@relay.example", {B},
       {"Ignoring TURN server without credentials: turn:relay.example:3478 (use turn://user:pass@host:port)"}},
      {"turns://:p@relay.example:5349", {B},
       {"Ignoring TURN server without credentials: turns:relay.example:5349 (use turns://user:pass@host:port)"}},
      {"stun:stun.example", {entry("stun:stun.example:3478")}, {}},
      {"stuns:stun.example", {entry("stuns:stun.example:3478")}, {}},
      {"turns://u:p@r.example", {B, entry("turns:r.example:3478", "u", "p")}, {}},
      {"stun:2001:db8::1:3478", {B}, {"Ignoring ICE server 2001:db8::1:3478: bracket IPv6 literals as [addr]:port"}},
      {"stun:[2001:db8::1]:3479", {entry("stun:[2001:db8::1]:3479")}, {}},
      {"stun:[2001:db8::1]", {entry("stun:[2001:db8::1]:3478")}, {}},
      {"stun:[2001:db8::1]:70000", {entry("stun:[2001:db8::1]:3478")}, {}},
      {"stun:[2001:db8::1]x", {entry("stun:[2001:db8::1]:3478")}, {}},
      {"stun:[2001:db8::1]:", {entry("stun:[2001:db8::1]:3478")}, {}},
      {"stun:[2001:db8::1", {B}, {}},
      {"stun:h.example:70000", {B}, {"Ignoring ICE server h.example:70000: invalid port"}},
      {"stun:h.example:-1", {B}, {"Ignoring ICE server h.example:-1: invalid port"}},
      {"stun:h.example:", {B}, {"Ignoring ICE server h.example:: invalid port"}},
      {"stun:h.example:+", {B}, {"Ignoring ICE server h.example:+: invalid port"}},
      {"stun:h.example:+19302", {entry("stun:h.example:19302")}, {}},
      {"stun:h.example:0", {entry("stun:h.example:0")}, {}},
      {"stun::3478", {entry("stun::3478:3478")}, {}},
      {"stun:", {B}, {}},
      {"turn://u:p@r.example:3478?transport=tcp", {B, entry("turn:r.example:3478", "u", "p")}, {}},
      {"stun:s.example:3478?transport=udp#x", {entry("stun:s.example:3478")}, {}},
      {"STUN:S.example:3478", {entry("stun:S.example:3478")}, {}},
      {"TURN://u:p@[::1]:3478", {B, entry("turn:[::1]:3478", "u", "p")}, {}},
      {" stun:a.example , ,turn://u:p@b.example:1 ,\tstun:c.example:2 ",
       {entry("stun:a.example:3478"), entry("turn:b.example:1", "u", "p"), entry("stun:c.example:2")}, {}},
      {"turn://us%40r:p%3Ass@r.example", {B, entry("turn:r.example:3478", "us@r", "p:ss")}, {}},
      {"turn://u%FF:p@r.example", {B, entry("turn:r.example:3478", "u\xEF\xBF\xBD", "p")}, {}},
      {"stun://u:p@s.example", {entry("stun:s.example:3478", "u", "p")}, {}},
      {"http://h.example:80, stun-x:h, not a url, :", {B}, {}},
      {"stun://s.example:3478/path", {entry("stun:s.example:3478")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    klog::ScopedCapture capture;
    EXPECT_EQ(webrtc::parse_ice_servers(c.text), c.servers);
    std::vector<std::string> warnings;
    for (const auto& l : capture.lines()) {
      EXPECT_EQ(l.level, klog::Level::Warn);
      EXPECT_EQ(l.target, "vkx_common::webrtc");
      warnings.push_back(l.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(IceServers, BuiltinStunPortsInOrder) {
  const char* ports[] = {":3478", ":19302", ":3478", ":443"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto u = webrtc::DEFAULT_STUN_SERVERS[i];
    EXPECT_EQ(u.substr(0, 5), "stun:");
    EXPECT_TRUE(u.ends_with(ports[i])) << u;
  }
}

}  // namespace
