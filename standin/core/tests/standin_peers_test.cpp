// Peer lists, stored peers, the address-book and group caches and sign-in through an
// identity provider, as the stand-in answers them.
#include <config/config.hpp>

#include "calls_fixture.hpp"

namespace {

using namespace standin_test;
using korvane::testing::read_file;

const json kPeers = json::array({
    {{"id", "111111111"}, {"username", "ann"}, {"hostname", "ann-pc"}, {"platform", "Linux"},
     {"password", "remembered"}, {"hash", "h1"}, {"tags", {"work"}}, {"alias", "Ann"},
     {"port_forwards", {{8080, "localhost", 80}}}},
    {{"id", "222222222"}, {"hostname", "bob-mac"}, {"platform", "Mac OS"}, {"new", true}},
    {{"id", "333333333"}, {"note", "notes \"ü\""}, {"same_server", true}, {"new", true}},
});

class PeerCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    // The LAN peer is kept apart from the stored ones: 444444444 turns up in the LAN list and
    // never in the recent list.
    standin::scenario({{"peers", kPeers}, {"lan_peers", {{{"id", "444444444"}, {"hostname", "lan-box"}}}}});
    wire_start_global_event_stream(900, text("main"));
  }
  // The peers of the next peer-list event on the main stream.
  json peers_event(const std::function<void(int64_t)>& ask, const char* name) {
    // Count before asking, since the stream keeps its earlier messages. With 2 already there, the
    // new event is got[2], and the wait is for 3.
    std::size_t before = messages(900).size();
    EXPECT_EQ(call(ask), json({0, nullptr}));
    auto got = wait_messages(900, before + 1);
    // If no event comes in time the result is null, so got[before] is not read past the end.
    if (got.size() <= before) return nullptr;
    json e = json::parse(got[before][1].get<std::string>());
    EXPECT_EQ(e["name"], name);
    // The event is JSON text and its "peers" field is again JSON text, so it takes two parses to
    // reach the objects.
    json peers = json::parse(e["peers"].get<std::string>());
    std::string ids;
    for (auto& p : peers) ids += (ids.empty() ? "" : ",") + p["id"].get<std::string>();
    // "ids" repeats the peers' IDs in the same order, joined by commas without spaces, as in
    // "111111111,222222222".
    EXPECT_EQ(e["ids"], ids);
    return peers;
  }
  // Keeps the order of the list, so comparing the result checks the order as well as the members.
  // A null list gives an empty vector.
  std::vector<std::string> ids(const json& peers) {
    std::vector<std::string> out;
    for (auto& p : peers) out.push_back(p["id"]);
    return out;
  }
};

TEST_F(PeerCalls, ListsComeAsPeerListEventsWithFullPeerObjects) {
  json recent = peers_event([](int64_t p) { wire_main_load_recent_peers(p); }, "load_recent_peers");
  EXPECT_EQ(ids(recent), (std::vector<std::string>{"111111111", "222222222", "333333333"}));
  // The whole object is compared, so an extra or missing key fails. The stored password
  // "remembered" comes out as "" while the hash is passed on, and the tunnels are left out. Texts
  // that were not stored become "", but same_server becomes null, and forceAlwaysRelay is the text
  // "false", not a boolean.
  EXPECT_EQ(recent[0], json({{"id", "111111111"}, {"hash", "h1"}, {"password", ""}, {"username", "ann"},
                             {"hostname", "ann-pc"}, {"platform", "Linux"}, {"alias", "Ann"}, {"rdpPort", ""},
                             {"rdpUsername", ""}, {"loginName", ""}, {"device_group_name", ""}, {"note", ""},
                             {"tags", {"work"}}, {"forceAlwaysRelay", "false"}, {"same_server", nullptr}}));
  EXPECT_EQ(recent[2]["note"], "notes \"ü\"");
  EXPECT_EQ(recent[2]["same_server"], true);
  EXPECT_EQ(recent[2]["tags"], json::array());

  auto* favs = new_StringList_0(2);
  favs->ptr[0] = text("333333333");
  favs->ptr[1] = text("999999999");  // not stored: still listed by its ID
  call([&](int64_t p) { wire_main_store_fav(p, favs); });
  EXPECT_EQ(value([](int64_t p) { wire_main_get_fav(p); }), json({"333333333", "999999999"}));
  json fav = peers_event([](int64_t p) { wire_main_load_fav_peers(p); }, "load_fav_peers");
  // Favourites come in the order they were stored, including the ID that has no peer record.
  EXPECT_EQ(ids(fav), (std::vector<std::string>{"333333333", "999999999"}));

  json lan = peers_event([](int64_t p) { wire_main_load_lan_peers(p); }, "load_lan_peers");
  EXPECT_EQ(ids(lan), std::vector<std::string>{"444444444"});
  // A discovery must not bring in other peers: once 444444444 is removed, the LAN list has to be
  // empty.
  call([](int64_t p) { wire_main_discover(p); });
  call([](int64_t p) { wire_main_remove_discovered(p, text("444444444")); });
  EXPECT_TRUE(peers_event([](int64_t p) { wire_main_load_lan_peers(p); }, "load_lan_peers").empty());
}

TEST_F(PeerCalls, StoredPeersAliasPasswordRemovalAndRelay) {
  EXPECT_EQ(value([](int64_t p) { wire_main_peer_exists(p, text("222222222")); }), true);
  EXPECT_EQ(value([](int64_t p) { wire_main_peer_exists(p, text("555")); }), false);
  EXPECT_EQ(value([](int64_t p) { wire_main_peer_has_password(p, text("111111111")); }), true);
  EXPECT_EQ(value([](int64_t p) { wire_main_peer_has_password(p, text("222222222")); }), false);
  // Forgetting the password leaves the rest of the record, which is still read by this ID further
  // down.
  call([](int64_t p) { wire_main_forget_password(p, text("111111111")); });
  EXPECT_EQ(value([](int64_t p) { wire_main_peer_has_password(p, text("111111111")); }), false);

  // The alias has its own setter but is read back as the peer option "alias", so both must reach
  // the same value. The quotes check that it survives being put into JSON, here and in the peer
  // list.
  call([](int64_t p) { wire_main_set_peer_alias(p, text("222222222"), text("Bob's \"Mac\"")); });
  EXPECT_EQ(value([](int64_t p) { wire_main_get_peer_option(p, text("222222222"), text("alias")); }),
            "Bob's \"Mac\"");
  // The option is stored as "Y" under a dashed name, and the peer list shows it as
  // forceAlwaysRelay with the text "true".
  call([](int64_t p) { wire_main_set_peer_option(p, text("222222222"), text("force-always-relay"), text("Y")); });
  json recent = peers_event([](int64_t p) { wire_main_load_recent_peers(p); }, "load_recent_peers");
  EXPECT_EQ(recent[1]["alias"], "Bob's \"Mac\"");
  EXPECT_EQ(recent[1]["forceAlwaysRelay"], "true");

  json record = json::parse(sync(wire_main_get_peer_sync(text("111111111")))[0].get<std::string>());
  EXPECT_EQ(record["info"]["hostname"], "ann-pc");
  EXPECT_EQ(record["port_forwards"], json({{8080, "localhost", 80}}));
  // An unknown ID gives a record of the usual shape with blank texts and no tunnels, not null or
  // an error.
  json unknown = json::parse(sync(wire_main_get_peer_sync(text("nope")))[0].get<std::string>());
  EXPECT_EQ(unknown, json({{"info", {{"username", ""}, {"hostname", ""}, {"platform", ""}}}, {"port_forwards", json::array()}}));

  call([](int64_t p) { wire_main_wol(p, text("111111111")); });
  call([](int64_t p) { wire_main_wol(p, text("nope")); });
  // Two requests were made but one is counted, because "nope" is not a stored peer.
  EXPECT_EQ(standin::counter(standin::counters(), "wol_requests"), 1);

  call([](int64_t p) { wire_main_remove_peer(p, text("111111111")); });
  EXPECT_EQ(value([](int64_t p) { wire_main_peer_exists(p, text("111111111")); }), false);
  EXPECT_EQ(ids(peers_event([](int64_t p) { wire_main_load_recent_peers(p); }, "load_recent_peers")),
            (std::vector<std::string>{"222222222", "333333333"}));

  // The relay mark is cut off whether it is written with a slash or a backslash: "123456789/r"
  // gives "123456789". In C++ "abc\\r" is abc, a backslash and an r, not a carriage return.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"123456789", "123456789"}, {"123456789/r", "123456789"}, {"abc\\r", "abc"}, {"", ""}})
    EXPECT_EQ(value([&](int64_t p) { wire_main_handle_relay_id(p, text(in)); }), out) << in;
}

TEST_F(PeerCalls, RecentPeersForTheAddressBook) {
  // Reading the new peers also clears their flags, so the second call finds none. The answer is
  // JSON text, hence "[]" and not an empty array.
  EXPECT_EQ(value([](int64_t p) { wire_main_get_new_stored_peers(p); }), "[\"222222222\",\"333333333\"]");
  EXPECT_EQ(value([](int64_t p) { wire_main_get_new_stored_peers(p); }), "[]");
  struct Case {
    const char* filter;
    std::vector<std::string> ids;  // empty = the answer ""
  };
  // An empty array means no filter and gives all the peers. Otherwise the stored order counts, not
  // the filter's: asking for 333333333 then 111111111 gives 111111111 first. Entries that are not
  // strings are skipped. No match, an empty text, an object and broken JSON all give "".
  for (const Case& c : std::vector<Case>{{"[]", {"111111111", "222222222", "333333333"}},
                                         {"[\"333333333\",\"111111111\"]", {"111111111", "333333333"}},
                                         {"[\"nope\"]", {}},
                                         {"[5, null, \"222222222\"]", {"222222222"}},
                                         {"", {}},
                                         {"{\"a\":1}", {}},
                                         {"[\"unterminated", {}}}) {
    json v = value([&](int64_t p) { wire_main_load_recent_peers_for_ab(p, text(c.filter)); });
    if (c.ids.empty()) {
      EXPECT_EQ(v, "") << c.filter;
    } else {
      json peers = json::parse(v.get<std::string>());
      EXPECT_EQ(ids(peers), c.ids) << c.filter;
      EXPECT_EQ(peers[0]["password"], "") << c.filter;
    }
  }
}

TEST_F(PeerCalls, CachesAreKeptSealedAcrossARestartUntilCleared) {
  // The escaped quotes, the escaped newline and the non-ASCII letters show that the text comes
  // back unchanged. The token is what the checks on the files look for.
  const std::string ab = "{\"access_token\":\"tok-123\",\"ab_entries\":[{\"name\":\"Größe \\\"1\\\"\\n\"}]}";
  const std::string group = "{\"access_token\":\"tok-123\",\"device_groups\":[],\"users\":[],\"peers\":[]}";
  EXPECT_EQ(value([](int64_t p) { wire_main_load_ab(p); }), "");
  call([&](int64_t p) { wire_main_save_ab(p, text(ab)); });
  call([&](int64_t p) { wire_main_save_group(p, text(group)); });
  EXPECT_EQ(value([](int64_t p) { wire_main_load_ab(p); }), ab);
  // The token must not be readable in the file on disk, even though the load just above returned
  // it in full.
  EXPECT_EQ(read_file(config::config_file_path("_ab")).find("tok-123"), std::string::npos);
  EXPECT_EQ(read_file(config::config_file_path("_group")).find("tok-123"), std::string::npos);
  restart();
  EXPECT_EQ(value([](int64_t p) { wire_main_load_ab(p); }), ab);
  EXPECT_EQ(value([](int64_t p) { wire_main_load_group(p); }), group);
  call([](int64_t p) { wire_main_clear_ab(p); });
  // Restarting after the clear shows that the address book is gone from disk too, while the group
  // cache is untouched.
  restart();
  EXPECT_EQ(value([](int64_t p) { wire_main_load_ab(p); }), "");
  EXPECT_EQ(value([](int64_t p) { wire_main_load_group(p); }), group);
  call([](int64_t p) { wire_main_clear_group(p); });
  EXPECT_EQ(value([](int64_t p) { wire_main_load_group(p); }), "");
}

TEST_F(PeerCalls, ProviderSignInHandsOutOnlyWebAddressesAndEndsWithTheBody) {
  json body = {{"access_token", "t"}, {"type", "access_token"}, {"user", {{"name", "ann"}}}};
  // "polls" is the number of results handed out before the body appears: with 2, the third result
  // has it.
  standin::scenario({{"account_auth",
                      {{"web", {{"url", "https://idp.example.test/auth?x=1"}, {"polls", 2}, {"auth_body", body}}},
                       {"upper", {{"url", "HTTP://idp.example.test/"}, {"polls", 0}}},
                       {"script", {{"url", "javascript:alert(1)"}}},
                       {"file", {{"url", "file:///etc/passwd"}}},
                       {"refused", {{"url", "https://idp.example.test/"}, {"polls", 0}, {"failed_msg", "Denied"}}}}}});
  // Turns the answer "" into a null value, so that "nothing running" can be compared with nullptr.
  auto result = [&] {
    std::string s = value([](int64_t p) { wire_main_account_auth_result(p); });
    return s.empty() ? json() : json::parse(s);
  };
  EXPECT_EQ(result(), nullptr);  // nothing running: ""

  call([](int64_t p) { wire_main_account_auth(p, text("web"), true); });
  json s = result();
  EXPECT_EQ(s["url"], "https://idp.example.test/auth?x=1");
  EXPECT_EQ(s["url_launched"], false);
  EXPECT_EQ(s["failed_msg"], "");
  EXPECT_FALSE(s.contains("auth_body"));
  EXPECT_FALSE(result().contains("auth_body"));
  s = result();
  EXPECT_EQ(s["auth_body"], body);
  EXPECT_EQ(result(), s);  // stays until cancelled or restarted
  call([](int64_t p) { wire_main_account_auth_cancel(p); });
  EXPECT_EQ(result(), nullptr);

  struct Case {
    const char* op;
    json url;
    const char* failed;
  };
  // Only web addresses are handed out. The scheme is matched whatever its case, and the address is
  // passed on as written. A script or file address gives a null URL and an error text, while a
  // provider that refuses keeps its URL beside its own message. "unknown" is not in the scenario.
  for (const Case& c : std::vector<Case>{{"upper", "HTTP://idp.example.test/", ""},
                                         {"script", nullptr, "Invalid identity provider URL"},
                                         {"file", nullptr, "Invalid identity provider URL"},
                                         {"refused", "https://idp.example.test/", "Denied"},
                                         {"unknown", nullptr, "No such identity provider"}}) {
    // A result stays until it is cancelled, so each case clears the one before. In the first round
    // nothing is running and the cancel has nothing to do.
    call([](int64_t p) { wire_main_account_auth_cancel(p); });
    call([&](int64_t p) { wire_main_account_auth(p, text(c.op), true); });
    s = result();
    EXPECT_EQ(s["url"], c.url) << c.op;
    EXPECT_EQ(s["failed_msg"], c.failed) << c.op;
  }
  json info = json::parse(sync(wire_main_get_login_device_info())[0].get<std::string>());
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["type"], "client");
}

}  // namespace
