// HTTP carried through the rendezvous server: the stream is secured with the
// server's signed key exchange, one request goes out and one reply comes back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "net_common/result.hpp"
#include "rendezvous/messages.hpp"
#include "stream/key_exchange.hpp"

namespace common {

// The daemon's option "key", or the built-in key of the maker's public rendezvous
// server when it is empty, read from this process's own store (the daemon's use).
std::string rendezvous_server_key();

// How a process other than the daemon learns the daemon's option "key" ("" when the
// daemon has none). The IPC client, which builds on this module, provides it
// (ipc::use_daemon_rendezvous_key); until then, and after a reset with nullptr, the
// own store answers.
using DaemonKeySource = std::function<net::Task<std::string>()>;
void set_daemon_key_source(DaemonKeySource source);

// local: as above; otherwise the key the daemon answers, the built-in key when empty.
net::Task<std::string> rendezvous_server_key(bool local);

// The signed key exchange on `stream` (a stream that failed it must not be used).
net::Task<net::Status<net::Error>> secure_rendezvous_stream(stream::TransportStream& s, std::string server_key,
                                                            bool log_success, stream::KexLimits limits = {});

using stream::seal_session_key;

struct TunnelHeader {
  std::string name, value;
};
// The JSON content type first, then `header` ("Name: value"); a caller's own content
// type (any letter case) stands alone.
std::vector<TunnelHeader> tunnel_headers(const std::string& header);

struct TunnelLimits {
  std::uint64_t total_ms = 36000;
  std::uint64_t connect_ms = 18000;
  stream::KexLimits kex{};
};

// One request through a freshly opened and secured stream to the rendezvous server.
net::Task<net::Result<rendezvous::TunneledHttpReply, net::Error>> tunnel_http_request(
    std::string method, std::string url, std::vector<TunnelHeader> headers, std::string body,
    TunnelLimits limits = {});

}  // namespace common
