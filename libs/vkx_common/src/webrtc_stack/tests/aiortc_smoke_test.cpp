// Our offer from webrtcbin accepted by python3-aiortc on 127.0.0.1 with coturn on
// loopback as the STUN server: one message goes over the data channel and back.
// The same with the answer's fingerprint altered: the channel is never handed out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "../../proxy/tests/fixtures.hpp"
#include "support/temp_home.hpp"
#include "webrtc_stack/stack.hpp"

namespace {

using namespace proxy_tests;
using namespace std::chrono_literals;
using webrtc_stack::ConnectionState;

// Waits on values that the stack's threads fill in.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool gathered = false, open = false;
  std::vector<ConnectionState> states;
  std::vector<net::Bytes> messages;

  template <class Pred>
  bool wait(Pred p, std::chrono::seconds limit = 30s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return p(); });
  }
  template <class F>
  void update(F f) {
    {
      std::lock_guard l(m);
      f();
    }
    cv.notify_all();
  }
};

class AiortcSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string turnserver = find_program({"turnserver"});
    ASSERT_FALSE(turnserver.empty()) << "coturn is not installed";
    stun_port = free_port();
    // Its log and its complaints about protocols this kernel lacks stay in the test folder.
    const std::string log = (home.path() / "turnserver.log").string();
    coturn = std::make_unique<korvane::testing::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec '" + turnserver + "' -n --stun-only --listening-ip=127.0.0.1 --listening-port=" +
                                     std::to_string(stun_port) + " --no-tls --no-dtls --no-cli --pidfile='" +
                                     (home.path() / "turnserver.pid").string() + "' --log-file='" + log +
                                     "' --no-stdout-log --simple-log 2>>'" + log + "'"},
        korvane::testing::ChildProcess::Env{});
  }

  // Runs the exchange; returns what aiortc printed after its answer.
  void exchange(bool tamper) {
    webrtc_stack::Settings settings;
    settings.ice_servers = webrtc::parse_ice_servers("stun:127.0.0.1:" + std::to_string(stun_port));
    settings.local_addresses = {"127.0.0.1"};
    auto peer = webrtc_stack::gstreamer_stack()->create_peer(settings);
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    auto& p = *peer.value();
    p.set_handlers({
        [&](std::uint32_t, std::string c) { ev.update([&] { ev.candidates.push_back(std::move(c)); }); },
        [&] { ev.update([&] { ev.gathered = true; }); },
        [&](ConnectionState s) { ev.update([&] { ev.states.push_back(s); }); },
        nullptr,
    });
    auto channel = p.create_data_channel("bootstrap");
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    channel.value()->set_handlers({
        [&] { ev.update([&] { ev.open = true; }); },
        [&](net::Bytes b) { ev.update([&] { ev.messages.push_back(std::move(b)); }); },
        nullptr,
    });
    auto offer = p.create_offer();
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    ASSERT_TRUE(p.set_local_description(*offer).ok());
    ASSERT_TRUE(ev.wait([&] { return ev.gathered; }));
    nlohmann::json o;
    o["sdp"] = offer->sdp;
    {
      std::lock_guard l(ev.m);
      o["candidates"] = ev.candidates;
      ASSERT_FALSE(ev.candidates.empty());
      for (const auto& c : ev.candidates) EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
    }
    const auto offer_file = home.path() / "offer.json";
    write_file(offer_file, o.dump());
    std::vector<std::string> argv{KORVANE_SYSTEM_PYTHON, std::string(KORVANE_TEST_DIR) + "/aiortc_answer.py",
                                  offer_file.string(), "stun:127.0.0.1:" + std::to_string(stun_port)};
    if (tamper) argv.push_back("tamper");
    aiortc = std::make_unique<korvane::testing::ChildProcess>(argv, korvane::testing::ChildProcess::Env{});
    auto answer_line = aiortc->line(60s);
    ASSERT_TRUE(answer_line && answer_line->rfind("answer ", 0) == 0) << answer_line.value_or("(none)");
    auto answer = nlohmann::json::parse(answer_line->substr(7)).get<std::string>();
    ASSERT_TRUE(p.set_remote_description({webrtc::SdpType::Answer, answer}).ok());

    if (tamper) {
      EXPECT_TRUE(ev.wait([&] {
        return std::find(ev.states.begin(), ev.states.end(), ConnectionState::Failed) != ev.states.end();
      }, 60s));
      std::lock_guard l(ev.m);
      EXPECT_FALSE(ev.open);
      EXPECT_EQ(std::find(ev.states.begin(), ev.states.end(), ConnectionState::Connected), ev.states.end());
      EXPECT_FALSE(channel.value()->send(as_bytes("x")).ok());
    } else {
      ASSERT_TRUE(ev.wait([&] { return ev.open; }, 60s));
      const std::string text = "one message over the data channel";
      ASSERT_TRUE(channel.value()->send(as_bytes(text)).ok());
      ASSERT_TRUE(ev.wait([&] { return !ev.messages.empty(); }, 60s));
      std::lock_guard l(ev.m);
      EXPECT_EQ(as_text(ev.messages[0]), text);
    }
    asio::io_context io;
    EXPECT_TRUE(run(io, p.close()).ok());
    std::lock_guard l(ev.m);
    EXPECT_EQ(ev.states.back(), ConnectionState::Closed);
  }

  korvane::testing::TempHome home;
  std::uint16_t stun_port = 0;
  std::unique_ptr<korvane::testing::ChildProcess> coturn;
  std::unique_ptr<korvane::testing::ChildProcess> aiortc;
  Events ev;
};

TEST_F(AiortcSmoke, OfferAcceptedAndOneMessageRoundTrips) {
  exchange(false);
  auto lines = aiortc->until("echoed");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "channel bootstrap");
  EXPECT_EQ(lines.back(), "echoed 33");
}

TEST_F(AiortcSmoke, AnswerWithAnotherFingerprintIsRefused) { exchange(true); }

TEST(LocalAddresses, LinkLocalIpv6IsLeftOut) {
  EXPECT_TRUE(webrtc_stack::usable_local_address("192.0.2.2"));
  EXPECT_TRUE(webrtc_stack::usable_local_address("127.0.0.1"));
  EXPECT_TRUE(webrtc_stack::usable_local_address("fd00::2"));
  EXPECT_TRUE(webrtc_stack::usable_local_address("fec0::1"));
  EXPECT_FALSE(webrtc_stack::usable_local_address("fe80::1"));
  EXPECT_FALSE(webrtc_stack::usable_local_address("febf::1"));
  EXPECT_FALSE(webrtc_stack::usable_local_address("not an address"));
}

}  // namespace
