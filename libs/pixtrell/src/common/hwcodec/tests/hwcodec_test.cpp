// The hardware-codec record: both JSON forms (Python's json as the oracle), the
// reading rules, storing and getting, and the record file read back with tomllib.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "log/capture.hpp"
#include "pixtrell/common/hwcodec/hwcodec.hpp"
#include "pixtrell/common/hwcodec/testing.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

using hwcodec::CodecFormat;
using hwcodec::CodecInfo;
using hwcodec::HwCodecConfig;
using hwcodec::HwDeviceType;

// Values at the edges of their types: the largest 64-bit signature and the smallest and largest
// int priority. Only the first codec has an mc_name, so both the set and the unset case are
// covered.
HwCodecConfig sample() {
  HwCodecConfig r;
  r.signature = 18446744073709551615ull;
  // INT_MIN is written as a subtraction because 2147483648 does not fit an int, so its negation
  // would have a wider type and be refused as narrowing inside these braces. The second name holds
  // a quote, a newline, a control character and a non-ASCII letter, which take different paths
  // through JSON escaping.
  r.ram_encode = {{"h264_videotoolbox", "mc", CodecFormat::H264, -2147483647 - 1, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX},
                  {"a \"q\"\n\x01 é", std::nullopt, CodecFormat::AV1, 7, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN}};
  r.ram_decode = {{"hevc", std::nullopt, CodecFormat::H265, 2147483647, HwDeviceType::AV_HWDEVICE_TYPE_NONE}};
  return r;
}

// The record as reading gives it back: without mc_name.
HwCodecConfig read_form(HwCodecConfig r) {
  // The list holds pointers so that the loop clears the record's own codecs; a list of the vectors
  // themselves would hold copies. The record came in by value, so the caller's stays whole.
  for (auto* list : {&r.ram_encode, &r.ram_decode})
    for (auto& c : *list) c.mc_name.reset();
  return r;
}

// The count adds up as 15 characters through the first comma, 16 for the encoder list with its
// comma, 15 for the decoder list and 1 for the closing brace.
TEST(HwCodecJson, TheEmptyRecordIsFortySevenCharacters) {
  auto text = HwCodecConfig::to_json({});
  EXPECT_EQ(text, R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(text.size(), 47u);
}

// Python parses the compact text and writes it again in both layouts. It keeps member order and
// integers of any size, so a difference in order, escaping, spacing or digits shows up as unequal
// text.
TEST(HwCodecJson, BothFormsAgreeWithPythonsJson) {
  struct Row {
    HwCodecConfig record;
  };
  for (const auto& r : std::vector<Row>{{{}}, {sample()}}) {
    auto compact = HwCodecConfig::to_json(r.record);
    auto pretty = HwCodecConfig::to_pretty_json(r.record);
    // Python writes the same members in the same order with these separators.
    auto out = korvane::testing::run_python(R"(
import json, sys
d = json.loads(sys.stdin.read())
sys.stdout.write(json.dumps(d, separators=(',', ':'), ensure_ascii=False) + '\n---\n' +
                 json.dumps(d, indent=2, ensure_ascii=False))
)", compact);
    EXPECT_EQ(out, compact + "\n---\n" + pretty);
    // Compared with read_form because the JSON leaves mc_name out, so a record that had one does
    // not come back equal to itself.
    EXPECT_EQ(HwCodecConfig::from_json(compact), read_form(r.record)) << compact;
    auto back = HwCodecConfig::from_json(pretty);
    ASSERT_TRUE(back);
    EXPECT_EQ(HwCodecConfig::to_json(*back), compact);
    for (const auto& c : back->ram_encode) EXPECT_FALSE(c.mc_name);
  }
}

// Rows that read are compared by the compact form of what was read, so a default filled in for a
// left-out member shows in the expected text.
TEST(HwCodecJson, ReadingRules) {
  struct Row {
    std::string text;
    std::string expect;  // the compact form read, or "error"
  };
  // The same codec twice: here with its members shuffled, below in the order the writer uses. Rows
  // that take this one and expect the other show that member order does not matter when reading.
  const std::string codec = R"({"hwdevice":"AV_HWDEVICE_TYPE_QSV","priority":1,"name":"n","format":"VP9"})";
  const std::string c = R"({"name":"n","format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"})";
  // A record may leave out members and carry unknown ones, and may also be an array filled by
  // position, so [7] sets just the signature. A codec needs all four of its members. Duplicates, a
  // wrong type, null for a list, text after the value and numbers one past the range (2^64, 2^31)
  // are errors, and format names are case-sensitive.
  const std::vector<Row> rows = {
      {"{}", R"({"signature":0,"ram_encode":[],"ram_decode":[]})"},
      {" \n{\"ram_decode\":[" + codec + "],\"signature\":5} \t", R"({"signature":5,"ram_encode":[],"ram_decode":[)" + c + "]}"},
      {R"({"x":{"y":[1,2]},"signature":1,"mc_name":"z"})", R"({"signature":1,"ram_encode":[],"ram_decode":[]})"},
      {R"({"ram_encode":[{"mc_name":"m","hwdevice":"AV_HWDEVICE_TYPE_QSV","priority":1,"format":"VP9","name":"n","extra":null}]})",
       R"({"signature":0,"ram_encode":[)" + c + R"(],"ram_decode":[]})"},
      {R"([7])", R"({"signature":7,"ram_encode":[],"ram_decode":[]})"},
      {R"([7,[["n","VP9",1,"AV_HWDEVICE_TYPE_QSV"]],[]])", R"({"signature":7,"ram_encode":[)" + c + R"(],"ram_decode":[]})"},
      {"[]", R"({"signature":0,"ram_encode":[],"ram_decode":[]})"},
      {R"([7,[],[],1])", "error"},
      {R"({"signature":1,"signature":2})", "error"},
      {R"({"signature":-1})", "error"},
      {R"({"signature":1.5})", "error"},
      {R"({"signature":18446744073709551616})", "error"},
      {R"({"signature":"1"})", "error"},
      {R"({"ram_encode":[{"name":"n","format":"VP9","hwdevice":"AV_HWDEVICE_TYPE_QSV"}]})", "error"},
      {R"({"ram_encode":[{"name":"n","name":"m","format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}]})", "error"},
      {R"({"ram_encode":[{"name":"n","format":"vp9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}]})", "error"},
      {R"({"ram_encode":[{"name":"n","format":"MPEG2","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}]})", "error"},
      {R"({"ram_encode":[{"name":"n","format":"VP9","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}]})", "error"},
      {R"({"ram_encode":[{"name":"n","format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_X"}]})", "error"},
      {R"({"ram_encode":[["n","VP9",1]]})", "error"},
      {R"({"ram_encode":{}})", "error"},
      {R"({"ram_encode":null})", "error"},
      {R"({} x)", "error"},
      {"not json", "error"},
      {"", "error"},
  };
  for (const auto& r : rows) {
    auto got = HwCodecConfig::from_json(r.text);
    EXPECT_EQ(got ? HwCodecConfig::to_json(*got) : std::string("error"), r.expect) << r.text;
  }
}

// Each case starts, and leaves the process, as if nothing had been received.
class HwCodecStore : public ::testing::Test {
 protected:
  void SetUp() override { hwcodec::testing::reset_process_state(); }
  void TearDown() override { hwcodec::testing::reset_process_state(); }
  korvane::testing::TempHome home;
};

TEST_F(HwCodecStore, NothingBeforeTheFirstSave) {
  EXPECT_FALSE(HwCodecConfig::load_cached());
  EXPECT_FALSE(hwcodec::config_received());
}

// One text that is not JSON, one with a bad signature and one whose codec lacks its priority. Each
// still counts as a received record, and so also keeps a later start_hwcodec_probe() from starting
// a probe.
TEST_F(HwCodecStore, AnUnreadablePayloadStoresTheEmptyRecord) {
  for (std::string text : {std::string("not json"), std::string(R"({"signature":-1})"),
                           std::string(R"({"ram_encode":[{"name":"n","format":"VP9","hwdevice":"AV_HWDEVICE_TYPE_QSV"}]})")}) {
    HwCodecConfig::save(text);
    ASSERT_TRUE(HwCodecConfig::load_cached()) << text;
    EXPECT_EQ(HwCodecConfig::to_json(*HwCodecConfig::load_cached()), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
    EXPECT_TRUE(hwcodec::config_received());
  }
}

TEST_F(HwCodecStore, TheRecordFileHoldsThePrettyFormForTomllib) {
  // The empty record comes second, so its save must replace the longer file and the cached sample
  // left by the first round.
  for (const auto& record : {sample(), HwCodecConfig{}}) {
    // A new capture for each round, so that the count of one applies to a single save.
    klog::ScopedCapture log;
    HwCodecConfig::save(HwCodecConfig::to_json(record));
    EXPECT_EQ(log.matching("set hwcodec config").size(), 1u);
    EXPECT_EQ(*HwCodecConfig::load_cached(), read_form(record));
    auto path = config::config_file_path("_hwcodec");
    // The assertion in the script allows no key but "config". If it fails, the script ends before
    // writing the text and the comparison below fails too.
    auto read = korvane::testing::run_python("import sys, tomllib\nd = tomllib.load(open('" + path.string() +
                                             "', 'rb'))\nassert list(d) == ['config']\nsys.stdout.write(d['config'])\n");
    EXPECT_EQ(read, HwCodecConfig::to_pretty_json(*HwCodecConfig::load_cached()));
  }
}

TEST_F(HwCodecStore, AfterARestartTheFileStaysButNothingIsCached) {
  // The earlier process stores a record; this one has received none.
  auto earlier = korvane::testing::run_in_child([] {
    // Saved in a child process, whose cache and received flag end with it; only the file in the
    // shared home is left for this process to find.
    HwCodecConfig::save(HwCodecConfig::to_json(sample()));
    return 0;
  });
  ASSERT_EQ(earlier, 0);
  EXPECT_TRUE(std::filesystem::exists(config::config_file_path("_hwcodec")));
  EXPECT_FALSE(HwCodecConfig::load_cached());
  EXPECT_FALSE(hwcodec::config_received());
}

// Three single quotes would end a TOML multi-line literal string early, so such a record is
// written as a basic string with escapes. Python must still read back exactly the pretty form.
TEST(HwCodecFile, AThreeQuoteTextFallsBackToABasicString) {
  HwCodecConfig r;
  r.ram_encode = {{"x'''y", std::nullopt, CodecFormat::VP8, 0, HwDeviceType::AV_HWDEVICE_TYPE_DRM}};
  auto text = hwcodec::record_file_text(r);
  EXPECT_TRUE(text.starts_with("config = \"")) << text;
  auto read = korvane::testing::run_python("import sys, tomllib\nsys.stdout.write(tomllib.loads(sys.stdin.read())['config'])\n", text);
  EXPECT_EQ(read, HwCodecConfig::to_pretty_json(r));
}

}  // namespace
