// Configuration and security calls of the stand-in answered from the configuration store
// under the test's HOME: option layers, exact persistence, the local record across a
// restart, peer options, proxy, passwords, the unlock PIN, second factors checked with
// oathtool, trusted devices, the polled ID change, and the theme and language broadcasts.
#include <config/config.hpp>
#include <config/testing.hpp>
#include <config/trusted_devices.hpp>
#include <support/child_process.hpp>

#include <filesystem>
#include <regex>

#include "calls_fixture.hpp"

namespace {

using namespace standin_test;
using korvane::testing::read_file;
using korvane::testing::shell;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ConfigCalls : public CallsTest {};

// Three layers are in play: defaults of the build, values the user stored, and overrides of the
// build. A stored value beats a default, and an override beats both.
TEST_F(ConfigCalls, OptionsResolveThroughTheLayersAndReportWhatTheBuildFixes) {
  restart({{"custom_config",
            {{"default-settings", {{"enable-audio", "N"}, {"theme", "dark"}, {"whitelist", "1.2.3.4"}}},
             {"override-settings",
              {{"access-mode", "view"}, {"peer-card-ui-type", "1"}, {"hide-security-settings", "Y"}}}}}});
  set("main_set_option", "access-mode", "full");  // forced: not stored
  set("main_set_option", "whitelist", "10.0.0.0/8");
  set("main_set_local_option", "peer-card-ui-type", "2");

  // `value` is the effective answer, whichever layer it came from; `fixed` is true when an
  // override decides it.
  struct Case {
    const char* key;
    const char* value;
    bool fixed;
  };
  for (const Case& c : std::vector<Case>{{"access-mode", "view", true},
                                         {"whitelist", "10.0.0.0/8", false},
                                         {"enable-audio", "N", false},
                                         {"never-set", "", false}}) {
    // The asynchronous and the synchronous getter have to agree on each key.
    EXPECT_EQ(get_async("main_get_option", c.key), c.value) << c.key;
    EXPECT_EQ(sync(wire_main_get_option_sync(text(c.key)))[0], c.value) << c.key;
    EXPECT_EQ(sync(wire_main_is_option_fixed(text(c.key)))[0], c.fixed) << c.key;
  }
  // Local options go through the same layers: theme comes from the defaults, while
  // peer-card-ui-type stays at the override "1" although "2" was set above.
  EXPECT_EQ(sync(wire_main_get_local_option(text("theme")))[0], "dark");
  EXPECT_EQ(sync(wire_main_get_local_option(text("peer-card-ui-type")))[0], "1");
  EXPECT_EQ(sync(wire_main_is_option_fixed(text("peer-card-ui-type")))[0], true);
  EXPECT_EQ(sync(wire_main_get_buildin_option(text("hide-security-settings")))[0], "Y");
  EXPECT_EQ(sync(wire_main_get_buildin_option(text("hide-network-settings")))[0], "");

  // The answer carries the whole map as JSON text, so it is parsed a second time. The map holds
  // effective values: the override and the default appear beside the stored whitelist.
  json all = json::parse(value([](int64_t p) { wire_main_get_options(p); }).get<std::string>());
  ASSERT_TRUE(all.is_object());
  EXPECT_EQ(all["access-mode"], "view");
  EXPECT_EQ(all["whitelist"], "10.0.0.0/8");
  EXPECT_EQ(all["enable-audio"], "N");
  // Setting an overridden option is answered as a success, yet leaves no trace in the record file.
  EXPECT_FALSE(toml_file("2")["options"].contains("access-mode"));
}

// Line breaks, quotes, backslashes, control characters and non-ASCII text are used in keys as well
// as in values, since both end up in the TOML file and need escaping there.
TEST_F(ConfigCalls, KeysAndValuesPersistExactlyAndLocalOptionsSurviveARestart) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"line\nbreak", "first\nsecond\r\nthird"},
      {"quote\"d 'key'", "say \"hi\" and 'bye' \\ back\\slash"},
      {"größe-表", "Grüße ✓ 日本語 🙂"},
      {"tab\tand\x01", "\x7f control \x1f"},
  };
  for (auto& [k, v] : texts) {
    set("main_set_option", k, v);
    set("main_set_local_option", k, v);
  }
  // The files are read with Python's parser, so an escaping mistake that the store's own reader
  // would undo still shows up.
  json general = toml_file("2");
  json local = toml_file("_local");
  for (auto& [k, v] : texts) {
    EXPECT_EQ(general["options"][k], v) << k;
    EXPECT_EQ(local["options"][k], v) << k;
  }
  // After the restart the values have to come from the files, no longer from memory.
  restart();
  for (auto& [k, v] : texts) {
    EXPECT_EQ(get_async("main_get_option", k), v) << k;
    EXPECT_EQ(sync(wire_main_get_local_option(text(k)))[0], v) << k;
  }
  // A text that is not UTF-8 cannot be written into the record file: the file keeps what
  // it held and nothing else is lost.
  set("main_set_local_option", "bad", std::string("\xff\xfe", 2));
  EXPECT_EQ(toml_file("_local")["options"]["größe-表"], "Grüße ✓ 日本語 🙂");
}

// Options are looked up by peer and key together: alias is set for 222, so asking 111 for it gives
// an empty text, not an error.
TEST_F(ConfigCalls, PeerOptionsAndPeerTextsAreKeptPerPeer) {
  call([](int64_t p) { wire_main_set_peer_option(p, text("111"), text("force-always-relay"), text("Y")); });
  call([](int64_t p) { wire_main_set_peer_option(p, text("222"), text("alias"), text("Büro \"2\"")); });
  EXPECT_EQ(value([](int64_t p) { wire_main_get_peer_option(p, text("111"), text("force-always-relay")); }), "Y");
  EXPECT_EQ(value([](int64_t p) { wire_main_get_peer_option(p, text("111"), text("alias")); }), "");
  EXPECT_EQ(sync(wire_main_get_peer_option_sync(text("222"), text("alias")))[0], "Büro \"2\"");
  // The value is itself JSON text and has to come back character for character, not reformatted.
  sync(wire_main_set_peer_vantile_option_sync(text("111"), text("wm_remote"), text("{\"x\":1}")));
  EXPECT_EQ(sync(wire_main_get_peer_vantile_option_sync(text("111"), text("wm_remote")))[0], "{\"x\":1}");
  EXPECT_EQ(sync(wire_main_get_peer_vantile_option_sync(text("222"), text("wm_remote")))[0], "");
}

TEST_F(ConfigCalls, ProxyIsThreeTrimmedTextsOrNone) {
  // No proxy is an empty array, not three empty texts.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_socks(p); }), json::array());
  EXPECT_EQ(value([](int64_t p) { wire_main_get_proxy_status(p); }), false);
  // Spaces and tabs around each of the three texts are dropped before storing, as the next answer
  // shows.
  call([](int64_t p) { wire_main_set_socks(p, text("  socks5://127.0.0.1:1080 "), text(" user\t"), text(" pw ")); });
  EXPECT_EQ(value([](int64_t p) { wire_main_get_socks(p); }), json({"socks5://127.0.0.1:1080", "user", "pw"}));
  EXPECT_EQ(value([](int64_t p) { wire_main_get_proxy_status(p); }), true);
  // The password is sealed in the file.
  std::string file = read_file(config::config_file_path("2"));
  // The quotes belong to the search: two bare letters could turn up by chance in a sealed text.
  EXPECT_EQ(file.find("\"pw\""), std::string::npos);
  restart();
  // The sealed password must also open again after a restart, giving the same three texts.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_socks(p); }), json({"socks5://127.0.0.1:1080", "user", "pw"}));
  // An address that is blank after trimming removes the proxy, even though a user and a password
  // are given with it.
  call([](int64_t p) { wire_main_set_socks(p, text("   "), text("user"), text("pw")); });
  EXPECT_EQ(value([](int64_t p) { wire_main_get_socks(p); }), json::array());
}

TEST_F(ConfigCalls, ServerAddressesAreCheckedAndTheApiServerFollowsTheSettings) {
  // `usable` means that the check answers with an empty text; a refusal answers with a text that
  // says why.
  struct Case {
    const char* server;
    bool usable;
  };
  // The refused ports lie just outside 1 to 65535 or are missing after the colon. An IPv6 address
  // with a port needs brackets: [::1]:21116 passes, ::1:5 does not.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"rs.example.test", true},
                                         {"rs.example.test:21116", true},
                                         {"[::1]:21116", true},
                                         {"http://127.0.0.1:3128", true},
                                         {"rs.example.test:0", false},
                                         {"rs.example.test:65536", false},
                                         {"rs.example.test:", false},
                                         {"two words", false},
                                         {"a/b", false},
                                         {"::1:5", false}}) {
    std::string server = c.server;
    auto answer_text = value([&](int64_t p) { wire_main_test_if_valid_server(p, text(server), true); });
    EXPECT_EQ(answer_text == "", c.usable) << c.server << " -> " << answer_text;
  }
  // With neither server configured there is no API address, and the public server counts as in
  // use.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_api_server(p); }), "");
  EXPECT_EQ(value([](int64_t p) { wire_main_is_using_public_server(p); }), true);
  set("main_set_option", "custom-rendezvous-server", "rs.example.test:21116");
  // With no api-server option the address is derived from the rendezvous server: the host stays,
  // the scheme is http, and port 21116 gives way to 21114.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_api_server(p); }), "http://rs.example.test:21114");
  EXPECT_EQ(value([](int64_t p) { wire_main_is_using_public_server(p); }), false);
  set("main_set_option", "api-server", "https://api.example.test");
  // An explicit api-server wins over the derived address and is returned as it was set.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_api_server(p); }), "https://api.example.test");
  // A path is appended to the current API server, so this relies on the option set just above. A
  // full https address passes unchanged, and a javascript: address resolves to nothing.
  EXPECT_EQ(sync(wire_main_resolve_avatar_url(text("/avatar/7.png")))[0], "https://api.example.test/avatar/7.png");
  EXPECT_EQ(sync(wire_main_resolve_avatar_url(text("https://cdn.example.test/a.png")))[0],
            "https://cdn.example.test/a.png");
  EXPECT_EQ(sync(wire_main_resolve_avatar_url(text("javascript:alert(1)")))[0], "");
}

// Covers setting, refusing, clearing and locking the permanent password, then the temporary one,
// and last some keys answered by the common getter. The order matters, as each step starts from
// the state the one before it left.
TEST_F(ConfigCalls, PermanentPasswordAndCommonKeys) {
  EXPECT_EQ(common("permanent-password-set"), "false");
  EXPECT_EQ(value([](int64_t p) { wire_main_set_permanent_password_with_result(p, text("Secret-1")); }), true);
  EXPECT_EQ(common("permanent-password-set"), "true");
  EXPECT_EQ(common("local-permanent-password-set"), "true");
  // The password must not appear in readable form in the main record file.
  EXPECT_EQ(read_file(config::config_file_path("")).find("Secret-1"), std::string::npos);
  // One character above 128, the limit that the unlock PIN test reads from
  // wire_main_max_encrypt_len. The refusal is a false in a successful answer, not a failed call.
  EXPECT_EQ(value([](int64_t p) { wire_main_set_permanent_password_with_result(p, text(std::string(129, 'a'))); }),
            false);
  // An empty password is accepted and clears the stored one.
  EXPECT_EQ(value([](int64_t p) { wire_main_set_permanent_password_with_result(p, text("")); }), true);
  EXPECT_EQ(common("local-permanent-password-set"), "false");

  // A build that locks the permanent password refuses the change.
  restart({{"custom_config", {{"override-settings", {{"disable-change-permanent-password", "Y"}}}}}});
  EXPECT_EQ(value([](int64_t p) { wire_main_set_permanent_password_with_result(p, text("Other-2")); }), false);
  // Still false, because the password was cleared before the restart and the locked build refused
  // the new one.
  EXPECT_EQ(common("permanent-password-set"), "false");

  // The temporary password changes only when asked.
  std::string t1 = value([](int64_t p) { wire_main_get_temporary_password(p); });
  // Reading twice gives the same text, so a read does not itself renew the password.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_temporary_password(p); }), t1);
  EXPECT_GE(t1.size(), 6u);
  // A fresh random password could by chance equal the old one, so up to five renewals are tried;
  // the loop ends as soon as the value differs.
  for (int i = 0; i < 5 && value([](int64_t p) { wire_main_get_temporary_password(p); }) == t1; ++i)
    call([](int64_t p) { wire_main_update_temporary_password(p); });
  EXPECT_NE(value([](int64_t p) { wire_main_get_temporary_password(p); }), t1);

  // Each read hands out the next job id, and both getters draw from one counter: the asynchronous
  // one gets 1, the synchronous one 2. Another read of this key placed before these lines would
  // shift both numbers.
  EXPECT_EQ(common("transfer-job-id"), "1");
  EXPECT_EQ(sync(wire_main_get_common_sync(text("transfer-job-id")))[0], "2");
  EXPECT_EQ(common("is-printer-installed"), "false");
  // An unknown download is reported in the text of a successful answer; value() would flag a
  // failed call.
  EXPECT_EQ(common("download-data-9"), "error:Downloader not found");
}

TEST_F(ConfigCalls, UnlockPinIsSealedOnDiskAndRefusedWhenTooLongOrDisabled) {
  EXPECT_EQ(sync(wire_main_get_unlock_pin())[0], "");
  EXPECT_EQ(sync(wire_main_max_encrypt_len())[0], 128);
  // `stored` tells whether the PIN is accepted; a refused one must leave the earlier PIN in place.
  struct Case {
    std::string pin;
    bool stored;
  };
  // The cases build on each other. The 129-character PIN is refused, so the 128 sevens from the
  // case before it must still be read back. The last case, an empty PIN, is accepted and clears
  // it.
  for (const Case& c : std::vector<Case>{{"1234", true},
                                         {std::string(128, '7'), true},
                                         {std::string(129, '7'), false},
                                         {"Ünïcode ✓", true},
                                         {"", true}}) {
    std::string before = sync(wire_main_get_unlock_pin())[0];
    std::string result = sync(wire_main_set_unlock_pin(text(c.pin)))[0];
    // An empty result means success; otherwise it holds an error text.
    EXPECT_EQ(result.empty(), c.stored) << c.pin.size();
    EXPECT_EQ(sync(wire_main_get_unlock_pin())[0], c.stored ? c.pin : before);
  }
  // Sets a PIN again, because the last case above left none.
  ASSERT_EQ(sync(wire_main_set_unlock_pin(text("8642")))[0], "");
  EXPECT_EQ(read_file(config::config_file_path("2")).find("8642"), std::string::npos);
  restart();
  EXPECT_EQ(sync(wire_main_get_unlock_pin())[0], "8642");
  restart({{"custom_config", {{"override-settings", {{"disable-unlock-pin", "Y"}}}}}});
  // With PINs disabled by the build, the 8642 set earlier reads as empty, and setting a new one
  // returns an error text.
  EXPECT_EQ(sync(wire_main_get_unlock_pin())[0], "");
  EXPECT_NE(sync(wire_main_set_unlock_pin(text("1111")))[0], "");
}

// The secret goes from the generated address to oathtool, whose codes are computed independently
// of the code under test. Verifying a code is what turns the second factor on; generating the key
// alone does not.
TEST_F(ConfigCalls, SecondFactorCodesFromOathtoolTurnTwoFactorSignInOn) {
  EXPECT_EQ(sync(wire_main_has_valid_2fa_sync())[0], false);
  std::string uri = value([](int64_t p) { wire_main_generate2fa(p); });
  std::smatch m;
  // The secret is Base32 text (A to Z, 2 to 7) and ends at the next parameter or at the end of the
  // address.
  ASSERT_TRUE(std::regex_search(uri, m, std::regex("secret=([A-Z2-7]+)(&|$)"))) << uri;
  std::string secret = m[1];
  // 32 Base32 characters of 5 bits each are 160 bits, a key of 20 bytes.
  EXPECT_EQ(secret.size(), 32u);

  std::string code = shell("oathtool --totp -b " + secret);
  ASSERT_EQ(code.size(), 6u) << code;
  std::string wrong = code;
  // Changes the first digit and nothing else, with 9 wrapping to 0, so the wrong code still has
  // six digits and is refused for its value, not its form.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  for (const std::string& bad : {std::string(), std::string("12345"), std::string("abcdef"), wrong}) {
    EXPECT_EQ(value([&](int64_t p) { wire_main_verify2fa(p, text(bad)); }), false) << bad;
    // A failed attempt must not switch the second factor on, and the pending key has to survive
    // all four, since the right code is accepted afterwards.
    EXPECT_EQ(sync(wire_main_has_valid_2fa_sync())[0], false);
  }
  // The code counts when trimmed; oathtool may have crossed into the next 30 s step by
  // now, which the one-step window still accepts.
  EXPECT_EQ(value([&](int64_t p) { wire_main_verify2fa(p, text(" " + code + "\n")); }), true);
  EXPECT_EQ(sync(wire_main_has_valid_2fa_sync())[0], true);
  // The secret must not be readable in the record file, although it is stored there and still
  // counts after the restart below.
  EXPECT_EQ(read_file(config::config_file_path("2")).find(secret), std::string::npos);
  restart();
  EXPECT_EQ(sync(wire_main_has_valid_2fa_sync())[0], true);
  // No pending key after a restart: nothing verifies.
  EXPECT_EQ(value([&](int64_t p) { wire_main_verify2fa(p, text(shell("oathtool --totp -b " + secret))); }), false);
  set("main_set_option", "2fa", "");
  // Setting the option to an empty text turns the second factor off.
  EXPECT_EQ(sync(wire_main_has_valid_2fa_sync())[0], false);
}

TEST_F(ConfigCalls, BotTokenIsCheckedAndSealed) {
  // A token is digits, a colon and a non-empty rest without spaces. Each text breaks one of these
  // rules, and the non-empty answer is the error.
  for (const char* bad : {"", "no-colon", ":abc", "12a:abc", "123:", "123:a b"})
    EXPECT_NE(value([&](int64_t p) { wire_main_verify_bot(p, text(bad)); }), "") << bad;
  // None of the refused tokens may have been stored.
  EXPECT_EQ(sync(wire_main_has_valid_bot_sync())[0], false);
  // The spaces around the token are trimmed before the check; an empty answer means accepted.
  EXPECT_EQ(value([](int64_t p) { wire_main_verify_bot(p, text(" 123456:AA-bb_9 ")); }), "");
  EXPECT_EQ(sync(wire_main_has_valid_bot_sync())[0], true);
  // Searches for the part after the colon, so a file that left just that half readable would fail
  // too.
  EXPECT_EQ(read_file(config::config_file_path("2")).find("AA-bb_9"), std::string::npos);
  set("main_set_option", "bot", "");
  EXPECT_EQ(sync(wire_main_has_valid_bot_sync())[0], false);
}

TEST_F(ConfigCalls, TrustedDevicesAreListedRemovedByHwidAndCleared) {
  // The list is written by the store's own code in this process, as the daemon would;
  // the stand-in reads it at its (re)start.
  int64_t now = config::system_now_ms();
  // Hardware ids of three, two and one bytes make it visible that removal matches whole ids. The
  // times lie a few seconds back at most, so the entries are recent when the list is read.
  config::Config::set_trusted_devices({{{1, 2, 3}, now, "111", "laptop", "Linux"},
                                       {{4, 5}, now - 1000, "222", "tablet \"ü\"", "Android"},
                                       {{6}, now - 2000, "333", "desk", "Windows"}});
  restart();
  std::string listed = value([](int64_t p) { wire_main_get_trusted_devices(p); });
  ASSERT_FALSE(listed.empty());
  json list = json::parse(listed);
  ASSERT_EQ(list.size(), 3u);
  // Entries keep the order they were stored in, and a hardware id is listed as an array of byte
  // values. The name with quotes and an umlaut checks the escaping of the answer.
  EXPECT_EQ(list[1], json({{"hwid", {4, 5}}, {"time", now - 1000}, {"id", "222"}, {"name", "tablet \"ü\""},
                           {"platform", "Android"}}));

  // Malformed removal lists remove nothing and do not fail the call.
  for (const char* bad : {"", "{", "[[1,2,3],{}]", "[[1,2,300]]", "[[-1]]", "[\"AQID\"]", "[[1.5]]", "null"}) {
    // The second text holds a valid id beside a broken entry: the whole list is rejected, so
    // device [1,2,3] stays. The others include values outside 0 to 255, a fraction and a text in
    // place of an array.
    EXPECT_EQ(call([&](int64_t p) { wire_main_remove_trusted_devices(p, text(bad)); }), json({0, nullptr})) << bad;
    EXPECT_EQ(json::parse(value([](int64_t p) { wire_main_get_trusted_devices(p); }).get<std::string>()).size(), 3u)
        << bad;
  }
  // [9,9] matches no device and is passed over, while the two known ids in the same list are still
  // removed.
  call([](int64_t p) { wire_main_remove_trusted_devices(p, text("[[1,2,3],[6],[9,9]]")); });
  list = json::parse(value([](int64_t p) { wire_main_get_trusted_devices(p); }).get<std::string>());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "222");
  // Reading again after a restart shows that the removal reached the file and not just memory.
  restart();
  EXPECT_EQ(json::parse(value([](int64_t p) { wire_main_get_trusted_devices(p); }).get<std::string>()).size(), 1u);
  call([](int64_t p) { wire_main_clear_trusted_devices(p); });
  // An empty list is answered as an empty text, not as "[]", so a caller has to test for it before
  // parsing.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_trusted_devices(p); }), "");
}

// Changing the ID returns at once, and the result is fetched with the status call: a single space
// means still running, an empty text means changed, anything else is the error.
TEST_F(ConfigCalls, IdChangeIsFollowedByPolling) {
  struct Case {
    const char* label;
    std::string id;
    json scenario;
    int polls;             // answers " " before the outcome
    const char* outcome;   // "" = changed
  };
  for (const Case& c : std::vector<Case>{
           {"default_two_polls", "newid_1", json::object(), 2, ""},
           {"five_polls", "  otherid-2 ", {{"change_id_polls", 5}}, 5, ""},
           {"refused_by_server", "takenid", {{"change_id_polls", 1}, {"change_id_error", "Not available"}}, 1,
            "Not available"},
           {"invalid", "1abc", {{"change_id_polls", 0}}, 0, "Invalid ID"},
       }) {
    standin::scenario(c.scenario);
    std::string before = value([](int64_t p) { wire_main_get_my_id(p); });
    call([&](int64_t p) { wire_main_change_id(p, text(c.id)); });
    for (int i = 0; i < c.polls; ++i)
      EXPECT_EQ(value([](int64_t p) { wire_main_get_async_status(p); }), " ") << c.label << " " << i;
    // Asked twice, because the outcome has to stay readable and must not be used up by the first
    // poll.
    EXPECT_EQ(value([](int64_t p) { wire_main_get_async_status(p); }), c.outcome) << c.label;
    EXPECT_EQ(value([](int64_t p) { wire_main_get_async_status(p); }), c.outcome) << c.label;
    std::string now = value([](int64_t p) { wire_main_get_my_id(p); });
    // Builds the expected ID without its outer spaces: "  otherid-2 " becomes "otherid-2".
    std::string trimmed = c.id.substr(c.id.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    if (std::string(c.outcome).empty()) EXPECT_EQ(now, trimmed) << c.label;
    else EXPECT_EQ(now, before) << c.label;
  }
}

// The stream registered as "main" gets neither broadcast; the other two get both.
TEST_F(ConfigCalls, ThemeAndLanguageReachEveryOtherOpenGlobalStream) {
  wire_start_global_event_stream(501, text("main"));
  wire_start_global_event_stream(502, text("remote,2"));
  wire_start_global_event_stream(503, text("cm"));
  call([](int64_t p) { wire_main_change_theme(p, text("dark")); });
  call([](int64_t p) { wire_main_change_language(p, text("de")); });
  EXPECT_TRUE(messages(501).empty());
  for (int64_t port : {502, 503}) {
    // Each call is answered before the next one starts, so the theme event is expected first and
    // the language event second. The event text is the second element of a message.
    auto got = wait_messages(port, 2);
    ASSERT_EQ(got.size(), 2u) << port;
    EXPECT_EQ(json::parse(got[0][1].get<std::string>()), json({{"name", "theme"}, {"dark", "dark"}}));
    EXPECT_EQ(json::parse(got[1][1].get<std::string>()), json({{"name", "language"}, {"lang", "de"}}));
  }
}

TEST_F(ConfigCalls, StartUpEnvironmentAndApplicationTexts) {
  call([](int64_t p) { wire_main_device_id(p, text("GUID-1")); });
  call([](int64_t p) { wire_main_device_name(p, text("tester")); });
  call([](int64_t p) { wire_main_set_home_dir(p, text("")); });
  call([](int64_t p) { wire_main_init(p, text("/docs"), text("not json")); });  // ignored
  // The empty home directory set above does not count as a path, so the answer falls back to HOME.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_home_dir(p); }), std::string(std::getenv("HOME")));
  sync(wire_main_set_env(text("KORVANE_STANDIN_TEST_ENV"), text("Y")));
  EXPECT_EQ(sync(wire_main_get_env(text("KORVANE_STANDIN_TEST_ENV")))[0], "Y");
  // A variable that is not set reads as an empty text, not as null.
  EXPECT_EQ(sync(wire_main_get_env(text("KORVANE_STANDIN_UNSET_ENV")))[0], "");
  EXPECT_EQ(value([](int64_t p) { wire_main_get_app_name(p); }), "Korvane");
  EXPECT_EQ(sync(wire_main_get_app_name_sync())[0], "Korvane");
  EXPECT_EQ(sync(wire_main_uri_prefix_sync())[0], "korvane://");
  EXPECT_FALSE(value([](int64_t p) { wire_main_get_version(p); }).get<std::string>().empty());
  EXPECT_EQ(value([](int64_t p) { wire_main_get_license(p); }), "");
  json langs = json::parse(value([](int64_t p) { wire_main_get_langs(p); }).get<std::string>());
  ASSERT_TRUE(langs.is_array());
  // Each language is a pair of texts.
  for (auto& l : langs) EXPECT_TRUE(l.is_array() && l.size() == 2 && l[0].is_string() && l[1].is_string());
  // The fingerprint is of the device key, so it stays across a restart.
  std::string fp = value([](int64_t p) { wire_main_get_fingerprint(p); });
  EXPECT_FALSE(fp.empty());
  config::testing::wait_for_key_pair_stores();
  restart();
  EXPECT_EQ(value([](int64_t p) { wire_main_get_fingerprint(p); }), fp);

  // The stream has to be open before the request, because the update address arrives there as an
  // event and not in the answer to the call.
  wire_start_global_event_stream(601, text("main"));
  standin::scenario({{"software_update_url", "https://example.test/Korvane-2.dmg"}});
  call([](int64_t p) { wire_main_get_software_update_url(p); });
  auto got = wait_messages(601, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0][1].get<std::string>()),
            json({{"name", "check_software_update_finish"}, {"url", "https://example.test/Korvane-2.dmg"}}));
}

}  // namespace

namespace {

using namespace standin_test;

// Written by the child process and compared by the parent. Both run the same executable, so they
// share this list.
const std::vector<std::pair<std::string, std::string>> kLocalTexts = {
    {"lang", "de"}, {"theme", "dark"}, {"new\nline \"key\"", "wert ✓\n\"zwei\""}};

// Run only as the child of the test below, in the HOME that test made.
TEST(StandinRestartChild, DISABLED_StoresLocalOptions) {
  // Stops a run that was not started by the parent test, which would otherwise write options into
  // the HOME of whoever runs it.
  ASSERT_NE(std::getenv("KORVANE_STANDIN_RESTART_CHILD"), nullptr);
  // This is a plain TEST without the fixture: no SetUp installs the post function, and HOME stays
  // as it was inherited.
  store_ui_post_cobject(&collect);
  for (auto& [k, v] : kLocalTexts) wire_main_set_local_option(1, text(k), text(v));
  std::lock_guard lock(posted().m);
  // One answer per option on port 1, read without waiting, so the calls are relied on to answer
  // before they return.
  EXPECT_EQ(posted().by_port[1].size(), kLocalTexts.size());
}

TEST_F(CallsTest, LocalOptionsSurviveANewProcessOfTheStandin) {
  // Runs this same test executable again with the filter set to the child test; the second flag is
  // needed because that test is disabled in normal runs.
  korvane::testing::ChildProcess child({korvane::testing::self_exe(),
                                        "--gtest_filter=StandinRestartChild.DISABLED_StoresLocalOptions",
                                        "--gtest_also_run_disabled_tests"},
                                       {{"KORVANE_STANDIN_RESTART_CHILD", "1"}});
  // Reads the child's output to its end first, so that a child held up by unread output cannot
  // keep the wait below from finishing.
  while (child.line()) {
  }
  // Exit code 0 means that the child's own checks passed; comparing options makes no sense
  // otherwise.
  ASSERT_EQ(child.wait(), 0);
  restart();  // nothing of this process's own state is kept
  for (auto& [k, v] : kLocalTexts) EXPECT_EQ(sync(wire_main_get_local_option(text(k)))[0], v) << k;
}

}  // namespace
