// Peer records in their JSON forms and the peer lists fed by the global event stream of a
// bound main window (the stand-in core's handler table path).
#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "models/peer_model.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// The ordered JSON type keeps keys in the order they were written, so comparing this list checks
// the order as well as the set.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// Two kinds of leniency meet here. Missing or null fields take defaults, and a note of the wrong
// type becomes "". The relay flag is true for the text "true" alone; a JSON true reads as false.
TEST(PeerJson, ReadsEveryFieldWithItsDefaults) {
  struct Case {
    const char* label;
    Json in;
    std::function<void(const Peer&)> check;
  };
  const Case cases[] = {
      {"empty map", Json::object(),
       [](const Peer& p) {
         EXPECT_EQ(p.id, "");
         EXPECT_TRUE(p.tags.is_array() && p.tags.empty());
         EXPECT_FALSE(p.forceAlwaysRelay);
         EXPECT_FALSE(p.online);
         // This field has three states: a missing value stays nullopt and is not the same as
         // false.
         EXPECT_EQ(p.sameServer, std::nullopt);
       }},
      {"nulls read as empty", Json::parse(R"({"id":null,"alias":null,"tags":null,"same_server":null})"),
       [](const Peer& p) {
         EXPECT_EQ(p.id, "");
         EXPECT_EQ(p.alias, "");
         EXPECT_TRUE(p.tags.empty());
       }},
      {"relay flag is the text true only", Json::parse(R"({"forceAlwaysRelay":true})"),
       [](const Peer& p) { EXPECT_FALSE(p.forceAlwaysRelay); }},
      {"relay text true", Json::parse(R"({"forceAlwaysRelay":"true"})"),
       [](const Peer& p) { EXPECT_TRUE(p.forceAlwaysRelay); }},
      {"note of another type", Json::parse(R"({"note":5})"), [](const Peer& p) { EXPECT_EQ(p.note, ""); }},
      {"tags kept untyped", Json::parse(R"({"tags":["a",3]})"),
       [](const Peer& p) { EXPECT_EQ(p.tags.dump(), R"(["a",3])"); }},
      {"group keys", Json::parse(R"({"loginName":"ana","device_group_name":"lab","same_server":false})"),
       [](const Peer& p) {
         EXPECT_EQ(p.loginName, "ana");
         EXPECT_EQ(p.deviceGroupName, "lab");
         // Comparing an optional with false holds only when it has a value and that value is
         // false, so nullopt would fail here.
         EXPECT_EQ(p.sameServer, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.check(Peer::fromJson(c.in));
  }
}

// The strict side of reading: for these fields a wrong type throws instead of falling back to a
// default, and so does a record that is not an object.
TEST(PeerJson, WrongFieldTypesFail) {
  for (const char* text : {R"({"id":5})", R"({"alias":[]})", R"({"tags":"a"})", R"({"same_server":"yes"})", "[1]"})
    EXPECT_THROW(Peer::fromJson(Json::parse(text)), Json::exception) << text;
}

// Checks three written forms with different key sets: the full one, the custom one with or without
// the hash, and the group cache, which carries neither hash nor password.
TEST(PeerJson, WrittenFormsInTheirKeyOrder) {
  Peer p = Peer::fromJson(Json::parse(
      R"({"id":"1","hash":"h","password":"pw","alias":"","tags":["t"],"forceAlwaysRelay":"true","note":"n"})"));
  Json full = p.toJson();
  EXPECT_EQ(keys(full), (std::vector<std::string>{"id", "hash", "password", "username", "hostname", "platform",
                                                  "alias", "tags", "forceAlwaysRelay", "rdpPort", "rdpUsername",
                                                  "loginName", "device_group_name", "note", "same_server"}));
  // Written as text, the one form that reads back as true. The round trip further down depends on
  // it.
  EXPECT_EQ(full["forceAlwaysRelay"], "true");
  EXPECT_TRUE(full["same_server"].is_null());
  EXPECT_EQ(keys(p.toCustomJson(false)),
            (std::vector<std::string>{"id", "username", "hostname", "platform", "alias", "tags"}));
  // Asking for the hash appends it as the last key.
  EXPECT_EQ(keys(p.toCustomJson(true)).back(), "hash");
  EXPECT_EQ(keys(p.toGroupCacheJson()),
            (std::vector<std::string>{"id", "username", "hostname", "platform", "loginName", "device_group_name"}));
  EXPECT_EQ(Peer::fromJson(full).toJson(), full);
  // The empty alias falls back to the id; once an alias is set, it is what getId returns.
  EXPECT_EQ(p.getId(), "1");
  p.alias = "Box";
  EXPECT_EQ(p.getId(), "Box");
  // The copy has its own tag list: adding a tag to it leaves the original with one.
  Peer c = Peer::copy(p);
  c.tags.push_back("u");
  EXPECT_EQ(p.tags.size(), 1u);
}

class PeersTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ffi_ = &boundFFI();
  }
  // Passes an event in as JSON text and blocks until it has been handled, so checks can follow at
  // once without pumping.
  void send(const Json& evt) { QCoro::waitFor(ffi_->handleGlobalItem(evt.dump())); }
  // Without ids the key is left out altogether, which is not the same as an empty text: the first
  // gives an empty id list, the second a list with one empty entry.
  static Json load(const char* name, const std::string& peers, std::optional<std::string> ids = std::nullopt) {
    Json e = {{"name", name}, {"peers", peers}};
    if (ids) e["ids"] = *ids;
    return e;
  }
  static Json onlines(const char* on, const char* off) {
    return {{"name", "callback_query_onlines"}, {"onlines", on}, {"offlines", off}};
  }
  PlatformFFI* ffi_ = nullptr;
  DebugLog log_;
};

std::string peersText(std::initializer_list<const char*> ids) {
  Json list = Json::array();
  for (const char* id : ids) list.push_back({{"id", id}});
  return list.dump();
}

// Writes each record as its id with + for online or - for offline, in list order, with a space
// after each.
std::string states(const Peers& l) {
  std::string out;
  for (auto& p : l.peers()) out += p->id.toStdString() + (p->online ? "+ " : "- ");
  return out;
}

// Six events are sent and five notifications come back. A reload replaces the records but carries
// over the online state by id: 2 was online before and stays so, while the new 3 starts offline.
TEST_F(PeersTest, LoadEventsRefillAndKeepOnlineStates) {
  Peers recent(*ffi_, log_, "recent peer", "load_recent_peers");
  std::vector<UpdateEvent> seen;
  // The kind of change is read inside the listener, because event() tells only about the latest
  // one.
  recent.addListener([&] { seen.push_back(recent.event()); });
  send(load("load_recent_peers", peersText({"1", "2", "2"}), "1,2"));
  EXPECT_EQ(states(recent), "1- 2- 2- ");
  EXPECT_EQ(recent.ids(), QStringList({"1", "2"}));
  send(onlines("2,9", ""));  // one id held by two records counts twice
  EXPECT_EQ(states(recent), "1- 2+ 2+ ");
  send(onlines("2", "9"));  // nothing changes: nobody is told
  // A notification is still sent, although the states end as they were; that is the second online
  // entry in the list checked at the end.
  send(onlines("1", "1"));  // in both lists: ends offline
  EXPECT_EQ(states(recent), "1- 2+ 2+ ");
  send(load("load_recent_peers", peersText({"2", "3"})));
  EXPECT_EQ(states(recent), "2+ 3- ");
  EXPECT_TRUE(recent.ids().isEmpty());
  send(load("load_recent_peers", "", ""));
  EXPECT_TRUE(recent.peers().empty());
  EXPECT_EQ(recent.ids(), QStringList({""}));
  EXPECT_EQ(seen, (std::vector<UpdateEvent>{UpdateEvent::load, UpdateEvent::online, UpdateEvent::online,
                                            UpdateEvent::load, UpdateEvent::load}));
}

// Each text spoils the load in its own way: no JSON, not a list, entries that are not objects, or
// fields of a wrong type. One bad record empties the whole list.
TEST_F(PeersTest, BadPeersTextsGiveAnEmptyListAndTheLine) {
  const char* texts[] = {"not json", R"({"id":"1"})", R"([1,2])", R"([{"id":1}])", R"([{"id":"1","tags":"x"}])"};
  Peers fav(*ffi_, log_, "fav peer", "load_fav_peers");
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Fills the list first, so that being empty afterwards is the work of the bad text.
    send(load("load_fav_peers", peersText({"5"})));
    ASSERT_EQ(fav.peers().size(), 1u);
    // Opened after the good load, so the single line expected below belongs to the bad one.
    DebugLog::Capture cap(log_);
    int notified = 0;
    auto c = fav.addListener([&] { ++notified; });
    send(load("load_fav_peers", text));
    // The listener refers to a counter local to this round, so it must be gone before the next
    // round's load notifies.
    Notifier::removeListener(c);
    EXPECT_TRUE(fav.peers().empty());
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(fav.event(), UpdateEvent::load);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].rfind("peers(): ", 0), 0u) << cap.lines()[0];
  }
}

// Covers both texts missing and both of a wrong type. Such an event is dropped without a failure,
// and the record keeps its state.
TEST_F(PeersTest, OnlineCallbacksWithoutTheirTextsChangeNothing) {
  Peers lan(*ffi_, log_, "discovered peer", "load_lan_peers");
  send(load("load_lan_peers", peersText({"1"})));
  send({{"name", "callback_query_onlines"}});
  send({{"name", "callback_query_onlines"}, {"onlines", 1}, {"offlines", Json::array()}});
  EXPECT_EQ(states(lan), "1- ");
}

// The list takes its records from the callback, at construction and again on a load event, whose
// own peers text is ignored. The records are shared pointers, so an online change made through the
// list is seen by the owner.
TEST_F(PeersTest, OwnersListsShareTheirRecords) {
  std::vector<PeerPtr> owner{std::make_shared<Peer>(Peer::fromJson({{"id", "7"}}))};
  Peers group(*ffi_, log_, "group peer", "load_group_peers", [&] { return owner; });
  EXPECT_EQ(group.peers().size(), 1u);
  send(onlines("7", ""));
  EXPECT_TRUE(owner[0]->online);
  owner.push_back(std::make_shared<Peer>(Peer::fromJson({{"id", "8"}})));
  send({{"name", "load_group_peers"}, {"peers", "ignored"}});
  EXPECT_EQ(states(group), "7+ 8- ");
  // Compares addresses, since equal contents would also pass for a copy.
  EXPECT_EQ(group.peers()[1].get(), owner[1].get());
}

// Handlers are kept by name and the first one registered stays. The end of the second list must
// not take away the first list's handler, which the load after the inner block proves.
TEST_F(PeersTest, ASecondListOfTheSameNameGetsNoEvents) {
  Peers first(*ffi_, log_, "recent peer", "load_recent_peers");
  {
    Peers second(*ffi_, log_, "recent peer", "load_recent_peers");
    send(load("load_recent_peers", peersText({"1"})));
    EXPECT_EQ(first.peers().size(), 1u);
    EXPECT_TRUE(second.peers().empty());
  }
  send(load("load_recent_peers", peersText({"1", "2"})));  // the second one's end left the first's handler
  EXPECT_EQ(first.peers().size(), 2u);
}

}  // namespace
}  // namespace korvane::testing
