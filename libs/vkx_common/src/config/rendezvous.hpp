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

namespace rendezvous {

// The server to use, always with a port ("host:port").
std::string get_rendezvous_server();
// The candidate servers, never empty.
std::vector<std::string> get_rendezvous_servers();
// Config2.serial when it is 4 or more, else 3.
std::int32_t get_serial();
void set_serial(std::int32_t serial);  // stores Config2 when it changed
std::int32_t get_nat_type();
void set_nat_type(std::int32_t nat_type);  // stores Config2 when it changed

// SERVER_LATENCIES: server text -> microseconds, -1 for a failed connection.
void reset_server_latencies();
// Records the report and moves Config2.rendezvous_server to the fastest server
// with a latency above 0, if that is another one.
void update_server_latency(const std::string& server, std::int64_t latency);
// The largest recorded latency (failures included), 0 when the table is empty.
std::int64_t server_latency_state();

}  // namespace rendezvous
}  // namespace config
