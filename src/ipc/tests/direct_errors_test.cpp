// Refusals of the payload readers with their exact texts and positions, on the
// direct path ("t" first), and the same message with "c" first: the same value
// or the same text, except where a buffered value reads differently.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/de/payloads.hpp"
#include "ipc/testing/rewrite.hpp"

namespace {

using namespace ipc;
namespace d = ipc::data;

// One frame with what both paths must make of it. TextsAndPositions uses message, line and column;
// BufferedPathAgrees uses message and, where it is set, buffered. A new row is therefore checked
// on both paths, and needs `buffered` only when the two answers differ.
struct ErrRow {
  std::string frame;
  std::string message;  // empty: the frame decodes
  std::size_t line = 0, column = 0;  // 0: not checked
  // The text with "c" first where it differs; "-" when that form decodes.
  std::optional<std::string> buffered = std::nullopt;
};

// The order is part of the expected text and also numbers the buttons from 0: `Back` is 3, the
// value DecodedValues checks.
const std::string kButtons =
    "one of `Left`, `Middle`, `Right`, `Back`, `Forward`, `ScrollUp`, `ScrollDown`, "
    "`ScrollLeft`, `ScrollRight`";
// Eighteen names, numbered from 0 by their place. A buffered value may give the number in place of
// the name, so 1 stands for `ReadDir` and 6 for `CancelWrite`, and 18 is the first number out of
// range.
const std::string kFsList =
    "one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, `CreateDir`, `NewWrite`, "
    "`CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, `CheckDigest`, "
    "`SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`";

// Puts a mouse payload behind 17 characters of outer text, which every column in these rows
// includes. For `{"t":"MoveTo","c":[10]}` the inner text before the array takes 18 more and the
// array 4, so its closing bracket is column 17 + 18 + 4 = 39, where the missing second element is
// noticed. Changing this prefix shifts all those columns.
std::string mouse(const std::string& m) { return R"({"t":"Mouse","c":)" + m + "}"; }
// Keys go through KeyDown. A key without data is a bare string and one with data an object with a
// single key, so `"Layout"` alone and `{"Raw":1,"Alt":null}` are both refused.
std::string key(const std::string& k) {
  return R"({"t":"Keyboard","c":{"t":"KeyDown","c":)" + k + "}}";
}
// Resolution takes its fields in any order and skips unknown ones such as `zz`, but it must be an
// object: the array `[1,2,3,4]` is refused.
std::string res(const std::string& r) {
  return R"({"t":"Control","c":{"t":"Resolution","c":)" + r + "}}";
}
// Unlike Resolution, the cursor is accepted both as an object and as an array of its five values
// in order. A stray "t" inside the object is skipped like any unknown key.
std::string wbc(const std::string& c) {
  return R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":)" + c + "}]}";
}
std::string pse(const std::string& p) { return R"({"t":"DataPortableService","c":)" + p + "}"; }
// The other fields are fixed and valid, so a refusal can only come from `result`. That must be an
// object with exactly one key, `Ok` or `Err`; a second key is refused even when both are known.
std::string rji(const std::string& r) {
  return R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" +
         r + "}}";
}
std::string fs(const std::string& f) { return R"({"t":"FS","c":)" + f + "}"; }
// Built on fs(), with `files` in the middle of the object and valid fields on both sides. Each
// file is a pair, so `["a",1]` fails on its first element: the string "a" stands where a pair is
// expected.
std::string nw(const std::string& files) {
  return fs(R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":)" + files +
            R"(,"overwrite_detection":true,"total_size":3,"conn_id":4}})");
}

// The text names the first fault the reader meets, so the order of checks shows in the rows. An
// empty ReadDir object reports `dir` and not `include_hidden`. `{"Off":null,"x":1}` reports the
// unknown name before the extra key, while `{"OffByPeer":null,"x":1}` gets past the name and fails
// on the key. Numbers are judged by how they are written: `7e0` counts as floating point 7.0 and
// is no u32, and `-0` becomes -0.0 and is no i32. Limits are tried on both sides, as with 65535
// and 65536 for u16.
std::vector<ErrRow> rows() {
  return {
      // Input and control payloads.
      {mouse(R"({"t":"MoveTo","c":[10,20]})"), ""},
      {mouse(R"({"t":{"MoveTo":null},"c":[10,20]})"), ""},
      {mouse(R"({"t":"MoveTo","c":[10]})"),
       "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements", 1, 39},
      {mouse(R"({"t":"MoveTo","c":[10,20,30]})"), "trailing characters", 1, 42,
       "invalid length 3, expected tuple variant DataMouse::MoveTo with 2 elements"},
      {mouse(R"({"t":"MoveTo","c":{"a":1}})"),
       "invalid type: map, expected tuple variant DataMouse::MoveTo", 1, 36},
      {mouse(R"({"t":"MoveRelative","c":[]})"),
       "invalid length 0, expected tuple variant DataMouse::MoveRelative with 2 elements"},
      {mouse(R"({"t":"Refresh"})"), ""},
      {mouse(R"({"t":"Refresh","c":null})"), ""},
      {mouse(R"({"t":"Refresh","c":{}})"),
       "invalid type: map, expected unit variant DataMouse::Refresh"},
      {mouse(R"({"t":"ScrollY","c":2147483648})"),
       "invalid value: integer `2147483648`, expected i32", 1, 37},
      {mouse(R"({"t":"Down","c":"Back"})"), ""},
      {mouse(R"({"t":"Down","c":"back"})"), "unknown variant `back`, expected " + kButtons, 1, 34},
      {mouse(R"({"t":"Down","c":5})"), "expected value"},
      {key(R"("F10")"), ""},
      {key(R"({"Layout":"a"})"), ""},
      {key(R"({"Layout":"ab"})"), "invalid value: string \"ab\", expected a character"},
      {key(R"({"Layout":""})"), "invalid value: string \"\", expected a character"},
      {key(R"("Layout")"), "invalid type: unit variant, expected newtype variant"},
      {key(R"({"Raw":65535})"), ""},
      {key(R"({"Raw":65536})"), "invalid value: integer `65536`, expected u16"},
      {key(R"({"Raw":1,"Alt":null})"), "expected value"},
      {key(R"({"Alt":1})"), "invalid type: integer `1`, expected unit"},
      {key(R"(7)"), "expected value"},
      {res(R"({"maxy":4,"minx":1,"maxx":2,"miny":3,"zz":[{}]})"), ""},
      {res(R"({"minx":1,"miny":3,"maxy":4})"), "missing field `maxx`"},
      {res(R"({"minx":1,"minx":1,"maxx":2,"miny":3,"maxy":4})"), "duplicate field `minx`"},
      {res(R"([1,2,3,4])"), "invalid type: sequence, expected struct variant DataControl::Resolution"},
      {res(R"(null)"), "invalid type: unit value, expected struct variant DataControl::Resolution"},
      {R"({"t":"Keyboard","c":{"t":1,"c":"Alt"}})", "expected value"},
      {R"({"t":"Keyboard","c":{"t":"Keydown","c":"Alt"}})",
       "unknown variant `Keydown`, expected one of `Sequence`, `KeyDown`, `KeyUp`, `KeyClick`, "
       "`GetKeyState`"},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyStat","c":true}})",
       "unknown variant `GetKeyStat`, expected `GetKeyState`"},
      {R"({"t":"Control","c":{"t":"X","c":{}}})", "unknown variant `X`, expected `Resolution`"},
      // Service, privacy and whiteboard payloads.
      {wbc(R"({"t":"Cursor","x":1,"y":2,"argb":3,"btns":4,"text":"k"})"), ""},
      {wbc(R"({"x":1,"y":2,"argb":3,"btns":4,"text":"k"})"), ""},
      {wbc(R"([1,2,3,4,"k"])"), ""},
      {wbc(R"({"x":1,"y":2,"argb":3,"text":"k"})"), "missing field `btns`"},
      {wbc(R"({"x":1,"x":1,"y":2,"argb":3,"btns":4,"text":"k"})"), "duplicate field `x`"},
      {wbc(R"([1,2,3,4])"), "invalid length 4, expected struct Cursor with 5 elements"},
      {wbc(R"([1,2,3,4,"k",6])"), "trailing characters", 0, 0,
       "invalid length 6, expected struct Cursor with 5 elements"},
      {wbc(R"([1,2,-1,4,"k"])"), "invalid value: integer `-1`, expected u32"},
      {wbc(R"([1,2,7.0,4,"k"])"), "invalid type: floating point `7.0`, expected u32"},
      {wbc(R"([1,2,7e0,4,"k"])"), "invalid type: floating point `7.0`, expected u32"},
      {wbc(R"([1,2,4294967296,4,"k"])"), "invalid value: integer `4294967296`, expected u32"},
      {wbc(R"("k")"), "invalid type: string \"k\", expected struct Cursor"},
      {R"({"t":"Whiteboard","c":["w",{"t":"Clear","c":[]}]})",
       "invalid type: sequence, expected unit variant CustomEvent::Clear"},
      {pse(R"({"t":"Mouse","c":[[1],2,"t",3,true,false]})"), ""},
      {pse(R"({"t":"Mouse","c":["ab",2,"t",3,true,false]})"),
       "invalid type: string \"ab\", expected a sequence"},
      {pse(R"({"t":"Mouse","c":[[1],2,"t",3,true]})"), "invalid length 5, expected a tuple of size 6"},
      {pse(R"({"t":"Pointer","c":{}})"), "invalid type: map, expected a tuple of size 2"},
      {pse(R"({"t":"ConnCount","c":-3})"), "invalid value: integer `-3`, expected usize"},
      {pse(R"({"t":"Key","c":[1,]})"), "trailing comma"},
      {pse(R"({"t":"Ping","c":0})"),
       "invalid type: integer `0`, expected unit variant DataPortableService::Ping"},
      {pse(R"({"t":"AuthResult","c":1})"), "invalid type: integer `1`, expected a boolean"},
      {pse(R"({"t":"AuthToken","c":true})"), "invalid type: boolean `true`, expected a string"},
      {pse(R"({"t":"Pong","c":nul})"), "expected ident"},
      {pse(R"({"t":"ping"})"),
       "unknown variant `ping`, expected one of `Ping`, `Pong`, `AuthToken`, `AuthResult`, "
       "`ConnCount`, `Mouse`, `Pointer`, `Key`, `RequestStart`, `WillClose`, `CmShowElevation`"},
      {rji(R"({"Ok":[1,2]})"), ""},
      {rji(R"({"Err":"e"})"), ""},
      {rji(R"("Ok")"), "invalid type: unit variant, expected newtype variant"},
      {rji(R"({"ok":[]})"), "unknown variant `ok`, expected `Ok` or `Err`"},
      {rji(R"({"Ok":[],"Err":""})"), "expected value"},
      {rji(R"(5)"), "expected value"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"Off"},""]})",
       "unknown variant `Off`, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown`"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":{"Off":null,"x":1}},""]})",
       "unknown variant `Off`, expected one of `OffSucceeded`, `OffByPeer`, `OffUnknown`"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":{"OffByPeer":null,"x":1}},""]})", "expected value"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":{}},""]})", "expected value"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"}]})",
       "invalid length 2, expected a tuple of size 3"},
      {R"({"t":"PrivacyModeState","c":[1,{"t":{"OffByPeer":1}},""]})",
       "invalid type: integer `1`, expected unit"},
      // File-system requests.
      {fs(R"({"t":"ReadDir","c":{"dir":"d"}})"), "missing field `include_hidden`"},
      {fs(R"({"t":"ReadDir","c":{}})"), "missing field `dir`"},
      {fs(R"({"t":"ReadDir","c":{"dir":"d","dir":"d","include_hidden":true}})"),
       "duplicate field `dir`"},
      {fs(R"({"t":"ReadDir","c":["d",true]})"),
       "invalid type: sequence, expected struct variant FS::ReadDir"},
      {fs(R"({"t":"ReadDir","c":7})"), "invalid type: integer `7`, expected struct variant FS::ReadDir"},
      {fs(R"({"t":"readDir","c":{}})"), "unknown variant `readDir`, expected " + kFsList},
      {fs(R"({"t":1,"c":{}})"), "expected value"},
      {fs(R"({"t":"ReadDir"})"), "missing field `c`"},
      {fs(R"({"c":{}})"), "missing field `t`"},
      {fs(R"({"t":"ReadDir","t":"ReadDir","c":{}})"), "duplicate field `t`"},
      {fs(R"(["ReadDir"])"), "invalid length 1, expected adjacently tagged enum FS"},
      {fs(R"("ReadDir")"), "invalid type: string \"ReadDir\", expected adjacently tagged enum FS"},
      {fs(R"([1,{"dir":"d","include_hidden":true}])"),
       "invalid type: integer `1`, expected variant identifier", 0, 0, "-"},
      {fs(R"([18,{"dir":"d","include_hidden":true}])"),
       "invalid type: integer `18`, expected variant identifier", 0, 0,
       "invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {fs(R"({"t":{"CancelWrite":null},"c":{"id":7}})"), ""},
      {fs(R"({"t":{"CancelWrite":0},"c":{"id":7}})"), "invalid type: integer `0`, expected unit"},
      {fs(R"({"t":{"CancelWrite":{}},"c":{"id":7}})"), "invalid type: map, expected unit", 0, 0,
       "-"},
      {fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[104,105],"compressed":false}})"), ""},
      {fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"hi","compressed":false}})"), ""},
      {fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[256],"compressed":false}})"),
       "invalid value: integer `256`, expected u8"},
      {fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":true,"compressed":false}})"),
       "invalid type: boolean `true`, expected byte array"},
      {fs(R"({"t":"SendConfirm","c":[1,2,3]})"), ""},
      {fs(R"({"t":"SendConfirm","c":"abc"})"), "invalid type: string \"abc\", expected a sequence"},
      {nw(R"([["a",1],["b",2]])"), ""},
      {nw(R"(["a",1])"), "invalid type: string \"a\", expected a tuple of size 2"},
      {nw(R"([["a"]])"), "invalid length 1, expected a tuple of size 2"},
      {nw(R"([["a",1,2]])"), "trailing characters", 0, 0, "invalid length 3, expected a tuple of size 2"},
      {nw(R"([["a",1,]])"), "trailing comma", 0, 0, "-"},
      {nw(R"({})"), "invalid type: map, expected a sequence"},
      {fs(R"({"t":"CancelWrite","c":{"id":2147483648}})"),
       "invalid value: integer `2147483648`, expected i32"},
      {fs(R"({"t":"CancelWrite","c":{"id":1.5}})"), "invalid type: floating point `1.5`, expected i32"},
      {fs(R"({"t":"CancelWrite","c":{"id":-0}})"), "invalid type: floating point `-0.0`, expected i32"},
      {fs(R"({"t":"CancelWrite","c":{"id":1,}})"), "trailing comma"},
      {fs(R"({"t":"CancelWrite","c":{"id":1 "x":2}})"), "expected `,` or `}`"},
      {fs(R"({"t":"CancelWrite","c":{"id" 1}})"), "expected `:`"},
      {fs(R"({"t":"CancelWrite","c":{1:1}})"), "key must be a string"},
      {fs(R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":-1,"last_modified":0,"is_upload":true,"is_resume":true}})"),
       "invalid value: integer `-1`, expected u64"},
      {fs(R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}})"),
       "invalid value: integer `4294967296`, expected u32"},
      // Positions on later lines, and the end of the text.
      {"{\"t\":\"FS\",\n\"c\":{\"t\":\"CancelWrite\",\n  \"c\":{\"id\":true}}}",
       "invalid type: boolean `true`, expected i32", 3, 13},
      {R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":1)", "EOF while parsing an object", 1, 45},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,)", "EOF while parsing a value", 1, 39},
  };
}

TEST(IpcDirectErrors, TextsAndPositions) {
  for (const auto& row : rows()) {
    // The result holds either the decoded data or the text of the refusal with its line and
    // column, both counted from 1. The position is that of the character where reading stopped.
    // For a text that ends early it is one past the end: 44 characters give column 45.
    const auto got = de::decode_data_reason(row.frame);
    if (row.message.empty()) {
      // EXPECT and not ASSERT, so one bad row does not hide the rows after it. Each message prints
      // the frame, because a loop over a table gives no other hint of which row failed.
      EXPECT_TRUE(got.data) << row.frame << ": " << got.message;
      continue;
    }
    EXPECT_FALSE(got.data) << row.frame;
    EXPECT_EQ(got.message, row.message) << row.frame;
    // Rows that leave the line at 0 have only their text compared.
    if (row.line) {
      EXPECT_EQ(got.line, row.line) << row.frame;
      EXPECT_EQ(got.column, row.column) << row.frame;
    }
  }
}

// The same frames with the outer "c" first: the payload is read from a buffered
// value and gives the same value or text, except where the row says otherwise.
TEST(IpcDirectErrors, BufferedPathAgrees) {
  for (const auto& row : rows()) {
    // Moves the outer "c" ahead of "t". The reader then meets the payload before it knows its
    // kind, and has to hold it as a generic value until the kind is read.
    auto flipped = ipc::testing::c_first(row.frame, false);
    if (!flipped) continue;  // not JSON: nothing to buffer
    const auto direct = de::decode_data_reason(row.frame);
    const auto buffered = de::decode_data_reason(*flipped);
    // For these rows the held value is accepted though the text is refused.
    // `[1,{"dir":"d","include_hidden":true}]` is one: read directly, the kind must be a name, but
    // from a held value the number 1 passes as the place of `ReadDir`.
    if (row.buffered && *row.buffered == "-") {
      EXPECT_TRUE(buffered.data) << *flipped << ": " << buffered.message;
      continue;
    }
    if (direct.data) {
      // ASSERT here, since the next line reads the value and must not run without one.
      ASSERT_TRUE(buffered.data) << *flipped << ": " << buffered.message;
      EXPECT_EQ(*buffered.data, *direct.data) << *flipped;
      continue;
    }
    EXPECT_FALSE(buffered.data) << *flipped;
    // Falls back to the direct text unless the row gives its own. For `[10,20,30]` the direct
    // reader has its two elements, wants a closing bracket and says "trailing characters". The
    // held array is already complete, so its real length is known and the text becomes "invalid
    // length 3".
    EXPECT_EQ(buffered.message, row.buffered.value_or(row.message)) << *flipped;
    // A held value no longer knows where in the text it stood, so these refusals carry no position
    // and the line stays 0.
    EXPECT_EQ(buffered.line, 0u) << *flipped;
  }
}

// Values the readers build, beyond accept and refuse.
TEST(IpcDirectErrors, DecodedValues) {
  // Decodes a frame that must be valid. On failure it records the refusal and returns a default
  // Data, so the comparisons after it still run and nothing reads an empty optional.
  auto one = [](const std::string& f) {
    auto r = de::decode_data_reason(f);
    EXPECT_TRUE(r.data) << f << ": " << r.message;
    return r.data.value_or(Data{});
  };
  // The casts pin the numeric values of the enumerators, which comparing by name would not. F10 is
  // 10 and F2 is 13, so the keys do not follow their numbers, and sorting the enum that way would
  // break these two lines.
  EXPECT_EQ(one(key(R"("F10")")), Data{d::Keyboard{keyboard::KeyDown{static_cast<KeyName>(10)}}});
  EXPECT_EQ(one(key(R"("F2")")), Data{d::Keyboard{keyboard::KeyDown{static_cast<KeyName>(13)}}});
  EXPECT_EQ(one(mouse(R"({"t":"Down","c":"Back"})")),
            Data{d::Mouse{mouse::Down{static_cast<MouseButton>(3)}}});
  auto cursor_of = [&](const std::string& c) {
    auto d = one(wbc(c));
    // The `d` before `::` is the namespace alias, as a lookup there passes over variables, while
    // the `d` in parentheses is the local value. std::get throws if the frame decoded to another
    // kind.
    return std::get<custom_event::CursorEvent>(std::get<d::Whiteboard>(d).c.second).c;
  };
  EXPECT_EQ(cursor_of(R"([3,16777217,0,0,""])").x, 3.0f);
  // 16777217 is 2^24 + 1. Floats of that size are 2 apart, so it lies midway between 16777216 and
  // 16777218 and goes to the one with the even mantissa, 16777216.
  EXPECT_EQ(cursor_of(R"([3,16777217,0,0,""])").y, 16777216.0f);
  // 1e39 is above the largest float, about 3.4e38. The reader does not refuse it as it does an
  // integer out of range, but gives infinity with the sign kept.
  EXPECT_EQ(cursor_of(R"([1e39,-1e39,0,0,""])").x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(cursor_of(R"([1e39,-1e39,0,0,""])").y, -std::numeric_limits<float>::infinity());
  // Written with eight digits, the largest float must come back as itself and not tip over into
  // infinity.
  EXPECT_EQ(cursor_of(R"([3.4028235e38,0,0,0,""])").x, std::numeric_limits<float>::max());
  // Half a step above the largest float rounds to even: infinity.
  EXPECT_EQ(cursor_of(R"([3.4028235677973366e38,0,0,0,""])").x,
            std::numeric_limits<float>::infinity());
  EXPECT_EQ(one(pse(R"({"t":"ConnCount","c":3})")),
            Data{d::DataPortableService{portable::ConnCount{3}}});
  // A string is accepted where bytes are expected and stands for its characters: 104 and 105 are
  // "h" and "i".
  EXPECT_EQ(one(fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"hi","compressed":false}})")),
            one(fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[104,105],"compressed":false}})")));
}

// The nested types read on their own, from the text and from a buffered value.
TEST(IpcDirectErrors, NestedTypesOnTheirOwn) {
  // With "c" first inside the object, the reader has to hold `{"id":7}` until it finds the kind.
  // This is the same case as in BufferedPathAgrees, one level further in.
  const std::string fs_text = R"({"c":{"id":7},"t":"CancelWrite"})";
  de::Reader r(fs_text);
  EXPECT_EQ(de::fs_payload_from_text(r), ipc::FS{fs::CancelWrite{7}});
  // The reader must stop right after the closing brace. Stopping earlier would leave text behind
  // for whoever reads on from the same Reader.
  EXPECT_EQ(r.pos(), fs_text.size());
  // A payload may also be an array of kind and content. From a held value the kind can be a
  // number, here 6 for `CancelWrite`.
  EXPECT_EQ(de::fs_payload(*de::parse_buffered(R"([6,{"id":7}])")), ipc::FS{fs::CancelWrite{7}});
  // Read from text, the array form needs the kind by name. The button is written in its longer
  // form, an object whose value must be null.
  de::Reader m(R"(["Down",{"Back":null}])");
  EXPECT_EQ(de::visit_mouse(m), DataMouse{mouse::Down{MouseButton::Back}});
  // The held form is looser in two ways: 2 is taken for `Down`, and an empty object passes where
  // the text reader insists on null. The `CancelWrite` row with `{}` shows the same difference.
  EXPECT_EQ(de::mouse_payload(*de::parse_buffered(R"([2,{"Back":{}}])")),
            DataMouse{mouse::Down{MouseButton::Back}});
  EXPECT_EQ(de::key_from_buffer(*de::parse_buffered(R"({"Raw":9})")), Key{KeyRaw{9}});
  EXPECT_EQ(de::mouse_button_from_buffer(*de::parse_buffered(R"("ScrollUp")")),
            MouseButton::ScrollUp);
  de::Reader k(R"({"t":"GetKeyState","c":false})");
  EXPECT_EQ(de::visit_keyboard_response(k),
            DataKeyboardResponse{keyboard_response::GetKeyState{false}});
  de::Reader bad(R"(["Down","Nope"])");
  // Called on their own, the readers signal a refusal by throwing. decode_data_reason instead
  // reports one through its result, which is why no other test here expects an exception.
  EXPECT_THROW(de::visit_mouse(bad), de::Refusal);
}

// Opening a container with one unit of the budget left fails: here a nested
// "c" that comes first is buffered inside the FS object (two units taken).
TEST(IpcDirectErrors, NestingBudget) {
  // Builds a SendConfirm whose content is `arrays` nested empty arrays, placed ahead of the kind
  // so that it must be held first. The depth of the whole frame is arrays + 2.
  auto frame = [](int arrays) {
    return R"({"t":"FS","c":{"c":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           R"(,"t":"SendConfirm"}})";
  };
  // The two results fit a budget of 128. After the two objects, 126 units remain. The 125th array
  // opens with 2 left and passes, so the frame is held whole and fails only later, because
  // SendConfirm wants bytes and its first element is an array. The 126th would open with 1 left
  // and is refused while the content is still being read.
  EXPECT_EQ(de::decode_data_reason(frame(125)).message, "invalid type: sequence, expected u8");
  EXPECT_EQ(de::decode_data_reason(frame(126)).message, "recursion limit exceeded");
  // A single array is the content itself, with no elements, and an empty list of bytes is valid.
  // This shows that the shape of the frame is accepted and only the depth makes the others fail.
  EXPECT_EQ(de::decode_data_reason(frame(1)).data,
            std::optional<Data>(d::FS{fs::SendConfirm{{}}}));
}

}  // namespace
