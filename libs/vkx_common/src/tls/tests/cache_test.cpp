// The TLS choice cache: key rule, plain URLs, the option gate, remember and clear,
// and concurrent use (run this binary under ThreadSanitizer with KORVANE_TSAN=ON).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/testing.hpp"
#include "support/temp_home.hpp"
#include "tls/cache.hpp"

namespace {

using tls::TlsType;

class TlsCache : public korvane::testing::HomeTest {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    tls::clear_backend_cache();
  }
  void TearDown() override {
    tls::clear_backend_cache();
    config::test_support::reset_process_state();
  }
  static void set_option(const std::string& value) {
    config::OVERRIDE_OPTIONS.insert("allow-insecure-tls-fallback", value);
  }
};

TEST(TlsCacheKey, Table) {
  struct Row {
    const char* url;
    const char* key;
  };
  const Row rows[] = {
      {"https://user:pw@api.example:8443/path?q=1", "api.example:8443"},
      {"wss://rs.example/ws/id", "rs.example"},
      {"rs.example:21116", "rs.example:21116"},
      {"https://", ""},
      {"https://proxy.example:443", "proxy.example:443"},
      {"https://proxy.example", "proxy.example"},
      {"https://Proxy.Example", "Proxy.Example"},
      {"https://[2001:db8::1]:443/", "[2001:db8::1]:443"},
      {"https://a@b@c.example/", "c.example"},
      // An "@" after the authority belongs to the path, query or fragment.
      {"https://api.example/api/x?email=a@b.example", "api.example"},
      {"https://a.example/?@b.example", "a.example"},
      {"https://a.example#@b.example", "a.example"},
      {"https://u@a.example?x", "a.example"},
      {"user@host", "host"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(tls::cache_key_for(r.url), r.key) << r.url;
  // The key is a slice of the URL.
  std::string_view url = "https://u:p@h.example:1/x";
  auto key = tls::cache_key_for(url);
  EXPECT_GE(key.data(), url.data());
  EXPECT_LE(key.data() + key.size(), url.data() + url.size());
}

TEST_F(TlsCache, PlainUrlsAreNeverLookedUpOrRemembered) {
  set_option("Y");
  for (const char* url : {"ws://h:1/x", "http://h", "http://"}) {
    tls::remember_backend(url, TlsType::StandaloneTls, true);
    EXPECT_EQ(tls::cached_backend_for(url), TlsType::Plain) << url;
    EXPECT_EQ(tls::cached_accept_invalid_for(url), false) << url;
  }
  // The same hosts behind a TLS scheme were not touched.
  EXPECT_EQ(tls::cached_backend_for("wss://h:1/x"), std::nullopt);
  EXPECT_EQ(tls::cached_backend_for("https://h"), std::nullopt);
  // Upper-case schemes are looked up like any other URL.
  EXPECT_EQ(tls::cached_backend_for("HTTP://h"), std::nullopt);
  EXPECT_EQ(tls::cached_backend_for("WS://h"), std::nullopt);
  EXPECT_EQ(tls::cached_accept_invalid_for("HTTP://h"), std::nullopt);
}

TEST_F(TlsCache, TheOptionGatesTheAcceptInvalidAnswer) {
  tls::remember_backend("https://self-signed.example", TlsType::StandaloneTls, true);
  struct Row {
    const char* option;  // nullptr: unset
    std::optional<bool> remembered, unknown;
  };
  const Row rows[] = {
      {nullptr, false, false}, {"", false, false},   {"y", false, false},
      {"Yes", false, false},   {"YY", false, false}, {"Y", true, std::nullopt},
  };
  for (const auto& r : rows) {
    config::test_support::reset_process_state();
    if (r.option) set_option(r.option);
    EXPECT_EQ(tls::cached_accept_invalid_for("https://self-signed.example"), r.remembered) << (r.option ? r.option : "unset");
    EXPECT_EQ(tls::cached_accept_invalid_for("https://unknown.example"), r.unknown) << (r.option ? r.option : "unset");
    // The backend answer does not depend on the option.
    EXPECT_EQ(tls::cached_backend_for("https://self-signed.example"), TlsType::StandaloneTls);
  }
}

TEST_F(TlsCache, RememberReplaceAndClear) {
  set_option("Y");
  EXPECT_EQ(tls::cached_backend_for("https://h.example"), std::nullopt);
  EXPECT_EQ(tls::cached_accept_invalid_for("https://h.example"), std::nullopt);
  tls::remember_backend("https://u:p@h.example/a?b", TlsType::SystemTls, true);
  // With and without user-info: one key; with port 443: another.
  EXPECT_EQ(tls::cached_backend_for("https://h.example"), TlsType::SystemTls);
  EXPECT_EQ(tls::cached_accept_invalid_for("wss://h.example/ws/id"), true);
  EXPECT_EQ(tls::cached_backend_for("https://h.example:443"), std::nullopt);
  tls::remember_backend("https://h.example", TlsType::StandaloneTls, false);
  EXPECT_EQ(tls::cached_backend_for("https://h.example"), TlsType::StandaloneTls);
  EXPECT_EQ(tls::cached_accept_invalid_for("https://h.example"), false);
  tls::remember_backend("https://p.example:443", TlsType::Plain, false);
  EXPECT_EQ(tls::cached_backend_for("https://p.example:443"), TlsType::Plain);
  tls::clear_backend_cache();
  EXPECT_EQ(tls::cached_backend_for("https://h.example"), std::nullopt);
  EXPECT_EQ(tls::cached_backend_for("https://p.example:443"), std::nullopt);
  EXPECT_EQ(tls::cached_accept_invalid_for("https://h.example"), std::nullopt);
  EXPECT_EQ(tls::type_name(TlsType::Plain), "Plain");
  EXPECT_EQ(tls::type_name(TlsType::SystemTls), "SystemTls");
  EXPECT_EQ(tls::type_name(TlsType::StandaloneTls), "StandaloneTls");
  EXPECT_EQ(static_cast<int>(TlsType::StandaloneTls), 2);
}

TEST_F(TlsCache, ConcurrentLookupsRemembersAndClears) {
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string url = "https://h" + std::to_string(i % 17) + ".example/x";
        if (t == 0 && i % 500 == 0) tls::clear_backend_cache();
        if (t % 2 == 0) tls::remember_backend(url, i % 2 ? TlsType::SystemTls : TlsType::StandaloneTls, i % 3 == 0);
        auto b = tls::cached_backend_for(url);
        EXPECT_NE(b.value_or(TlsType::SystemTls), TlsType::Plain);
        (void)tls::cached_accept_invalid_for(url, "Y");
      }
    });
  }
  for (auto& th : threads) th.join();
  tls::remember_backend("https://final.example", TlsType::SystemTls, true);
  EXPECT_EQ(tls::cached_backend_for("https://final.example"), TlsType::SystemTls);
}

}  // namespace
