// The server configuration text against Python's json and base64 in both directions, the
// import rules, and the checked save against the stand-in core's option store.
#include <QProcess>
#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include "main/translate.hpp"
#include "dialog_fixture.hpp"
#include "main/server_config.hpp"

namespace korvane::testing {
namespace {

using ojson = nlohmann::ordered_json;

// Runs `script` with Python 3, feeding `input` as JSON on stdin; its stdout as JSON.
ojson python(const char* script, const ojson& input) {
  // The checks here are EXPECT rather than ASSERT because the function returns a value, and ASSERT
  // macros need a void function. If Python fails to start or prints nothing, the run goes on to
  // parse an empty text, which throws and so ends the calling test.
  QProcess p;
  p.start("/usr/bin/python3", {"-c", script});
  EXPECT_TRUE(p.waitForStarted(30000));
  p.write(QByteArray::fromStdString(input.dump()));
  // The scripts read stdin to its end, so the child would wait until the timeout below if the
  // channel stayed open.
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return ojson::parse(p.readAllStandardOutput().toStdString());
}

// The reference form: compact JSON without ASCII escaping, URL-safe Base64, reversed.
constexpr const char* kEncode = R"(
import base64, json, sys
out = []
for h, r, a, k in json.load(sys.stdin):
    text = json.dumps({"host": h, "relay": r, "api": a, "key": k}, separators=(",", ":"), ensure_ascii=False)
    out.append(base64.urlsafe_b64encode(text.encode("utf-8")).decode("ascii")[::-1])
print(json.dumps(out))
)";
// Undoes the reference form and reads the members by name, so this direction does not notice their
// order; the byte comparison of the encoded texts does. Each record is printed as a list of four,
// the same shape as the test's input, so the two can be compared directly.
constexpr const char* kDecode = R"(
import base64, json, sys
out = []
for t in json.load(sys.stdin):
    o = json.loads(base64.urlsafe_b64decode(t[::-1]).decode("utf-8"))
    out.append([o["host"], o["relay"], o["api"], o["key"]])
print(json.dumps(out, ensure_ascii=False))
)";

// Seven fixed records come first, then 40 random ones. The generator's seed is a constant, so an
// index printed by a failing check names the same record on the next run.
std::vector<std::array<QString, 4>> vectors() {
  std::vector<std::array<QString, 4>> v = {
      {"example.com:21116", "", "", ""},
      {"id.example.net", "relay.example.net:21117", "https://api.example.net", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw="},
      {"10.0.0.1", "[::1]:21117", "http://10.0.0.1:21114/x/y", "k"},
      {"s\u00e9rveur.\u4f8b\u3048", "r\u00e9lais", "https://\u0430\u043f\u0438.\u0440\u0444", "\U0001F511"},
      {"quo\"te", "back\\slash", "a/b/c", "ctl\x01\x1f\t\n\u007f"},
      {"", "", "", ""},
      {"a", "bb", "ccc", "dddd"},  // every padding length
  };
  // Random texts with quotes, control and non-ASCII characters.
  QRandomGenerator rng(20261219);
  // The elements are whole code points, so U+1F600 is a single pick even though it becomes two
  // QChars in the string.
  const char32_t alphabet[] = {U'a', U'Z', U'0', U'"', U'\\', U'/', U'\x01', U'\x1f', U'\n', U' ', U'\u00e9',
                               U'\u4e2d', U'\U0001F600', U'=', U'-', U'_', U'+', U'%', U'\u2028'};
  for (int i = 0; i < 40; ++i) {
    std::array<QString, 4> r;
    for (auto& s : r) {
      // Lengths run from 0 to 11, so empty values can occur among the random records too.
      const int n = rng.bounded(12);
      for (int j = 0; j < n; ++j) s += QString::fromUcs4(&alphabet[rng.bounded(int(std::size(alphabet)))], 1);
      // The record form is made of trimmed values.
      s = s.trimmed();
    }
    v.push_back(r);
  }
  return v;
}

// The encoder is compared with Python's text byte for byte, and the decoder is fed Python's text
// rather than its own. A mistake shared by encode and decode therefore cannot cancel itself out.
TEST(ServerConfigText, MatchesTheReferenceBothWays) {
  const auto vs = vectors();
  ojson input = ojson::array();
  // Four plain strings in braces become a JSON array, which the script unpacks as h, r, a, k. An
  // object would need each element to be a pair of name and value.
  for (auto& r : vs) input.push_back({r[0].toStdString(), r[1].toStdString(), r[2].toStdString(), r[3].toStdString()});
  const ojson reference = python(kEncode, input);
  // Stops here on a mismatch, because the loop indexes the reference with positions taken from the
  // vectors.
  ASSERT_EQ(reference.size(), vs.size());
  ojson ours = ojson::array();
  for (std::size_t i = 0; i < vs.size(); ++i) {
    const ServerConfig c{vs[i][0], vs[i][1], vs[i][2], vs[i][3]};
    const QString text = c.encode();
    ours.push_back(text.toStdString());
    EXPECT_EQ(text.toStdString(), reference[i].get<std::string>()) << i;
    auto back = ServerConfig::decode(QString::fromStdString(reference[i].get<std::string>()));
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, c) << i;
  }
  const ojson decoded = python(kDecode, ours);
  EXPECT_EQ(decoded, input);
}

TEST(ServerConfigText, DecodeForms) {
  const QString b64 = ServerConfig{"h:1", "r", "https://a", "k"}.encode();
  QString noPadding = b64;
  while (noPadding.startsWith('=')) noPadding.remove(0, 1);  // reversed: padding comes first
  QString standard = b64;
  standard.replace('-', '+').replace('_', '/');
  QString escaped = b64;
  escaped.replace("=", "D3%");  // "%3D" reversed
  struct Row {
    const char* name;
    QString text;
    std::optional<ServerConfig> expected;
  };
  // Members that are absent decode to empty strings, but a member of the wrong type rejects the
  // whole text. Decoding does not trim: " h " stays " h ", unlike the values that go through make.
  const Row rows[] = {
      {"plain json, host only", R"({"host":"id.example:21116"})", ServerConfig{"id.example:21116", "", "", ""}},
      {"plain json keeps blanks", R"({"host":" h ","key":" k"})", ServerConfig{" h ", "", "", " k"}},
      {"url-safe", b64, ServerConfig{"h:1", "r", "https://a", "k"}},
      {"no padding", noPadding, ServerConfig{"h:1", "r", "https://a", "k"}},
      {"standard alphabet", standard, ServerConfig{"h:1", "r", "https://a", "k"}},
      {"percent-escaped padding", escaped, ServerConfig{"h:1", "r", "https://a", "k"}},
      {"member not a text", R"({"host":1})", std::nullopt},
      {"number", "42", std::nullopt},
      {"list", "[1,2]", std::nullopt},
      {"garbage", "not a config", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ServerConfig::decode(r.text), r.expected);
  }
}

TEST(ServerConfigText, BadInputEndsWithoutCrash) {
  // Base64 of bytes that are not UTF-8 around a JSON object: read with replacement characters.
  const QByteArray bytes = QByteArray("{\"host\":\"a\xff\xfe" "b\"}");
  QString t = QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
  // The exported form is stored backwards, so a hand-made Base64 text has to be reversed before
  // decode can read it.
  std::reverse(t.begin(), t.end());
  auto c = ServerConfig::decode(t);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->idServer, QString("a\uFFFD\uFFFD" "b"));
  // Random texts and a 1 MB one decode or fail, never crash.
  QRandomGenerator rng(7);
  for (int i = 0; i < 500; ++i) {
    // Between 0 and 63 bytes of any value. fromUtf8 replaces invalid sequences, so what decode
    // gets is a valid QString with arbitrary characters, and its answer is not looked at.
    QByteArray raw(rng.bounded(64), '\0');
    for (auto& ch : raw) ch = static_cast<char>(rng.bounded(256));
    (void)ServerConfig::decode(QString::fromUtf8(raw));
  }
  // 1,048,576 characters, a multiple of four, so as Base64 this stands for 786,432 zero bytes and
  // not for JSON.
  const QString big(1 << 20, 'A');
  (void)ServerConfig::decode(big);
  // The same size as plain JSON must decode in full, and the result must also survive a trip
  // through the encoded form.
  const QString bigJson = "{\"host\":\"" + QString(1 << 20, 'x') + "\"}";
  auto bc = ServerConfig::decode(bigJson);
  ASSERT_TRUE(bc.has_value());
  EXPECT_EQ(bc->idServer.size(), 1 << 20);
  EXPECT_EQ(ServerConfig::decode(bc->encode()), bc);
}

// fromOptions copies the values as they are, ignores unrelated keys and leaves absent ones empty.
// Trimming, including tabs and line breaks, is done by make alone.
TEST(ServerConfigText, FromOptionsAndMake) {
  std::map<std::string, std::string> o = {{"custom-rendezvous-server", " id "}, {"key", "k"}, {"other", "x"}};
  EXPECT_EQ(ServerConfig::fromOptions(o), (ServerConfig{" id ", "", "", "k"}));
  EXPECT_EQ(ServerConfig::make(" a ", "\tb\n", " c", "d "), (ServerConfig{"a", "b", "c", "d"}));
}

// Replaces the account's two callbacks with ones working on `user` and `signedOutAt`, so a test
// can sign a user in by assigning a name and then see whether a save signed them out, and with
// which API address.
class ServerConfigSave : public DialogTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since `ctx` is used just below.
    DialogTest::SetUp();
    standin::reset();
    auto& account = ctx->single<ServerConfigAccount>();
    // Reads `user` at the time of the call, so a test may change it after the set-up.
    account.userName = [this] { return user; };
    account.logOut = [this](QString api) -> QCoro::Task<> {
      signedOutAt.push_back(api);
      user.clear();
      co_return;
    };
  }
  bool save(ServerConfig c, std::optional<ServerConfigControllers> controllers = std::nullopt) {
    return run(setServerConfig(*ctx, controllers, {&idError, &relayError, &apiError}, std::move(c)));
  }
  std::string option(const char* k) { return ctx->bind().mainGetOptionSync(k); }
  // Lists one argument of each matching call in call order, so back() is the value from the latest
  // one.
  std::vector<std::string> journalled(const char* call, const char* arg) {
    std::vector<std::string> out;
    for (auto& e : standin::journal())
      if (e["call"] == call) out.push_back(e["args"][arg].get<std::string>());
    return out;
  }
  Rx<QString> idError, relayError, apiError;
  QString user;
  std::vector<QString> signedOutAt;
};

TEST_F(ServerConfigSave, CleansTestsAndStores) {
  struct Row {
    const char* name;
    ServerConfig in;
    bool ok;
    std::array<const char*, 4> stored;  // the four options after the save
    std::array<bool, 3> errors;
  };
  const Row rows[] = {
      {"cleaned", {" id.example:21116/ ", "relay.example ", " https://api.example/ ", " key "}, true,
       {"id.example:21116", "relay.example", "https://api.example", "key"}, {false, false, false}},
      {"bad id server", {"bad host", "", "", "k2"}, false,
       {"id.example:21116", "relay.example", "https://api.example", "key"}, {true, false, false}},
      {"bad relay", {"ok.example", "r/x", "", ""}, false,
       {"id.example:21116", "relay.example", "https://api.example", "key"}, {false, true, false}},
      {"ftp api", {"ok.example", "", "ftp://x", ""}, false,
       {"id.example:21116", "relay.example", "https://api.example", "key"}, {false, false, true}},
      {"upper-case scheme", {"ok.example", "", "HTTP://x", ""}, false,
       {"id.example:21116", "relay.example", "https://api.example", "key"}, {false, false, true}},
      {"all empty", {"", "", "", ""}, true, {"", "", "", ""}, {false, false, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The error fields outlive a row, so they are emptied to keep an earlier message from counting
    // for this one.
    idError.set({});
    relayError.set({});
    apiError.set({});
    EXPECT_EQ(save(r.in), r.ok);
    EXPECT_EQ(option("custom-rendezvous-server"), r.stored[0]);
    EXPECT_EQ(option("relay-server"), r.stored[1]);
    EXPECT_EQ(option("api-server"), r.stored[2]);
    EXPECT_EQ(option("key"), r.stored[3]);
    EXPECT_EQ(!idError.value().isEmpty(), r.errors[0]) << idError.value().toStdString();
    EXPECT_EQ(!relayError.value().isEmpty(), r.errors[1]);
    EXPECT_EQ(!apiError.value().isEmpty(), r.errors[2]);
  }
  EXPECT_EQ(apiError.value(), QString());
}

TEST_F(ServerConfigSave, ApiSchemeMessageAndSlashes) {
  EXPECT_FALSE(save({"", "", "ftp://x", ""}));
  EXPECT_EQ(apiError.value(), "API Server: " + ctx->translator().translate("invalid_http"));
  // One trailing slash goes, the second stays: the core is asked about "host:1/".
  EXPECT_FALSE(save({"host:1//", "", "", ""}));
  EXPECT_EQ(journalled("main_test_if_valid_server", "server").back(), "host:1/");
  EXPECT_EQ(idError.value(), "Invalid server address");
  // After a successful save the edit fields show the cleaned values, not what was typed: "host:1/"
  // becomes "host:1" and " r " becomes "r".
  QLineEdit fields[4];
  ServerConfigControllers controllers = {&fields[0], &fields[1], &fields[2], &fields[3]};
  EXPECT_TRUE(save({"host:1/", " r ", "http://a/", " k "}, controllers));
  EXPECT_EQ(fields[0].text(), "host:1");
  EXPECT_EQ(fields[1].text(), "r");
  EXPECT_EQ(fields[2].text(), "http://a");
  EXPECT_EQ(fields[3].text(), "k");
}

TEST_F(ServerConfigSave, SignsOutOnlyWhenTheApiServerChanges) {
  ASSERT_TRUE(save({"id.example", "relay1", "https://api1.example", "k"}));
  // The user is set only after the first save, so the change from no API server to api1 happens
  // with nobody signed in.
  user = "alice";
  ASSERT_TRUE(save({"id.example", "relay2", "https://api1.example", "k"}));
  EXPECT_TRUE(signedOutAt.empty());
  EXPECT_EQ(user, "alice");
  ASSERT_TRUE(save({"id.example", "relay2", "https://api2.example", "k"}));
  // The sign-out gets the old address, api1, because that is the server the session belongs to;
  // the new one is already known to the caller.
  EXPECT_EQ(signedOutAt, (std::vector<QString>{"https://api1.example"}));
  EXPECT_EQ(user, "");
}

TEST_F(ServerConfigSave, ImportReportsInToasts) {
  const QString b64 = ServerConfig{"imported.example:21116", "", "", "k"}.encode();
  // `decoded` and `stored` differ for a text that is well formed but has no ID server: the config
  // is returned, yet the import does not save it.
  struct Row {
    const char* name;
    std::optional<QString> text;
    bool decoded;
    bool stored;
  };
  const Row rows[] = {
      {"nothing", std::nullopt, false, false},
      {"blank", QString(" \n "), false, false},
      {"invalid", QString("???"), false, false},
      {"no id server", QString(R"({"relay":"r"})"), true, false},
      {"base64 in blanks and line breaks", "\n  " + b64 + " \r\n", true, true},
      {"plain json host only", QString(R"({"host":"plain.example"})"), true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The store is emptied for each row, so the wait below cannot be met by a server that an
    // earlier row imported.
    standin::reset();
    auto c = importConfig(*ctx, std::nullopt, {&idError, &relayError, &apiError}, r.text);
    EXPECT_EQ(c.has_value(), r.decoded);
    if (r.stored) {
      const std::string expected = c->idServer.toStdString();
      // importConfig returns the decoded config directly, so the stored option is polled for
      // instead of being read at once.
      EXPECT_TRUE(pumpUntil([&] { return option("custom-rendezvous-server") == expected; }));
    }
    pump();
  }
  saveShot(window, "server-config-import-toast");
}

}  // namespace
}  // namespace korvane::testing
