// The nested types of Data in every envelope order: the control enums, the
// input types and FS. Rows marked Buffered decode only when the message's "c"
// comes before its "t".

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "payload_table.hpp"

namespace {

using namespace ipc;
using ipc::testing::Path;
using ipc::testing::PayloadRow;
namespace d = ipc::data;
// Marks the rows that give a variant by its index, as in [9,null], or name it in a one-key object
// holding {}, as in {"t":{"Refresh":{}}}. With "t" ahead of "c" in the message these same texts
// must be refused.
constexpr auto B = Path::Buffered;
const std::nullopt_t no = std::nullopt;

Data wb(std::string t, CustomEvent e) { return d::Whiteboard{{std::move(t), std::move(e)}}; }
// Expects the pair's string to be "w", so a row compared with cur has to spell ["w",...]. The
// arguments follow the order of the array form: [1,2,3,4,"k"] is cur(1, 2, 3, 4, "k").
Data cur(float x, float y, std::uint32_t argb, std::int32_t btns, std::string text) {
  return wb("w", custom_event::CursorEvent{Cursor{x, y, argb, btns, std::move(text)}});
}
// argb is spliced in as raw text, so a row can try tokens no std::uint32_t could produce, such as
// -1, -0 or 1.0. extra goes ahead of the fields and has to bring its own trailing comma: "x":1,
// gives an object with "x" twice, which is refused.
std::string cursor_obj(const std::string& argb, const std::string& extra = "") {
  return R"(["w",{"t":"Cursor","c":{)" + extra + R"("x":1,"y":2,"argb":)" + argb +
         R"(,"btns":4,"text":"k"}}])";
}
Data ps(DataPortableService v) { return d::DataPortableService{std::move(v)}; }
// The third element is fixed at "x", so accepted rows must end in it; n is 3 in the rows below and
// just has to come back unchanged.
Data pm(std::int32_t n, PrivacyModeState s) { return d::PrivacyModeState{{n, s, "x"}}; }

// Nested enums obey the same envelope rules as the message: "t" and "c" in either order or a
// two-element array, null or nothing for a unit variant, no repeated "t" or "c". A bare string
// such as "Ping" is not enough. Payload shapes differ, though: Cursor is taken as an object or as
// an array of exactly five, while Resolution must be an object.
TEST(IpcControlEnums, EdgeTable) {
  // 1e39 is a valid double but exceeds the largest float, about 3.4e38, so a float coordinate
  // takes it as infinity and the row is accepted; the sign is kept, as -1e39 shows.
  const float inf = std::numeric_limits<float>::infinity();
  // Inside a Cursor object "t" is an ordinary unknown key, so "t":"Clear" there is skipped and
  // does not change the variant. The integer limits are tried from both sides: 4294967295 passes
  // as argb and 4294967296 does not, -2147483648 passes as btns and 2147483648 does not. An index
  // works as a variant in the array form alone: [1,null] stands for OffByPeer in a buffered
  // payload, but {"t":2} is refused, and so is [3,null].
  const std::vector<PayloadRow> rows = {
      // Whiteboard and CustomEvent.
      {"Whiteboard", R"(["w",{"t":"Clear"}])", wb("w", custom_event::Clear{})},
      {"Whiteboard", R"(["w",{"t":"Clear","c":null}])", wb("w", custom_event::Clear{})},
      {"Whiteboard", R"(["w",{"c":null,"t":"Exit"}])", wb("w", custom_event::Exit{})},
      {"Whiteboard", R"(["w",["Clear",null]])", wb("w", custom_event::Clear{})},
      {"Whiteboard", R"(["w",["Clear"]])", no},
      {"Whiteboard", R"(["w",{"t":"Exit","c":{}}])", no},
      {"Whiteboard", R"(["w",{"t":"Exit","c":[]}])", no},
      {"Whiteboard", R"(["w","Exit"])", no},
      {"Whiteboard", R"(["w",{"t":"Cursor"}])", no},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":[1,2,3,4,"k"]}])", cur(1, 2, 3, 4, "k")},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":[1,2,3,4]}])", no},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":[1,2,3,4,"k",6]}])", no},
      {"Whiteboard", cursor_obj("3"), cur(1, 2, 3, 4, "k")},
      {"Whiteboard", cursor_obj("3", R"("t":"Clear",)"), cur(1, 2, 3, 4, "k")},
      {"Whiteboard", cursor_obj("3", R"("t":5,"q":[{}],)"), cur(1, 2, 3, 4, "k")},
      {"Whiteboard", cursor_obj("3", R"("x":1,)"), no},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"text":"k"}}])", no},
      {"Whiteboard", cursor_obj("4294967295"), cur(1, 2, 4294967295u, 4, "k")},
      {"Whiteboard", cursor_obj("4294967296"), no},
      {"Whiteboard", cursor_obj("-1"), no},
      {"Whiteboard", cursor_obj("-0"), no},
      {"Whiteboard", cursor_obj("1.0"), no},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":[7,1e39,0,-2147483648,""]}])",
       cur(7.0f, inf, 0, -2147483648, "")},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":[-1e39,0.5,0,2147483648,""]}])", no},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":[-1e39,0.5,0,0,""]}])", cur(-inf, 0.5f, 0, 0, "")},
      {"Whiteboard", R"(["w",{"t":"Cursor","c":"k"}])", no},
      {"Whiteboard", R"(["w",{"t":"Clear"},1])", no},
      {"Whiteboard", R"(["w"])", no},
      {"Whiteboard", R"([1,{"t":"Clear"}])", no},
      // DataPortableService.
      {"DataPortableService", R"({"t":"ConnCount"})", ps(portable::ConnCount{})},
      {"DataPortableService", R"({"t":"ConnCount","c":null})", ps(portable::ConnCount{})},
      {"DataPortableService", R"({"t":"ConnCount","c":5})", ps(portable::ConnCount{5})},
      {"DataPortableService", R"({"t":"ConnCount","c":-5})", no},
      {"DataPortableService", R"({"t":"Ping"})", ps(portable::Ping{})},
      {"DataPortableService", R"({"t":"Ping","c":false})", no},
      {"DataPortableService", R"({"t":"AuthToken","c":"tok"})", ps(portable::AuthToken{"tok"})},
      {"DataPortableService", R"({"t":"AuthToken"})", no},
      {"DataPortableService", R"({"t":"AuthResult","c":true})", ps(portable::AuthResult{true})},
      {"DataPortableService", R"({"t":"AuthResult","c":1})", no},
      {"DataPortableService", R"({"t":"Mouse","c":[[1,2],-3,"m",7,true,false]})",
       ps(portable::Mouse{{{1, 2}, -3, "m", 7, true, false}})},
      {"DataPortableService", R"({"t":"Mouse","c":[[1,2],-3,"m",7,true]})", no},
      {"DataPortableService", R"({"t":"Mouse","c":["ab",-3,"m",7,true,false]})", no},
      {"DataPortableService", R"({"t":"Pointer","c":[[],5]})", ps(portable::Pointer{{{}, 5}})},
      {"DataPortableService", R"({"t":"Pointer","c":[[],5,6]})", no},
      {"DataPortableService", R"({"t":"Key","c":[0,255]})", ps(portable::Key{{0, 255}})},
      {"DataPortableService", R"({"t":"Key","c":[256]})", no},
      {"DataPortableService", R"({"t":"Key","c":"ab"})", no},
      {"DataPortableService", R"({"t":"CmShowElevation","c":false})",
       ps(portable::CmShowElevation{false})},
      {"DataPortableService", R"(["WillClose",null])", ps(portable::WillClose{})},
      {"DataPortableService", R"([9,null])", ps(portable::WillClose{}), B},
      {"DataPortableService", R"([11,null])", no},
      {"DataPortableService", R"("Ping")", no},
      // Control.
      {"Control", R"({"t":"Resolution","c":{"maxy":1079,"minx":0,"maxx":1919,"miny":0,"q":1}})",
       Data{d::Control{control::Resolution{0, 1919, 0, 1079}}}},
      {"Control", R"({"t":"Resolution","c":[0,1919,0,1079]})", no},
      {"Control", R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0}})", no},
      {"Control", R"({"t":"Resolution"})", no},
      {"Control", R"({"t":"resolution","c":{"minx":0,"maxx":1,"miny":0,"maxy":1}})", no},
      {"Control", R"([0,{"minx":0,"maxx":1,"miny":0,"maxy":1}])",
       Data{d::Control{control::Resolution{0, 1, 0, 1}}}, B},
      // PrivacyModeState.
      {"PrivacyModeState", R"([3,{"t":"OffByPeer"},"x"])", pm(3, PrivacyModeState::OffByPeer)},
      {"PrivacyModeState", R"([3,"OffByPeer","x"])", no},
      {"PrivacyModeState", R"([3,["OffByPeer",null],"x"])", pm(3, PrivacyModeState::OffByPeer)},
      {"PrivacyModeState", R"([3,["OffByPeer"],"x"])", no},
      {"PrivacyModeState", R"([3,{"t":"OffByPeer"}])", no},
      {"PrivacyModeState", R"([3,{"t":"OffByPeer"},"x",4])", no},
      {"PrivacyModeState", R"([3,[1,null],"x"])", pm(3, PrivacyModeState::OffByPeer), B},
      {"PrivacyModeState", R"([3,[3,null],"x"])", no},
      {"PrivacyModeState", R"([3,{"t":{"OffUnknown":null}},"x"])",
       pm(3, PrivacyModeState::OffUnknown)},
      {"PrivacyModeState", R"([3,{"t":{"OffUnknown":{}}},"x"])",
       pm(3, PrivacyModeState::OffUnknown), B},
      {"PrivacyModeState", R"([3,{"t":2},"x"])", no},
      {"PrivacyModeState", R"([3,{"t":"OffByPeer","t":"OffByPeer"},"x"])", no},
      {"PrivacyModeState", R"([3,{"t":"OffByPeer","c":null,"c":null},"x"])", no},
      {"PrivacyModeState", R"([3,{"c":null,"c":null,"t":"OffByPeer"},"x"])", no},
      {"PrivacyModeState", R"([3,{"t":"OffByPeer","c":{}},"x"])", no},
      {"PrivacyModeState", R"([-0,{"t":"OffByPeer"},"x"])", no},
  };
  // Each row holds a kind and its payload text without the message around it; the runner builds
  // the envelopes, so a row is written once for all orders.
  ipc::testing::run_payload_rows(rows);
}

// Shares its name with the namespace ipc::mouse. The using-directive in the test below still finds
// the namespace, as lookup there considers namespace names alone.
Data mouse(DataMouse m) { return d::Mouse{std::move(m)}; }
// keyboard:: is spelled out in the rows that use this, since GetKeyState exists in keyboard and in
// keyboard_response with different contents.
Data kbd(DataKeyboard k) { return d::Keyboard{std::move(k)}; }

// A mouse button is a string or a one-key object with null, matched by exact case: "Left" and
// {"Left":null} are equal, "left" and "LEFT" fail, and an object with two names fails. A key is
// such a name or an object with Layout or Raw, which need their value, so the plain strings
// "Layout" and "Raw" are refused. KeyboardResponse carries a bool, for which 1 and null will not
// do.
TEST(IpcInputTypes, EdgeTable) {
  using namespace mouse;
  const std::vector<PayloadRow> rows = {
      {"Mouse", R"({"t":"Refresh"})", mouse(Refresh{})},
      {"Mouse", R"({"t":"Refresh","c":null})", mouse(Refresh{})},
      {"Mouse", R"({"t":"Refresh","c":0})", no},
      {"Mouse", R"({"t":"Refresh","c":false})", no},
      {"Mouse", R"({"t":"Refresh","c":{}})", no},
      {"Mouse", R"(["Refresh"])", no},
      {"Mouse", R"(["Refresh",null])", mouse(Refresh{})},
      {"Mouse", R"({"t":{"Refresh":{}}})", mouse(Refresh{}), B},
      {"Mouse", R"({"t":{"Refresh":null}})", mouse(Refresh{})},
      {"Mouse", R"({"t":"MoveTo","c":[10,-20]})", mouse(MoveTo{{10, -20}})},
      {"Mouse", R"({"t":"MoveTo","zz":{"t":1,"c":[]},"c":[10,-20]})", mouse(MoveTo{{10, -20}})},
      {"Mouse", R"({"t":"MoveTo","c":[1]})", no},
      {"Mouse", R"({"t":"MoveTo","c":[1,2,3]})", no},
      {"Mouse", R"({"t":"MoveTo","c":[1.0,2]})", no},
      {"Mouse", R"({"t":"MoveTo","c":[2147483648,0]})", no},
      {"Mouse", R"({"t":"MoveTo","c":{"a":1}})", no},
      {"Mouse", R"({"t":"MoveRelative","c":[-2147483648,2147483647]})",
       mouse(MoveRelative{{-2147483648, 2147483647}})},
      {"Mouse", R"([0,[1,2]])", mouse(MoveTo{{1, 2}}), B},
      {"Mouse", R"([8,[1,2]])", no},
      {"Mouse", R"({"t":"ScrollY","c":-3})", mouse(ScrollY{-3})},
      {"Mouse", R"({"t":"ScrollY","c":"3"})", no},
      {"Mouse", R"({"t":"ScrollX"})", no},
      {"Mouse", R"({"t":"Down","c":"Left"})", mouse(Down{MouseButton::Left})},
      {"Mouse", R"({"t":"Down","c":{"Left":null}})", mouse(Down{MouseButton::Left})},
      {"Mouse", R"({"t":"Click","c":"ScrollRight"})", mouse(Click{MouseButton::ScrollRight})},
      {"Mouse", R"({"t":"Up","c":"Back"})", mouse(Up{MouseButton::Back})},
      {"Mouse", R"({"t":"Down","c":"left"})", no},
      {"Mouse", R"({"t":"Down","c":"LEFT"})", no},
      {"Mouse", R"({"t":"Down","c":0})", no},
      {"Mouse", R"({"t":"Down","c":{"Left":null,"Right":null}})", no},
      {"Mouse", R"({"t":"Down","c":{"Left":0}})", no},
      {"Mouse", R"({"t":"Down","c":{}})", no},
      {"Mouse", R"({"t":"Down","c":{"Left":{}}})", mouse(Down{MouseButton::Left}), B},
      {"Mouse", R"({"t":"MoveTo","t":"MoveTo","c":[1,2]})", no},
      {"Mouse", R"({"t":"MoveTo","c":[1,2],"c":[1,2]})", no},
      {"Mouse", R"({"c":[1,2]})", no},
      {"Mouse", R"("Refresh")", no},
      {"Keyboard", R"({"t":"KeyDown","c":"Alt"})", kbd(keyboard::KeyDown{KeyName::Alt})},
      {"Keyboard", R"({"t":"KeyDown","c":"F10"})", kbd(keyboard::KeyDown{KeyName::F10})},
      {"Keyboard", R"({"t":"KeyDown","c":{"RightAlt":null}})",
       kbd(keyboard::KeyDown{KeyName::RightAlt})},
      {"Keyboard", R"({"t":"KeyDown","c":{"Alt":{}}})", kbd(keyboard::KeyDown{KeyName::Alt}), B},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"a"}})", kbd(keyboard::KeyDown{KeyLayout{U'a'}})},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"é"}})", kbd(keyboard::KeyDown{KeyLayout{U'é'}})},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"€"}})", kbd(keyboard::KeyDown{KeyLayout{U'€'}})},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"\ud83d\ude00"}})",
       kbd(keyboard::KeyDown{KeyLayout{U'😀'}})},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":"ab"}})", no},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":""}})", no},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":97}})", no},
      {"Keyboard", R"({"t":"KeyDown","c":{"Layout":null}})", no},
      {"Keyboard", R"({"t":"KeyDown","c":"Layout"})", no},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":0}})", kbd(keyboard::KeyUp{KeyRaw{0}})},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":65535}})", kbd(keyboard::KeyUp{KeyRaw{65535}})},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":65536}})", no},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":-1}})", no},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":1.5}})", no},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":"65"}})", no},
      {"Keyboard", R"({"t":"KeyUp","c":"Raw"})", no},
      {"Keyboard", R"({"t":"KeyUp","c":{"Raw":1,"Alt":null}})", no},
      {"Keyboard", R"({"t":"KeyUp","c":80})", no},
      {"Keyboard", R"({"t":"Sequence","c":""})", kbd(keyboard::Sequence{""})},
      {"Keyboard", R"({"t":"Sequence","c":5})", no},
      {"Keyboard", R"({"t":"GetKeyState","c":"CapsLock"})",
       kbd(keyboard::GetKeyState{KeyName::CapsLock})},
      {"Keyboard", R"({"t":"GetKeyState"})", no},
      {"Keyboard", R"({"t":"keyDown","c":"Alt"})", no},
      {"Keyboard", R"([1,"Alt"])", kbd(keyboard::KeyDown{KeyName::Alt}), B},
      {"Keyboard", R"([5,"Alt"])", no},
      {"KeyboardResponse", R"({"t":"GetKeyState","c":true})",
       Data{d::KeyboardResponse{keyboard_response::GetKeyState{true}}}},
      {"KeyboardResponse", R"({"t":"GetKeyState","c":false})",
       Data{d::KeyboardResponse{keyboard_response::GetKeyState{false}}}},
      {"KeyboardResponse", R"({"t":"GetKeyState","c":1})", no},
      {"KeyboardResponse", R"({"t":"GetKeyState","c":null})", no},
      {"KeyboardResponse", R"({"t":"GetKeyState"})", no},
      {"KeyboardResponse", R"([0,true])", Data{d::KeyboardResponse{keyboard_response::GetKeyState{true}}}, B},
      {"KeyboardResponse", R"([1,true])", no},
  };
  ipc::testing::run_payload_rows(rows);
}

Data fsd(ipc::FS f) { return d::FS{std::move(f)}; }
// A std::string, so rows can join it to raw literals with +. Its two fields must stay in step with
// read_dir in the test, fs::ReadDir{"/d", false}.
const std::string kReadDir = R"({"dir":"/d","include_hidden":false})";
// files and tail are raw JSON text, which lets a row pass a malformed list, misspell
// overwrite_detection or give it a number. tail is a whole member without commas; the body adds
// them on both sides.
std::string new_write(const std::string& files, const std::string& tail = R"("overwrite_detection":true)") {
  return R"({"t":"NewWrite","c":{"path":"/p","id":1,"file_num":2,"files":)" + files + "," +
         tail + R"(,"total_size":3,"conn_id":4}})";
}
// The counterpart of new_write: path "/p", id 1, file_num 2, total_size 3 and conn_id 4 are
// repeated here, so a change to one needs the same change to the other. The numbers differ from
// each other, so two fields swapped while decoding would show.
Data new_write_value(std::vector<fs::FileEntry> files) {
  return fsd(fs::NewWrite{"/p", 1, 2, std::move(files), true, 3, 4});
}

// Most of these requests carry objects: fields may come in any order, unknown ones are skipped,
// and a missing or repeated one refuses the request. ReadDir is refused as the array ["/d",false],
// though Cursor in the first table takes one. SendConfirm differs, as its payload is a byte list
// itself.
TEST(IpcFsRequests, EdgeTable) {
  // Shared by the rows that spell the same request in different ways: "t" or "c" first, array
  // form, one-key name, unknown keys around it. Each must decode to this one value.
  const Data read_dir = fsd(fs::ReadDir{"/d", false});
  // Bytes are read in two ways: data in WriteBlock takes a list of 0 to 255 or a string, "abc"
  // giving 61 62 63 in hex, while SendConfirm takes the list alone. A file is exactly [name,size]
  // with an unsigned size, so ["a",-1] fails. total_size goes up to 18446744073709551615 and
  // offset_blk to 4294967295, while id refuses 2147483648. For variant names, {"CancelWrite":null}
  // passes and {"CancelWrite":0} does not; index 1 is ReadDir, while 18 and -1 are refused.
  const std::vector<PayloadRow> rows = {
      {"FS", R"({"t":"ReadDir","c":)" + kReadDir + "}", read_dir},
      {"FS", R"({"c":)" + kReadDir + R"(,"t":"ReadDir"})", read_dir},
      {"FS", R"(["ReadDir",{"include_hidden":false,"dir":"/d"}])", read_dir},
      {"FS", R"({"t":{"ReadDir":null},"c":)" + kReadDir + "}", read_dir},
      {"FS", R"({"a":1,"t":"ReadDir","b":[{}],"c":)" + kReadDir + R"(,"z":null})", read_dir},
      {"FS", R"({"t":"ReadDir"})", no},
      {"FS", R"(["ReadDir"])", no},
      {"FS", R"({"t":"ReadDir","c":null})", no},
      {"FS", R"({"t":"readdir","c":)" + kReadDir + "}", no},
      {"FS", R"({"t":"ReadDir","c":["/d",false]})", no},
      {"FS", R"({"t":"ReadDir","c":{"dir":"/d"}})", no},
      {"FS", R"({"t":"ReadDir","c":{"dir":"/d","include_hidden":false,"x":[{"a":null}]}})",
       read_dir},
      {"FS", R"({"t":"ReadDir","c":{"dir":"/d","dir":"/d","include_hidden":false}})", no},
      {"FS", R"({"t":"ReadDir","t":"ReadDir","c":)" + kReadDir + "}", no},
      {"FS", R"({"t":"ReadDir","c":)" + kReadDir + R"(,"c":)" + kReadDir + "}", no},
      {"FS", R"({"t":1,"c":)" + kReadDir + "}", no},
      {"FS", R"({"t":{},"c":)" + kReadDir + "}", no},
      {"FS", R"({"t":{"ReadDir":null,"ReadDir":null},"c":)" + kReadDir + "}", no},
      {"FS", R"("ReadDir")", no},
      {"FS", R"([1,)" + kReadDir + "]", read_dir, B},
      {"FS", R"([18,)" + kReadDir + "]", no},
      {"FS", R"([-1,)" + kReadDir + "]", no},
      {"FS", R"({"t":{"ReadDir":{}},"c":)" + kReadDir + "}", read_dir, B},
      {"FS", R"({"t":{"CancelWrite":null},"c":{"id":7}})", fsd(fs::CancelWrite{7})},
      {"FS", R"({"t":{"CancelWrite":0},"c":{"id":7}})", no},
      // File lists.
      {"FS", new_write(R"([["a",10],["b",0]])"), new_write_value({{"a", 10}, {"b", 0}})},
      {"FS", new_write("[]"), new_write_value({})},
      {"FS", new_write(R"([["a"]])"), no},
      {"FS", new_write(R"([["a",1,2]])"), no},
      {"FS", new_write(R"([{"a":1}])"), no},
      {"FS", new_write(R"([["a",-1]])"), no},
      {"FS", new_write(R"(["a",1])"), no},
      {"FS", new_write(R"([[1,"a"]])"), no},
      {"FS", new_write("[]", R"("overwriteDetection":true)"), no},
      {"FS", new_write("[]", R"("overwrite_detection":1)"), no},
      {"FS", R"({"t":"ReadFile","c":{"path":"/p","id":1,"file_num":2,"include_hidden":true,"conn_id":3}})", no},
      {"FS", R"({"t":"ReadFile","c":{"path":"/p","id":1,"file_num":2,"include_hidden":true,"conn_id":3,"overwrite_detection":false}})",
       fsd(fs::ReadFile{"/p", 1, 2, true, 3, false})},
      // Widths.
      {"FS", R"({"t":"NewWrite","c":{"path":"","id":-2147483648,"file_num":0,"files":[],"overwrite_detection":false,"total_size":18446744073709551615,"conn_id":0}})",
       fsd(fs::NewWrite{"", -2147483648, 0, {}, false, 18446744073709551615ULL, 0})},
      {"FS", R"({"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[],"overwrite_detection":false,"total_size":-1,"conn_id":0}})", no},
      {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}})",
       fsd(fs::WriteOffset{1, 2, 4294967295u})},
      {"FS", R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}})", no},
      {"FS", R"({"t":"CancelWrite","c":{"id":2147483648}})", no},
      {"FS", R"({"t":"CancelWrite","c":{"id":1.0}})", no},
      // Byte buffer and byte array.
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[0,255],"compressed":false}})",
       fsd(fs::WriteBlock{1, 2, {0x00, 0xFF}, false})},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"abc","compressed":false}})",
       fsd(fs::WriteBlock{1, 2, {0x61, 0x62, 0x63}, false})},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"","compressed":true}})",
       fsd(fs::WriteBlock{1, 2, {}, true})},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[256],"compressed":false}})", no},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":null,"compressed":false}})", no},
      {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":true,"compressed":false}})", no},
      {"FS", R"({"t":"SendConfirm","c":[1,2,3]})", fsd(fs::SendConfirm{{1, 2, 3}})},
      {"FS", R"({"t":"SendConfirm","c":[]})", fsd(fs::SendConfirm{{}})},
      {"FS", R"({"t":"SendConfirm","c":"abc"})", no},
      {"FS", R"({"t":"SendConfirm","c":{}})", no},
      {"FS", R"({"t":"SendConfirm","c":null})", no},
      {"FS", R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,"is_upload":true,"is_resume":false}})",
       fsd(fs::CheckDigest{1, 2, 3, 4, true, false})},
      {"FS", R"({"t":"Rename","c":{"new_name":"n","path":"p","id":1}})", fsd(fs::Rename{1, "p", "n"})},
      {"FS", R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":3,"conn_id":4}})",
       fsd(fs::SendConfirmForRead{1, 2, true, 3, 4})},
      {"FS", R"({"t":"ReadAllFiles","c":{"path":"p","id":1,"include_hidden":true,"conn_id":4}})",
       fsd(fs::ReadAllFiles{"p", 1, true, 4})},
  };
  // The Rename row gives new_name first while the struct takes id, path and new_name, so it would
  // fail if fields were filled in the order they arrive.
  ipc::testing::run_payload_rows(rows);
}

}  // namespace
