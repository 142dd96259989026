// Record files: round trips, the written layout, an independent TOML reader, the
// lenient reading rules and the atomic store.
#include "child_process.hpp"
#include "config_fixture.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <regex>

namespace config_tests {
namespace {

using config::Config;
using config::Config2;
using config::ConfigFileError;
using config::LocalConfig;
using json = nlohmann::json;
using Kind = ConfigFileError::Kind;

// Texts that need escaping, quoting or are not ASCII.
const std::string kAwkward = "q\"b\\s\nn\tt\x01 \x7f del \r\b\f Grüße 日本 🎉";

// Gives n consecutive byte values from start, wrapping past 255 to 0. bytes(32, 200) is 200 to 231
// and bytes(1, 255) is the single byte 255, the highest a key array may hold.
config::Bytes bytes(std::size_t n, int start) {
  config::Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>((start + i) % 256));
  return out;
}

// Each of the three sample lists goes from an untouched record through an ordinary one to one made
// of edge values. The id stays empty here because it is not written, so a record with an id would
// not read back equal.
std::vector<Config> config_samples() {
  Config empty;
  Config one;
  one.enc_id = "00AQid==";
  one.password = "plain";
  one.salt = "k3m9pq";
  one.key_pair = {bytes(64, 0), bytes(32, 200)};
  one.key_confirmed = true;
  one.keys_confirmed = {{"rs.example.org:21116", true}};
  Config many = one;
  many.enc_id = kAwkward;
  // One half of the pair is filled and the other empty, so the two inner arrays must keep their
  // places even when one has no elements.
  many.key_pair = {bytes(1, 255), {}};
  // These keys cover both spellings of a TOML key: only bare-key_1 can stand without quotes. The
  // empty key, the space, the dot and the non-ASCII letter need them, and an unquoted x.y would be
  // read as a nested table.
  many.keys_confirmed = {{"", false}, {"a b", true}, {"x.y", false}, {"ü", true}, {"bare-key_1", true},
                         {kAwkward, true}};
  return {empty, one, many};
}

// The ordinary record has a negative serial and a filled socks setting. Its neighbours have no
// socks at all and an empty one, which are different values.
std::vector<Config2> config2_samples() {
  Config2 empty;
  Config2 one;
  one.rendezvous_server = "rs.example.org:21116";
  one.nat_type = 1;
  one.serial = -7;
  one.unlock_pin = "1234";
  one.trusted_devices = "00abc";
  one.socks = config::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"};
  one.options = {{"approve-mode", "password"}};
  Config2 many;
  many.nat_type = std::numeric_limits<std::int32_t>::min();
  many.serial = std::numeric_limits<std::int32_t>::max();
  // A socks setting that is present with three empty fields. It must come back as present, not as
  // std::nullopt, so the table has to be written even though it says nothing.
  many.socks = config::Socks5Server{};
  // An option with an empty value, such as lang, is still an entry and must not be dropped on the
  // way.
  many.options = {{"", ""}, {"key with space", kAwkward}, {"a.b", "v"}, {"lang", ""}, {kAwkward, "x"}};
  return {empty, one, many};
}

std::vector<LocalConfig> local_samples() {
  LocalConfig empty;
  LocalConfig one;
  one.remote_id = "123456789";
  one.kb_layout_type = "ISO";
  one.size = {0, 0, 1280, 720};
  one.fav = {"1"};
  one.options = {{"lang", ""}};
  one.ui_vantile = {{"wm_Main", "{\"x\":1}"}};
  LocalConfig many;
  // Both ends of the 32-bit range, to show that no element is narrowed or loses its sign.
  many.size = {std::numeric_limits<std::int32_t>::min(), -1, 1, std::numeric_limits<std::int32_t>::max()};
  // The repeated "3" must survive: fav is a list in which order and duplicates count, not a set.
  many.fav = {"", kAwkward, "3", "3"};
  many.options = {{"theme", "dark"}, {"a b", kAwkward}, {"", "e"}};
  many.ui_vantile = {{"x", ""}, {"y.z", "1"}};
  return {empty, one, many};
}

// What a conformant TOML reader must see in the file of each record.
json expected(const Config& c) {
  // The id is left out on purpose, as the file has no such key. The key bytes become arrays of
  // numbers, the form the TOML file uses for them.
  return {{"enc_id", c.enc_id},
          {"password", c.password},
          {"salt", c.salt},
          {"key_pair", json::array({json(c.key_pair.first), json(c.key_pair.second)})},
          {"key_confirmed", c.key_confirmed},
          {"keys_confirmed", json(c.keys_confirmed)}};
}

json expected(const Config2& c) {
  json j = {{"rendezvous_server", c.rendezvous_server}, {"nat_type", c.nat_type},
            {"serial", c.serial},   {"unlock_pin", c.unlock_pin},
            {"trusted_devices", c.trusted_devices}, {"options", json(c.options)}};
  // Without a setting the key is missing altogether rather than null, since TOML has no null and
  // the file then has no socks table.
  if (c.socks)
    j["socks"] = {{"proxy", c.socks->proxy}, {"username", c.socks->username},
                  {"password", c.socks->password}};
  return j;
}

json expected(const LocalConfig& c) {
  return {{"remote_id", c.remote_id}, {"kb_layout_type", c.kb_layout_type},
          {"size", c.size},           {"fav", c.fav},
          {"options", json(c.options)}, {"ui_vantile", json(c.ui_vantile)}};
}

// Parses every file named on stdin with Python's tomllib; one JSON document per line.
json python_read(const std::vector<fs::path>& files) {
  // The paths go in one per line and the documents come back as one JSON array in the same order,
  // so an index into the result is an index into files. A path with a line break in it would be
  // split in two.
  std::string list;
  for (const auto& f : files) list += f.string() + "\n";
  std::string out = korvane::testing::run_python(R"(
import json, sys, tomllib
docs = []
for line in sys.stdin.read().splitlines():
    with open(line, "rb") as f:
        docs.append(tomllib.load(f))
print(json.dumps(docs, ensure_ascii=False))
)", list);
  return json::parse(out);
}

// Makes the fixture's read and write public, so that the free function templates below, which are
// not members, can call them on the test object.
class RecordFileTest : public ConfigTest {
 public:
  using ConfigTest::read;
  using ConfigTest::write;
};

// Stores each sample, loads it back and keeps a copy of the file for the Python reader, as the
// next store replaces the file itself. copies and wanted grow together, one entry per sample, so
// they can be compared by index afterwards.
template <class R>
void round_trip(RecordFileTest&, const std::vector<R>& samples, std::string_view suffix,
                const fs::path& file, std::vector<fs::path>& copies, json& wanted) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(config::store_record(samples[i], suffix), std::nullopt);
    R back = config::load_record<R>(suffix);
    EXPECT_EQ(back, samples[i]) << suffix << " sample " << i;
    // The suffix and index keep the names apart, which copy_file needs because it fails on an
    // existing target. Suffix "2" with sample 0 gives copy20, a name the empty suffix would reach
    // only at its sample 20, so the lists must stay short.
    fs::path copy = file.parent_path() / ("copy" + std::string(suffix) + std::to_string(i));
    fs::copy_file(file, copy);
    copies.push_back(copy);
    wanted.push_back(expected(samples[i]));
  }
}

// Reading back with the program's own parser could hide an error that writer and reader share. The
// second reader, Python's tomllib, rules that out for all nine files, and one Python run serves
// them all.
TEST_F(RecordFileTest, EveryRecordReadsBackEqualAndPythonReadsTheSameValues) {
  std::vector<fs::path> copies;
  json wanted = json::array();
  round_trip(*this, config_samples(), "", file(""), copies, wanted);
  round_trip(*this, config2_samples(), "2", file("2"), copies, wanted);
  round_trip(*this, local_samples(), "_local", file("_local"), copies, wanted);
  json seen = python_read(copies);
  // Stops here on a length mismatch, since the loop below indexes both arrays with the same i.
  ASSERT_EQ(seen.size(), wanted.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], wanted[i]) << "file " << i;
}

// A store reads its file back to keep what another process wrote there; bytes seen
// before give their record without a parse. What comes back must be what a fresh parse
// of the file's bytes gives, after this process's stores and after another's write.
template <class R>
void read_back_matches_parse(RecordFileTest& t, std::vector<R> samples, std::string_view suffix) {
  // Reads and parses the file again at each call, so it describes the file as it is at that moment
  // and owes nothing to what earlier stores remembered.
  auto fresh_parse = [&] { return config::parse_record<R>(t.read(suffix)).record; };
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Only Config has an id, and it is not written. A read-back that simply returned the record in
    // memory would still carry this text, while a parse of the file gives an empty id, so the
    // comparison below tells them apart.
    if constexpr (std::is_same_v<R, Config>) samples[i].id = "never written " + std::to_string(i);
    // Alternates the two ways to store: samples 0 and 2 go through store_record and sample 1
    // through store_record_logged. Both must leave the read-back in step with the file.
    if (i % 2) config::store_record_logged(samples[i], suffix);
    else ASSERT_EQ(config::store_record(samples[i], suffix), std::nullopt);
    EXPECT_EQ(config::reread_record<R>(suffix), fresh_parse()) << suffix << " sample " << i;
    EXPECT_EQ(config::load_record<R>(suffix), fresh_parse()) << suffix << " sample " << i;
  }
  // Another process replaces the file with one of the same size, then one of the same
  // bytes as a record seen before.
  std::string other = t.read(suffix);
  ASSERT_FALSE(other.empty());
  // Swaps the last byte between newline and space. The size stays the same and the text stays
  // valid TOML, so a changed file can't be recognised by its length alone.
  other.back() = other.back() == '\n' ? ' ' : '\n';
  t.write(suffix, other);
  EXPECT_EQ(config::reread_record<R>(suffix), fresh_parse()) << suffix;
  // Puts back the bytes of the first sample after the last sample was stored. A read-back that
  // assumed the most recent store would return samples.back(), while the file now holds the first,
  // empty one.
  ASSERT_EQ(config::store_record(samples.front(), suffix), std::nullopt);
  const std::string first = t.read(suffix);
  ASSERT_EQ(config::store_record(samples.back(), suffix), std::nullopt);
  t.write(suffix, first);
  EXPECT_EQ(config::reread_record<R>(suffix), fresh_parse()) << suffix;
}

// The type and the suffix belong together: "" is Config, "2" is Config2 and "_local" is
// LocalConfig. A mismatched pair would still compile, as the suffix is only text.
TEST_F(RecordFileTest, AFileReadBackWithoutAParseIsWhatAParseGives) {
  read_back_matches_parse(*this, config_samples(), "");
  read_back_matches_parse(*this, config2_samples(), "2");
  read_back_matches_parse(*this, local_samples(), "_local");
}

// Strings are escaped eight bytes at a time: every character that needs an escape, at
// every position within and across those groups, reads back the same through the parser.
TEST_F(RecordFileTest, EveryEscapedCharacterAtEveryPositionReadsBack) {
  std::vector<std::string> texts;
  for (int c = 0; c < 0x80; ++c) {
    // Keeps the 32 characters below 0x20 and also 0x7F, the quote and the backslash, 35 in all.
    // NUL is among them, which std::string holds like any other byte.
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') continue;
    // Nineteen bytes make two full groups of eight and a rest of three, so the character lands in
    // the first group (0 to 7), the second (8 to 15) and the tail (16 to 18).
    for (std::size_t at = 0; at < 19; ++at) {
      std::string t(19, 'a');
      t[at] = static_cast<char>(c);
      texts.push_back(t);
      // The cut text has every length from 1 to 19 and ends in the character. With at = 7 it is
      // exactly one full group with no tail after it.
      texts.push_back(t.substr(0, at + 1));  // as the last byte
    }
  }
  // Bytes that must pass unescaped: multi-byte UTF-8, whose bytes all have the high bit set, and
  // the printable characters just below 0x7F. A real 0x7F closes the text to show that the escape
  // is still found after them.
  texts.push_back("Grüße 日本 🎉 ~}|{ " + std::string(40, 'x') + "\x7f");
  texts.push_back("");
  LocalConfig record;
  // All texts go into one record, so a single store and a single parse cover well over a thousand
  // of them.
  for (std::size_t i = 0; i < texts.size(); ++i) record.options["k" + std::to_string(i)] = texts[i];
  ASSERT_EQ(config::store_record(record, "_local"), std::nullopt);
  // parse_record hands back its error, while load_record would log it and return defaults, which
  // would show up here only as a long list of missing options.
  const auto parsed = config::parse_record<LocalConfig>(read("_local"));
  ASSERT_FALSE(parsed.error);
  EXPECT_EQ(parsed.record.options, record.options);
}

TEST_F(RecordFileTest, IdIsNeverWrittenButReadWhenPresent) {
  Config c;
  c.id = "123456789";
  ASSERT_EQ(config::store_record(c, ""), std::nullopt);
  const std::string text = read("");
  // Looks for the key at the start of a line only. A plain search for "id =" would also hit the
  // end of "enc_id =", which must be there.
  EXPECT_FALSE(text.starts_with("id =") || text.find("\nid =") != std::string::npos) << text;
  EXPECT_NE(text.find("enc_id = \"\"\n"), std::string::npos);
  EXPECT_EQ(config::load_record<Config>("").id, "");
  // Reading is wider than writing: a file that does carry an id fills the field, with every other
  // field at its default.
  write("", "id = \"987\"\n");
  EXPECT_EQ(config::load_record<Config>("").id, "987");
}

// Compares whole texts, so order of keys, indentation, blank lines and quoting are all part of the
// check. A change to the writer that still gives equivalent TOML fails here.
TEST_F(RecordFileTest, LayoutIsFixed) {
  Config c;
  c.id = "not written";
  c.enc_id = "00AQ";
  c.password = "01x";
  c.salt = "k3";
  c.key_pair = {{157, 97}, {215, 90}};
  c.key_confirmed = true;
  // Entered with the longer name first, but written in sorted order. b-2_x has only letters,
  // digits, dash and underscore and stays bare; the dot and colon in the other key force quotes.
  c.keys_confirmed = {{"rs.example.org:21116", true}, {"b-2_x", false}};
  EXPECT_EQ(*config::serialize_record(c),
            "enc_id = \"00AQ\"\n"
            "password = \"01x\"\n"
            "salt = \"k3\"\n"
            "key_pair = [\n"
            "    [\n        157,\n        97,\n    ],\n"
            "    [\n        215,\n        90,\n    ],\n"
            "]\n"
            "key_confirmed = true\n"
            "\n[keys_confirmed]\n"
            "b-2_x = false\n"
            "\"rs.example.org:21116\" = true\n");
  // Empty values are still written: an empty array takes one line instead of an opened block, and
  // the table header appears even with no entries under it.
  EXPECT_EQ(*config::serialize_record(Config{}),
            "enc_id = \"\"\npassword = \"\"\nsalt = \"\"\n"
            "key_pair = [\n    [],\n    [],\n]\n"
            "key_confirmed = false\n\n[keys_confirmed]\n");

  Config2 c2;
  c2.rendezvous_server = "rs";
  c2.nat_type = 1;
  c2.unlock_pin = "\x7f\x1f";
  c2.socks = config::Socks5Server{"p", "u", "w"};
  c2.options = {{"", "e"}, {"approve-mode", "password"}};
  EXPECT_EQ(*config::serialize_record(c2),
            "rendezvous_server = \"rs\"\nnat_type = 1\nserial = 0\n"
            "unlock_pin = \"\\u007F\\u001F\"\ntrusted_devices = \"\"\n"
            "\n[socks]\nproxy = \"p\"\nusername = \"u\"\npassword = \"w\"\n"
            "\n[options]\n\"\" = \"e\"\napprove-mode = \"password\"\n");
  // socks is the one optional part: once reset, its header goes too, unlike options, whose header
  // is written even when the map is empty.
  c2.socks.reset();
  EXPECT_EQ(config::serialize_record(c2)->find("socks"), std::string::npos);

  LocalConfig l;
  // The minus sign is part of the number in the array, and the empty fav next to it shows the
  // one-line form once more.
  l.size = {0, 0, 1280, -720};
  l.fav = {};
  l.options = {{"lang", ""}};
  EXPECT_EQ(*config::serialize_record(l),
            "remote_id = \"\"\nkb_layout_type = \"\"\n"
            "size = [\n    0,\n    0,\n    1280,\n    -720,\n]\n"
            "fav = []\n"
            "\n[options]\nlang = \"\"\n"
            "\n[ui_vantile]\n");
}

TEST_F(RecordFileTest, TextThatIsNotUtf8CannotBeWritten) {
  Config2 c;
  // The byte 0xFF can't occur anywhere in UTF-8, and TOML text has to be UTF-8, so there is no
  // escape that could carry it.
  c.options = {{"k", "\xff"}};
  EXPECT_EQ(config::serialize_record(c), std::nullopt);
  auto error = config::store_record(c, "2");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "Failed to serialize configuration data into TOML");
  // The record is turned into text before anything is put under the record's name, so a failure
  // there leaves no empty or half-written file.
  EXPECT_FALSE(fs::exists(file("2")));
}

// One file text with the outcome it must have. ReadingRules writes the same text for all three
// record types, and check receives all three results but looks at just the one its case is about.
struct ReadCase {
  const char* name;
  std::string text;
  std::function<void(const Config&, const Config2&, const LocalConfig&)> check;
  std::string error;  // expected text after "Failed to load config '<path>': ", "" for none
};

std::vector<ReadCase> read_cases() {
  // The three helpers keep their own copy of the expected record, as the cases are used after this
  // function and its local records are gone.
  auto c2_is = [](Config2 want) {
    return [want](const Config&, const Config2& got, const LocalConfig&) { EXPECT_EQ(got, want); };
  };
  auto c_is = [](Config want) {
    return [want](const Config& got, const Config2&, const LocalConfig&) { EXPECT_EQ(got, want); };
  };
  auto l_is = [](LocalConfig want) {
    return [want](const Config&, const Config2&, const LocalConfig& got) { EXPECT_EQ(got, want); };
  };
  // What the shared body text gives by itself. Many cases expect just this: the bad field falls
  // back to its default and its neighbours are kept.
  Config2 rs;
  rs.rendezvous_server = "r";
  rs.serial = 5;
  // The array form fills proxy, username and password by position, so an array of two leaves the
  // password empty. An empty array still means a setting is present, as socks0 expects, while four
  // elements are too many and drop it.
  Config2 socks2 = rs;
  socks2.socks = config::Socks5Server{"p", "u", ""};
  Config2 socks0 = rs;
  socks0.socks = config::Socks5Server{};
  // In the table form each field stands alone: the password of the wrong type is left empty, the
  // unknown key is ignored and the proxy is kept.
  Config2 socks_table = rs;
  socks_table.socks = config::Socks5Server{"p", "", ""};
  Config2 opts = rs;
  opts.options = {{"a", "x"}, {"b c", ""}};
  Config2 range = rs;
  range.nat_type = std::numeric_limits<std::int32_t>::min();
  Config kp;
  kp.key_pair = {{1, 2}, {3}};
  kp.salt = "s";
  // Only the salt survives. One bad byte or a wrong number of inner arrays empties the whole key
  // pair, so half a pair is not taken over.
  Config kp_bad;
  kp_bad.salt = "s";
  Config confirmed;
  confirmed.keys_confirmed = {{"a", true}, {"b", false}};
  confirmed.password = "p";
  Config wrong_plain;
  wrong_plain.salt = "s";
  LocalConfig size_ok;
  size_ok.size = {1, -2, 3, 4};
  size_ok.remote_id = "r";
  // The size is taken whole or not at all: three good numbers and one bad one give four zeros,
  // while remote_id shows that the rest of the file was read.
  LocalConfig zeros;
  zeros.remote_id = "r";
  LocalConfig fav;
  fav.fav = {"a", "b"};
  fav.remote_id = "r";
  const std::string body = "rendezvous_server = \"r\"\nserial = 5\n";

  // Two kinds of failure. A value of the wrong type or range costs only its own field and logs
  // nothing: 3000000000 exceeds the 32-bit limit of 2147483647 but is valid TOML. Text that breaks
  // TOML itself costs the whole record and logs an error: 99999999999999999999 doesn't fit 64
  // bits. Bytes that are not UTF-8 count as a failed read, not a failed parse. The NUL case passes
  // its length, 10, because the string would otherwise end at the NUL.
  return {
      {"nat_type beyond 32 bits", body + "nat_type = 3000000000\n", c2_is(rs), ""},
      {"nat_type float", body + "nat_type = 1.5\n", c2_is(rs), ""},
      {"nat_type string", body + "nat_type = \"x\"\n", c2_is(rs), ""},
      {"nat_type lowest", body + "nat_type = -2147483648\n", c2_is(range), ""},
      {"nat_type one past highest", body + "nat_type = 2147483648\n", c2_is(rs), ""},
      {"one bad option empties the map", body + "[options]\na = \"x\"\nb = 1\n", c2_is(rs), ""},
      {"options inline", body + "options = { a = \"x\", \"b c\" = \"\" }\n", c2_is(opts), ""},
      {"options not a table", body + "options = \"a\"\n", c2_is(rs), ""},
      {"socks array of two", body + "socks = [\"p\", \"u\"]\n", c2_is(socks2), ""},
      {"socks empty array", body + "socks = []\n", c2_is(socks0), ""},
      {"socks array of four", body + "socks = [\"p\", \"u\", \"w\", \"x\"]\n", c2_is(rs), ""},
      {"socks integer", body + "socks = 5\n", c2_is(rs), ""},
      {"socks table with wrong types", body + "[socks]\nproxy = \"p\"\npassword = 3\nextra = 1\n",
       c2_is(socks_table), ""},
      {"unknown keys ignored", body + "foo = 1\n[bar]\nx = 2\n", c2_is(rs), ""},
      {"BOM skipped", "\xEF\xBB\xBF" + body, c2_is(rs), ""},
      {"empty file", "", c2_is(Config2{}), ""},
      {"BOM only", "\xEF\xBB\xBF", c2_is(Config2{}), ""},
      {"key twice", body + "rendezvous_server = \"s\"\n", c2_is(Config2{}), "Bad TOML data"},
      {"option key twice", body + "[options]\na = \"1\"\na = \"2\"\n", c2_is(Config2{}),
       "Bad TOML data"},
      {"table twice", body + "[options]\na = \"1\"\n[options]\nb = \"2\"\n", c2_is(Config2{}),
       "Bad TOML data"},
      {"integer beyond 64 bits", body + "nat_type = 99999999999999999999\n", c2_is(Config2{}),
       "Bad TOML data"},
      {"NUL byte", body + std::string("x = \"a\0b\"\n", 10), c2_is(Config2{}), "Bad TOML data"},
      {"not TOML", "rendezvous_server = \n", c2_is(Config2{}), "Bad TOML data"},
      {"not UTF-8", body + "unlock_pin = \"\xC3\x28\"\n", c2_is(Config2{}),
       "Failed to read configuration file"},
      {"BOM not at start", body + "\xEF\xBB\xBF", c2_is(Config2{}), "Bad TOML data"},
      {"key_pair one inner array", "salt = \"s\"\nkey_pair = [[1, 2]]\n", c_is(kp_bad), ""},
      {"key_pair three inner arrays", "salt = \"s\"\nkey_pair = [[1], [2], [3]]\n", c_is(kp_bad), ""},
      {"key_pair byte 256", "salt = \"s\"\nkey_pair = [[256], [1]]\n", c_is(kp_bad), ""},
      {"key_pair byte -1", "salt = \"s\"\nkey_pair = [[1], [-1]]\n", c_is(kp_bad), ""},
      {"key_pair text", "salt = \"s\"\nkey_pair = \"x\"\n", c_is(kp_bad), ""},
      {"key_pair good", "salt = \"s\"\nkey_pair = [[1, 2], [3]]\n", c_is(kp), ""},
      {"keys_confirmed good", "password = \"p\"\n[keys_confirmed]\na = true\nb = false\n",
       c_is(confirmed), ""},
      {"keys_confirmed bad entry", "salt = \"s\"\n[keys_confirmed]\na = true\nb = \"x\"\n",
       c_is(wrong_plain), ""},
      {"wrong plain types", "salt = \"s\"\npassword = 5\nkey_confirmed = \"true\"\n",
       c_is(wrong_plain), ""},
      {"size of three", "remote_id = \"r\"\nsize = [1, 2, 3]\n", l_is(zeros), ""},
      {"size beyond 32 bits", "remote_id = \"r\"\nsize = [1, 2, 3, 2147483648]\n", l_is(zeros), ""},
      {"size float", "remote_id = \"r\"\nsize = [1, 2, 3, 4.0]\n", l_is(zeros), ""},
      {"size good", "remote_id = \"r\"\nsize = [1, -2, 3, 4]\n", l_is(size_ok), ""},
      {"fav with a number", "remote_id = \"r\"\nfav = [\"a\", 1]\n", l_is(zeros), ""},
      {"fav good", "remote_id = \"r\"\nfav = [\"a\", \"b\"]\n", l_is(fav), ""},
      {"ui_vantile bad entry", "remote_id = \"r\"\n[ui_vantile]\na = 1\n", l_is(zeros), ""},
  };
}

TEST_F(RecordFileTest, ReadingRules) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    // The text goes under all three names, so a broken text must produce three error lines, one
    // per load.
    for (std::string_view suffix : {"", "2", "_local"}) write(suffix, c.text);
    // Opened anew for each case and after the writes, so the lines found below come from these
    // three loads alone.
    klog::ScopedCapture capture;
    Config r = config::load_record<Config>("");
    Config2 r2 = config::load_record<Config2>("2");
    LocalConfig l = config::load_record<LocalConfig>("_local");
    c.check(r, r2, l);
    auto lines = capture.matching("Failed to load config");
    if (c.error.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // The expected lines follow the order of the loads above. Reordering either one makes the
      // comparison fail.
      std::vector<std::string> want;
      for (std::string_view suffix : {"", "2", "_local"})
        want.push_back("Failed to load config '" + file(suffix).string() + "': " + c.error);
      std::vector<std::string> got;
      for (const auto& line : lines) {
        EXPECT_EQ(line.level, klog::Level::Error);
        EXPECT_EQ(line.target, "vkx_common::config");
        got.push_back(line.message);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// A missing file is the normal state of a first start, not a failure, so it must not be logged as
// one.
TEST_F(RecordFileTest, MissingFileGivesDefaultsWithoutALogLine) {
  klog::ScopedCapture capture;
  EXPECT_EQ(config::load_record<Config2>("2"), Config2{});
  EXPECT_EQ(config::load_record<LocalConfig>("_local"), LocalConfig{});
  EXPECT_TRUE(capture.matching("Failed").empty());
}

TEST_F(RecordFileTest, DeepNestingIsReadUpToTheParserLimit) {
  // nested(2) gives "x = { a = { a = 1 } }". The key x is unknown to the record, so the parser has
  // to get through the nesting although its value is not used; serial shows whether the file was
  // accepted.
  auto nested = [](int depth) {
    std::string text = "serial = 3\nx = ";
    for (int i = 0; i < depth; ++i) text += "{ a = ";
    text += "1";
    for (int i = 0; i < depth; ++i) text += " }";
    return text + "\n";
  };
  klog::ScopedCapture capture;
  write("2", nested(128));
  EXPECT_EQ(config::load_record<Config2>("2").serial, 3);
  EXPECT_TRUE(capture.matching("Failed").empty());
  // So many levels must end as an ordinary parse error. A parser that recursed without a limit
  // would run out of stack and take the process down.
  write("2", nested(100000));
  EXPECT_EQ(config::load_record<Config2>("2"), Config2{});
  EXPECT_EQ(capture.matching("Bad TOML data").size(), 1u);
}

// A record has room only for the keys it knows, and a store writes the record rather than editing
// the file, so anything else in the file is gone after one load and store.
TEST_F(RecordFileTest, UnknownKeysAreDroppedAtTheNextStore) {
  write("2", "foo = 1\nserial = 4\n[bar]\nx = 1\n");
  Config2 r = config::load_record<Config2>("2");
  ASSERT_EQ(config::store_record(r, "2"), std::nullopt);
  std::string text = read("2");
  EXPECT_EQ(text.find("foo"), std::string::npos);
  EXPECT_EQ(text.find("bar"), std::string::npos);
  EXPECT_NE(text.find("serial = 4"), std::string::npos);
}

TEST_F(RecordFileTest, StoreCreatesFoldersAndA0600FileWhateverTheUmask) {
  // Under 0277 a file created with mode 0600 would end up as 0400, so the expected 0600 means the
  // mode is set explicitly. The folder does follow the mask: 0700 & ~0277 is 0500. That folder
  // lacks write permission for its owner, so this round passes only for a user such as root who is
  // exempt from the check.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // Removes the whole tree, so each round creates the folders anew under its own mask.
    fs::remove_all(home() / "Library");
    mode_t old = ::umask(mask);
    // The result is checked only after the old mask is back. A failed ASSERT returns from the test
    // and would leave the changed mask to the tests after it.
    auto error = config::store_record(Config2{}, "2");
    ::umask(old);
    ASSERT_EQ(error, std::nullopt);
    struct stat st{};
    ASSERT_EQ(::stat(file("2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(prefs().c_str(), &st), 0);
    // Compares the nine permission bits only, as a new folder can inherit the set-group-ID bit
    // from its parent.
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~mask);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Korvane2.toml"});
  }
}

TEST_F(RecordFileTest, StoreReplacesTheFileAndLeavesNoTemporaryFile) {
  Config2 a;
  a.serial = 1;
  ASSERT_EQ(config::store_record(a, "2"), std::nullopt);
  FileIdentity before = identity(file("2"));
  a.serial = 2;
  ASSERT_EQ(config::store_record(a, "2"), std::nullopt);
  // The old file is still there while the new one is written, so the two can't share an inode
  // number; writing in place would have kept it.
  EXPECT_NE(identity(file("2")).inode, before.inode);  // a new file renamed into place
  EXPECT_EQ(config::load_record<Config2>("2").serial, 2);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"Korvane2.toml"});
}

TEST_F(RecordFileTest, StoreDoesNotFollowALinkPlantedAtTheRecordName) {
  fs::create_directories(prefs());
  korvane::testing::write_file(home() / "victim", "keep");
  fs::create_symlink(home() / "victim", file("2"));
  // A rename replaces the link itself. Opening the record's name for writing would have followed
  // the link and overwritten the file behind it.
  ASSERT_EQ(config::store_record(Config2{}, "2"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(file("2")));
  EXPECT_EQ(korvane::testing::read_file(home() / "victim"), "keep");
}

TEST_F(RecordFileTest, StoreFailuresCarryTheirTexts) {
  // The folder cannot be created: Library is a file.
  korvane::testing::write_file(home() / "Library", "x");
  auto error = config::store_record(Config2{}, "2");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "Failed to create directory");
  fs::remove(home() / "Library");

  // The rename fails: the record's name is a non-empty folder. The temporary file goes.
  fs::create_directories(file("2") / "x");
  // No load of this record came first, so the store gets as far as the rename. After a failed load
  // it would be refused earlier and with another text, as AFileThatFailsToReadIsNeverStoredOver
  // shows.
  error = config::store_record(Config2{}, "2");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "Failed to write configuration file");
  // The one entry is the folder made above, so the temporary file was removed on the failure path
  // too.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"Korvane2.toml"});
}

// The texts appear in log lines that other tests compare word for word, so a changed wording has
// to be changed there as well.
TEST_F(RecordFileTest, ErrorTextsAreFixed) {
  const std::pair<Kind, const char*> texts[] = {
      {Kind::ParseFailed, "Bad TOML data"},
      {Kind::FolderCreationFailed, "Failed to create directory"},
      {Kind::OpenForReadFailed, "Failed to load configuration file"},
      {Kind::SerializeFailed, "Failed to serialize configuration data into TOML"},
      {Kind::WriteFailed, "Failed to write configuration file"},
      {Kind::ReadFailed, "Failed to read configuration file"},
      {Kind::CreateFailed, "Failed to open configuration file"},
      {Kind::SetModeFailed, "Failed to set configuration file permissions"},
  };
  for (auto [kind, text] : texts) EXPECT_EQ(ConfigFileError(kind).text(), text);
  // The only kind here that carries a path. An empty path gives a pair of empty quotes, which is
  // what the next test expects.
  EXPECT_EQ(ConfigFileError(Kind::BadFolder, "/a/b").text(),
            "Bad configuration directory: \"/a/b\" is a root or prefix");
}

TEST_F(RecordFileTest, WithoutAHomeFolderReadingGivesDefaultsAndStoringFails) {
  ::unsetenv("HOME");
  // A user id with no entry in the user database has no home folder at all.
  std::string out = run_as_user(54321, 54321, [] {
    klog::ScopedCapture capture;
    // Without a home folder the path is empty, so the result starts with the separator. The load
    // then gives defaults (1), the store names the empty folder, and the final 0 says that neither
    // of them logged a line.
    std::string result = config::config_file_path("2").string() + "|";
    result += std::to_string(config::load_record<Config2>("2") == Config2{}) + "|";
    auto error = config::store_record(Config2{}, "2");
    result += error ? error->text() : "stored";
    result += "|" + std::to_string(capture.lines().size());
    return result;
  });
  EXPECT_EQ(out, "|1|Bad configuration directory: \"\" is a root or prefix|0");
}

// A file that exists but cannot be read (EACCES here) must not be replaced by defaults.
TEST_F(RecordFileTest, AnUnreadableFileIsNeverStoredOver) {
  Config2 real;
  real.rendezvous_server = "kept";
  // Written by the test's own user before the switch, so the file belongs to that user with mode
  // 0600 and the child can't open it.
  ASSERT_EQ(config::store_record(real, "2"), std::nullopt);
  const std::string before = read("2");
  // Let user 65534 reach and write the folder, but not read the root-owned 0600 file.
  for (fs::path p = prefs(); p != home_.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The child owns the folder and could replace the file by a rename, which needs rights on the
  // folder and not on the file. Only the program's own refusal stands in the way.
  ASSERT_EQ(::chown(prefs().c_str(), 65534, 65534), 0);

  std::string out = run_as_user(65534, 65534, [this] {
    klog::ScopedCapture capture;
    std::string result;
    config::Config::set_option("a", "b");  // first use loads CONFIG2, then stores
    // The option holds in memory although its store was refused, so the running process works on
    // with the new value.
    result += std::to_string(config::Config::get_option("a") == "b") + "|";
    // A direct store is refused as well, because the failed load is remembered. It returns the
    // error without logging, so the three lines in the expected text all come from set_option.
    auto error = config::store_record(Config2{}, "2");
    result += (error ? error->text() : "stored") + "|";
    for (const auto& line : capture.matching("Failed")) result += line.message + "|";
    // The folder itself is writable: only the refusal kept the file.
    int fd = ::open((prefs() / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    result += fd >= 0 ? "writable" : "not writable";
    if (fd >= 0) ::close(fd);
    return result;
  });
  const std::string path = file("2").string();
  // Loaded once at first use, and once more by the store, which reads the file's record
  // for the sealed secrets it keeps.
  EXPECT_EQ(out, "1|Failed to load configuration file|"
                 "Failed to load config '" + path + "': Failed to load configuration file|"
                 "Failed to load config '" + path + "': Failed to load configuration file|"
                 "Failed to store 2 config: Failed to load configuration file|writable");
  EXPECT_EQ(read("2"), before);
}

TEST_F(RecordFileTest, AFileThatFailsToReadIsNeverStoredOver) {
  // A folder under the record's name opens but fails to read (EISDIR).
  fs::create_directories(file(""));
  klog::ScopedCapture capture;
  // The failed load has to come first: it is what makes the store below refuse. It gives defaults,
  // and storing those would lose whatever is in the file's place.
  EXPECT_EQ(config::Config::load(), Config{});
  auto error = config::store_record(Config{}, "");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "Failed to read configuration file");
  auto lines = capture.matching("Failed to load config");
  // The one line is from the load; the refused store_record reports through its return value only.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Failed to load config '" + file("").string() + "': Failed to read configuration file");
}

// Something other than a record file in the record's place: the load returns at once
// with defaults, and the rule above keeps the thing as it was.
TEST_F(RecordFileTest, OnlyARegularFileOfSaneSizeIsRead) {
  // The limit is inclusive: 16777216 bytes are read and one more is refused. The last two cases
  // stand on either side of it.
  constexpr std::size_t kCap = 16 * 1024 * 1024;
  // Valid TOML of `size` bytes: one setting and a long comment.
  auto toml_of_size = [](std::size_t size) {
    // The text is 12 bytes long and the rest is filled with more of the comment. A size below 12
    // would wrap around in the subtraction.
    std::string text = "serial = 5\n#";
    return text + std::string(size - text.size(), '#');
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;  // nullptr: read, and stored over
  };
  // Each thing would harm a plain open and read in its own way: a FIFO without a writer blocks the
  // open, and /dev/zero delivers bytes without end. The error text tells whether the load stopped
  // at opening or at reading.
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Failed to read configuration file"},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "x"); },
       "Failed to read configuration file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Failed to load configuration file"},
      {"one byte over 16 MiB",
       [&](const fs::path& p) { korvane::testing::write_file(p, toml_of_size(kCap + 1)); },
       "Failed to read configuration file"},
      {"exactly 16 MiB",
       [&](const fs::path& p) { korvane::testing::write_file(p, toml_of_size(kCap)); }, nullptr},
  };
  const fs::path path = file("2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child is to load the record at first use, and it inherits this process's state. Without
    // the reset it could start with a record loaded, or a refusal remembered, from the case
    // before.
    config::test_support::reset_process_state();
    // Removes a link itself, not what it points to.
    fs::remove_all(path);
    fs::create_directories(prefs());
    c.make(path);
    // Asks about the name itself without following a link, so the link to /dev/zero counts as a
    // link here and in the check after the run.
    const fs::file_type type = fs::symlink_status(path).type();
    // Only a regular file is read here; reading the FIFO or the device would hang the test process
    // itself.
    const std::string content = type == fs::file_type::regular ? read("2") : "";

    const std::string out = run_in_child([] {
      ::alarm(20);  // a load that blocks ends the child instead of the test
#if !defined(__SANITIZE_ADDRESS__)
      // A load that reads without end fails here instead of filling the machine's memory.
      std::size_t pages = 0;
      // The first number in statm is the address space in use, in pages. The limit is left out
      // under AddressSanitizer, which reserves a huge range of addresses for its own use.
      if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      // What is mapped now plus 1 GiB: ample for a 16 MiB file and its parse, but soon used up by
      // a read that does not end.
      const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
      rlimit as{room, room};
      ::setrlimit(RLIMIT_AS, &as);
#endif
      klog::ScopedCapture capture;
      Config::set_option("a", "b");  // first use loads CONFIG2, then stores
      std::string r = Config::get_option("a");
      for (const auto& line : capture.matching("Failed")) r += "|" + line.message;
      return r;
    });
    if (c.error) {
      // Memory holds "b" in both outcomes. Here two equal load failures follow it and then the
      // refusal, which carries the same reason as the loads.
      const std::string load = "Failed to load config '" + path.string() + "': " + c.error;
      // Loaded at first use and read back by the store, which is refused.
      EXPECT_EQ(out, "b|" + load + "|" + load + "|Failed to store 2 config: " + c.error);
      // The thing must still be of the same type, and a regular file must have the same bytes.
      EXPECT_EQ(fs::symlink_status(path).type(), type);
      EXPECT_TRUE(type != fs::file_type::regular || read("2") == content);
    } else {
      // No failure line at all, so the file was read, and the store then wrote the old serial
      // together with the new option.
      EXPECT_EQ(out, "b");
      Config2 stored = config::load_record<Config2>("2");
      EXPECT_EQ(stored.serial, 5);
      EXPECT_EQ(stored.options, (config::StringMap{{"a", "b"}}));
    }
  }
}

// A read that fails while a store reads its own file back (descriptors exhausted here)
// says nothing about the record in memory, which was loaded fine: later stores go on.
TEST_F(RecordFileTest, AFailedReadBackDoesNotStopLaterStores) {
  write("2", "serial = 5\n");
  const std::string out = run_in_child([] {
    std::string r;
    // This load succeeds, and that is the difference from the tests above: only a failed load
    // makes later stores refuse, and a failed read-back must not count as one.
    Config::set_option("a", "1");  // loaded and stored
    // Room for a few more descriptors than are open now, then all of them taken.
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    // The limit is one above the highest number a descriptor may have. With 5 as the highest open
    // one it becomes 37, which allows 0 to 36.
    const rlim_t room = static_cast<rlim_t>(highest) + 32;
    rlimit files{room, room};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::string("setrlimit failed");
    std::vector<int> held;
    // There are at most room numbers to take, so the loop ends by itself even if the limit had no
    // effect.
    for (rlim_t i = 0; i < room; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    // Confirms that the shortage is real and is the per-process limit. Otherwise the next store
    // could succeed and the test would prove nothing.
    r += ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE ? "exhausted" : "free";
    Config::set_option("b", "2");  // neither its read-back nor its write can open a file
    // Frees the descriptors before the capture starts, so the expected failure of "b" is not
    // counted and any line in the result belongs to the store of "c".
    for (int fd : held) ::close(fd);
    klog::ScopedCapture capture;
    Config::set_option("c", "3");
    for (const auto& line : capture.matching("Failed")) r += "|" + line.message;
    return r;
  });
  EXPECT_EQ(out, "exhausted");
  Config2 stored = config::load_record<Config2>("2");
  EXPECT_EQ(stored.serial, 5);
  // "b" did not reach the file at its own store but stayed in memory. A store writes the whole
  // record, so it is in the file along with "c".
  EXPECT_EQ(stored.options, (config::StringMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

// The name of a temporary file created in the folder watched by `watch`; "" when none
// comes within 20 s.
std::string next_temp_created(int watch) {
  // A process id, a thread id in brackets and a further number. Static, so the pattern is compiled
  // once for all calls.
  static const std::regex temp_name(R"([0-9]+_ThreadId\([0-9]+\)_[0-9]+)");
  // The bytes are read as inotify_event structures, so the buffer needs their alignment.
  alignas(inotify_event) char buf[4096];
  // Bounds the number of reads. The 20 s apply to each wait, so creations of other files, such as
  // folders, start the wait again.
  for (int round = 0; round < 1000; ++round) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return "";
    ssize_t n = ::read(watch, buf, sizeof buf);
    // One read can deliver several events. A failed read leaves n at -1 and skips the loop.
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // An event about the watched folder itself has no name and a len of 0. Returning at the
      // first match drops the events behind it, which the caller can bear: it needs one name whose
      // file still exists and asks again otherwise.
      if (e->len > 0 && std::regex_match(e->name, temp_name)) return e->name;
      // The events have different lengths: the fixed part and then len bytes for the name with its
      // padding. Stepping by the fixed size alone would land inside a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return "";
}

// Temporary files of killed stores hold whole records, the secret key too: the next
// first load or store in the folder removes them, whatever pid their names carry, and
// never the temporary file of a store that still runs in another process.
TEST_F(RecordFileTest, TemporaryFilesOfKilledStoresAreRemoved) {
  ASSERT_EQ(config::store_record(Config2{}, "2"), std::nullopt);  // the folder exists
  // Set up before the fork, so not even the writer's first temporary file is missed.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, prefs().c_str(), IN_CREATE), 0);
  // Another process that stores a large record of its own again and again.
  const std::string large = "rendezvous_server = \"" + std::string(8 << 20, 'r') + "\"\n";
  const pid_t writer = ::fork();
  if (writer == 0) {
    // Bounded, so the writer ends in time even if nobody kills it. _exit then leaves without
    // running the test framework's shutdown a second time in the copy.
    for (int i = 0; i < 10000; ++i) (void)config::store_record_text(large, "2");
    ::_exit(0);
  }
  // Ends the writer on every way out, including a failed ASSERT, and works on a stopped process
  // too. The check for pid <= 0 matters: kill with -1 would signal every process this user may
  // signal.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{writer};
  // Stopped in the middle of a store, its temporary file in place.
  std::string temp;
  // Catching the writer mid-store is a race. It is stopped as soon as a temporary file appears; if
  // that file is already renamed, it runs on and the next one is tried, up to 50 times.
  for (int attempt = 0; attempt < 50 && temp.empty(); ++attempt) {
    const std::string name = next_temp_created(watch);
    if (name.empty()) break;
    ASSERT_EQ(::kill(writer, SIGSTOP), 0);
    int status = 0;
    // kill only sends the signal. Waiting until the writer has really stopped keeps it from
    // renaming the file between the check below and its use.
    ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
    if (fs::exists(prefs() / name)) temp = name;
    else ::kill(writer, SIGCONT);  // it had finished that store
  }
  ::close(watch);
  ASSERT_FALSE(temp.empty());

  // A store of the same record and a first load while the writer lives keep its file.
  Config2 mine;
  mine.serial = 7;
  ASSERT_EQ(config::store_record(mine, "2"), std::nullopt);
  // The first use of Config2 in this process, so it loads and looks for leftovers. The stopped
  // writer still counts as running, and its file must stay.
  EXPECT_EQ(config::Config2::get().serial, 7);
  EXPECT_TRUE(fs::exists(prefs() / temp));

  // Killed mid-store, it never renames: its file is stale now. So are files whose names
  // carry a pid that runs (this process) or one that may not exist here.
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  // The writer is already reaped, so its number may go to another process, which the destructor
  // must not kill.
  reap.pid = -1;
  const std::vector<std::string> stale = {std::to_string(::getpid()) + "_ThreadId(1)_1734436800123456789",
                                          "1_ThreadId(3)_7", "4194305_ThreadId(12)_1"};
  // The content doesn't matter: these files are removed for the shape of their names and because
  // no running store holds them.
  for (const auto& name : stale) korvane::testing::write_file(prefs() / name, "secret");
  // Names of another shape are not ours to remove.
  const std::vector<std::string> others = {"12_ThreadId(1)_x", "notes.txt", "7_ThreadId(1)_"};
  for (const auto& name : others) korvane::testing::write_file(prefs() / name, "x");
  // In sorted order. The killed writer's own file is missing from the list along with the three
  // stale ones.
  const std::vector<std::string> after_load = {"12_ThreadId(1)_x", "7_ThreadId(1)_",
                                               "Korvane2.toml", "notes.txt"};

  // Config2 is already loaded in this process. Without the reset, get would answer from memory and
  // no first load, and so no clean-up, would happen.
  config::test_support::reset_process_state();
  EXPECT_EQ(config::Config2::get().serial, 7);  // a fresh first load
  EXPECT_EQ(folder_entries(), after_load);

  // The same leftovers again, this time for the store. It writes another record, so the clean-up
  // covers the folder and not just files of the record being stored.
  for (const auto& name : stale) korvane::testing::write_file(prefs() / name, "secret");
  ASSERT_EQ(config::store_record(LocalConfig{}, "_local"), std::nullopt);
  std::vector<std::string> after_store = after_load;
  // Goes in at index 3, right after Korvane2.toml and before notes.txt, because '2' sorts before
  // '_'.
  after_store.insert(after_store.begin() + 3, "Korvane_local.toml");
  EXPECT_EQ(folder_entries(), after_store);
}

// The opposite of an unreadable file: here the bytes were read and found not to be TOML, so no
// record could be recovered from them and the next store may replace them.
TEST_F(RecordFileTest, ParseFailuresAreStoredOver) {
  write("2", "serial = \n");
  klog::ScopedCapture capture;
  EXPECT_EQ(config::load_record<Config2>("2"), Config2{});
  Config2 r;
  r.serial = 9;
  ASSERT_EQ(config::store_record(r, "2"), std::nullopt);
  EXPECT_EQ(config::load_record<Config2>("2"), r);
}

// The two processes write different records but share the folder, where both create, rename and
// clean up temporary files. Neither may take the other's file for a leftover or use the same name.
TEST_F(RecordFileTest, StoresOfTwoProcessesInOneFolderDoNotCollide) {
  ASSERT_EQ(config::store_record(Config2{}, "2"), std::nullopt);  // folder exists
  constexpr int kRounds = 200;
  pid_t pid = ::fork();
  if (pid == 0) {
    Config2 r;
    bool ok = true;
    for (int i = 0; i < kRounds; ++i) {
      r.serial = i;
      // After one failed store the rest are skipped, and the exit status carries the failure to
      // the parent, which can't see the child's variables.
      ok = ok && !config::store_record(r, "2");
    }
    ::_exit(ok ? 0 : 1);
  }
  LocalConfig l;
  for (int i = 0; i < kRounds; ++i) {
    l.size[0] = i;
    ASSERT_EQ(config::store_record(l, "_local"), std::nullopt);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Each record must hold the value of its own last round, 199, which shows that no late rename
  // brought back an older file.
  EXPECT_EQ(config::load_record<Config2>("2").serial, kRounds - 1);
  EXPECT_EQ(config::load_record<LocalConfig>("_local").size[0], kRounds - 1);
  // Only the two records are left after 400 stores, so each temporary file was renamed or removed.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"Korvane2.toml", "Korvane_local.toml"}));
}

}  // namespace
}  // namespace config_tests
