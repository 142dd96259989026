// Switch grants against the Python API stand-in, which checks the signature with
// OpenSSL's Ed25519 (python3-cryptography) and recomputes the verifier with hashlib.
#include <gtest/gtest.h>

#include <sodium.h>

#include "../../../common/tests/api_standin.hpp"
#include "config/config.hpp"
#include "config/identity.hpp"
#include "config/testing.hpp"
#include "log/capture.hpp"
#include "vkxs_http/sync/sync.hpp"

namespace {

const std::string kCode = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Row {
  const char* name;
  std::string replies;  // JSON list of reply texts, the last repeated
  std::size_t secret_size = 64;
  bool public_api = false;
  std::vector<std::string> timestamps;  // "$NOW": the clock's
  std::vector<std::string> lines;       // WARN and ERROR lines, "LEVEL text"
};

TEST(SwitchGrant, RegistersSignedGrantsAndRetriesOnceWithTheServerTime) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string pk_hex;
  for (unsigned char c : pk) pk_hex += fmt::format("{:02x}", c);
  const std::vector<Row> rows = {
      {"accepted", R"(["{\"accepted\":true}"])", 64, false, {"$NOW"}, {}},
      {"retried once with the server time", R"(["{\"accepted\":false,\"server_time\":1700000000}", "{\"accepted\":true}"])",
       64, false, {"$NOW", "1700000000"}, {"WARN Switch grant timestamp rejected, retrying with server time"}},
      {"rejected twice", R"(["{\"accepted\":false,\"server_time\":-5}"])", 64, false, {"$NOW", "-5"},
       {"WARN Switch grant timestamp rejected, retrying with server time",
        "ERROR Failed to register switch grant after retrying with server time"}},
      {"fractional server time", R"(["{\"accepted\":false,\"server_time\":1.5}"])", 64, false, {"$NOW"},
       {"ERROR Failed to register switch grant: rejected by server"}},
      {"text server time", R"(["{\"accepted\":false,\"server_time\":\"1700000000\"}"])", 64, false, {"$NOW"},
       {"ERROR Failed to register switch grant: rejected by server"}},
      {"beyond 64 bits signed", R"(["{\"accepted\":false,\"server_time\":9223372036854775808}"])", 64, false, {"$NOW"},
       {"ERROR Failed to register switch grant: rejected by server"}},
      {"accepted as text", R"(["{\"accepted\":\"true\"}"])", 64, false, {"$NOW"},
       {"ERROR Failed to register switch grant: missing accepted response"}},
      {"not JSON", R"(["nope"])", 64, false, {"$NOW"}, {"ERROR Failed to register switch grant: invalid response: "}},
      {"secret key of 63 bytes", R"(["{\"accepted\":true}"])", 63, false, {}, {"ERROR Failed to register switch grant: no device key"}},
      {"public server", R"(["{\"accepted\":true}"])", 64, true, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    api_standin::Standin s({.grant_replies = r.replies, .device_public_key_hex = pk_hex, .code = kCode});
    auto child = korvane::testing::run_in_child([&]() -> std::string {
      korvane::testing::TempHome home;
      korvane::testing::write_file(config::hardware_uuid_path(), "8E3A1F52-7C44-4B9D-A0E6-93D2C71B5F08");
      config::test_support::reset_process_state();
      config::OVERRIDE_OPTIONS.insert("api-server", r.public_api ? "https://admin.korvane.test" : s.api);
      config::testing::reset_secret_state();
      auto toml_bytes = [](const unsigned char* b, std::size_t n) {
        std::string t = "[";
        for (std::size_t i = 0; i < n; ++i) t += std::to_string(b[i]) + ",";
        return t + "]";
      };
      korvane::testing::write_file(config::config_file_path(""), "key_pair = [" + toml_bytes(sk, r.secret_size) +
                                                                   "," + toml_bytes(pk, 32) + "]\n");
      klog::ScopedCapture capture;
      net::asio::io_context io;
      net::asio::co_spawn(io, vkxs_http::sync::register_switch_grant(kCode), net::asio::detached);
      io.run();
      std::string out = std::to_string(std::time(nullptr));
      for (const auto& l : capture.lines())
        if (l.target == "zidizezaro::vkxs_http::sync" && (l.level == klog::Level::Warn || l.level == klog::Level::Error))
          out += fmt::format("\n{} {}", l.level == klog::Level::Warn ? "WARN" : "ERROR", l.message);
      return out;
    });
    ASSERT_EQ(child.status, 0);
    std::istringstream lines(child.text);
    std::string now;
    std::getline(lines, now);
    std::vector<std::string> logged;
    for (std::string l; std::getline(lines, l);) logged.push_back(l);
    ASSERT_EQ(logged.size(), r.lines.size()) << child.text;
    for (std::size_t i = 0; i < r.lines.size(); ++i) EXPECT_EQ(logged[i].rfind(r.lines[i], 0), 0u) << logged[i];

    auto events = s.events();
    ASSERT_EQ(events.size(), r.timestamps.size() * 2) << fmt::format("{}", fmt::join(events, "\n"));
    for (std::size_t i = 0; i < r.timestamps.size(); ++i) {
      EXPECT_EQ(events[2 * i].rfind("http /api/switch-grant application/json {\"id\":", 0), 0u) << events[2 * i];
      // members in order, verifier recomputed, signature good, timestamp, 88 characters, no code in the body
      std::istringstream g(events[2 * i + 1]);
      std::string tag, order, verifier, sig, ts, siglen, has_code;
      g >> tag >> order >> verifier >> sig >> ts >> siglen >> has_code;
      EXPECT_EQ(tag + order + verifier + sig, "grantTrueTruegood");
      EXPECT_EQ(siglen, "88");
      EXPECT_EQ(has_code, "False");
      if (r.timestamps[i] == "$NOW") {
        EXPECT_LE(std::llabs(std::stoll(ts) - std::stoll(now)), 60) << ts;
      } else {
        EXPECT_EQ(ts, r.timestamps[i]);
      }
    }
  }
}

TEST(SwitchGrant, TheVerifierIsFixedPerCodeAndHidesIt) {
  auto v = vkxs_http::sync::switch_code_verifier(kCode);
  EXPECT_EQ(v.size(), 44u);
  EXPECT_EQ(v, vkxs_http::sync::switch_code_verifier(kCode));
  EXPECT_NE(v, vkxs_http::sync::switch_code_verifier("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  // The same construction in Python's hashlib.
  auto py = korvane::testing::run_python(
      "import base64,hashlib,sys\n"
      "c=sys.stdin.read().encode()\n"
      "i=b'KRVN-SWITCH-VERIFIER1\\0'+base64.b64encode(hashlib.sha256(c).digest())\n"
      "print(base64.b64encode(hashlib.sha256(i).digest()).decode(),end='')\n",
      kCode);
  EXPECT_EQ(v, py);
  EXPECT_FALSE(vkxs_http::sync::server_flag());
}

}  // namespace
