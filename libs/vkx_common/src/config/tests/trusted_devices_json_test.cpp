/*
 * Tests the pure functions on the trusted-device list, without a store or a cache. The writer's
 * text is compared with Python's compact JSON and fed back to the reader, and the reader is run
 * over a table of accepted and rejected texts. Ageing and removal edit a list in place, so their
 * tests check which devices are left and in what order.
 */
#include "config/trusted_devices.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using config::TrustedDevice;
using korvane::testing::run_python;

namespace {

TEST(TrustedDevicesJson, WriterMatchesPythonCompactDumps) {
  // Collects the control characters 1 to 31, which JSON does not allow raw inside a string, so the
  // writer has to escape them in the form Python uses.
  std::string ctrl;
  for (int c = 1; c < 0x20; ++c) ctrl.push_back(static_cast<char>(c));
  const std::vector<TrustedDevice> list = {
      {{0, 1, 127, 128, 255}, -5, "123456789", "Jörg's \"Mac\" \\ /", "Mac OS"},
      {{}, 0, "", ctrl + "\x7f", "日本語 🙂"},
      {{42}, 9'223'372'036'854'775'807, "a\tb", "n\nm", "p\rq"},
  };
  // The call needs no config:: because the element type of the list belongs to that namespace, and
  // argument-dependent lookup finds the function there.
  const std::string ours = trusted_devices_json(list);
  // Python reads our text and writes it back in the compact form with UTF-8 kept.
  const std::string theirs = run_python(
      "import json, sys\n"
      "v = json.loads(sys.stdin.read())\n"
      "sys.stdout.write(json.dumps(v, ensure_ascii=False, separators=(',', ':')))\n",
      ours);
  EXPECT_EQ(ours, theirs);
  // Reading the text back must give an equal list, including the extremes above: hwid bytes 0 and
  // 255, a negative time and the largest 64-bit time.
  EXPECT_EQ(config::read_trusted_devices_json(ours), list);
  EXPECT_EQ(config::trusted_devices_json({}), "[]");
}

TEST(TrustedDevicesJson, ReaderForms) {
  const TrustedDevice d{{1, 2}, 1700000000000, "id", "nm", "pf"};
  const std::string obj = R"({"hwid":[1,2],"time":1700000000000,"id":"id","name":"nm","platform":"pf"})";
  struct Case {
    std::string text;
    // Nullopt means the text must be rejected. An empty vector means it is a valid list without
    // devices, and the two must not be mixed up.
    std::optional<std::vector<TrustedDevice>> want;
  };
  const std::vector<TrustedDevice> one{d};
  // Up to the failures mark, the texts vary the layout only: white space, key order, an unknown
  // key, the array form, and hwid as a string, where "é" gives its two UTF-8 bytes C3 A9. Below
  // it, one fault rejects the whole text: a missing, repeated or surplus field, a time such as
  // 1.5, 1e3 or 01, a byte outside 0 to 255, a lone surrogate, or a raw line break. The time
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  const std::vector<Case> cases = {
      {"[]", std::vector<TrustedDevice>{}},
      {" [ ] \n", std::vector<TrustedDevice>{}},
      {"[" + obj + "]", one},
      {"[" + obj + "," + obj + "]", std::vector<TrustedDevice>{d, d}},
      {R"( [ { "platform" : "pf" , "name":"nm","id":"id","time":1700000000000,"hwid":[ 1 , 2 ],)"
       R"("extra":{"a":[1,2.5e3,true,null,"x"]} } ] )", one},
      {R"([[[1,2],1700000000000,"id","nm","pf"]])", one},
      {R"([{"hwid":"\u0001\u0002","time":1700000000000,"id":"id","name":"nm","platform":"pf"}])", one},
      {R"([{"hwid":"é","time":1,"id":"\ud83d\ude42","name":"","platform":""}])",
       std::vector<TrustedDevice>{{{0xC3, 0xA9}, 1, "🙂", "", ""}}},
      // failures
      {"", std::nullopt},
      {"[" + obj + "] x", std::nullopt},
      {"[" + obj + ",]", std::nullopt},
      {R"([{"hwid":[1,2],"time":1,"id":"id","name":"nm"}])", std::nullopt},
      {R"([{"hwid":[1,2],"time":1,"time":2,"id":"id","name":"nm","platform":"pf"}])", std::nullopt},
      {R"([{"hwid":[1,2],"time":1.5,"id":"id","name":"nm","platform":"pf"}])", std::nullopt},
      {R"([{"hwid":[1,2],"time":1e3,"id":"id","name":"nm","platform":"pf"}])", std::nullopt},
      {R"([{"hwid":[1,256],"time":1,"id":"id","name":"nm","platform":"pf"}])", std::nullopt},
      {R"([{"hwid":[-1],"time":1,"id":"id","name":"nm","platform":"pf"}])", std::nullopt},
      {R"([{"hwid":[1],"time":"1","id":"id","name":"nm","platform":"pf"}])", std::nullopt},
      {R"([{"hwid":[1],"time":1,"id":null,"name":"nm","platform":"pf"}])", std::nullopt},
      {R"([{"hwid":[1],"time":9223372036854775808,"id":"","name":"","platform":""}])", std::nullopt},
      {R"([{"hwid":[1],"time":01,"id":"","name":"","platform":""}])", std::nullopt},
      {R"([{"hwid":[1],"time":1,"id":"\ud800","name":"","platform":""}])", std::nullopt},
      {"[{\"hwid\":[1],\"time\":1,\"id\":\"a\nb\",\"name\":\"\",\"platform\":\"\"}]", std::nullopt},
      {R"([[[1,2],1,"id","nm"]])", std::nullopt},
      {R"([[[1,2],1,"id","nm","pf","x"]])", std::nullopt},
      {R"({"hwid":[1]})", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  // Skipped values nest up to a bound; deeper input fails without exhausting the stack.
  auto nested = [](int depth) {
    // The device is complete and valid, and the brackets sit under the unknown key "x", so the
    // nesting depth alone decides the result.
    return R"([{"hwid":[],"time":0,"id":"","name":"","platform":"","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}]";
  };
  EXPECT_TRUE(config::read_trusted_devices_json(nested(100)));
  EXPECT_FALSE(config::read_trusted_devices_json(nested(100000)));
  for (const auto& c : cases) EXPECT_EQ(config::read_trusted_devices_json(c.text), c.want) << c.text;
}

TEST(TrustedDevicesAge, BoundaryIsNinetyDaysInclusive) {
  const std::int64_t now = 1'800'000'000'000;
  // Device 1 is exactly 90 days old and stays, device 2 is a millisecond older and goes. Times in
  // the future, up to INT64_MAX, are not old. For INT64_MIN a plain now minus time would overflow,
  // yet the device must count as too old.
  std::vector<TrustedDevice> list = {
      {{1}, now - config::TRUSTED_DEVICE_MAX_AGE_MS, "", "", ""},
      {{2}, now - config::TRUSTED_DEVICE_MAX_AGE_MS - 1, "", "", ""},
      {{3}, now + 5, "", "", ""},
      {{4}, INT64_MIN, "", "", ""},
      {{5}, INT64_MAX, "", "", ""},
  };
  EXPECT_TRUE(config::drop_aged(list, now));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].hwid, std::vector<std::uint8_t>{1});
  EXPECT_EQ(list[1].hwid, std::vector<std::uint8_t>{3});
  EXPECT_EQ(list[2].hwid, std::vector<std::uint8_t>{5});
  // The second run at the same time finds nothing more to drop, so it returns false.
  EXPECT_FALSE(config::drop_aged(list, now));
}

TEST(TrustedDevicesRemove, RemovesEveryDeviceWithAGivenHwidAndKeepsTheOrder) {
  using Hwids = std::vector<std::vector<std::uint8_t>>;
  // The ids a to f name the devices in order. Devices a and e share a hwid, c has an empty one,
  // and {1}, {1, 2} and {1, 2, 3} are prefixes of one another.
  const std::vector<TrustedDevice> list = {{{1, 2}, 1, "a", "", ""}, {{1}, 2, "b", "", ""},
                                           {{}, 3, "c", "", ""},     {{1, 2, 3}, 4, "d", "", ""},
                                           {{1, 2}, 5, "e", "", ""}, {{0, 1}, 6, "f", "", ""}};
  struct Case {
    const char* name;
    Hwids hwids;
    std::string kept;  // ids left, in order
  };
  const std::vector<Case> cases = {
      {"none given", {}, "abcdef"},
      {"none matches", {{9}, {2, 1}, {1, 2, 3, 4}}, "abcdef"},
      {"every device of a hwid", {{1, 2}}, "bcdf"},
      {"whole hwids only, no prefixes", {{1}, {0}}, "acdef"},
      {"the empty hwid", {{}}, "abdef"},
      {"given twice", {{1, 2}, {0, 1}, {1, 2}}, "bcd"},
      {"all", {{0, 1}, {1, 2, 3}, {}, {1}, {1, 2}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removal edits its argument, so each case starts from a new copy of the full list.
    std::vector<TrustedDevice> left = list;
    config::remove_by_hwid(left, c.hwids);
    std::string kept;
    // Joining the ids checks content and order together: removing {1, 2} takes out a and e and
    // must leave "bcdf".
    for (const auto& d : left) kept += d.id;
    EXPECT_EQ(kept, c.kept);
  }
  std::vector<TrustedDevice> empty;
  config::remove_by_hwid(empty, {{1}});
  EXPECT_TRUE(empty.empty());
}

}  // namespace
