// Loopback peers for the proxy tests: scripted servers on their own threads, an
// echo target, and real proxy daemons started from a configuration file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../stream/tests/loopback.hpp"
#include "support/child_process.hpp"

namespace proxy_tests {

using namespace testing_net;

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads until `end` has been seen (or the peer closes, or 5 s pass).
inline std::string read_until(int fd, std::string_view end) {
  std::string got;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    if (::poll(&p, 1, 5000) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1) break;
    got += c;
  }
  return got;
}

// Waits (bounded) until the peer has closed its end, reading and dropping what it
// sends (at most ~10 s of polls), so a client that writes a whole handshake still
// meets a silent server, not an early close.
inline void wait_closed(int fd) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  for (int i = 0; i < 100; ++i) {
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Accepts connections one by one and runs `script` on each peer fd in a thread.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      for (;;) {
        int fd = l_.accept();
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        ++accepted_;
        try {
          script_(fd);
        } catch (const std::exception&) {
          // The client went away early; the test checks what it saw.
        }
        ::close(fd);
        ++done_;
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    // Wake the accept with a connection of our own.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l_.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_.join();
    ::close(fd);
  }
  std::uint16_t port() const { return l_.port(); }
  std::string address() const { return l_.address(); }
  int accepted() const { return accepted_; }
  // Waits (bounded) until `n` connections have been served.
  bool wait_served(int n) const {
    for (int i = 0; i < 6000 && done_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done_ >= n;
  }

 private:
  Listener l_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> done_{0};
  std::thread thread_;
};

// Echoes every byte back, for any number of connections at once.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] {
      for (;;) {
        int fd = l_.accept();
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          break;
        }
        std::lock_guard lock(m_);
        peers_.emplace_back([fd] {
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l_.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_.join();
    ::close(fd);
    std::lock_guard lock(m_);
    for (auto& t : peers_) t.detach();  // each ends when its client closes
  }
  std::uint16_t port() const { return l_.port(); }
  std::string address() const { return l_.address(); }

 private:
  Listener l_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::thread> peers_;
  std::thread thread_;
};

// Forwards every connection to an upstream port and counts the connections on
// which the client sent something (an idle connection is not an attempt).
class CountingRelay {
 public:
  explicit CountingRelay(std::uint16_t upstream) : upstream_(upstream) {
    thread_ = std::thread([this] {
      for (;;) {
        int fd = l_.accept();
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          break;
        }
        std::lock_guard lock(m_);
        pumps_.emplace_back([this, fd] { pump(fd); });
      }
    });
  }
  ~CountingRelay() {
    stop_ = true;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l_.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_.join();
    ::close(fd);
    std::lock_guard lock(m_);
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return l_.port(); }
  int attempts() const { return attempts_; }
  // For a silent upstream nothing proves the relay has seen the client's bytes
  // when the client gives up, so wait (bounded) for the count to reach `n`.
  int attempts_reaching(int n) const {
    for (int i = 0; i < 6000 && attempts_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return attempts_;
  }
  void reset() { attempts_ = 0; }

 private:
  void pump(int client) {
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    bool counted = false;
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      while (!stop_) {
        int r = ::poll(fds, 2, 100);
        if (r < 0) break;
        if (r == 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n <= 0) {
            done = true;
            break;
          }
          if (i == 0 && !counted) {
            counted = true;
            ++attempts_;
          }
          if (::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
        }
        if (done) break;
      }
    }
    ::close(up);
    ::close(client);
  }

  Listener l_;
  std::uint16_t upstream_;
  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  std::mutex m_;
  std::vector<std::thread> pumps_;
  std::thread thread_;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  Listener l;
  return l.port();
}

inline bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string find_program(std::initializer_list<const char*> names) {
  for (const char* n : names)
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
      if (std::filesystem::exists(std::string(dir) + n)) return std::string(dir) + n;
  return {};
}

// A proxy program run in the foreground; killed when the object goes.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, std::uint16_t port)
      : child_(argv, {}, korvane::testing::ChildProcess::Input::None), port_(port) {
    for (int i = 0; i < 2400 && !ready_; ++i) {
      ready_ = can_connect(port);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> output() { return child_.available(); }

 private:
  korvane::testing::ChildProcess child_;
  std::uint16_t port_;
  bool ready_ = false;
};

inline std::string read_file_text(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}

// tinyproxy on a free loopback port, its files in `dir`; `auth` adds directives
// (such as "BasicAuth user password\n").
inline std::unique_ptr<Daemon> start_tinyproxy(const std::filesystem::path& dir, const std::string& auth = "") {
  auto port = free_port();
  auto conf = write_file(dir / ("tinyproxy" + std::to_string(port) + ".conf"),
                         "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                         "LogFile \"" + (dir / "tinyproxy.log").string() + "\"\nLogLevel Info\n"
                         "PidFile \"" + (dir / ("tinyproxy" + std::to_string(port) + ".pid")).string() + "\"\n"
                         "Allow 127.0.0.1\n" + auth);
  return std::make_unique<Daemon>(std::vector<std::string>{find_program({"tinyproxy"}), "-d", "-c", conf}, port);
}

// stunnel as a TLS front for `upstream`; `extra` adds service options.
inline std::unique_ptr<Daemon> start_stunnel(const std::filesystem::path& dir, std::uint16_t upstream,
                                             const std::string& cert, const std::string& key,
                                             const std::string& extra = "") {
  auto port = free_port();
  auto conf = write_file(dir / ("stunnel" + std::to_string(port) + ".conf"),
                         "foreground = quiet\npid =\noutput = " + (dir / "stunnel.log").string() + "\n"
                         "[proxy]\naccept = 127.0.0.1:" + std::to_string(port) + "\n"
                         "connect = 127.0.0.1:" + std::to_string(upstream) + "\n"
                         "cert = " + cert + "\nkey = " + key + "\n" + extra);
  return std::make_unique<Daemon>(std::vector<std::string>{find_program({"stunnel4", "stunnel"}), conf}, port);
}

// Certificates made with the openssl CLI: a private CA (named `ca_name`, so two sets
// in one test do not share an issuer name), a server certificate it signed for
// localhost and 127.0.0.1, and a self-signed one for the same names.
struct Pki {
  std::filesystem::path dir;
  std::string ca, server_cert, server_key, self_cert, self_key, empty_bundle;

  explicit Pki(const std::filesystem::path& where, const std::string& ca_name = "Korvane Test CA") : dir(where) {
    auto p = [&](const char* name) { return (dir / name).string(); };
    ca = p("ca.crt");
    server_cert = p("server.crt");
    server_key = p("server.key");
    self_cert = p("self.crt");
    self_key = p("self.key");
    empty_bundle = write_file(dir / "empty.pem", "");
    write_file(dir / "server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string script =
        "cd '" + dir.string() + "' && "
        "openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 2 -subj '/CN=" + ca_name + "'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req" + key + " -keyout server.key -out server.csr -subj '/CN=localhost' && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
        " -days 2 -extfile server.ext && "
        "openssl req -x509" + key + " -keyout self.key -out self.crt -days 2 -subj '/CN=localhost'"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1";
    ok = std::system(("(" + script + ") > '" + p("openssl.log") + "' 2>&1").c_str()) == 0;
  }
  bool ok = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace proxy_tests
