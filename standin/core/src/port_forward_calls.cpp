// Tunnels of port-forward sessions. A tunnel listens on 127.0.0.1 at its local port while
// its session lives and relays every connection to its host and port, when that host is
// this machine (localhost, 127.0.0.0/8 or ::1): the stand-in's peer is this machine and
// never reaches anything beyond it. A tunnel to any other host is recorded but not
// listened on. The peer record's "port_forwards" holds every tunnel of the peer in the
// order they were added; local port 0 takes a free port, and the record holds that one.
// A port-forward session gets no frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <log/log.hpp>

#include "features.hpp"

namespace standin {
namespace {

constexpr const char* kLog = "standin";
constexpr std::size_t kBufferCap = 64 * 1024;

std::string os_error(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// The address a loopback host names; none for any other host.
std::optional<sockaddr_storage> loopback_target(const std::string& host, int64_t port) {
  sockaddr_storage out{};
  std::string h = host;
  // Brackets hold an IPv6 address only.
  const bool bracketed = h.size() > 2 && h.front() == '[' && h.back() == ']';
  if (bracketed) h = h.substr(1, h.size() - 2);
  if (h == "localhost") h = "127.0.0.1";  // never through the resolver
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (!bracketed && inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return out;
  }
  return std::nullopt;
}

// One listener and its connections, served by a thread of its own until it is stopped.
class Relay {
 public:
  // Listens on 127.0.0.1:port (0: a free one); throws CallFailure when it cannot.
  Relay(int64_t port, sockaddr_storage target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw CallFailure{"listen", os_error("socket", errno), nullptr};
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0) {
      int e = errno;
      ::close(listener_);
      throw CallFailure{"listen", os_error(("Failed to listen on 127.0.0.1:" + std::to_string(port)).c_str(), e),
                        nullptr};
    }
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& p : pipes_) p.close();
    ::close(listener_);
    ::close(wake_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int64_t port() const { return port_; }

 private:
  // One relayed connection: the accepted client and the connection to the target.
  struct Pipe {
    int client = -1, target = -1;
    bool connecting = true;
    std::string up, down;  // client -> target, target -> client
    bool clientEof = false, targetEof = false;
    bool upShut = false, downShut = false;
    bool failed = false;
    void close() {
      if (client >= 0) ::close(client);
      if (target >= 0) ::close(target);
      client = target = -1;
    }
    bool done() const {
      return failed || (clientEof && targetEof && up.empty() && down.empty());
    }
  };

  // Reads what `from` has into `into`; false at its end or on an error.
  static bool pull(int from, std::string& into, bool& eof, bool& failed) {
    char buf[16384];
    while (into.size() < kBufferCap) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed = true;
      break;
    }
    return !eof && !failed;
  }
  static void push(int to, std::string& from, bool& failed) {
    while (!from.empty()) {
      ssize_t n = send(to, from.data(), from.size(), MSG_NOSIGNAL);
      if (n > 0) {
        from.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failed = true;
      break;
    }
  }
  // Passes an end of input on once everything before it went out.
  static void passEnds(Pipe& p) {
    if (p.clientEof && p.up.empty() && !p.upShut && !p.connecting) {
      shutdown(p.target, SHUT_WR);
      p.upShut = true;
    }
    if (p.targetEof && p.down.empty() && !p.downShut) {
      shutdown(p.client, SHUT_WR);
      p.downShut = true;
    }
  }

  void accept_one() {
    int c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    Pipe p;
    p.client = c;
    p.target = socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    socklen_t len = target_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (p.target < 0) {
      p.close();
      return;
    }
    if (connect(p.target, reinterpret_cast<const sockaddr*>(&target_), len) == 0) {
      p.connecting = false;
    } else if (errno != EINPROGRESS) {
      KLOG_INFO(kLog, "tunnel {}: {}", port_, os_error("connect", errno));
      p.close();
      return;
    }
    pipes_.push_back(std::move(p));
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& p : pipes_) {
        short c = 0, t = 0;
        if (p.connecting) {
          t = POLLOUT;
        } else {
          if (!p.clientEof && p.up.size() < kBufferCap) c |= POLLIN;
          if (!p.down.empty()) c |= POLLOUT;
          if (!p.targetEof && p.down.size() < kBufferCap) t |= POLLIN;
          if (!p.up.empty()) t |= POLLOUT;
        }
        fds.push_back({p.client, c, 0});
        fds.push_back({p.target, t, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        KLOG_ERROR(kLog, "tunnel {}: {}", port_, os_error("poll", errno));
        return;
      }
      if (fds[0].revents) return;
      std::size_t i = 2;
      for (auto& p : pipes_) {
        short c = fds[i++].revents, t = fds[i++].revents;
        if (p.connecting) {
          if (!t) continue;
          int error = 0;
          socklen_t len = sizeof error;
          getsockopt(p.target, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error) {
            KLOG_INFO(kLog, "tunnel {}: {}", port_, os_error("connect", error));
            p.failed = true;
            continue;
          }
          p.connecting = false;
          continue;
        }
        if (c & (POLLIN | POLLHUP | POLLERR)) pull(p.client, p.up, p.clientEof, p.failed);
        if (t & (POLLIN | POLLHUP | POLLERR)) pull(p.target, p.down, p.targetEof, p.failed);
        if (!p.failed) push(p.target, p.up, p.failed);
        if (!p.failed) push(p.client, p.down, p.failed);
        passEnds(p);
      }
      for (auto it = pipes_.begin(); it != pipes_.end();) {
        if (it->done()) {
          it->close();
          it = pipes_.erase(it);
        } else {
          ++it;
        }
      }
      if (fds[1].revents & POLLIN) accept_one();
    }
  }

  sockaddr_storage target_;
  int listener_ = -1;
  int wake_ = -1;
  int64_t port_ = 0;
  std::list<Pipe> pipes_;
  std::thread thread_;
};

struct Tunnel {
  std::string session;
  std::unique_ptr<Relay> relay;  // null: the host is not this machine
};

std::mutex g_mutex;
std::map<std::string, json> g_records;  // peer id -> [[local port, host, remote port], ...]
std::map<int64_t, Tunnel> g_tunnels;    // by local port
Behaviour g_stored_record;              // the peer record without the tunnels added here

const std::string& str(const json& a, const char* k) { return a.at(k).get_ref<const std::string&>(); }

// The peer's stored list, for a peer that has none recorded here yet.
json stored_forwards(const std::string& peer) {
  if (!g_stored_record) return json::array();
  CallContext ctx;
  json text = g_stored_record(json({{"id", peer}}), ctx).value_or(json(""));
  json record = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
  if (!record.is_object() || !record.contains("port_forwards") || !record["port_forwards"].is_array())
    return json::array();
  return record["port_forwards"];
}

// Drops the entries of `port` from the peer's list; called with the lock held.
void forget(json& list, int64_t port) {
  for (auto it = list.begin(); it != list.end();)
    it = it->is_array() && !it->empty() && (*it)[0] == port ? list.erase(it) : it + 1;
}

// Takes the tunnels of `port` off the machine; their listeners are closed after the lock.
void take_tunnel(int64_t port, std::vector<std::unique_ptr<Relay>>& closing) {
  auto it = g_tunnels.find(port);
  if (it == g_tunnels.end()) return;
  if (it->second.relay) closing.push_back(std::move(it->second.relay));
  g_tunnels.erase(it);
}

std::optional<json> add_port_forward(const json& a) {
  auto s = session_of(a);
  if (!s) return json(nullptr);
  int64_t local = a.at("localPort").get<int64_t>(), remote = a.at("remotePort").get<int64_t>();
  const std::string& host = str(a, "remoteHost");
  if (local < 0 || local > 65535 || remote < 1 || remote > 65535) throw CallFailure{"port", "Invalid port", nullptr};
  if (host.empty() || host.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos)
    throw CallFailure{"host", "Invalid host: " + host, nullptr};
  std::optional<sockaddr_storage> target = loopback_target(host, remote);
  if (!target && local == 0) throw CallFailure{"port", "Invalid port", nullptr};
  std::vector<std::unique_ptr<Relay>> closing;
  std::lock_guard lock(g_mutex);
  auto record = g_records.find(s->peer_id);
  if (record == g_records.end()) record = g_records.emplace(s->peer_id, stored_forwards(s->peer_id)).first;
  // One tunnel per local port: a new one replaces the old, whose port it then takes.
  if (local != 0) take_tunnel(local, closing);
  closing.clear();
  Tunnel t;
  t.session = s->id;
  if (target) {
    t.relay = std::make_unique<Relay>(local, *target);  // throws: nothing is recorded
    local = t.relay->port();
    KLOG_INFO(kLog, "tunnel 127.0.0.1:{} -> {}:{} of {}", local, host, remote, s->peer_id);
  } else {
    KLOG_INFO(kLog, "tunnel {} -> {}:{} of {} recorded, not listened on: the host is not this machine", local, host,
              remote, s->peer_id);
  }
  forget(record->second, local);
  record->second.push_back({local, host, remote});
  g_tunnels[local] = std::move(t);
  count("port_forwards_added");
  return json(nullptr);
}

std::optional<json> remove_port_forward(const json& a) {
  auto s = session_of(a);
  if (!s) return json(nullptr);
  int64_t local = a.at("localPort").get<int64_t>();
  std::vector<std::unique_ptr<Relay>> closing;
  {
    std::lock_guard lock(g_mutex);
    auto record = g_records.find(s->peer_id);
    if (record == g_records.end()) record = g_records.emplace(s->peer_id, stored_forwards(s->peer_id)).first;
    forget(record->second, local);
    take_tunnel(local, closing);
  }
  // The listener is closed before the answer: a connect after it is refused.
  closing.clear();
  return json(nullptr);
}

// Ends the listeners of a session; its tunnels stay in the record.
void end_session(const std::string& session) {
  std::vector<std::unique_ptr<Relay>> closing;
  std::lock_guard lock(g_mutex);
  for (auto it = g_tunnels.begin(); it != g_tunnels.end();) {
    if (it->second.session != session) {
      ++it;
      continue;
    }
    if (it->second.relay) closing.push_back(std::move(it->second.relay));
    it = g_tunnels.erase(it);
  }
}

}  // namespace

void port_forwards_reset() {
  std::map<int64_t, Tunnel> closing;
  {
    std::lock_guard lock(g_mutex);
    g_records.clear();
    closing.swap(g_tunnels);
  }
}

void install_port_forward_behaviours() {
  register_behaviour("session_add_port_forward", [](const json& a, CallContext&) { return add_port_forward(a); });
  register_behaviour("session_remove_port_forward",
                     [](const json& a, CallContext&) { return remove_port_forward(a); });
  // Nothing starts: the call journal and the counter show that it came.
  register_behaviour("session_new_rdp", [](const json& a, CallContext&) -> std::optional<json> {
    if (session_of(a)) count("rdp_requests");
    return json(nullptr);
  });

  // The peer record carries the tunnels recorded here in place of its stored list.
  g_stored_record = behaviour_of("main_get_peer_sync");
  register_behaviour("main_get_peer_sync", [](const json& a, CallContext& ctx) -> std::optional<json> {
    json text = g_stored_record ? g_stored_record(a, ctx).value_or(json("")) : json("");
    json forwards;
    {
      std::lock_guard lock(g_mutex);
      auto it = g_records.find(str(a, "id"));
      if (it == g_records.end()) return text;
      forwards = it->second;
    }
    json peer = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
    if (!peer.is_object()) peer = json::object();
    peer["port_forwards"] = forwards;
    return peer.dump();
  });

  // A port-forward session carries tunnels, no screen: its peer sends no frames.
  Behaviour add = behaviour_of("session_add_sync");
  register_behaviour("session_add_sync", [add](const json& a, CallContext& ctx) -> std::optional<json> {
    std::optional<json> answer = add ? add(a, ctx) : std::optional<json>(json(""));
    if (a.value("isPortForward", false) && answer && answer->is_string() && answer->get<std::string>().empty())
      if (auto s = session_of(a)) {
        std::lock_guard lock(s->m);
        s->shown.clear();
      }
    return answer;
  });

  Behaviour close = behaviour_of("session_close");
  register_behaviour("session_close", [close](const json& a, CallContext& ctx) -> std::optional<json> {
    end_session(str(a, "sessionId"));
    return close ? close(a, ctx) : json(nullptr);
  });
}

}  // namespace standin
