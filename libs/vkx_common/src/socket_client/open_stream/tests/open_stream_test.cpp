// Stream opening picks its carrier from the target and the options: WebRTC for
// "webrtc://" (over the in-memory stack), a python3-websockets server for websocket
// URLs and the "allow-websocket" port rules, and TCP through a real tinyproxy.
#include <gtest/gtest.h>

#include "../../../proxy/tests/fixtures.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"
#include "socket_client/open_stream/open_stream.hpp"
#include "support/temp_home.hpp"
#include "webrtc/endpoint.hpp"
#include "webrtc_stack/session.hpp"
#include "webrtc_stack/testing/fake_stack.hpp"

namespace {

using namespace proxy_tests;

// Hands the result to run_task through `out`, which must live until the coroutine has ended.
template <class T>
net::Task<void> into(std::optional<T>& out, net::Task<T> task) {
  T v = co_await std::move(task);
  out.emplace(std::move(v));
}

// Each call has its own io_context, gone when the call returns. Whatever needs the context, such
// as sending and receiving on a socket, therefore has to happen inside the one task.
template <class T>
T run_task(net::Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, into(out, std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

enum class Carrier { WebRtc, Websocket, Tcp };

// A websocket is recognised by elimination: the stream is neither a data channel nor TCP.
Carrier kind(stream::TransportStream& s) {
  if (webrtc::data_channel_stream(s)) return Carrier::WebRtc;
  return s.tcp() ? Carrier::Tcp : Carrier::Websocket;
}

// python3-websockets echoing binary messages; its first line names its port.
class WsEcho {
 public:
  WsEcho()
      : child_({KORVANE_SYSTEM_PYTHON, std::string(KORVANE_SOURCE_DIR) + "/libs/vkx_common/src/websocket/tests/ws_server.py",
                "echo"},
               {}) {
    // Waits up to 30 seconds for the server's "port N" line. If it doesn't come, or reads
    // otherwise, `port` stays 0, which the test checks before using it.
    auto first = child_.line(std::chrono::seconds(30));
    if (first && first->rfind("port ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }
  std::uint16_t port = 0;

 private:
  korvane::testing::ChildProcess child_;
};

// Replaces the WebRTC stack with the in-memory one and resets the process state around each test,
// so options set by one case don't reach the next test.
class OpenStream : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    config::OVERRIDE_OPTIONS.insert("ice-servers", "stun:127.0.0.1:9");
    webrtc::testing::set_session_stack(std::make_shared<webrtc_stack::testing::FakeStack>());
  }
  void TearDown() override { config::test_support::reset_process_state(); }

  // Opens `target` and sends one frame that the far end echoes: the carrier, or the
  // error text.
  std::variant<Carrier, std::string> echo_through(const std::string& target) {
    // The target is a parameter, not a capture, so the coroutine frame holds its own copy.
    return run_task([](std::string t) -> net::Task<std::variant<Carrier, std::string>> {
      auto s = co_await socket_client::open_stream(t, 5000);
      // An open error is returned bare, a send error with "send: " in front and a missing reply as
      // "no echo", so a failed comparison shows which step went wrong.
      if (!s) co_return s.error().text();
      auto sent = co_await s->send_envelope(rendezvous::RendezvousEnvelope{});
      if (!sent.ok()) co_return "send: " + sent.error().text();
      auto r = co_await s->recv_timeout(30000);
      if (!r.ok() || !r.value()) co_return std::string("no echo");
      co_return kind(*s);
    }(target));
  }

  // Must stay above `dir`: members are built in order of declaration, and `dir` reads HOME when it
  // is built.
  korvane::testing::TempHome home;
  std::filesystem::path dir{std::getenv("HOME")};
};

TEST_F(OpenStream, AWebrtcTargetOpensTheOfferingSideOfADataChannel) {
  // With nothing after the prefix there is no offer to answer, so the stream makes its own, as the
  // description's type shows below.
  auto s = run_task(socket_client::open_stream(std::string_view("webrtc://"), 5000));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto* dc = webrtc::data_channel_stream(*s);
  ASSERT_NE(dc, nullptr);
  auto desc = webrtc::decode_endpoint(*dc->local_endpoint);
  ASSERT_TRUE(desc.ok());
  EXPECT_NE(desc.value().find("\"type\":\"offer\""), std::string::npos);
  EXPECT_EQ(s->local_addr(), stream::Endpoint(asio::ip::address_v4::any(), 0));
  // A bad endpoint text reaches the caller unchanged.
  auto bad = run_task(socket_client::open_stream(std::string("webrtc://%%%%"), 5000));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "Failed to decode Base64 SDP");
}

TEST_F(OpenStream, WebsocketUrlsAndThePortRulesOfAllowWebsocket) {
  WsEcho ws;
  ASSERT_NE(ws.port, 0);
  const int p = ws.port;
  const std::string local = "127.0.0.1:";
  // Each websocket row is laid out to end at the server's port p. With p = 40000 and the
  // rendezvous port at 39998, targets 39997 and 39998 both map to 39998 + 2 = 40000. With the
  // rendezvous port at 1000, target 39998 counts as another port and its own number is raised by
  // 2, again to 40000.
  struct Case {
    const char* name;
    std::string allow, rendezvous, target;
    // Holds the carrier when the echo worked, else the exact error text.
    std::variant<Carrier, std::string> expected;
  } cases[] = {
      {"a ws URL without the option", "", "", "ws://127.0.0.1:" + std::to_string(p), Carrier::Websocket},
      {"rendezvous port - 1", "Y", local + std::to_string(p - 2), local + std::to_string(p - 3), Carrier::Websocket},
      {"rendezvous port", "Y", local + std::to_string(p - 2), local + std::to_string(p - 2), Carrier::Websocket},
      {"another port", "Y", local + "1000", local + std::to_string(p - 2), Carrier::Websocket},
      // Without the option the same endpoint is a TCP target: nobody listens there.
      {"option unset", "", local + std::to_string(p - 2), local + std::to_string(p - 2),
       "Failed to connect to " + local + std::to_string(p - 2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both options are written for every row, empty ones included, so no row inherits the values
    // of the one before.
    config::OVERRIDE_OPTIONS.insert("allow-websocket", c.allow);
    config::OVERRIDE_OPTIONS.insert("custom-rendezvous-server", c.rendezvous);
    EXPECT_EQ(echo_through(c.target), c.expected);
  }
}

TEST_F(OpenStream, OtherTargetsOpenOverTcpThroughTheConfiguredProxy) {
  EchoServer echo;
  auto proxy = start_tinyproxy(dir);
  ASSERT_TRUE(proxy->ready());
  EXPECT_EQ(echo_through(echo.address()), (std::variant<Carrier, std::string>(Carrier::Tcp))) << "without a proxy";
  config::OVERRIDE_OPTIONS.insert("proxy-url", "http://127.0.0.1:" + std::to_string(proxy->port()));
  // The carrier is Tcp with or without a proxy, so this result alone can't show that the proxy was
  // used; the check with the unreachable proxy does.
  EXPECT_EQ(echo_through(echo.address()), (std::variant<Carrier, std::string>(Carrier::Tcp)));
  // The proxy is really on the way: with it gone the same target fails.
  config::OVERRIDE_OPTIONS.insert("proxy-url", "http://127.0.0.1:" + std::to_string(free_port()));
  auto r = echo_through(echo.address());
  // Any error text will do here; what matters is that there is no fallback to a direct connection.
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
}

}  // namespace
