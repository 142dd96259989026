// Which rendezvous server the device uses and which servers are candidates; the
// serial and NAT type learned from the server; the table of measured server
// latencies from which the fastest server is chosen into Config2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The deployment's own rendezvous host, without a port.
inline constexpr std::string_view DEFAULT_RENDEZVOUS_HOST = "rs-ny.korvane.test";
inline constexpr std::uint16_t DEFAULT_RENDEZVOUS_PORT = 21116;

// A process-wide text behind its own reader-writer lock, empty until set. Nothing in
// the system sets the two slots; they mark where a fixed server would take precedence.
class RendezvousOverride {
 public:
  explicit constexpr RendezvousOverride(int slot) : slot_(slot) {}
  std::string get() const;
  void set(std::string value) const;

 private:
  int slot_;
};

inline constexpr RendezvousOverride FIRST_RENDEZVOUS_OVERRIDE{0};
inline constexpr RendezvousOverride SECOND_RENDEZVOUS_OVERRIDE{1};

// The server and latency operations are members of Config (records.hpp).

}  // namespace config
