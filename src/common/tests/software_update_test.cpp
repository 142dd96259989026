// The software-update check against documents that nginx serves (plain and zstd),
// the version comparison, and the check's refusals and bounds.
#include <gtest/gtest.h>

#include "../../vkxs_http/tests/rig.hpp"
#include "common/global_events.hpp"
#include "common/software_update.hpp"
#include "config/config.hpp"
#include "config/testing.hpp"

#include <nlohmann/json.hpp>

namespace {

using http_rig::Rig;
using namespace common;

// 64 hex digits in mixed case. kLower is the same sum in lower case, the form in which the check
// must store and announce it.
const std::string kSum = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The smallest document that can announce an update: the version beside the "mac" object, and the
// URL and sum inside it.
std::string document(const std::string& version, const std::string& url, const std::string& sum) {
  return nlohmann::json{{"atualizacao", {{"versao", version}, {"mac", {{"url", url}, {"sha256", sum}}}}}}.dump();
}

TEST(IsNewerVersion, ComparesPieceByPiece) {
  struct Row {
    const char *candidate, *current;
    bool newer;
  };
  // Pieces compare as numbers, so 1.10 is above 1.9, and a missing piece counts as 0, so
  // "1.5.0.5.0" is not newer. Spaces and one plus sign are accepted. Text that is no number never
  // makes a version newer here: "v2", "5-beta", "++1". The largest 64-bit value still counts,
  // while one more overflows and is not newer than "1".
  const std::vector<Row> rows = {
      {"1.5.0.6", "1.5.0.5", true},  {"1.5.0.5", "1.5.0.5", false}, {"1.5.0", "1.5.0.5", false},
      {"1.6", "1.5.0.5", true},      {"1.5.0.5-beta", "1.5.0.5", false}, {"v2", "1.5.0.5", false},
      {"1.5.0.5.1", "1.5.0.5", true}, {"1.5.0.5.0", "1.5.0.5", false}, {" 1 . 6 ", "1.5", true},
      {"+1.+6", "1.5", true},        {"1..6", "1.0.5", true},          {"1.-6", "1.0", false},
      {"18446744073709551615", "1", true}, {"18446744073709551616", "1", false}, {"", "0", false},
      {"1.10", "1.9", true},         {"++1", "0", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_newer_version(r.candidate, r.current), r.newer) << r.candidate;
  EXPECT_EQ(current_client_version(), "1.5.0.5");
}

class SoftwareUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    config::test_support::reset_process_state();
    ASSERT_TRUE(rig.ok);
    // "b" speaks TLS and "plain" does not. Under /zst/ nginx only adds the header, so the files
    // there must already be compressed. /e500 sends a valid document with status 500, and /to-http
    // redirects from TLS to the plain server.
    ASSERT_TRUE(rig.start({
        {"b", true, rig.b->server_cert, rig.b->server_key, false,
         "    location ^~ /zst/ { add_header Content-Encoding zstd; }\n"
         "    location = /e500/api/quillmar/config { return 500 '" + document("1.5.0.6", "https://dl.test/k.dmg", kSum) +
             "'; }\n"
         "    location = /to-http/api/quillmar/config { return 302 http://127.0.0.1:{plain}/new/api/quillmar/config; }\n"},
        {"plain", false, "", "", false, ""},
    }));
    // The sink records what reaches the "main" channel. It captures this, so TearDown has to
    // remove it before the fixture is destroyed.
    vantile::set_event_sink("main", [this](const std::string& text) {
      events.push_back(text);
      return true;
    });
  }
  void TearDown() override {
    vantile::set_event_sink("main", nullptr);
    config::test_support::reset_process_state();
  }
  void set_api(const std::string& api) { config::OVERRIDE_OPTIONS.insert("api-server", api); }
  // The path must match the one the check appends to the API address: set_api gets the server's
  // URL with "/name", and the file lies under /name/api/quillmar/config.
  void serve_doc(const std::string& name, const std::string& body) { rig.serve("/" + name + "/api/quillmar/config", body); }
  // Puts in values that no document contains, so a test can tell cleared (empty), replaced and
  // untouched apart.
  static void stale() {
    ANNOUNCED_UPDATE_URL.set("stale-url");
    ANNOUNCED_UPDATE_SHA256.set("stale-sum");
  }

  Rig rig;
  std::vector<std::string> events;
};

TEST_F(SoftwareUpdate, DocumentsAnnounceANewerVersionOrClearTheValues) {
  struct Row {
    std::string name, body;
    bool announced;
  };
  const std::string dl = "https://dl.test/korvane-1.5.0.6-x86_64.dmg";
  const std::vector<Row> rows = {
      {"new", document("1.5.0.6", dl, kSum), true},
      {"minor", document("1.6", dl, kSum), true},
      {"same", document("1.5.0.5", dl, kSum), false},
      {"older", document("1.5.0", dl, kSum), false},
      {"suffix", document("1.5.0.5-beta", dl, kSum), false},
      {"letter", document("v1.6", dl, kSum), false},
      {"http-url", document("1.5.0.6", "http://dl.test/k.dmg", kSum), false},
      {"upper-scheme", document("1.5.0.6", "HTTPS://dl.test/k.dmg", kSum), false},
      {"short-url", document("1.5.0.6", "https:/", kSum), false},
      {"sum-63", document("1.5.0.6", dl, kSum.substr(1)), false},
      {"sum-65", document("1.5.0.6", dl, kSum + "0"), false},
      {"version-number", R"({"atualizacao":{"versao":1.6,"mac":{"url":")" + dl + R"(","sha256":")" + kSum + R"("}}})",
       false},
      {"mac-array", R"({"atualizacao":{"versao":"1.6","mac":[]}})", false},
      {"spaced", "  \n" + document("1.5.0.6", dl, kSum) + "\n ", true},
      {"other-members", R"({"x":1,"atualizacao":{"y":[],"versao":"2","mac":{"url":")" + dl + R"(","sha256":")" + kSum +
                            R"(","z":0}}})",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    serve_doc(r.name, r.body);
    // The address ends in a slash here and has none in the other tests; both forms must lead to
    // the document.
    set_api(rig.url("b", "/" + r.name + "/"));
    stale();
    events.clear();
    auto st = check_client_update();
    // A document that announces nothing is still a successful check; it shows in the cleared
    // values and the missing event.
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(ANNOUNCED_UPDATE_URL.get(), r.announced ? dl : "");
    EXPECT_EQ(ANNOUNCED_UPDATE_SHA256.get(), r.announced ? kLower : "");
    ASSERT_EQ(events.size(), r.announced ? 1u : 0u);
    if (r.announced) {
      auto e = nlohmann::json::parse(events[0]);
      // Four members are exactly name, url, sha256 and version, so an added one fails the test.
      EXPECT_EQ(e.size(), 4u);
      EXPECT_EQ(e["name"], "check_software_update_finish");
      EXPECT_EQ(e["url"], dl);
      EXPECT_EQ(e["sha256"], kLower);
      EXPECT_TRUE(e["version"] == "1.5.0.6" || e["version"] == "1.6" || e["version"] == "2");
    }
  }
}

TEST_F(SoftwareUpdate, ZstdBodiesReadAsPlainAndAStatusIsNotExamined) {
  serve_doc("zst", document("1.5.0.6", "https://dl.test/z.dmg", kSum));
  auto folder = (rig.dir / "www" / "zst" / "api" / "quillmar").string();
  // Replaces the served file by its compressed form under the same name. The steps are joined by
  // &&, so "ok" appears only if each one worked.
  ASSERT_EQ(korvane::testing::shell("cd '" + folder + "' && zstd -q -f config -o c.zst && mv c.zst config && echo ok"),
            "ok");
  set_api(rig.url("b", "/zst"));
  stale();
  ASSERT_TRUE(check_client_update());
  EXPECT_EQ(ANNOUNCED_UPDATE_URL.get(), "https://dl.test/z.dmg");

  // The second half: status 500 with a valid document must announce like a 200.
  set_api(rig.url("b", "/e500"));
  stale();
  ASSERT_TRUE(check_client_update());
  EXPECT_EQ(ANNOUNCED_UPDATE_URL.get(), "https://dl.test/k.dmg");
  EXPECT_EQ(ANNOUNCED_UPDATE_SHA256.get(), kLower);
  // One event from each half, as the list is not cleared in between.
  EXPECT_EQ(events.size(), 2u);
}

// Failures before a parsed document leave both values as they were.
TEST_F(SoftwareUpdate, FailuresKeepTheValues) {
  serve_doc("new", document("1.5.0.6", "https://dl.test/k.dmg", kSum));
  serve_doc("trailing", document("1.5.0.6", "https://dl.test/k.dmg", kSum) + " x");
  // White space after a document is accepted (the "spaced" row above), so only the size can fail
  // this one: 2 << 20 is 2097152 spaces against a cap of 1048576 bytes.
  serve_doc("big", document("1.5.0.6", "https://dl.test/k.dmg", kSum) + std::string(2 << 20, ' '));
  rig.serve("/zst/bad/api/quillmar/config", "\x28\xb5\x2f\xfd garbage that is no zstd frame");
  // Takes the connection and does not answer the TLS handshake, so only the check's own time limit
  // can end the wait.
  proxy_tests::ScriptedServer silent([](int fd) { proxy_tests::wait_closed(fd); });
  struct Row {
    std::string name, api;
    std::string error;  // a part of the error text
    // Only the silent server's row sets a limit, 500 ms, to keep the test short; the others run
    // with the defaults.
    UpdateCheckLimits limits = {};
  };
  const std::vector<Row> rows = {
      {"404 page", rig.url("b", "/missing"), "parse error"},
      {"trailing text", rig.url("b", "/trailing"), "parse error"},
      {"over the body cap", rig.url("b", "/big"), "body longer than 1048576 bytes"},
      {"corrupt zstd", rig.url("b", "/zst/bad"), "error reading response body"},
      {"plain http", rig.url("plain", "/new"), "over plain http"},
      {"redirect to http", rig.url("b", "/to-http"), "redirect refused"},
      {"silent server", "https://" + silent.address(), "time", {std::chrono::milliseconds(500)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    set_api(r.api);
    stale();
    auto st = check_client_update(r.limits);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(r.error), std::string::npos) << st.error();
    EXPECT_EQ(ANNOUNCED_UPDATE_URL.get(), "stale-url");
    EXPECT_EQ(ANNOUNCED_UPDATE_SHA256.get(), "stale-sum");
  }
  // Not cleared between the rows, so this covers each of them.
  EXPECT_TRUE(events.empty());
  // The plain server was never asked: neither directly nor by the redirect.
  EXPECT_TRUE(rig.events("plain").empty());

  // No API address at all: the client refuses the relative URL.
  config::BUILTIN_OPTIONS.insert("register-device", "N");
  stale();
  auto st = check_client_update();
  ASSERT_FALSE(st);
  EXPECT_EQ(ANNOUNCED_UPDATE_URL.get(), "stale-url");
}

TEST_F(SoftwareUpdate, WithoutAMainChannelTheValuesStillCount) {
  // Removes the sink that SetUp installed. The announcement then has no receiver, which must
  // neither fail the check nor keep the values from being set.
  vantile::set_event_sink("main", nullptr);
  serve_doc("new", document("1.5.0.6", "https://dl.test/k.dmg", kSum));
  set_api(rig.url("b", "/new"));
  ASSERT_TRUE(check_client_update());
  EXPECT_EQ(ANNOUNCED_UPDATE_URL.get(), "https://dl.test/k.dmg");
  // Confirms that the channel really was absent during the check.
  EXPECT_FALSE(vantile::push_global_event("main", "{}"));
}

}  // namespace
