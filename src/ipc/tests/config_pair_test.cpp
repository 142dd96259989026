// The configuration pair inside SyncConfig: its JSON form against Python's json
// module, and both readers (payload after "t", payload before "t", array form)
// on the lenient record rules.
#include "ipc/config_pair.hpp"
#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using config::Config;
using config::Config2;
using Pair = std::pair<Config, Config2>;

std::string sync_config_text(const std::optional<Pair>& pair) {
  return ipc::encode_data(ipc::Data{ipc::data::SyncConfig{pair}});
}

// The frames that carry `payload` as the "c" of SyncConfig, in every form.
std::vector<std::string> frames(const std::string& payload) {
  return {R"({"t":"SyncConfig","c":)" + payload + "}", R"({"c":)" + payload + R"(,"t":"SyncConfig"})",
          R"(["SyncConfig",)" + payload + "]"};
}

std::optional<std::optional<Pair>> decoded_pair(const std::string& frame) {
  auto d = ipc::de::decode_data(frame);
  if (!d) return std::nullopt;
  auto* s = std::get_if<ipc::data::SyncConfig>(&*d);
  if (!s) return std::nullopt;
  return s->c;
}

Pair full_pair() {
  Pair p;
  p.first.id = "123456789";
  p.first.enc_id = "00enc\"id\\";
  p.first.password = "line\nfeed\ttab\x01 caf\xc3\xa9 /\x7f";
  p.first.salt = "\xf0\x9f\x98\x80";
  p.first.key_pair = {{0, 1, 127, 128, 255}, {9}};
  p.first.key_confirmed = true;
  p.first.keys_confirmed = {{"a", true}, {"b", false}, {"\xe2\x80\xa8", true}};
  p.second.rendezvous_server = "rs.example:21116";
  p.second.nat_type = -2147483647 - 1;
  p.second.serial = 2147483647;
  p.second.unlock_pin = "\b\f\r";
  p.second.trusted_devices = "00sealed";
  p.second.socks = config::Socks5Server{"127.0.0.1:1080", "u", "p\x1f"};
  p.second.options = {{"k1", "v1"}, {"allow-x", "Y"}, {"empty", ""}};
  return p;
}

TEST(ConfigPairWrite, MatchesPythonJson) {
  const std::string text = sync_config_text(full_pair());
  // Python re-writes the parsed text in the same compact form and names the
  // member order it found; both must be what the records declare.
  const std::string out = korvane::testing::run_python(R"(
import json, sys
from collections import OrderedDict
text = sys.stdin.buffer.read().decode('utf-8')
doc = json.loads(text, object_pairs_hook=OrderedDict)
again = json.dumps(doc, ensure_ascii=False, separators=(',', ':'))
print('same' if again == text else 'differs: ' + again)
c, c2 = doc['c']
print(','.join(doc.keys()))
print(','.join(c.keys()))
print(','.join(c2.keys()))
print(','.join(c2['socks'].keys()))
print(c['password'] == 'line\nfeed\ttab\x01 caf\u00e9 /\x7f', c['key_pair'] == [[0, 1, 127, 128, 255], [9]])
print(sorted(c['keys_confirmed'].items()) == [('a', True), ('b', False), ('\u2028', True)])
print(c2['nat_type'], c2['serial'], sorted(c2['options'].items()))
)",
                                                       text);
  EXPECT_EQ(out,
            "same\n"
            "t,c\n"
            "id,enc_id,password,salt,key_pair,key_confirmed,keys_confirmed\n"
            "rendezvous_server,nat_type,serial,unlock_pin,trusted_devices,socks,options\n"
            "proxy,username,password\n"
            "True True\n"
            "True\n"
            "-2147483648 2147483647 [('allow-x', 'Y'), ('empty', ''), ('k1', 'v1')]\n");
}

TEST(ConfigPairWrite, ExactText) {
  EXPECT_EQ(sync_config_text(std::nullopt), R"({"t":"SyncConfig","c":null})");
  EXPECT_EQ(sync_config_text(Pair{}),
            R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],)"
            R"("key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,)"
            R"("unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})");
  Pair p;
  p.first.id = "x";
  p.first.salt = "a\nb\t\"\x01\xc3\xa9";
  // "id" comes first when set; escapes are exactly \n \t \" \u0001, non-ASCII stays raw.
  EXPECT_TRUE(sync_config_text(p).starts_with(
      R"({"t":"SyncConfig","c":[{"id":"x","enc_id":"","password":"","salt":"a\nb\t\"\u0001)" "\xc3\xa9" R"(",)"))
      << sync_config_text(p);
}

TEST(ConfigPairRead, WrittenPairReadsBackOnEveryPath) {
  for (const Pair& pair : {full_pair(), Pair{}}) {
    const std::string text = sync_config_text(pair);
    const std::string prefix = R"({"t":"SyncConfig","c":)";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    const std::string payload = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    for (const std::string& frame : frames(payload)) {
      SCOPED_TRACE(frame);
      auto got = decoded_pair(frame);
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->has_value());
      EXPECT_TRUE(**got == pair);
    }
  }
}

enum class Paths { Both, BufferedOnly };

struct Row {
  std::string payload;
  std::optional<std::function<void(Pair&)>> want;  // nullopt: the read fails
  Paths paths = Paths::Both;
};

// Nested arrays that bring the open containers to `levels`, counted from the
// envelope, when `outer` containers are open around them (envelope, pair, record).
std::string open_at(std::size_t levels, std::size_t outer = 3) {
  return std::string(levels - outer, '[') + std::string(levels - outer, ']');
}

TEST(ConfigPairRead, LenientRecords) {
  const auto pair_of = [](std::string c, std::string c2 = "{}") { return "[" + c + "," + c2 + "]"; };
  const auto fails = std::nullopt;
  const std::vector<Row> rows = {
      // The shape of the pair.
      {"[]", fails},
      {"[{}]", fails},
      {"[{},{},{}]", fails},
      {R"("x")", fails},
      {"{}", fails},
      {pair_of("null"), fails},
      {pair_of("1"), fails},
      {pair_of("{}", R"("x")"), fails},
      {pair_of("{}"), [](Pair&) {}},
      // Unknown keys are skipped whatever they hold; absent fields keep defaults.
      {pair_of(R"({"salt":"s","extra":{"a":[1,{"b":null}]}})"), [](Pair& p) { p.first.salt = "s"; }},
      {pair_of(R"({"id":"i"})"), [](Pair& p) { p.first.id = "i"; }},
      // A field twice fails; a map entry twice keeps the later value.
      {pair_of(R"({"salt":"a","salt":"b"})"), fails},
      {pair_of("{}", R"({"serial":1,"serial":2})"), fails},
      {pair_of("{}", R"({"options":{"a":"1","a":"2"}})"), [](Pair& p) { p.second.options = {{"a", "2"}}; }},
      // Misfitting values take their defaults and reading goes on behind them.
      {pair_of("{}", R"({"nat_type":2147483648,"serial":7})"), [](Pair& p) { p.second.serial = 7; }},
      {pair_of("{}", R"({"nat_type":1.5})"), [](Pair&) {}},
      {pair_of("{}", R"({"nat_type":"5"})"), [](Pair&) {}},
      {pair_of("{}", R"({"nat_type":-5})"), [](Pair& p) { p.second.nat_type = -5; }},
      {pair_of("{}", R"({"serial":-2147483648})"), [](Pair& p) { p.second.serial = INT32_MIN; }},
      {pair_of("{}", R"({"serial":-2147483649,"nat_type":-0})"), [](Pair&) {}},
      {pair_of(R"({"enc_id":null,"password":1,"salt":true,"key_confirmed":true})"),
       [](Pair& p) { p.first.key_confirmed = true; }},
      {pair_of(R"({"key_confirmed":1,"salt":"s"})"), [](Pair& p) { p.first.salt = "s"; }},
      {pair_of(R"({"key_pair":[[1,2,3],[4]]})"), [](Pair& p) { p.first.key_pair = {{1, 2, 3}, {4}}; }},
      {pair_of(R"({"key_pair":[[256],[1]],"salt":"s"})"), [](Pair& p) { p.first.salt = "s"; }},
      {pair_of(R"({"key_pair":{"a":1},"salt":"s"})"), [](Pair& p) { p.first.salt = "s"; }},
      {pair_of(R"({"key_pair":[[1],[2],[3]]})"), [](Pair&) {}},
      {pair_of(R"({"key_pair":"ab"})"), [](Pair&) {}},
      {pair_of(R"({"keys_confirmed":{"k":true,"j":"true"}})"), [](Pair&) {}},
      {pair_of(R"({"keys_confirmed":{"k":true,"j":false}})"),
       [](Pair& p) { p.first.keys_confirmed = {{"k", true}, {"j", false}}; }},
      {pair_of("{}", R"({"options":{"a":"1","b":2},"unlock_pin":"1"})"), [](Pair& p) { p.second.unlock_pin = "1"; }},
      {pair_of("{}", R"({"options":["a"]})"), [](Pair&) {}},
      // The proxy setting: null, the lenient form, or a failed read.
      {pair_of("{}", R"({"socks":null})"), [](Pair&) {}},
      {pair_of("{}", R"({"socks":{}})"), [](Pair& p) { p.second.socks = config::Socks5Server{}; }},
      {pair_of("{}", R"({"socks":["p","u"]})"), [](Pair& p) { p.second.socks = config::Socks5Server{"p", "u", ""}; }},
      {pair_of("{}", R"({"socks":{"proxy":1,"password":"w"}})"),
       [](Pair& p) { p.second.socks = config::Socks5Server{"", "", "w"}; }},
      {pair_of("{}", R"({"socks":5})"), fails},
      {pair_of("{}", R"({"socks":"p"})"), fails},
      {pair_of("{}", R"({"socks":["a","b","c","d"]})"), fails},
      {pair_of("{}", R"({"socks":{"proxy":"a","proxy":"b"}})"), fails},
      {pair_of("{}", R"({"socks":{"proxy":["x"]}})"), [](Pair& p) { p.second.socks = config::Socks5Server{}; },
       Paths::BufferedOnly},
      // Records as arrays, by declaration order.
      {pair_of(R"(["the-id","enc"])"), [](Pair& p) {
         p.first.id = "the-id";
         p.first.enc_id = "enc";
       }},
      {pair_of("[]", R"(["rs",7,8,"pin","td",null,{"o":"v"}])"), [](Pair& p) {
         p.second.rendezvous_server = "rs";
         p.second.nat_type = 7;
         p.second.serial = 8;
         p.second.unlock_pin = "pin";
         p.second.trusted_devices = "td";
         p.second.options = {{"o", "v"}};
       }},
      {pair_of(R"(["","","","",[[1],[2]],true,{},"eighth"])"), fails},
      {pair_of(R"([1,2])"), [](Pair&) {}},
      // Nesting counts from the envelope, values passed over included: 127 open
      // containers pass, 128 fail, on every path alike.
      {pair_of(R"({"x":)" + open_at(127) + "}"), [](Pair&) {}},
      {pair_of(R"({"x":)" + open_at(128) + "}"), fails},
      {pair_of(R"({"x":)" + open_at(129) + "}"), fails},
      {pair_of(R"({"x":)" + open_at(100000) + "}"), fails},
      {pair_of(R"({"salt":)" + open_at(127) + R"(,"id":"i"})"), [](Pair& p) { p.first.id = "i"; }},
      {pair_of(R"({"salt":)" + open_at(128) + R"(,"id":"i"})"), fails},
      {pair_of("[" + open_at(128) + "]"), fails},
      {pair_of("{}", R"({"nat_type":)" + open_at(128) + "}"), fails},
      {pair_of("{}", R"({"key_confirmed":)" + open_at(129) + "}"), fails},
      {pair_of("{}", R"({"socks":{"x":)" + open_at(127, 4) + "}}"), [](Pair& p) { p.second.socks = config::Socks5Server{}; }},
      {pair_of("{}", R"({"socks":{"x":)" + open_at(128, 4) + "}}"), fails},
      // A value passed over is still checked as buffering checks it.
      {pair_of(R"({"x":1e400})"), fails},
      {pair_of(R"({"x":["\ud800"]})"), fails},
      {pair_of(R"({"salt":{"a":"\udc00"}})"), fails},
      // Text that is not well-formed JSON fails.
      {pair_of(R"({"salt":"\ud800"})"), fails},
      {pair_of(R"({"salt":"s",})"), fails},
  };
  for (const Row& row : rows) {
    const auto all = frames(row.payload);
    for (std::size_t form = 0; form < all.size(); ++form) {
      SCOPED_TRACE(all[form]);
      const bool buffered = form == 1;
      auto got = decoded_pair(all[form]);
      if (row.want && (row.paths == Paths::Both || buffered)) {
        Pair want;
        (*row.want)(want);
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->has_value());
        EXPECT_TRUE(**got == want);
      } else {
        EXPECT_FALSE(got.has_value());
      }
    }
  }
}

}  // namespace
