// The NAT-type test: two TCP probes from one local address and port, to the
// rendezvous server's port and the port below it; the ports the server saw tell
// whether the translation keeps a local port's public port across destinations.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "rendezvous/envelope.hpp"
#include "stream/transport_stream.hpp"

namespace common {

enum NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };
std::string_view nat_type_name(std::int32_t type);

inline constexpr std::uint64_t kNatStepLimitMs = 18000;
inline constexpr std::int64_t kNatLongestPauseSeconds = 300;

// True while a NAT-test thread is in its body.
std::atomic<bool>& nat_test_running();

// Starts the IPv6 discovery thread and the NAT-test thread (both detached) when the
// direct condition is no longer `was_direct`.
void start_nat_test(bool was_direct);
void nat_test_thread();
// One attempt: true when a type was decided and stored.
net::Task<net::Result<bool, net::Error>> run_nat_test();
net::Task<std::optional<rendezvous::RendezvousEnvelope>> next_non_kex_envelope(
    stream::TransportStream& stream, std::optional<std::uint64_t> timeout_ms = std::nullopt);

// The pause after a pause of `seconds`: 2w + 1, at most 300.
std::int64_t next_nat_pause(std::int64_t seconds);

}  // namespace common
