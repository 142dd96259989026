// IPv6 discovery: the source address the routing would use towards the IPv6
// internet, then the address that STUN servers see, kept in one process-wide record.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net_common/asio.hpp"
#include "net_common/error.hpp"

namespace common {

using Ipv6Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::chrono::seconds kIpv6TestInterval{60};
inline constexpr std::chrono::milliseconds kStunSearchLimit{5000};
inline constexpr std::chrono::milliseconds kStunResend{1000};
inline constexpr std::chrono::milliseconds kStunQueryLimit{10000};
inline constexpr const char* kStunSoftware = "Korvane";

// Where the discovery looks: the STUN servers (host:port texts, in race order) and the
// address whose route selects the source address (nothing is sent to it). The
// defaults are the built-in STUN list and a public resolver; tests point both at
// loopback or a namespace of their own.
struct Ipv6DiscoveryTargets {
  std::vector<std::string> stun_servers;
  Ipv6Endpoint route_probe;
};
Ipv6DiscoveryTargets default_ipv6_discovery_targets();
void set_ipv6_discovery_targets(std::optional<Ipv6DiscoveryTargets> targets);  // none: defaults

// The public address found so far (its port is 0), none before any find.
std::optional<Ipv6Endpoint> public_ipv6();
// Forgets the address and the last test start, as at process start.
void reset_ipv6_discovery_state();

// The thread body: a runtime of its own, the throttle and the local probe, then the
// STUN search to its end.
void discover_public_ipv6();
// Nothing when a discovery began less than 60 seconds ago (monotonic, platform clock).
net::Task<bool> test_ipv6();
net::Task<void> find_ipv6_via_stun();

struct StunAnswer {
  std::string server;
  Ipv6Endpoint address;
};
net::Task<net::Result<StunAnswer, net::Error>> query_stun_ipv6(std::string server);

}  // namespace common
