/*
 * Checks the address-text rules with tables, so that the results of several functions for one text
 * stand side by side. Very long texts have a table of their own. The websocket URL rule is checked
 * twice, first with the values passed in and then with values read from the configuration, in a
 * fixture that resets the process state around each test.
 */
#include "socket_client/address.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/testing.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace socket_client;

// Turns the optional pair into one text that fits a table cell: "H:9" gives "H | 9", and a text
// that can't be split gives "nothing".
std::string split(std::string_view t) {
  auto r = split_host_port(t);
  return r ? r->first + " | " + std::to_string(r->second) : "nothing";
}

// Shifting goes through the same judgement as splitting: each row that gives "nothing" is also
// left unchanged by the shift. A port has to be positive and fit 32 bits, so 0, -5 and 2147483648
// are refused while 99999 passes. The default port is added to a text without a colon and to a
// bare IPv6 literal, which gets brackets: "a:b:c" counts as one, "h:x:y" does not, as h and x are
// no hex digits.
TEST(AddressRules, OneTableForSplitShiftAndDefaultPort) {
  struct Row {
    const char* text;
    const char* split;
    const char* shifted_minus_1;
    const char* with_default;
  } rows[] = {
      {"H:21116", "H | 21116", "H:21115", "H:21116"},
      {"H", "nothing", "H", "H:21116"},
      {"H:9", "H | 9", "H:8", "H:9"},
      {"h:x:y", "nothing", "h:x:y", "h:x:y"},
      {"a:b:c", "nothing", "a:b:c", "[a:b:c]:21116"},
      {"H:0", "nothing", "H:0", "H:0"},
      {"H:-5", "nothing", "H:-5", "H:-5"},
      {"H:x", "nothing", "H:x", "H:x"},
      {"H:", "nothing", "H:", "H:"},
      {"H:99999", "H | 99999", "H:99998", "H:99999"},
      {"H:2147483648", "nothing", "H:2147483648", "H:2147483648"},
      {"2001:db8::7", "nothing", "2001:db8::7", "[2001:db8::7]:21116"},
      {"[2001:db8::7]:21116", "[2001:db8::7] | 21116", "[2001:db8::7]:21115", "[2001:db8::7]:21116"},
      {"[2001:db8::7]:9", "[2001:db8::7] | 9", "[2001:db8::7]:8", "[2001:db8::7]:9"},
      // One to four hex digits and a short port read as a bare IPv6 address.
      {"cafe:1234", "nothing", "cafe:1234", "[cafe:1234]:21116"},
      // Addresses starting with "::" miss the IPv6 expression and have too many colons.
      {"::1", "nothing", "::1", "::1"},
      {"[::1]:21116", "nothing", "[::1]:21116", "[::1]:21116"},
      {"192.0.2.7:21116", "192.0.2.7 | 21116", "192.0.2.7:21115", "192.0.2.7:21116"},
      {"192.0.2.7", "nothing", "192.0.2.7", "192.0.2.7:21116"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(split(r.text), r.split);
    EXPECT_EQ(shift_port(r.text, -1), r.shifted_minus_1);
    EXPECT_EQ(with_default_port(r.text), r.with_default);
  }
  // Only the port changes, 21116 - 2 = 21114; the brackets stay around the host.
  EXPECT_EQ(shift_port("[2001:db8::7]:21116", -2), "[2001:db8::7]:21114");
  EXPECT_EQ(shift_port("H:1", -1), "H:0");  // not checked
  EXPECT_EQ(shift_port("H:65535", 2), "H:65537");
  EXPECT_EQ(with_default_port("H", 80), "H:80");
}

// Texts of this length can exhaust the stack of a matcher that recurses per character, as
// libstdc++'s std::regex does.
TEST(AddressRules, LongTextsAreJudgedWithoutFailing) {
  std::string groups;
  while (groups.size() < 30000) groups += "ab:";
  // The loop stops at exactly 30000 characters, 10000 times "ab:", and this closes the text with a
  // last group, for 30002 in all. The number of groups is not limited, but a colon left at the end
  // makes the text no literal.
  groups += "ab";
  struct Row {
    std::string text;
    bool ipv6, ipv4;
  } rows[] = {
      {groups, true, false},
      {"[" + groups + "]:21116", true, false},
      {groups + ":", false, false},
      {std::string(30000, '1') + ".1.1.1", false, false},
      {"1.1.1.1:" + std::string(30000, '9'), false, true},
  };
  for (const auto& r : rows) {
    // Shows just the first 16 characters, so a failure doesn't print the whole text.
    SCOPED_TRACE(r.text.substr(0, 16));
    EXPECT_EQ(is_ipv6_literal(r.text), r.ipv6);
    EXPECT_EQ(is_ipv4_literal(r.text), r.ipv4);
  }
  EXPECT_EQ(with_default_port(groups), "[" + groups + "]:21116");
  EXPECT_EQ(split("[" + groups + "]:21116"), "[" + groups + "] | 21116");
}

// With an IP literal, the rendezvous port and the one below it map to the rendezvous port + 2, and
// the other ports shown to their own number + 2: for 30000, 29999 becomes 30002. With a host name
// the first two give /ws/id and the others /ws/relay, without a port. A rendezvous server without
// a port counts as 21116. An endpoint without a usable port comes back unchanged, as does a text
// that already is a websocket URL.
TEST(AddressRules, WebsocketUrlRule) {
  struct Row {
    const char* endpoint;
    bool allow;
    const char* api;
    const char* rendezvous;
    const char* url;
  } rows[] = {
      {"192.0.2.7:21115", true, "", "rs.example:21116", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21116", true, "", "rs.example:21116", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21117", true, "", "rs.example:21116", "ws://192.0.2.7:21119"},
      {"192.0.2.7:21116", true, "https://api.example", "rs.example", "ws://192.0.2.7:21118"},
      {"[2001:db8::7]:21117", true, "", "rs.example:21116", "ws://[2001:db8::7]:21119"},
      {"H:21116", true, "", "rs.example:21116", "ws://H/ws/id"},
      {"H:21115", true, "", "rs.example:21116", "ws://H/ws/id"},
      {"H:21117", true, "", "rs.example:21116", "ws://H/ws/relay"},
      {"H:21116", true, "https://api.example", "rs.example:21116", "wss://H/ws/id"},
      {"H:21116", true, "http://api.example", "rs.example:21116", "ws://H/ws/id"},
      {"H:21116", true, "HTTPS://api.example", "rs.example:21116", "ws://H/ws/id"},
      {"H:21116", true, "https", "rs.example:21116", "wss://H/ws/id"},
      {"H:21116", true, "http", "rs.example:21116", "ws://H/ws/id"},
      {"H:30001", true, "", "rs.example:30000", "ws://H/ws/relay"},
      {"H:29999", true, "", "rs.example:30000", "ws://H/ws/id"},
      {"9.9.9.9:29999", true, "", "rs.example:30000", "ws://9.9.9.9:30002"},
      {"2001:db8::7", true, "", "rs.example:21116", "2001:db8::7"},
      {"H", true, "", "rs.example:21116", "H"},
      {"cafe:1234", true, "", "rs.example:21116", "cafe:1234"},
      {"::1", true, "", "rs.example:21116", "::1"},
      {"", true, "", "rs.example:21116", ""},
      {"ws://x/y", true, "", "", "ws://x/y"},
      {"wss://x/y", true, "", "", "wss://x/y"},
      {"H:21116", false, "https://api.example", "rs.example:21116", "H:21116"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.endpoint);
    EXPECT_EQ(websocket_url_for(r.endpoint, r.allow, r.api, r.rendezvous), r.url);
  }
}

class WebsocketUrlFromConfig : public korvane::testing::HomeTest {
 protected:
  void SetUp() override { config::test_support::reset_process_state(); }
  void TearDown() override { config::test_support::reset_process_state(); }
};

// The options build up from step to step, so the order of the calls matters: "allow-websocket"
// stays at "Y" and the API server stays set for the steps after them.
TEST_F(WebsocketUrlFromConfig, ReadsTheOptionsAndTheRendezvousServer) {
  EXPECT_EQ(websocket_url_for("192.0.2.7:21116"), "192.0.2.7:21116");
  config::Config::set_option("allow-websocket", "y");
  // The option has to be exactly "Y"; a lower-case "y" leaves websockets off.
  EXPECT_EQ(websocket_url_for("192.0.2.7:21116"), "192.0.2.7:21116");
  config::Config::set_option("allow-websocket", "Y");
  config::Config::set_option("custom-rendezvous-server", "rs.example:30000");
  // 29999 is the rendezvous port less 1, so the URL gets 30000 + 2 = 30002.
  EXPECT_EQ(websocket_url_for("192.0.2.7:29999"), "ws://192.0.2.7:30002");
  EXPECT_EQ(websocket_url_for("H:30000"), "ws://H/ws/id");
  config::Config::set_option("api-server", "https://api.example");
  EXPECT_EQ(websocket_url_for("H:30001"), "wss://H/ws/relay");
  // A rendezvous server without a port gets 21116.
  config::Config::set_option("custom-rendezvous-server", "rs.example");
  // 21115 is 21116 - 1 and so gives /ws/id. Had 30000 still been in force, it would have counted
  // as another port and given /ws/relay.
  EXPECT_EQ(websocket_url_for("H:21115"), "wss://H/ws/id");
}

}  // namespace
