// A python3-aiortc peer answering our webrtcbin offer on 127.0.0.1, with coturn on
// loopback as the STUN server: the fixture of the tests that talk to a real peer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "../../proxy/tests/fixtures.hpp"
#include "support/temp_home.hpp"
#include "webrtc/session_events.hpp"
#include "webrtc_stack/stack.hpp"

namespace aiortc_tests {

using namespace proxy_tests;
using namespace std::chrono_literals;
using webrtc_stack::ConnectionState;

// The bound of every wait on the peer: it catches a hang, never a slow machine.
inline constexpr std::chrono::seconds kHang{180};

// Waits on values that the stack's threads fill in.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool gathered = false, open = false;
  std::vector<ConnectionState> states;
  std::vector<net::Bytes> messages;
  std::vector<std::shared_ptr<webrtc_stack::DataChannel>> remote_channels;

  template <class Pred>
  bool wait(Pred p, std::chrono::seconds limit = kHang) {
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

class AiortcPeerTest : public ::testing::Test {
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

  // Offers to aiortc and takes its answer. `mode` is passed to the script ("tamper",
  // "record" or empty); unless tampered, returns once the channel is open.
  void connect(const std::string& mode) {
    const bool tamper = mode == "tamper";
    webrtc_stack::Settings settings;
    settings.ice_servers = webrtc::parse_ice_servers("stun:127.0.0.1:" + std::to_string(stun_port));
    settings.local_addresses = {"127.0.0.1"};
    auto created_peer = webrtc_stack::gstreamer_stack()->create_peer(settings);
    ASSERT_TRUE(created_peer.ok()) << created_peer.error().text();
    peer = created_peer.value();
    auto& p = *peer;
    p.set_handlers({
        [&](std::uint32_t, std::string c) { ev.update([&] { ev.candidates.push_back(std::move(c)); }); },
        [&] { ev.update([&] { ev.gathered = true; }); },
        [&](ConnectionState s) { ev.update([&] { ev.states.push_back(s); }); },
        [&](std::shared_ptr<webrtc_stack::DataChannel> d) {
          d->set_handlers({});
          ev.update([&] { ev.remote_channels.push_back(std::move(d)); });
        },
    });
    auto created = p.create_data_channel("bootstrap");
    ASSERT_TRUE(created.ok()) << created.error().text();
    channel = created.value();
    channel->set_handlers({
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
      ASSERT_FALSE(ev.candidates.empty());
      // Handed over as the local candidate texts; aiortc checks their form.
      std::vector<std::string> texts;
      for (const auto& c : ev.candidates) {
        EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
        texts.push_back(webrtc::local_candidate_text(c));
      }
      o["candidates"] = texts;
    }
    const auto offer_file = home.path() / "offer.json";
    write_file(offer_file, o.dump());
    std::vector<std::string> argv{KORVANE_SYSTEM_PYTHON, std::string(KORVANE_TEST_DIR) + "/aiortc_answer.py",
                                  offer_file.string(), "stun:127.0.0.1:" + std::to_string(stun_port)};
    if (!mode.empty()) argv.push_back(mode);
    aiortc = std::make_unique<korvane::testing::ChildProcess>(argv, korvane::testing::ChildProcess::Env{});
    auto answer_line = aiortc->line(kHang);
    ASSERT_TRUE(answer_line && answer_line->rfind("answer ", 0) == 0) << answer_line.value_or("(none)");
    auto answer = nlohmann::json::parse(answer_line->substr(7)).get<std::string>();
    ASSERT_TRUE(p.set_remote_description({webrtc::SdpType::Answer, answer}).ok());

    if (tamper) {
      EXPECT_TRUE(ev.wait([&] {
        return std::find(ev.states.begin(), ev.states.end(), ConnectionState::Failed) != ev.states.end();
      }, kHang));
      std::lock_guard l(ev.m);
      EXPECT_FALSE(ev.open);
      EXPECT_EQ(std::find(ev.states.begin(), ev.states.end(), ConnectionState::Connected), ev.states.end());
      EXPECT_FALSE(channel->send(as_bytes("x")).ok());
    } else {
      ASSERT_TRUE(ev.wait([&] { return ev.open; }, kHang));
    }
  }

  void close() {
    ASSERT_TRUE(peer);
    asio::io_context io;
    EXPECT_TRUE(run(io, peer->close()).ok());
    std::lock_guard l(ev.m);
    EXPECT_EQ(ev.states.back(), ConnectionState::Closed);
  }

  // The stack's handlers point at `ev`: it outlives the peer.
  Events ev;
  korvane::testing::TempHome home;
  std::shared_ptr<webrtc_stack::Peer> peer;
  std::shared_ptr<webrtc_stack::DataChannel> channel;
  std::uint16_t stun_port = 0;
  std::unique_ptr<korvane::testing::ChildProcess> coturn;
  std::unique_ptr<korvane::testing::ChildProcess> aiortc;
};

}  // namespace aiortc_tests
