// The rendezvous latency probe: how long opening a stream to each configured server
// takes, reported to the store, which makes the fastest answering one current.
#pragma once

#include <cstdint>
#include <string>

#include "net_common/asio.hpp"

namespace common {

inline constexpr std::uint64_t kLatencyConnectLimitMs = 18000;
inline constexpr std::size_t kLatencyMinServers = 2;

void start_latency_test();
void run_latency_test();
net::Task<void> probe_all_rendezvous_servers();
// Records the microseconds until the stream was open, or -1 when it did not open.
net::Task<void> probe_rendezvous_latency(std::string server);

}  // namespace common
