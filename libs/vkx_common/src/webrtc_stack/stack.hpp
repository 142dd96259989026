// The narrow interface of the WebRTC stack: peer connections with data channels
// only, session descriptions as SDP text, trickled candidates as text. Nothing of the
// stack's own types shows here, so the stack behind it can change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net_common/byte_buffer.hpp"
#include "net_common/error.hpp"
#include "webrtc/endpoint.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/peer.hpp"

namespace webrtc_stack {

using net::Bytes;

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view state_name(ConnectionState s);  // "new", "connecting", ...

struct Settings {
  std::vector<webrtc::IceServer> ice_servers;
  bool relay_only = false;
  // Addresses for local candidates; empty: every interface address that
  // `usable_local_address` allows.
  std::vector<std::string> local_addresses;
  // Connectivity checks per candidate pair before it fails; none: the stack's default.
  std::optional<unsigned> max_connectivity_checks;
  // Congestion control of the data channels' transport.
  bool congestion_control = true;
};

// What webrtcbin makes of an ICE server list: it takes one STUN server, no "stuns"
// (STUN over TLS), and any number of TURN relays. The first plain STUN server serves;
// with none usable, the first built-in one does, so there is always one. What it
// cannot use is listed (as given) in `unused`.
struct GstIceServers {
  std::string stun;               // "stun://host:port"
  std::vector<std::string> turn;  // "turn://user:pass@host:port" or "turns://..."
  std::vector<std::string> unused;
};
GstIceServers gst_ice_servers(const std::vector<webrtc::IceServer>& servers);

// IPv4 always; IPv6 unless link-local (fe80::/10).
bool usable_local_address(std::string_view address);

// One data channel. Handlers run on the stack's own thread and must not block.
class DataChannel {
 public:
  struct Handlers {
    std::function<void()> on_open;
    std::function<void(Bytes)> on_message;  // whole messages
    std::function<void()> on_close;
  };
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<unsigned> max_retransmits() const = 0;
  virtual std::optional<unsigned> max_packet_lifetime() const = 0;
  virtual bool is_open() const = 0;
  // Set once, before the channel can open (for a remote channel: inside on_data_channel).
  virtual void set_handlers(Handlers handlers) = 0;
  virtual net::Status<net::Error> send(std::span<const std::uint8_t> message) = 0;
  // Bytes queued in the stack and not yet handed to the transport.
  virtual std::uint64_t buffered_amount() const = 0;
  virtual void close() = 0;
};

// One peer connection. The description calls wait for the stack: call them from a
// task of the WebRTC I/O runtime, never from a handler.
class Peer : public webrtc::PeerConnection {
 public:
  struct Handlers {
    std::function<void(std::uint32_t mline, std::string candidate)> on_local_candidate;
    std::function<void()> on_gathering_done;
    std::function<void(ConnectionState)> on_state;
    std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  };
  // Set once, right after creation.
  virtual void set_handlers(Handlers handlers) = 0;
  virtual net::Result<std::shared_ptr<DataChannel>, net::Error> create_data_channel(const std::string& label) = 0;
  virtual net::Result<webrtc::SessionDescription, net::Error> create_offer() = 0;
  virtual net::Result<webrtc::SessionDescription, net::Error> create_answer() = 0;
  virtual net::Status<net::Error> set_local_description(const webrtc::SessionDescription& d) = 0;
  // The peer's DTLS certificate must match this description's fingerprint: a
  // mismatch fails the connection before any channel is handed out.
  virtual net::Status<net::Error> set_remote_description(const webrtc::SessionDescription& d) = 0;
  virtual net::Status<net::Error> add_remote_candidate(std::uint32_t mline, const std::string& candidate) = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual net::Result<std::shared_ptr<Peer>, net::Error> create_peer(const Settings& settings) = 0;
};

// GStreamer's webrtcbin.
std::shared_ptr<Stack> gstreamer_stack();

}  // namespace webrtc_stack
