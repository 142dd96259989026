// The address books' own rules: reply decoding, tag colours, the peer forms they write,
// the whole-book text of the legacy book and its merges, and the cache in the core.
#include <QString>

#include <gtest/gtest.h>

#include "common/debug_log.hpp"
#include "instance_context_fixture.hpp"
#include "models/ab_model.hpp"

namespace korvane {
namespace {

using testing::ContextTest;
using json = nlohmann::ordered_json;

struct Toast {
  QString text;
  AbToastKind kind;
};

// What the books see of the window: the instance's core and log, a sign-in switch and
// the toasts they show. Requests fail until a test gives them a server.
struct EnvState {
  bool login = true;
  std::vector<Toast> toasts;
  int signOuts = 0;
  std::vector<PeerPtr> group;
};

// The callbacks keep references to ctx and st, and the env holds raw pointers into ctx. Both must
// outlive the env and the models built from it, which is why the tests declare EnvState before the
// model.
AbEnv makeEnv(InstanceContext& ctx, EnvState& st, bool mainWindow = false) {
  AbEnv env;
  env.send = [](QUrl, AbMethod, AbHeaders, std::optional<QString>) -> QCoro::Task<AbReply> {
    // The co_return after the throw is not reached, but it makes the lambda a coroutine: the
    // exception then travels in the task to whoever awaits it instead of leaving the call itself.
    throw std::runtime_error("no server");
    co_return AbReply{};
  };
  // The token is read at each call, so a test may change the stored option after the env is built.
  env.httpHeaders = [&ctx] {
    return AbHeaders{{"Authorization",
                      "Bearer " + QString::fromStdString(ctx.bind().mainGetLocalOption("access_token"))}};
  };
  // The wrapper makes it visible in an expected text whether a string went through translation.
  env.translate = [](const QString& t) { return "T(" + t + ")"; };
  env.toast = [&st](const QString& t, AbToastKind k) { st.toasts.push_back({t, k}); };
  // Reads the switch at call time, so flipping st.login affects models that already exist.
  env.isLogin = [&st] { return st.login; };
  env.networkError = [] { return QString(); };
  env.userName = [] { return QString("alice"); };
  env.signOut = [&st]() -> QCoro::Task<> {
    ++st.signOuts;
    co_return;
  };
  env.isCustomClient = [] { return false; };
  env.groupPeers = [&st] { return st.group; };
  env.core = &ctx.platformFFI();
  env.log = &ctx.log();
  env.timers = &ctx.timers();
  env.mainWindow = mainWindow;
  return env;
}

// Goes through the same reader as real data, so a test names the fields it cares about and the
// others take the reader's defaults.
PeerPtr peer(json j) { return std::make_shared<AbPeer>(AbPeer::fromJson(j)); }

// ---- reply decoding ------------------------------------------------------------------

TEST(AbReplyDecoding, ActionRepliesFollowTheTable) {
  // A map without an error, or with a null one, gives the text "null" whatever the status, as the
  // 200 and 404 rows show. An empty error at 500 falls back to the status followed by the whole
  // body, and a body that is no map is returned as it stands at 200.
  struct Case {
    int status;
    QString body;
    QString expected;
  } cases[] = {
      {200, "", ""},
      {200, "{}", "null"},
      {200, R"({"error":null})", "null"},
      {200, R"({"error":"no rights"})", "no rights"},
      {200, R"({"error":7})", "7"},
      {500, "", "HTTP 500"},
      {500, "oops", "HTTP 500, oops"},
      {500, R"({"error":""})", "HTTP 500, {\"error\":\"\"}"},
      {200, "oops", "oops"},
      {200, "[1]", "[1]"},
      {404, "{}", "null"},
  };
  for (auto& c : cases)
    EXPECT_EQ(jsonDecodeActionResp({c.status, c.body}), c.expected) << c.status << " " << c.body.toStdString();
}

// Makes the thrown text comparable. The marker stands for a call that did not throw, so a missing
// error fails the comparison; exceptions other than AbError pass through and fail the test.
QString decodeMapError(const QString& body, int status) {
  try {
    jsonDecodeRespMap(body, status);
  } catch (const AbError& e) {
    return e.text();
  }
  return "<no error>";
}

TEST(AbReplyDecoding, ShortBodiesStandForTheParserMessage) {
  // 300 characters are over the limit, so the status must be followed by some other text than the
  // body; the 20 characters below are repeated word for word.
  QString longBody(300, 'x');
  QString e = decodeMapError(longBody, 502);
  EXPECT_TRUE(e.startsWith("HTTP 502, ")) << e.toStdString();
  EXPECT_FALSE(e.contains(longBody));
  EXPECT_EQ(decodeMapError(QString(20, 'y'), 502), "HTTP 502, " + QString(20, 'y'));
  // Valid JSON of the wrong kind is an error too, and at status 200 its text carries no status
  // prefix.
  EXPECT_EQ(decodeMapError("[1,2]", 200), "[1,2]");
  EXPECT_EQ(decodeMapError("", 200).isEmpty(), false);
  EXPECT_NE(decodeMapError("", 200), "");
  // The limit counts UTF-16 units: 63 emoji are 126 units, 64 are 128.
  QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  // Each emoji is a surrogate pair, two units. Counting characters instead would put both 63 and
  // 64 below the limit and let the second check fail.
  EXPECT_EQ(decodeMapError(emoji.repeated(63), 200), emoji.repeated(63));
  EXPECT_NE(decodeMapError(emoji.repeated(64), 200), emoji.repeated(64));
  // A readable map is returned even with status 500: this decoder does not fail on the status
  // alone.
  EXPECT_EQ(jsonDecodeRespMap(R"({"a":1})", 500)["a"], 1);
  EXPECT_THROW(jsonDecodeRespList("{}", 200), AbError);
  EXPECT_EQ(jsonDecodeRespList("[]", 200).size(), 0u);
}

// ---- tag colours -----------------------------------------------------------------------

TEST(AbTagColors, NamedPickedAndAvoidingColours) {
  constexpr uint32_t red = 0xFFF44336, green = 0xFF4CAF50, blue = 0xFF2196F3;
  // Names match without regard to case, as "Red", "red" and "PINK" show. A name outside the named
  // colours is placed by its sum: "a" is 97, remainder 1, the second palette entry, green.
  struct Case {
    QString name;
    std::vector<int64_t> used;
    uint32_t expected;
  } cases[] = {
      {"Red", {}, red},
      {"red", {red}, red},  // named colours are returned even when in use
      {"yellow", {}, 0xFFFFEB3B},
      {"PINK", {}, 0xFFF48FB1},
      // Code-unit sums pick the palette entry: 97 % 12 == 1, 98 % 12 == 2.
      {"a", {}, green},
      {"b", {}, blue},
  };
  for (auto& c : cases) EXPECT_EQ(str2color2(c.name, c.used), c.expected) << c.name.toStdString();
  // A picked colour in use gives the first free one, from red on.
  EXPECT_EQ(str2color2("a", {green}), red);
  // With the pick and the first entry both in use the search moves on in palette order, to blue.
  EXPECT_EQ(str2color2("a", {green, red}), blue);
  // The palette in its order, twelve entries. With all of them in use the colour first picked is
  // returned again, so "a" is green although green is taken.
  std::vector<int64_t> all = {0xFFF44336, 0xFF4CAF50, 0xFF2196F3, 0xFFFF9800, 0xFF9C27B0, 0xFF9E9E9E,
                              0xFF00BCD4, 0xFFCDDC39, 0xFF009688, 0xFFF48FB1, 0xFF3F51B5, 0xFF795548};
  EXPECT_EQ(str2color2("a", all), green);
}

TEST(AbProfileRecords, ReadingAndRuleLabels) {
  // A null owner is accepted and reads as empty text, while the wrong types below, a number as
  // name or a text as rule, throw.
  auto p = AbProfile::fromJson(json::parse(R"({"guid":"g","name":"n","owner":null,"info":{"password":"x"},"rule":2})"));
  EXPECT_EQ(p.guid, "g");
  EXPECT_EQ(p.owner, "");
  EXPECT_EQ(p.rule, 2);
  ASSERT_TRUE(p.info);
  EXPECT_THROW(AbProfile::fromJson(json::parse(R"({"name":5})")), AbError);
  EXPECT_THROW(AbProfile::fromJson(json::parse(R"({"rule":"2"})")), AbError);
  // Marks translated text: the three known rules come back wrapped, and the unknown rule 7 as its
  // bare number.
  auto tr = [](const QString& t) { return "T(" + t + ")"; };
  EXPECT_EQ(ShareRule::desc(1, tr), "T(Read-only)");
  EXPECT_EQ(ShareRule::desc(2, tr), "T(Read/Write)");
  EXPECT_EQ(ShareRule::desc(3, tr), "T(Full Control)");
  EXPECT_EQ(ShareRule::desc(7, tr), "7");
  EXPECT_EQ(forcePullAbText(ForcePullAb::listAndCurrent), "ForcePullAb.listAndCurrent");
  EXPECT_EQ(forcePullAbText(ForcePullAb::current), "ForcePullAb.current");
}

TEST(AbPeerForms, JsonFormsKeepTheirKeysAndTypes) {
  // Mixes wrong types on purpose. The boolean for forceAlwaysRelay and the number for note fall
  // back to their defaults without an error, while the number among the tags is kept and written
  // back.
  auto p = AbPeer::fromJson(json::parse(
      R"({"id":"1","forceAlwaysRelay":true,"note":5,"tags":["a",1],"hash":"h","alias":"x"})"));
  EXPECT_FALSE(p.forceAlwaysRelay);
  EXPECT_EQ(p.note, "");
  // The field is empty here, not false: the full form below writes it as null.
  EXPECT_FALSE(p.sameServer);
  // ordered_json keeps the order of insertion, so comparing the dumped text pins the order of the
  // keys as well as their types. Note that forceAlwaysRelay is written as the text "false".
  EXPECT_EQ(p.toJson().dump(),
            R"({"id":"1","hash":"h","password":"","username":"","hostname":"","platform":"","alias":"x",)"
            R"("tags":["a",1],"forceAlwaysRelay":"false","rdpPort":"","rdpUsername":"","loginName":"",)"
            R"("device_group_name":"","note":"","same_server":null})");
  // The argument decides whether the hash is appended at the end. Both custom forms leave out the
  // password and the note.
  EXPECT_EQ(p.toCustomJson(true).dump(),
            R"({"id":"1","username":"","hostname":"","platform":"","alias":"x","tags":["a",1],"hash":"h"})");
  EXPECT_EQ(p.toCustomJson(false).dump(),
            R"({"id":"1","username":"","hostname":"","platform":"","alias":"x","tags":["a",1]})");
  // The text "true" is what turns the flag on; the boolean in the record above did not.
  EXPECT_TRUE(AbPeer::fromJson(json::parse(R"({"forceAlwaysRelay":"true"})")).forceAlwaysRelay);
  // The id is stricter than the note: a number here throws instead of falling back to empty text.
  EXPECT_THROW(AbPeer::fromJson(json::parse(R"({"id":5})")), std::exception);
  EXPECT_THROW(AbPeer::fromJson(json::parse("[1]")), std::exception);
}

// ---- the legacy book's own rules -------------------------------------------------------

class AbLegacyBookTest : public ContextTest {};

TEST_F(AbLegacyBookTest, MissingColoursComeInTagOrderAvoidingUsedOnes) {
  auto& ctx = boundContext();
  EnvState st;
  AbModel model(makeEnv(ctx, st));
  LegacyAb book(model);
  // "a" and "m" both sum to the green slot (97 % 12 == 109 % 12 == 1); green is taken.
  book.deserialize(json::parse(
      R"({"tags":["a","m","b"],"peers":[],"tag_colors":"{\"b\":4283215696}"})"));
  // The stored 4283215696 is 0xFF4CAF50, green. It is kept although "b" by its own sum, 98 % 12 =
  // 2, would get blue.
  EXPECT_EQ(book.tagColors.value("b"), 0xFF4CAF50);
  EXPECT_EQ(book.tagColors.value("a"), 0xFFF44336);  // green in use: first free is red
  EXPECT_EQ(book.tagColors.value("m"), 0xFF2196F3);  // then blue
  std::vector<QString> order;
  for (auto& [k, v] : book.tagColors.items()) order.push_back(k);
  // Colours read from the text come first and the missing ones are appended in tag order. The
  // order matters because each colour given out counts as used for the next tag.
  EXPECT_EQ(order, (std::vector<QString>{"b", "a", "m"}));
}

TEST_F(AbLegacyBookTest, ABadBookTextLeavesTheBookAsItWas) {
  auto& ctx = boundContext();
  EnvState st;
  AbModel model(makeEnv(ctx, st));
  LegacyAb book(model);
  // This good text is the state that each bad one below must leave alone.
  book.deserialize(json::parse(R"({"tags":["t"],"peers":[{"id":"1","alias":"one"}],"tag_colors":"{}"})"));
  // Set by hand, since the book text does not carry the online state.
  book.peers.at(0)->online = true;
  // The rows fail at different depths: a peer that is no map, a numeric id, a colour that is no
  // number, colours that are not JSON, and a list as the whole. Four of them also name a new tag,
  // so a book changed before the error would show "x" instead of "t".
  struct Case {
    const char* text;
  } bad[] = {{R"({"tags":["x"],"peers":[{"id":"2"},7]})"},
             {R"({"tags":["x"],"peers":[{"id":5}]})"},
             {R"({"tags":["x"],"tag_colors":"{\"x\":\"red\"}"})"},
             {R"({"tags":["x"],"tag_colors":"no json"})"},
             {"[1]"}};
  for (auto& c : bad) {
    EXPECT_THROW(book.deserialize(json::parse(c.text)), std::exception) << c.text;
    // An ASSERT, because the next line reads peer 0 and must not run on an emptied book.
    ASSERT_EQ(book.peers.size(), 1u) << c.text;
    EXPECT_EQ(book.peers.at(0)->alias, "one");
    EXPECT_EQ(book.tags.items(), std::vector<QString>{"t"});
  }
  // A good text keeps the online flag of an id that returns.
  book.deserialize(json::parse(R"({"peers":[{"id":"1"},{"id":"3"}]})"));
  // Id 1 was in the book and keeps its flag; id 3 is new and starts offline.
  EXPECT_TRUE(book.peers.at(0)->online);
  EXPECT_FALSE(book.peers.at(1)->online);
  // The new text has no tags key, and the old tag is gone: reading replaces the book and does not
  // merge into it.
  EXPECT_TRUE(book.tags.empty());
}

TEST_F(AbLegacyBookTest, BookTextHasItsExactShape) {
  auto& ctx = boundContext();
  EnvState st;
  AbModel model(makeEnv(ctx, st));
  LegacyAb book(model);
  book.tags.assign({"work", "home"});
  book.tagColors.set("work", 4294198070);
  // The peer carries a password, a note and an RDP port to show that the book text drops them; the
  // hash is kept.
  book.peers.assign({peer({{"id", "123"}, {"alias", "A"}, {"tags", {"work"}}, {"hash", "H"},
                           {"password", "secret"}, {"note", "n"}, {"rdpPort", "3389"}})});
  // "home" has no colour yet: it gets the palette colour its code units pick.
  std::string home = std::to_string(str2color2("home", {4294198070}));
  // The code units of "home" add up to 104 + 111 + 109 + 101 = 425, and 425 % 12 = 5 picks the
  // sixth entry, 0xFF9E9E9E, which is free. serialize() therefore fills in missing colours while
  // writing.
  EXPECT_EQ(book.serialize().dump(),
            R"({"tags":["work","home"],"peers":[{"id":"123","username":"","hostname":"","platform":"",)"
            R"("alias":"A","tags":["work"],"hash":"H"}],"tag_colors":"{\"work\":4294198070,\"home\":)" +
                home + R"(}"})");
}

TEST_F(AbLegacyBookTest, MergeRules) {
  auto& ctx = boundContext();
  EnvState st;
  // The group peer shares id 1 with the book peer used at the end, which is how its data is
  // matched.
  st.group = {peer({{"id", "1"}, {"username", "gu"}, {"hostname", "gh"}, {"platform", "Linux"}})};
  AbModel model(makeEnv(ctx, st));
  LegacyAb book(model);
  // The source's hash h2 replaces h1, but its alias is taken only where the book peer has none:
  // "old" and "keep" stay, the empty one becomes "new". A field empty in the source leaves the
  // book's value, as "Mac OS" shows.
  struct Case {
    json source, bookPeer, expected;  // username, hostname, platform, alias, hash
  } cases[] = {
      {{{"hash", "h2"}, {"username", "u2"}}, {{"alias", "keep"}, {"hash", "h1"}},
       {"u2", "", "", "keep", "h2"}},
      {{{"alias", "new"}, {"hostname", "hh"}}, {{"alias", ""}}, {"", "hh", "", "new", ""}},
      {{{"alias", "new"}}, {{"alias", "old"}, {"platform", "Mac OS"}}, {"", "", "Mac OS", "old", ""}},
  };
  for (auto& c : cases) {
    AbPeer src = AbPeer::fromJson(c.source), own = AbPeer::fromJson(c.bookPeer);
    LegacyAb::merge(src, own);
    // Packs the five fields into one array so that a failure prints them together.
    EXPECT_EQ(json({own.username.toStdString(), own.hostname.toStdString(), own.platform.toStdString(),
                    own.alias.toStdString(), own.hash.toStdString()}),
              c.expected);
  }
  AbPeer own = AbPeer::fromJson({{"id", "1"}, {"hostname", "mine"}});
  book.mergePeerFromGroup(own);
  EXPECT_EQ(own.username, "gu");
  // A field the book peer already has is not overwritten by the group; only the empty user name
  // and platform are filled.
  EXPECT_EQ(own.hostname, "mine");
  EXPECT_EQ(own.platform, "Linux");
  // The two differ in id and note and still count as equal, so neither takes part in the
  // comparison. A different alias does.
  AbPeer a = AbPeer::fromJson({{"id", "1"}, {"note", "x"}}), b = AbPeer::fromJson({{"id", "2"}});
  EXPECT_TRUE(LegacyAb::peerSyncEqual(a, b));
  b.alias = "z";
  EXPECT_FALSE(LegacyAb::peerSyncEqual(a, b));
}

// ---- the cache -----------------------------------------------------------------------

class AbCacheTest : public ContextTest {};

TEST_F(AbCacheTest, SavedTextHasTheExactShapeAndLoadsBack) {
  auto& ctx = boundContext();
  // The token is written into the cache and compared on loading, so it has to be stored before the
  // save.
  QCoro::waitFor(ctx.bind().mainSetLocalOption("access_token", "tok-1"));
  EnvState st;
  AbModel model(makeEnv(ctx, st));
  AbProfile mine{"g-me", kPersonalAbName, "alice", "", std::nullopt, 1};
  AbProfile other{"g-sh", "Team", "bob", "", std::nullopt, 2};
  AbProfile third{"g-3", "Other", "bob", "", std::nullopt, 3};
  auto my = std::make_shared<Ab>(model, mine, true);
  auto team = std::make_shared<Ab>(model, other, false);
  auto rest = std::make_shared<Ab>(model, third, false);
  // The three books get the same content, so differences in the saved text come from the kind of
  // book alone.
  for (auto* b : {my.get(), team.get(), rest.get()}) {
    b->tags.assign({"t"});
    b->tagColors.set("t", 4278190335);
    b->peers.assign({peer({{"id", "9"}, {"hash", "HH"}, {"alias", "al"}})});
  }
  model.books.put(kPersonalAbName, my);
  model.books.put("Team", team);
  model.books.put("Other", rest);
  // Being current is what gets "Team" into the cache; "Other" is neither personal nor current and
  // is left out.
  model.currentName = "Team";
  std::string entry =
      R"("tags":["t"],"peers":[{"id":"9","username":"","hostname":"","platform":"","alias":"al","tags":[])";
  // The hash is written for the personal book but not for the shared one. The colours are JSON
  // text inside the JSON, hence the escaped quotes.
  std::string expected = R"({"access_token":"tok-1","ab_entries":[{"guid":"g-me","name":"My address book",)" +
                         entry + R"(,"hash":"HH"}],"tag_colors":"{\"t\":4278190335}"},)" +
                         R"({"guid":"g-sh","name":"Team",)" + entry +
                         R"(}],"tag_colors":"{\"t\":4278190335}"}]})";
  EXPECT_EQ(model.serializeCache().dump(), expected);
  model.saveCache();
  // The save reaches the core asynchronously, so the test pumps events until the call has been
  // recorded.
  ASSERT_TRUE(testing::pumpUntil([&] { return testing::lastCall("main_save_ab").is_object(); }));
  EXPECT_EQ(testing::lastCall("main_save_ab")["args"]["json"], expected);

  // A fresh model reads it back; the shared book is read-only until the list pull.
  AbModel again(makeEnv(ctx, st));
  int updates = 0;
  again.addPeerUpdateListener([&] { ++updates; });
  QCoro::waitFor(again.loadCache());
  EXPECT_EQ(again.addressBookNames(), (std::vector<QString>{kPersonalAbName, "Team"}));
  // One load tells the listener once, however many books it brings in.
  EXPECT_EQ(updates, 1);
  EXPECT_FALSE(again.legacyMode());
  auto* sharedBook = dynamic_cast<Ab*>(again.books.find("Team"));
  ASSERT_TRUE(sharedBook);
  // The rule was 2 when saved, but the cache does not store rules; the loaded book gets 1,
  // read-only.
  EXPECT_EQ(sharedBook->sharedProfile().rule, 1);
  EXPECT_FALSE(again.isWritable(*sharedBook));
  EXPECT_TRUE(again.isWritable(*again.books.find(kPersonalAbName)));
  EXPECT_EQ(again.books.find(kPersonalAbName)->peers.at(0)->hash, "HH");
  EXPECT_EQ(sharedBook->tagColors.value("t"), 4278190335);
  // Loading clears the stored cache until the next save.
  ASSERT_TRUE(testing::pumpUntil([&] { return testing::lastCall("main_clear_ab").is_object(); }));
  // An empty text shows that the stored cache is gone, so a second start without a save would find
  // nothing.
  EXPECT_EQ(testing::await(ctx.bind().mainLoadAb()), "");
}

TEST_F(AbCacheTest, CachesOfAnotherSignInOrUnreadableAreNotShown) {
  auto& ctx = boundContext();
  EnvState st;
  // An empty token is refused even though it equals the stored one. Of the four entries in the
  // fourth row only the last has both guid and name, so one book remains. Colours of the wrong
  // type do not cost the last row its book, and only unreadable text is logged.
  struct Case {
    std::string token;
    std::string text;
    std::size_t books;
    bool logged;
  } cases[] = {
      {"tok", R"({"access_token":"other","ab_entries":[{"guid":"g","name":"My address book"}]})", 0, false},
      {"", R"({"access_token":"","ab_entries":[{"guid":"g","name":"My address book"}]})", 0, false},
      {"tok", "not json", 0, true},
      {"tok", R"({"access_token":"tok","ab_entries":[{"name":"no guid"},{"guid":"g"},7,)"
              R"({"guid":"g","name":"Legacy address book"}]})", 1, false},
      {"tok", R"({"access_token":"tok","ab_entries":[{"guid":"g","name":"My address book","tag_colors":5}]})", 1, false},
  };
  for (auto& c : cases) {
    QCoro::waitFor(ctx.bind().mainSetLocalOption("access_token", c.token));
    QCoro::waitFor(ctx.bind().mainSaveAb(c.text));
    // The capture starts before the model exists, so it sees the log lines of this row's load.
    DebugLog::Capture cap(ctx.log());
    // A new model per row, since a model loads the cache just once.
    AbModel model(makeEnv(ctx, st));
    QCoro::waitFor(model.loadCache());
    EXPECT_EQ(model.books.size(), c.books) << c.text;
    EXPECT_EQ(cap.contains("load ab cache: "), c.logged) << c.text;
    testing::pump();
  }
}

TEST_F(AbCacheTest, LegacyEntryTurnsOnLegacyMode) {
  auto& ctx = boundContext();
  EnvState st;
  QCoro::waitFor(ctx.bind().mainSetLocalOption("access_token", "tok"));
  // The legacy name on the entry is what selects the mode; its guid is empty.
  QCoro::waitFor(ctx.bind().mainSaveAb(
      R"({"access_token":"tok","ab_entries":[{"guid":"","name":"Legacy address book","tags":["a"],)"
      R"("peers":[{"id":"1","hash":"h"}],"tag_colors":"{\"a\":1}"}]})"));
  AbModel model(makeEnv(ctx, st));
  QCoro::waitFor(model.loadCache());
  EXPECT_TRUE(model.legacyMode());
  // The cast checks the book's type, not just that a book of that name exists.
  ASSERT_TRUE(dynamic_cast<LegacyAb*>(model.books.find(kLegacyAbName)));
  EXPECT_TRUE(model.isWritable(*model.books.find(kLegacyAbName)));
  // A second load does nothing.
  model.books.clear();
  QCoro::waitFor(model.loadCache());
  EXPECT_EQ(model.books.size(), 0u);
}

}  // namespace
}  // namespace korvane
