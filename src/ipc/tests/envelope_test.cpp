// Frames to messages: the accepted envelope forms, the rejects, the payload-absent
// rules of every kind, the nesting budget and deep skipped values.
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>

#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"

namespace {

using namespace ipc;
using ipc::de::decode_data;
using ipc::de::Fault;
namespace d = ipc::data;

// The kind names and the payload-absent column, transcribed apart from data.hpp:
// u = unit, n = optional (absent without "c"), f = "c" required.
constexpr const char* kNames =
    "Login ChatMessage SwitchPermission SystemInfo ClickTime MouseMoveTime Authorize Close "
    "UserSid OnlineStatus Config Options NatType ConfirmedKey RawMessage Socks FS Test "
    "SyncConfig ClipboardFileEnabled PrivacyModeState TestRendezvousServer Deployed Keyboard "
    "KeyboardResponse Mouse Control Theme Language Empty Disconnected DataPortableService "
    "SwitchSidesRequest SwitchSidesUuid SwitchSidesBack UrlLink VoiceCallIncoming StartVoiceCall "
    "VoiceCallResponse CloseVoiceCall FileTransferLog CmErr ReadJobInitResult FileBlockFromCM "
    "FileReadDone FileReadError FileDigestFromCM AllFilesResult CheckHwcodec VideoConnCount "
    "WaylandScreencastRestoreToken HwCodecConfig RemoveTrustedDevices ClearTrustedDevices "
    "InstallOption ControllingSessionCount SocksWs HasNoActiveConns Whiteboard "
    "ControlPermissionsRemoteModify";
// One letter for each name above, in the same order: Close is eighth in the list and the eighth
// letter is u, NatType is thirteenth and its letter is n. A kind added in the middle has to shift
// both tables alike.
constexpr std::string_view kAbsent =
    "fffnffuunnfnnnfnfunffuuffffffuufffufuuffffffffffunfnfunfnnfn";

// Splits at single spaces, so each literal above except the last needs its trailing space: without
// it two names would fuse and the count would fall short.
std::vector<std::string> names() {
  std::vector<std::string> v;
  std::string s = kNames;
  std::size_t p = 0;
  while (p < s.size()) {
    auto q = s.find(' ', p);
    if (q == std::string::npos) q = s.size();
    v.push_back(s.substr(p, q - p));
    p = q + 1;
  }
  return v;
}

TEST(IpcEnvelope, NameTableAndAbsentColumnMatchTheKinds) {
  auto n = names();
  // The sizes are asserted, not expected, because the loop indexes n up to kDataKinds and would
  // run past a shorter list.
  ASSERT_EQ(n.size(), kDataKinds);
  ASSERT_EQ(kAbsent.size(), kDataKinds);
  for (std::size_t i = 0; i < kDataKinds; ++i) EXPECT_EQ(kDataNames[i], n[i]) << i;
  // 12 + 14 + 34 makes 60, the number of letters in kAbsent. The totals catch a mistyped letter
  // but not two swapped ones; the next test, which decodes every kind by its letter, is where
  // those can show.
  EXPECT_EQ(std::count(kAbsent.begin(), kAbsent.end(), 'u'), 12);
  EXPECT_EQ(std::count(kAbsent.begin(), kAbsent.end(), 'n'), 14);
  EXPECT_EQ(std::count(kAbsent.begin(), kAbsent.end(), 'f'), 34);
}

// For every kind: "c" missing, "c" null in both orders, and the array form with
// null; unit kinds refuse every other payload.
TEST(IpcEnvelope, PayloadAbsentColumnForEveryKind) {
  auto n = names();
  for (std::size_t i = 0; i < kDataKinds; ++i) {
    const std::string q = "\"" + n[i] + "\"";
    const char col = kAbsent[i];
    SCOPED_TRACE(n[i]);
    const std::string forms_null[] = {"{\"t\":" + q + ",\"c\":null}", "{\"c\":null,\"t\":" + q + "}",
                                      "[" + q + ",null]"};
    auto missing = decode_data("{\"t\":" + q + "}");
    if (col == 'f') {
      EXPECT_FALSE(missing);
      continue;
    }
    ASSERT_TRUE(missing);
    // The index must equal the position in the name table, so Data's alternatives have to stay in
    // the order of kNames: Close, for one, must be index 7.
    EXPECT_EQ(missing->index(), i);
    for (const auto& f : forms_null) {
      auto m = decode_data(f);
      ASSERT_TRUE(m) << f;
      EXPECT_EQ(*m, *missing) << f;
    }
    if (col == 'u') {
      // The last entry is not a value but a splice: it yields "c":null,"c":null, so a repeated "c"
      // is refused even where each null alone would pass.
      for (const char* bad : {"0", "false", "{}", "[]", "\"\"", "null,\"c\":null"}) {
        EXPECT_FALSE(decode_data("{\"t\":" + q + ",\"c\":" + bad + "}")) << bad;
        EXPECT_FALSE(decode_data("{\"c\":" + std::string(bad) + ",\"t\":" + q + "}")) << bad;
      }
      // Leaving out the payload works in the object form alone; the array form needs both
      // elements, so ["Close"] fails while {"t":"Close"} passes.
      EXPECT_FALSE(decode_data("[" + q + "]"));
    }
  }
}

// One frame and its outcome: std::nullopt in want means the frame must be refused. The frame is a
// std::string, not a C string, since one row ends in a NUL byte that has to reach the decoder.
struct Row {
  std::string frame;
  std::optional<Data> want;
};

TEST(IpcEnvelope, AcceptedFormsAndRejects) {
  const Data close = d::Close{};
  const Data test = d::Test{};
  // Some outcomes turn on one digit or byte: 9223372036854775808 is 2^63, one more than ClickTime
  // holds, and 2147483648 is 2^31, one more than NatType holds. -0 and 1.0 do not count as
  // integers. Repeated keys differ by place: a second "t" or "c" refuses the frame, while inside
  // an Options map the last one wins, so {"a":"1","a":"2"} gives "2". RawMessage refuses text, but
  // a RemoveTrustedDevices entry takes "abc" as the bytes 61 62 63. The NUL row has length 14: 13
  // characters of JSON and the NUL.
  const Row rows[] = {
      // Close in its four forms.
      {R"({"t":"Close"})", close},
      {R"({"t":"Close","c":null})", close},
      {R"({"c":null,"t":"Close"})", close},
      {R"(["Close",null])", close},
      {R"(["Close"])", std::nullopt},
      {R"({"t":"Close","c":{}})", std::nullopt},
      {R"({"t":{"Close":null}})", close},
      {R"({"c":null,"t":{"Close":null}})", close},
      {R"({"t":{"Close":null,"x":1}})", std::nullopt},
      {R"({"t":{"Close":{}}})", std::nullopt},
      {R"({"t":{}})", std::nullopt},
      {R"([{"Close":null},null])", std::nullopt},
      {R"({"t":7})", std::nullopt},
      {R"([7,null])", std::nullopt},
      {R"({"t":null})", std::nullopt},
      {R"({"t":"close"})", std::nullopt},
      {R"({"t":"Nope"})", std::nullopt},
      {R"({"t":"Close "})", std::nullopt},
      {R"({"t":"\u0043lose"})", close},
      // Payload order.
      {R"({"t":"ClickTime","c":5})", Data{d::ClickTime{5}}},
      {R"({"c":5,"t":"ClickTime"})", Data{d::ClickTime{5}}},
      {R"(["ClickTime",-1])", Data{d::ClickTime{-1}}},
      {R"({"t":"ClickTime"})", std::nullopt},
      {R"({"c":5})", std::nullopt},
      {R"({"t":"ClickTime","c":1.0})", std::nullopt},
      {R"({"t":"ClickTime","c":-0})", std::nullopt},
      {R"({"c":-0,"t":"ClickTime"})", std::nullopt},
      {R"({"t":"ClickTime","c":1e2})", std::nullopt},
      {R"({"t":"ClickTime","c":"5"})", std::nullopt},
      {R"({"t":"ClickTime","c":9223372036854775808})", std::nullopt},
      {R"({"t":"NatType"})", Data{d::NatType{std::nullopt}}},
      {R"({"t":"NatType","c":null})", Data{d::NatType{std::nullopt}}},
      {R"({"c":-2147483648,"t":"NatType"})", Data{d::NatType{-2147483648}}},
      {R"({"t":"NatType","c":2147483648})", std::nullopt},
      {R"({"t":"SystemInfo","c":""})", Data{d::SystemInfo{""}}},
      // Unknown keys anywhere, with any well-formed value.
      {R"({"a":[1,{"b":[]}],"t":"Test","z":{"y":null},"c":null,"w":"\ud800"})", test},
      {R"({"x":1e400,"t":"Test"})", test},
      {R"({"t":"Test","x":[1,,2]})", std::nullopt},
      {R"({"t":"Test","x":"\q"})", std::nullopt},
      {R"({"t":"Test","x":tru})", std::nullopt},
      {R"({"t":"Test","x":01})", std::nullopt},
      {R"({"t":"Test","x":{"a"}})", std::nullopt},
      {R"({"t":"Test",1:2})", std::nullopt},
      // Duplicates.
      {R"({"t":"Test","t":"Test"})", std::nullopt},
      {R"({"t":"Test","c":null,"t":"Test"})", std::nullopt},
      {R"({"c":null,"c":null,"t":"Test"})", std::nullopt},
      {R"({"t":"Test","c":null,"c":null})", std::nullopt},
      {R"({"c":null,"t":"Test","c":null})", std::nullopt},
      // Object and array syntax.
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"t":"Test",})", std::nullopt},
      {R"({,"t":"Test"})", std::nullopt},
      {R"({"t" "Test"})", std::nullopt},
      {R"({"t":"Test")", std::nullopt},
      {R"(["Close",])", std::nullopt},
      {R"(["Close",null,])", std::nullopt},
      {R"(["Close",null,null])", std::nullopt},
      {R"(["Close" null])", std::nullopt},
      // Around the message.
      {" \t\r\n{\"t\":\"Close\"} \n", close},
      {R"({"t":"Close"}x)", std::nullopt},
      {R"({"t":"Close"}{"t":"Close"})", std::nullopt},
      {std::string("{\"t\":\"Close\"}\0", 14), std::nullopt},
      {"\xEF\xBB\xBF{\"t\":\"Close\"}", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"("Close")", std::nullopt},
      {"null", std::nullopt},
      {"7", std::nullopt},
      {"\f{\"t\":\"Close\"}", std::nullopt},
      // Invalid UTF-8, even in a skipped value.
      {"{\"t\":\"Close\",\"x\":\"\xC0\xAF\"}", std::nullopt},
      {"{\"t\":\"Close\",\"x\":\"\xED\xA0\x80\"}", std::nullopt},
      {"{\"t\":\"Close\",\"x\":\"\xFF\"}", std::nullopt},
      {"{\"t\":\"Close\",\"x\":\"\xE2\x82\"}", std::nullopt},
      // Lone surrogates where a string is read.
      {R"({"t":"SystemInfo","c":"\ud83d\ude00"})", Data{d::SystemInfo{"\xF0\x9F\x98\x80"}}},
      {R"({"t":"SystemInfo","c":"\ud800"})", std::nullopt},
      {R"({"c":"\ud800","t":"SystemInfo"})", std::nullopt},
      {R"({"t":"SystemInfo","c":"\udc00\ud800"})", std::nullopt},
      {R"({"t":"SystemInfo","c":"\ud800\u0041"})", std::nullopt},
      {R"({"t":"\ud800"})", std::nullopt},
      // Raw controls and escapes inside read strings.
      {"{\"t\":\"Theme\",\"c\":\"a\tb\"}", std::nullopt},
      {R"({"t":"Theme","c":"a\/b\u00e9"})", Data{d::Theme{"a/b\xc3\xa9"}}},
      // Numbers of every width.
      {R"({"t":"UserSid","c":4294967295})", Data{d::UserSid{4294967295u}}},
      {R"({"t":"UserSid","c":4294967296})", std::nullopt},
      {R"({"t":"UserSid","c":-1})", std::nullopt},
      {R"({"t":"ControllingSessionCount","c":18446744073709551615})",
       Data{d::ControllingSessionCount{18446744073709551615u}}},
      {R"({"c":18446744073709551616,"t":"ControllingSessionCount"})", std::nullopt},
      {R"({"t":"ControllingSessionCount","c":-1})", std::nullopt},
      {R"({"t":"ClickTime","c":-9223372036854775808})",
       Data{d::ClickTime{std::numeric_limits<std::int64_t>::min()}}},
      {R"({"t":"ClickTime","c":1e400})", std::nullopt},
      // Tuples, lists and maps under the generic rules.
      {R"({"t":"OnlineStatus","c":[1,true]})",
       Data{d::OnlineStatus{std::pair<std::int64_t, bool>{1, true}}}},
      {R"({"c":[1,true],"t":"OnlineStatus"})",
       Data{d::OnlineStatus{std::pair<std::int64_t, bool>{1, true}}}},
      {R"({"t":"OnlineStatus","c":[1]})", std::nullopt},
      {R"({"t":"OnlineStatus","c":[1,true,2]})", std::nullopt},
      {R"({"t":"Config","c":["id",null]})", Data{d::Config{{"id", std::nullopt}}}},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", Data{d::Options{StringMap{{"a", "2"}}}}},
      {R"({"c":{"a":"1","a":"2"},"t":"Options"})", Data{d::Options{StringMap{{"a", "2"}}}}},
      {R"({"t":"Options","c":{"a":1}})", std::nullopt},
      {R"({"t":"RawMessage","c":[0,255]})", Data{d::RawMessage{Bytes{0, 255}}}},
      {R"({"t":"RawMessage","c":[256]})", std::nullopt},
      {R"({"t":"RawMessage","c":"ab"})", std::nullopt},
      {R"({"t":"RemoveTrustedDevices","c":["abc",[1,2]]})",
       Data{d::RemoveTrustedDevices{{Bytes{0x61, 0x62, 0x63}, Bytes{1, 2}}}}},
      {R"({"c":["abc",[1,2]],"t":"RemoveTrustedDevices"})",
       Data{d::RemoveTrustedDevices{{Bytes{0x61, 0x62, 0x63}, Bytes{1, 2}}}}},
  };
  // Must be in place before the first decode, or lines logged by earlier rows would escape the
  // check after the loop. It spans the accepted rows too, so those have to stay silent as well.
  klog::ScopedCapture capture;
  for (const auto& row : rows) {
    auto got = decode_data(row.frame);
    EXPECT_EQ(got.has_value(), row.want.has_value()) << row.frame;
    if (got && row.want) {
      EXPECT_EQ(*got, *row.want) << row.frame;
    }
  }
  // Refused frames leave no trace.
  EXPECT_TRUE(capture.lines().empty());
}

// The message object takes the first unit of 128: an early "c" may hold 126 nested
// arrays, not 127. The skipped value of an unknown key is not counted.
TEST(IpcEnvelope, NestingBudget) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // With "c" ahead of "t" the kind is still unknown when the payload is met, so the value has to
  // be held until the name arrives, and its levels count.
  auto early_c = [&](int n) { return "{\"c\":" + nested(n) + ",\"t\":\"RawMessage\"}"; };
  // Checks just that the fault is not Budget: RawMessage wants byte values, so nested arrays can
  // still be refused for their type.
  EXPECT_NE(de::decode_data_reason(early_c(126)).fault, Fault::Budget);
  // One message object and 127 arrays make 128 open containers, one more than the 127 that fit.
  EXPECT_EQ(de::decode_data_reason(early_c(127)).fault, Fault::Budget);
  EXPECT_EQ(de::decode_data_reason("{\"t\":\"Test\",\"x\":" + nested(5000) + "}").data,
            Data{d::Test{}});
  // The one-key object naming the kind counts one level.
  EXPECT_NE(de::decode_data_reason("{\"c\":" + nested(125) + ",\"t\":{\"Close\":null}}").fault,
            Fault::Budget);
}

// A million levels inside a skipped value, on a thread with a 256 KiB stack.
TEST(IpcEnvelope, DeepSkippedValueUsesNoDeepRecursion) {
  // Shared with the worker by pointer. The worker writes the flags and the test reads them after
  // the join, so they need no lock. They start false, so a check that is not reached counts as
  // failed.
  struct Job {
    std::string arrays, objects;
    bool arrays_ok = false, objects_ok = false, cut_rejected = false;
  } job;
  // Even one byte of stack per level would need about 1,000,000 bytes against the 262,144 given
  // below, so a decoder that recursed per level would overrun the stack.
  const int depth = 1'000'000;
  job.arrays = "{\"t\":\"Test\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string objs;
  // Each level takes six bytes, five for {"a": and one for its closing brace; the fixed parts take
  // 21, within the 32 spare.
  objs.reserve(depth * 6 + 32);
  objs = "{\"x\":";
  for (int i = 0; i < depth; ++i) objs += "{\"a\":";
  objs += "null";
  objs.append(depth, '}');
  objs += ",\"t\":\"Test\"}";
  job.objects = std::move(objs);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // The optional is compared with a plain Data, so a refused frame is unequal and leaves the
    // flag false.
    j->arrays_ok = de::decode_data(j->arrays) == Data{d::Test{}};
    j->objects_ok = de::decode_data(j->objects) == Data{d::Test{}};
    // Dropping the last two characters takes away the "]" of the outermost array and the "}" of
    // the message, so the text ends with both still open and must be refused.
    j->cut_rejected = !de::decode_data(j->arrays.substr(0, j->arrays.size() - 2));
    return nullptr;
  };
  // Asserted, because joining a thread that was not created is undefined. The job lives in this
  // stack frame, so the join must come before the test returns.
  ASSERT_EQ(pthread_create(&th, &attr, body, &job), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.arrays_ok);
  EXPECT_TRUE(job.objects_ok);
  EXPECT_TRUE(job.cut_rejected);
}

// What the writer produces decodes back to the same value, in all three forms,
// for the kinds whose payloads follow the generic rules.
TEST(IpcEnvelope, WriterOutputDecodesInEveryForm) {
  const Data values[] = {
      d::Close{}, d::ClickTime{-5}, d::SystemInfo{"x\n\"y"}, d::NatType{std::nullopt},
      d::OnlineStatus{std::pair<std::int64_t, bool>{7, false}}, d::Options{StringMap{{"a", "b"}}},
      d::ConfirmedKey{std::pair{Bytes{1}, Bytes{}}}, d::InstallOption{d::TextPair{"k", "v"}},
      d::HasNoActiveConns{true}, d::VideoConnCount{18446744073709551615u},
      d::RemoveTrustedDevices{{Bytes{1, 2}}}, d::FileTransferLog{{"a", "\xc3\xa9"}},
  };
  for (const auto& v : values) {
    const std::string t = encode_data(v);
    auto direct = decode_data(t);
    ASSERT_TRUE(direct) << t;
    EXPECT_EQ(*direct, v) << t;
    const std::string name = "\"" + std::string(kind_name(v)) + "\"";
    // The slicing relies on the writer putting "c" last with no space around it. For
    // {"t":"ClickTime","c":-5} cpos is 16 and the size 24, so the payload starts at 21 and has 24
    // - 16 - 6 = 2 characters, "-5".
    auto cpos = t.find(",\"c\":");
    // A message written without "c", as a unit kind can be, has no payload to move, so the direct
    // round trip is its whole check.
    if (cpos == std::string::npos) continue;
    const std::string payload = t.substr(cpos + 5, t.size() - cpos - 6);
    auto cfirst = decode_data("{\"c\":" + payload + ",\"t\":" + name + "}");
    ASSERT_TRUE(cfirst) << t;
    EXPECT_EQ(*cfirst, v);
    auto array = decode_data("[" + name + "," + payload + "]");
    ASSERT_TRUE(array) << t;
    EXPECT_EQ(*array, v);
  }
}

}  // namespace
