// The value kinds of Data on every path: "c" after "t" (read straight from the
// text), "c" before "t" (buffered first) and the two-element array form.
#include "ipc/de/decode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ipc;
using namespace ipc::data;

// Tells on which frame forms a row's value is expected. BufferedOnly demands the value where "c"
// stands before "t" and a refusal on the other forms; those forms are still tested.
enum class Paths { Both, BufferedOnly, DirectOnly };

// One case of the table. A row without c leaves the member out of the frame, while a c of "null"
// writes it as JSON null; the two are separate inputs.
struct Row {
  std::string kind;
  // Raw JSON text, pasted into the frame as it is, so a string payload has to bring its own
  // quotes.
  std::optional<std::string> c;  // nullopt: no "c" member
  std::optional<Data> want;      // nullopt: no message
  Paths paths = Paths::Both;
};

// The empty defaults equal what the decoder gives for absent members, so proxy("p") is also the
// value expected from {"proxy":"p"}.
Socks5Server proxy(std::string p, std::string u = "", std::string w = "") { return {p, u, w}; }

std::vector<Row> rows() {
  std::vector<Row> v;
  const auto ok = [&](std::string kind, std::optional<std::string> c, Data want, Paths p = Paths::Both) {
    v.push_back({kind, std::move(c), std::move(want), p});
  };
  // The empty braces leave want without a value, so a refusal is expected on every form built from
  // the row.
  const auto bad = [&](std::string kind, std::optional<std::string> c) { v.push_back({kind, std::move(c), {}}); };
  const std::nullopt_t missing = std::nullopt;

  // Kinds without payload: "c" missing or null; anything else is refused.
  const std::vector<std::pair<std::string, Data>> units = {
      {"Authorize", Authorize{}}, {"Close", Close{}}, {"Test", Test{}},
      {"TestRendezvousServer", TestRendezvousServer{}}, {"Deployed", Deployed{}}, {"Empty", Empty{}},
      {"Disconnected", Disconnected{}}, {"SwitchSidesBack", SwitchSidesBack{}},
      {"VoiceCallIncoming", VoiceCallIncoming{}}, {"StartVoiceCall", StartVoiceCall{}},
      {"CheckHwcodec", CheckHwcodec{}}, {"ClearTrustedDevices", ClearTrustedDevices{}}};
  for (const auto& [name, value] : units) {
    ok(name, missing, value);
    ok(name, "null", value);
    ok(name, " null ", value);
    // Payloads that merely look empty, such as {} or "", do not count as null.
    for (const char* c : {"{}", "false", "0", "[]", "\"\""}) bad(name, c);
  }

  // Texts: a string, nothing else, never without "c".
  const std::vector<std::pair<std::string, std::function<Data(std::string)>>> texts = {
      {"Theme", [](std::string s) { return Data{Theme{s}}; }},
      {"Language", [](std::string s) { return Data{Language{s}}; }},
      {"SwitchSidesRequest", [](std::string s) { return Data{SwitchSidesRequest{s}}; }},
      {"UrlLink", [](std::string s) { return Data{UrlLink{s}}; }},
      {"CloseVoiceCall", [](std::string s) { return Data{CloseVoiceCall{s}}; }},
      {"CmErr", [](std::string s) { return Data{CmErr{s}}; }}};
  for (const auto& [name, make] : texts) {
    ok(name, R"("d\u00e9\n")", make("d\xc3\xa9\n"));
    ok(name, R"("")", make(""));
    for (const char* c : {"null", "1", "[\"x\"]", "true"}) bad(name, c);
    bad(name, missing);
  }

  ok("SystemInfo", missing, SystemInfo{std::nullopt});
  ok("SystemInfo", "null", SystemInfo{std::nullopt});
  // An empty string is a present value and must not fold into the absent one that null and a
  // missing "c" give.
  ok("SystemInfo", R"("")", SystemInfo{std::string()});
  bad("SystemInfo", "1");
  ok("HwCodecConfig", R"("{}")", HwCodecConfig{std::string("{}")});

  // Integers of every width, at and beyond their extremes.
  for (std::string name : {"ClickTime", "MouseMoveTime"}) {
    auto make = [&](std::int64_t x) { return name == "ClickTime" ? Data{ClickTime{x}} : Data{MouseMoveTime{x}}; };
    ok(name, "-5", make(-5));
    ok(name, "9223372036854775807", make(INT64_MAX));
    ok(name, "-9223372036854775808", make(INT64_MIN));
    // The first two lie one past the ends of the signed 64-bit range. 1.0 and 1e2 are whole in
    // value but are refused for their fraction or exponent.
    for (const char* c : {"9223372036854775808", "-9223372036854775809", "1.0", "1e2", "-0", "\"1\"", "null"})
      bad(name, c);
    bad(name, missing);
  }
  ok("UserSid", "4294967295", UserSid{4294967295u});
  ok("UserSid", "0", UserSid{0u});
  ok("UserSid", "null", UserSid{std::nullopt});
  ok("UserSid", missing, UserSid{std::nullopt});
  // 4294967296 is 2^32, one above the largest accepted value; it has to be refused and not wrap to
  // 0.
  for (const char* c : {"4294967296", "-1", "1.5", "true"}) bad("UserSid", c);
  ok("NatType", "2147483647", NatType{INT32_MAX});
  ok("NatType", "-2147483648", NatType{INT32_MIN});
  ok("NatType", missing, NatType{std::nullopt});
  for (const char* c : {"2147483648", "-2147483649", "0.0"}) bad("NatType", c);
  // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so this row fails if the
  // number passes through either.
  ok("VideoConnCount", "18446744073709551615", VideoConnCount{UINT64_MAX});
  ok("VideoConnCount", "null", VideoConnCount{std::nullopt});
  for (const char* c : {"18446744073709551616", "-1"}) bad("VideoConnCount", c);
  ok("ControllingSessionCount", "18446744073709551615", ControllingSessionCount{UINT64_MAX});
  ok("ControllingSessionCount", "0", ControllingSessionCount{0u});
  // Unlike VideoConnCount, this count is not optional: null is refused here, and so is a missing
  // "c" below.
  for (const char* c : {"-1", "null", "1e0"}) bad("ControllingSessionCount", c);
  bad("ControllingSessionCount", missing);

  // Booleans are only true and false.
  ok("ClipboardFileEnabled", "true", ClipboardFileEnabled{true});
  ok("VoiceCallResponse", "false", VoiceCallResponse{false});
  for (const char* c : {"null", "0", "1", "\"true\""}) bad("ClipboardFileEnabled", c);
  bad("VoiceCallResponse", missing);
  ok("HasNoActiveConns", "null", HasNoActiveConns{std::nullopt});
  ok("HasNoActiveConns", missing, HasNoActiveConns{std::nullopt});
  ok("HasNoActiveConns", "true", HasNoActiveConns{true});
  ok("ControlPermissionsRemoteModify", "false", ControlPermissionsRemoteModify{false});
  bad("ControlPermissionsRemoteModify", "0");

  // Tuples are arrays of exactly their length.
  ok("OnlineStatus", "[5,true]", OnlineStatus{std::pair<std::int64_t, bool>{5, true}});
  ok("OnlineStatus", "[-9223372036854775808,false]", OnlineStatus{std::pair<std::int64_t, bool>{INT64_MIN, false}});
  ok("OnlineStatus", missing, OnlineStatus{std::nullopt});
  // An array that is too short or too long is refused, and so is a trailing comma. In [5,1] the
  // length is right, but 1 is no boolean.
  for (const char* c : {"[5]", "[5,true,1]", "[5,1]", "[9223372036854775808,true]", "[5,true,]", "{}"})
    bad("OnlineStatus", c);
  ok("Config", R"(["id",null])", data::Config{{"id", std::nullopt}});
  ok("Config", R"(["id","v"])", data::Config{{"id", std::string("v")}});
  // ["id"] is refused although ["id",null] is accepted: the second element may be null, but its
  // place has to be filled. The first may not be null.
  for (const char* c : {R"(["id"])", R"(["a","b","c"])", R"([null,"x"])", "null"}) bad("Config", c);
  bad("Config", missing);
  ok("FileTransferLog", R"(["a","b"])", FileTransferLog{{"a", "b"}});
  ok("WaylandScreencastRestoreToken", R"(["",""])", WaylandScreencastRestoreToken{{"", ""}});
  bad("FileTransferLog", R"(["a",null])");
  ok("InstallOption", "null", InstallOption{std::nullopt});
  ok("InstallOption", missing, InstallOption{std::nullopt});
  ok("InstallOption", R"(["k","v"])", InstallOption{TextPair{"k", "v"}});
  bad("InstallOption", R"(["k"])");

  // Text maps: strings only, the later of two equal names wins, {} is present and empty.
  ok("Options", R"({"a":"1","b":"x","a":"2"})", Options{StringMap{{"a", "2"}, {"b", "x"}}});
  ok("Options", "{}", Options{StringMap{}});
  ok("Options", "null", Options{std::nullopt});
  ok("Options", missing, Options{std::nullopt});
  for (const char* c : {R"({"a":1})", "[]", R"({"a":null})", R"({"a":"1",})"}) bad("Options", c);

  // Bytes.
  ok("RawMessage", "[]", RawMessage{Bytes{}});
  ok("RawMessage", "[0,255, 7]", RawMessage{Bytes{0, 255, 7}});
  // A string is no byte list here, whereas RemoveTrustedDevices below takes strings as its
  // elements.
  for (const char* c : {R"("abc")", "[256]", "[-1]", "[1.0]", "null", "[1,]"}) bad("RawMessage", c);
  bad("RawMessage", missing);
  ok("ConfirmedKey", "null", ConfirmedKey{std::nullopt});
  ok("ConfirmedKey", "[[1],[2,3]]", ConfirmedKey{std::pair<Bytes, Bytes>{{1}, {2, 3}}});
  ok("ConfirmedKey", "[[],[]]", ConfirmedKey{std::pair<Bytes, Bytes>{{}, {}}});
  for (const char* c : {"[[1]]", R"(["ab",[1]])", "[[256],[1]]", "[[1],[2],[3]]"}) bad("ConfirmedKey", c);
  // An element may be a string, whose bytes are taken as they stand, or a list of numbers: "abc"
  // gives 61 62 63 in hex.
  ok("RemoveTrustedDevices", R"(["abc",[1,2]])", RemoveTrustedDevices{{{0x61, 0x62, 0x63}, {0x01, 0x02}}});
  ok("RemoveTrustedDevices", "[]", RemoveTrustedDevices{{}});
  ok("RemoveTrustedDevices", R"([""])", RemoveTrustedDevices{{Bytes{}}});
  for (const char* c : {"[null]", "[1]", R"("abc")", "[{}]", "[true]"}) bad("RemoveTrustedDevices", c);
  bad("RemoveTrustedDevices", missing);

  // The lenient proxy form.
  ok("Socks", "{}", Socks{proxy("")});
  ok("Socks", "[]", Socks{proxy("")});
  ok("Socks", R"({"proxy":"p"})", Socks{proxy("p")});
  ok("Socks", R"({"password":"w","proxy":"p","username":"u"})", Socks{proxy("p", "u", "w")});
  // A scalar of the wrong type leaves its member empty and does not refuse the payload.
  ok("Socks", R"({"proxy":5,"username":null,"password":true})", Socks{proxy("")});
  // An unknown member is skipped whole, nested containers included, and reading goes on at
  // "proxy".
  ok("Socks", R"({"other":[1,{"a":2}],"proxy":"p"})", Socks{proxy("p")});
  // The array form goes by position: proxy, username, password. Null and false read as empty, and
  // elements left off the end are empty too.
  ok("Socks", R"(["a",null,false])", Socks{proxy("a")});
  ok("Socks", R"(["a","b"])", Socks{proxy("a", "b")});
  ok("Socks", "null", Socks{std::nullopt});
  ok("Socks", missing, Socks{std::nullopt});
  // A container in the place of a text member reads as empty from a buffered value but is refused
  // straight from the text.
  ok("Socks", R"({"proxy":"p","username":["x"]})", Socks{proxy("p")}, Paths::BufferedOnly);
  ok("Socks", R"(["p",{}])", Socks{proxy("p")}, Paths::BufferedOnly);
  // Here the leniency ends: a repeated member, a fourth element, or a payload that is neither
  // object, array nor null.
  for (const char* c : {R"({"proxy":"a","proxy":"b"})", R"(["a","b","c","d"])", R"("p")", "5", "true"})
    bad("Socks", c);
  ok("SocksWs", R"([null,"x"])", SocksWs{std::pair<std::optional<Socks5Server>, std::string>{std::nullopt, "x"}});
  ok("SocksWs", R"([{"proxy":"p"},""])",
     SocksWs{std::pair<std::optional<Socks5Server>, std::string>{proxy("p"), ""}});
  ok("SocksWs", "null", SocksWs{std::nullopt});
  ok("SocksWs", missing, SocksWs{std::nullopt});
  // The pair needs exactly two elements; null may stand for the proxy but not for the string, and
  // a bare "p" is no proxy.
  for (const char* c : {"[null]", R"(["p","x"])", R"([null,"x",1])", R"([null,null])"}) bad("SocksWs", c);

  // The configuration pair (its records have their own table).
  ok("SyncConfig", "null", SyncConfig{std::nullopt});
  ok("SyncConfig", missing, SyncConfig{std::nullopt});
  ok("SyncConfig", "[{},{}]", SyncConfig{std::pair<config::Config, config::Config2>{}});
  for (const char* c : {"[{}]", "[]", "[{},{},{}]", "{}"}) bad("SyncConfig", c);

  // The switch-sides tuple and its action.
  using Uuid = SwitchSidesUuid::payload_type;
  ok("SwitchSidesUuid", R"(["a","b","Check",null])", SwitchSidesUuid{Uuid{"a", "b", SwitchUuidAction::Check, std::nullopt}});
  // The action may also be an object with one entry whose value is null; this means the same as
  // the bare name.
  ok("SwitchSidesUuid", R"(["a","b",{"Consume":null},true])",
     SwitchSidesUuid{Uuid{"a", "b", SwitchUuidAction::Consume, true}});
  // {} passes in place of that null only when "c" was buffered.
  ok("SwitchSidesUuid", R"(["a","b",{"Check":{}},false])",
     SwitchSidesUuid{Uuid{"a", "b", SwitchUuidAction::Check, false}}, Paths::BufferedOnly);
  // The name is case-sensitive, and the object form needs exactly one entry: {} has none, and the
  // one with Check and Consume has two.
  for (const char* c : {R"(["a","b","check",null])", R"(["a","b","Check"])", R"(["a","b",{},null])",
                        R"(["a","b",{"Check":null,"Consume":null},null])", R"(["a","b",0,null])",
                        R"(["a","b",null,null])", R"(["a","b","Check",1])", R"(["a","b",{"Check":1},null])"})
    bad("SwitchSidesUuid", c);
  bad("SwitchSidesUuid", missing);
  return v;
}

TEST(ValueKinds, DecodeOnEveryPath) {
  for (const Row& row : rows()) {
    struct Form {
      std::string frame;
      bool buffered;
    };
    std::vector<Form> forms;
    if (!row.c) {
      // Without "c" there is no order to vary, so one frame is enough, and it counts as not
      // buffered.
      forms.push_back({R"({"t":")" + row.kind + R"("})", false});
    } else {
      forms.push_back({R"({"t":")" + row.kind + R"(","c":)" + *row.c + "}", false});
      forms.push_back({R"({"c":)" + *row.c + R"(,"t":")" + row.kind + R"("})", true});
      forms.push_back({R"([")" + row.kind + R"(",)" + *row.c + "]", false});
    }
    for (const Form& f : forms) {
      SCOPED_TRACE(f.frame);
      // For a BufferedOnly row this compares true with f.buffered: it holds on the "c"-first frame
      // and fails on the other two.
      const bool applies = row.paths == Paths::Both || (row.paths == Paths::BufferedOnly) == f.buffered;
      auto got = ipc::de::decode_data(f.frame);
      // A row with a value that does not apply to this form goes to the else branch, so the
      // decoder has to refuse the frame there.
      if (row.want && applies) {
        // ASSERT leaves the test on failure, which keeps the next line from dereferencing an empty
        // result.
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == *row.want);
      } else {
        EXPECT_FALSE(got.has_value());
      }
    }
  }
}

}  // namespace
