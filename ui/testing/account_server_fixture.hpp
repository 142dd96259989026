// The stand-in account server (standin/account_server, Python's standard library only) on
// loopback for the tests of the account, address-book and group models: started per
// fixture, driven through its control endpoints with a small blocking client of its own,
// and ended by its pid.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "generated_bridge/korvane_impl.hpp"
#include "models/http_service.hpp"
#include "support/child_process.hpp"

namespace korvane::testing {

class FakeAccountServer {
 public:
  using json = nlohmann::ordered_json;

  // Extra arguments, e.g. {"--cert", path, "--key", path} for HTTPS.
  explicit FakeAccountServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{KORVANE_SYSTEM_PYTHON, KORVANE_ACCOUNT_SERVER, "--bind", "127.0.0.1",
                                  "--port", "0"};
    for (auto& a : extra) argv.push_back(a);
    https_ = !extra.empty();
    child_ = std::make_unique<ChildProcess>(argv, ChildProcess::Env{});
    for (auto& line : child_->until("PORT ")) {
      if (line.rfind("CONTROL ", 0) == 0) controlPort_ = std::stoi(line.substr(8));
      if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    }
    if (!controlPort_) controlPort_ = port_;
    if (port_ <= 0) throw std::runtime_error("the fake account server did not start");
  }
  ~FakeAccountServer() { child_->kill(); }
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  void reset() { control("POST", "/__fake/reset", "{}"); }
  void setState(const json& state) { control("POST", "/__fake/state", state.dump()); }
  json state() { return control("GET", "/__fake/state"); }
  // Replies served in order to the next requests of method and path, before any handler.
  void script(const std::string& method, const std::string& path, const json& replies) {
    control("POST", "/__fake/script", json{{"method", method}, {"path", path}, {"replies", replies}}.dump());
  }
  json requests() { return control("GET", "/__fake/requests"); }
  json violations() { return control("GET", "/__fake/violations"); }

 private:
  // One control request over HTTP/1.0 on plain loopback (a TLS server has a plain
  // control port of its own).
  json control(const std::string& method, const std::string& path, const std::string& body = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(controlPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("connect to the fake account server");
    }
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto split = answer.find("\r\n\r\n");
    if (split == std::string::npos) throw std::runtime_error("no answer from the fake account server");
    return json::parse(answer.substr(split + 4));
  }

  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  int controlPort_ = 0;
  bool https_ = false;
};

// Makes the stand-in core's main_get_api_server answer the fake server.
inline void pointCoreAt(bridge::KorvaneImpl& bind, const FakeAccountServer& server) {
  QCoro::waitFor(bind.mainSetOption("api-server", server.base()));
}

// The two ways the App's account requests go: the core's HTTP client or the App's own.
enum class HttpRoute { core, own };

inline void useRoute(bridge::KorvaneImpl& bind, HttpRoute route) {
  if (route == HttpRoute::own) QCoro::waitFor(bind.mainSetLocalOption(http::kHttpOnCoreOption, "N"));
}

// Signed in (access token "tok") against the fake server, requests on the given route.
inline void signInAt(bridge::KorvaneImpl& bind, const FakeAccountServer& server, HttpRoute route) {
  pointCoreAt(bind, server);
  QCoro::waitFor(bind.mainSetLocalOption("access_token", "tok"));
  useRoute(bind, route);
}

}  // namespace korvane::testing
