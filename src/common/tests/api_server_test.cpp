/*
 * Tests services that read the process-wide configuration: recognising the public server, deriving
 * the API server address, local options with defaults, and the cached option snapshot. Node's URL
 * parser judges the host match, while the other tests compare with expected values written here.
 * The OptionServices fixture resets the shared configuration around each test, and the table tests
 * reset it again for each row, so that no row inherits options from the one before.
 */
#include "common/api_server.hpp"

#include "config/config.hpp"
#include "config/rendezvous.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PublicServer, TheDefaultRendezvousServerIsThePublicServer) {
  EXPECT_EQ(common::public_server_domain().size(), 12u);
  // The option table further down relies on this: with no server configured, it expects the
  // defaults of the public server.
  EXPECT_TRUE(common::is_maker_public_server(config::DEFAULT_RENDEZVOUS_HOST));
  EXPECT_TRUE(common::is_maker_public_server(common::public_api_server()));
}

TEST(PublicServer, HostMatchAgreesWithNodesUrlParser) {
  const std::string d(common::public_server_domain());
  // The order of the first nine entries matters: six that must match, then three that must not,
  // are checked by position below. New cases belong after them.
  const std::vector<std::string> cases = {
      d, "api." + d, "https://" + d, "https://a.b." + d + ":21114/x?y#z", d + ".", "http://" + d + "./",
      "x" + d, "https://x" + d, d + ".evil", "", "   ", "https://user:pw@" + d + "@evil.example",
      "https://evil.example@" + d, "HTTPS://API." + d + "/", "rs-ny." + d + ":21116", "foo://" + d,
      "foo://API." + d, "foo:" + d, "http:\\\\" + d + "\\x", "https:" + d, "wss://" + d + ":99999",
      "http://" + d + ":08", "[::1]:21116", "http://[::1]/", d + "%2F", "http://api%2E" + d,
      "file://" + d + "/x", " \t" + d + "\n", "http://" + d + "#frag", "http://e x." + d, "1.2.3.4",
      "a." + d + ".:21116", ":" + d, "http://" + d + ":abc"};
  std::string input;
  for (const auto& c : cases) {
    // Hex keeps one case on one line even when the text itself holds a newline, as one of them
    // does: "A" becomes "41", and the empty text an empty line.
    for (unsigned char ch : c) input += "0123456789abcdef"[ch >> 4], input += "0123456789abcdef"[ch & 15];
    input += '\n';
  }
  // Node's WHATWG URL: the text as a URL, else "http://" + text; then the domain rule.
  const std::string script = R"JS(
const d = process.argv[2];
const lines = require('fs').readFileSync(0, 'utf8').split('\n').slice(0, -1);
const host = t => { try { return new URL(t).hostname; } catch (e) { return null; } };
for (const hex of lines) {
  const t = Buffer.from(hex, 'hex').toString('utf8');
  let h = host(t);
  if (!h) h = host('http://' + t);
  if (!h) { console.log('0'); continue; }
  if (h.endsWith('.')) h = h.slice(0, -1);
  console.log(h === d || (h.length > d.length + 1 && h.endsWith('.' + d)) ? '1' : '0');
}
)JS";
  korvane::testing::TempHome home;
  korvane::testing::write_file(home.path() / "oracle.js", script);
  // The domain is the script's process.argv[2], after node and the script path.
  auto r = platform::run({"node", (home.path() / "oracle.js").string(), d}, {.input = input});
  ASSERT_TRUE(r.status.success()) << r.error << r.err;
  const std::string& out = r.out;
  // One digit and one newline per case. This must hold before the loop below reads the answer for
  // case i at 2 * i, for example index 6 for the fourth.
  ASSERT_EQ(out.size(), cases.size() * 2);
  // Fixed answers guard against a broken oracle: 12 characters are the six matches, the next 6 the
  // three refusals. Without them, a script and a function wrong in the same way would agree.
  EXPECT_EQ(out.substr(0, 12), "1\n1\n1\n1\n1\n1\n");
  EXPECT_EQ(out.substr(12, 6), "0\n0\n0\n");
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(common::is_maker_public_server(cases[i]), out[2 * i] == '1') << "[" << cases[i] << "]";
}

}  // namespace

namespace {

// Clears the shared configuration before each test, and afterwards too, so that tests outside this
// fixture do not inherit its options.
class OptionServices : public korvane::testing::HomeTest {
 protected:
  void SetUp() override { config::test_support::reset_process_state(); }
  void TearDown() override { config::test_support::reset_process_state(); }
};

TEST_F(OptionServices, CustomNameBuiltinOptionsAndRestart) {
  EXPECT_FALSE(common::has_custom_app_name());  // the built-in name is the stock name
  // The comparison is exact: another letter case, a trailing space and even the empty name count
  // as custom.
  for (const char* name : {"korvane", "Korvane ", "", "Acme"}) {
    config::PRODUCT_NAME.set(name);
    EXPECT_TRUE(common::has_custom_app_name()) << name;
  }
  // An option that is not set reads as the empty text.
  EXPECT_EQ(common::builtin_option("allow-https-21114"), "");
  config::BUILTIN_OPTIONS.insert("allow-https-21114", "Y");
  EXPECT_EQ(common::builtin_option("allow-https-21114"), "Y");

  // The capture starts before the request, so the single line expected below must come from
  // request_restart and not from the two later queries.
  klog::ScopedCapture log;
  EXPECT_FALSE(rendezvous_mediator::restart_requested(0));
  rendezvous_mediator::request_restart();
  EXPECT_TRUE(rendezvous_mediator::restart_requested(0));
  EXPECT_TRUE(rendezvous_mediator::restart_requested(1));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "server restart");
  EXPECT_EQ(log.lines()[0].target, "zidizezaro::rendezvous_mediator");
  EXPECT_EQ(log.lines()[0].level, klog::Level::Info);
}

TEST_F(OptionServices, ApiServerAddress) {
  const std::string pub(common::public_api_server());
  struct Case {
    // process_server goes into SECOND_RENDEZVOUS_OVERRIDE. The rows show the precedence: the API
    // option, then the custom server, then the process server, then the public address. A port on
    // a rendezvous server is lowered by two, so "c.example:21118" gives 21116, and a missing port
    // gives 21114. From an https API address ":21114" is dropped unless the built-in option is
    // exactly "Y", and one trailing slash is removed.
    std::string api, custom, process_server, allow_https_21114, expected;
  } cases[] = {
      {"https://a.example/", "", "", "", "https://a.example"},
      {"https://a.example//", "", "", "", "https://a.example/"},
      {" https://a.example ", "c.example", "", "", " https://a.example "},  // taken as given
      {"https://a.example:21114", "", "", "", "https://a.example"},
      {"https://a.example:21114/", "", "", "", "https://a.example"},
      {"https://a:21114/x:21114", "", "", "", "https://a/x"},
      {"https://a.example:21114", "", "", "Y", "https://a.example:21114"},
      {"https://a.example:21114", "", "", "y", "https://a.example"},
      {"http://a.example:21114", "", "", "", "http://a.example:21114"},
      {"https://a.example:211145", "", "", "", "https://a.example:211145"},
      {"https:21114", "", "", "", "https"},
      {"", "c.example", "", "", "http://c.example:21114"},
      {"", "c.example:21116", "", "", "http://c.example:21114"},
      {"", "c.example:21118", "p.example", "", "http://c.example:21116"},
      {"", "[2001:db8::7]:21116", "", "", "http://[2001:db8::7]:21114"},
      {"", "c.example/", "", "", "http://c.example/:21114"},
      {"", "", "p.example:21116", "", "http://p.example:21114"},
      {"", "", "", "", pub},
  };
  for (const auto& c : cases) {
    config::test_support::reset_process_state();
    config::SECOND_RENDEZVOUS_OVERRIDE.set(c.process_server);
    // An empty value leaves the option out altogether, so those rows test the behaviour without
    // it.
    if (!c.allow_https_21114.empty()) config::BUILTIN_OPTIONS.insert("allow-https-21114", c.allow_https_21114);
    EXPECT_EQ(common::api_server_url(c.api, c.custom), c.expected) << c.api << " | " << c.custom;
  }
  config::SECOND_RENDEZVOUS_OVERRIDE.set("");
  // With device registration off there is no API server, whatever the options say.
  config::BUILTIN_OPTIONS.insert("register-device", "N");
  EXPECT_EQ(common::api_server_url("https://a.example", "c.example"), "");
  config::test_support::reset_process_state();
  // The switch needs an exact "N"; with a lower-case "n" the configured address stays in force.
  config::BUILTIN_OPTIONS.insert("register-device", "n");
  EXPECT_EQ(common::api_server_url("https://a.example", ""), "https://a.example");
}

TEST_F(OptionServices, LocalOptionsWithProgramDefaults) {
  struct Case {
    // stored is the local option and server the custom rendezvous server. "pt" and "br" both
    // become "pt-br", but "PT" stays as it is. An unset "enable-udp-punch" or "enable-ipv6-punch"
    // reads "N" on a private server, while on the public one the unset options here read empty. A
    // stored value wins, and "enable-tcp-punch" has no such default.
    std::string key, stored, server, expected;
  } cases[] = {
      {"lang", "pt", "", "pt-br"},
      {"lang", "br", "", "pt-br"},
      {"lang", "PT", "", "PT"},
      {"lang", "pt-br", "", "pt-br"},
      {"lang", "de", "", "de"},
      {"lang", "", "", ""},
      {"enable-udp-punch", "Y", "my.server.example:21116", "Y"},
      {"enable-udp-punch", "", "my.server.example:21116", "N"},
      {"enable-udp-punch", "", "", ""},  // the default rendezvous server is the public one
      {"enable-webrtc", "", "rs-2." + std::string(common::public_server_domain()), ""},
      {"enable-ipv6-punch", "", "10.0.0.1", "N"},
      {"enable-ipv6-punch", "N", "", "N"},
      {"enable-tcp-punch", "", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    config::test_support::reset_process_state();
    config::LocalConfig::set_option(c.key, c.stored);
    config::Config::set_option("custom-rendezvous-server", c.server);
    EXPECT_EQ(common::option_or_default(c.key), c.expected) << c.key << "=" << c.stored << " on " << c.server;
    // Both forms of the call must agree on every row.
    EXPECT_EQ(common::option_or_default_owned(c.key), c.expected);
  }
  // The local layers count, not the general options.
  config::test_support::reset_process_state();
  // An override goes through the same rewriting as a stored value, so "br" comes back as "pt-br",
  // and the general "de" has no effect.
  config::OVERRIDE_LOCAL_OPTIONS.insert("lang", "br");
  config::Config::set_option("lang", "de");
  EXPECT_EQ(common::option_or_default("lang"), "pt-br");
}

TEST_F(OptionServices, CachedOptionIsASnapshotOfTheFirstCall) {
  // The three values sit in different layers, default, override and stored, and the snapshot has
  // to resolve them all. They must be set before the first cached_option call.
  config::DEFAULT_OPTIONS.insert("api-server", "https://default");
  config::OVERRIDE_OPTIONS.insert("custom-rendezvous-server", "forced:21116");
  config::Config::set_option("key", "stored");
  EXPECT_EQ(ui_interface::cached_option("api-server"), "https://default");
  EXPECT_EQ(ui_interface::cached_option("custom-rendezvous-server"), "forced:21116");
  EXPECT_EQ(ui_interface::cached_option("key"), "stored");
  EXPECT_EQ(ui_interface::cached_option("absent"), "");
  config::Config::set_option("api-server", "https://later");
  // Shows that the new value did reach the configuration, so the old text on the next line can
  // come from the snapshot alone.
  EXPECT_EQ(config::Config::get_option("api-server"), "https://later");
  EXPECT_EQ(ui_interface::cached_option("api-server"), "https://default");
}

}  // namespace
