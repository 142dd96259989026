// The exact text of every kind and nested variant, checked against a fixed table
// and against Python's json re-dumping the same text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

#include "ipc/config_pair.hpp"
#include "ipc/data.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace ipc;
namespace d = ipc::data;

// A message and the exact bytes the writer must produce for it. The first test compares the two;
// the Python test takes the text alone.
struct Case {
  Data value;
  std::string text;
};

// Builds a byte list from plain integers, so B({0, 255}) is two bytes. Values have to lie in 0 to
// 255, because the cast keeps just the low eight bits and 256 would turn into 0.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// The table shared by the exact-text test and the Python test. It needs at least one row for each
// kind, or the first test reports the kind by name. Long texts are split into adjacent raw
// strings, which the compiler joins without adding anything, so a break in the source is not a
// break in the expected text.
std::vector<Case> writer_cases() {
  // The limits show that integers are written digit by digit from their own type. Going through a
  // double would lose digits above 2^53, and writing the largest unsigned value as a signed one
  // would give -1 and not 18446744073709551615.
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  // Sets some of the fields and leaves the rest at their defaults. The expected text still lists
  // all 19 members, with the unset flags as false and the empty avatar as "", so a Login is never
  // shortened by leaving out defaults.
  d::Login login;
  login.id = -7;
  login.is_view_camera = true;
  login.peer_id = "p";
  login.name = "n";
  login.avatar = "";
  login.authorized = true;
  login.port_forward = "pf";
  login.from_switch = true;
  // The three data bytes are there to prove that they are not written: the expected text goes from
  // file_num straight to compressed. Whoever sends this message has to carry the bytes by some
  // other route than this text.
  d::FileBlockFromCM block{1, 2, B({9, 9, 9}), true, 3};
  // JSON has no NaN, so x is expected as null. The other members test their own types: 1.5 is
  // exact in binary, 4294967295 is the largest 32-bit unsigned value and would print as -1 if
  // taken as signed, and btns really is -1.
  Cursor nan_cursor{std::numeric_limits<float>::quiet_NaN(), 1.5f, 4294967295u, -1, "a"};
  // A single entry, so the expected text does not depend on the order in which the map is walked.
  StringMap one{{"k", "v"}};
  // Absence has two forms. A kind or variant without payload has no "c" at all, as in
  // {"t":"Close"} or {"t":"Refresh"}, while an empty optional is written as "c":null; an empty
  // string, list or map stays "", [] or {}. Pairs and tuples become arrays. Enumerators differ by
  // type: a key or button is a bare string such as "Alt", a privacy state is wrapped as
  // {"t":"OffByPeer"}. A whole float keeps its fraction, so 2.0f gives 2.0 and not 2.
  return {
      {d::Login{login},
       R"({"t":"Login","c":{"id":-7,"is_file_transfer":false,"is_view_camera":true,)"
       R"("is_terminal":false,"peer_id":"p","name":"n","avatar":"","authorized":true,)"
       R"("port_forward":"pf","keyboard":false,"clipboard":false,"audio":false,"file":false,)"
       R"("file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false,)"
       R"("privacy_mode":false,"from_switch":true}})"},
      {d::ChatMessage{"hi"}, R"({"t":"ChatMessage","c":{"text":"hi"}})"},
      {d::SwitchPermission{"file", true},
       R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})"},
      {d::SystemInfo{std::nullopt}, R"({"t":"SystemInfo","c":null})"},
      {d::SystemInfo{""}, R"({"t":"SystemInfo","c":""})"},
      {d::ClickTime{i64min}, R"({"t":"ClickTime","c":-9223372036854775808})"},
      {d::MouseMoveTime{i64max}, R"({"t":"MouseMoveTime","c":9223372036854775807})"},
      {d::Authorize{}, R"({"t":"Authorize"})"},
      {d::Close{}, R"({"t":"Close"})"},
      {d::UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})"},
      {d::OnlineStatus{std::pair<std::int64_t, bool>{-1, true}},
       R"({"t":"OnlineStatus","c":[-1,true]})"},
      {d::OnlineStatus{std::nullopt}, R"({"t":"OnlineStatus","c":null})"},
      {d::Config{{"id", std::nullopt}}, R"({"t":"Config","c":["id",null]})"},
      {d::Config{{"a", "b"}}, R"({"t":"Config","c":["a","b"]})"},
      {d::Options{StringMap{}}, R"({"t":"Options","c":{}})"},
      {d::Options{one}, R"({"t":"Options","c":{"k":"v"}})"},
      {d::Options{std::nullopt}, R"({"t":"Options","c":null})"},
      {d::NatType{i32min}, R"({"t":"NatType","c":-2147483648})"},
      {d::NatType{std::nullopt}, R"({"t":"NatType","c":null})"},
      {d::ConfirmedKey{std::pair{B({0, 255}), Bytes{}}},
       R"({"t":"ConfirmedKey","c":[[0,255],[]]})"},
      {d::RawMessage{Bytes{}}, R"({"t":"RawMessage","c":[]})"},
      {d::RawMessage{B({0, 9, 10, 99, 100, 255})}, R"({"t":"RawMessage","c":[0,9,10,99,100,255]})"},
      {d::Socks{Socks5Server{"", "", ""}},
       R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
      {d::Socks{std::nullopt}, R"({"t":"Socks","c":null})"},
      {d::FS{fs::ReadEmptyDirs{"/a", true}},
       R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"/a","include_hidden":true}}})"},
      {d::FS{fs::ReadDir{"/b", false}},
       R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/b","include_hidden":false}}})"},
      {d::FS{fs::RemoveDir{"p", 1, true}},
       R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"p","id":1,"recursive":true}}})"},
      {d::FS{fs::RemoveFile{"p", 1, 2}},
       R"({"t":"FS","c":{"t":"RemoveFile","c":{"path":"p","id":1,"file_num":2}}})"},
      {d::FS{fs::CreateDir{"p", -1}},
       R"({"t":"FS","c":{"t":"CreateDir","c":{"path":"p","id":-1}}})"},
      {d::FS{fs::NewWrite{"p", 1, 2, {}, true, u64max, 3}},
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[],)"
       R"("overwrite_detection":true,"total_size":18446744073709551615,"conn_id":3}}})"},
      {d::FS{fs::NewWrite{"p", 1, 2, {{"a", 1}, {"b", 0}}, false, 1, 3}},
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,)"
       R"("files":[["a",1],["b",0]],"overwrite_detection":false,"total_size":1,"conn_id":3}}})"},
      {d::FS{fs::CancelWrite{5}}, R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":5}}})"},
      {d::FS{fs::WriteBlock{1, 2, B({1, 2}), true}},
       R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[1,2],"compressed":true}}})"},
      {d::FS{fs::WriteDone{1, 2}}, R"({"t":"FS","c":{"t":"WriteDone","c":{"id":1,"file_num":2}}})"},
      {d::FS{fs::WriteError{1, 2, "e"}},
       R"({"t":"FS","c":{"t":"WriteError","c":{"id":1,"file_num":2,"err":"e"}}})"},
      {d::FS{fs::WriteOffset{1, 2, 4294967295u}},
       R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}}})"},
      {d::FS{fs::CheckDigest{1, 2, 3, 4, true, false}},
       R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,)"
       R"("last_modified":4,"is_upload":true,"is_resume":false}}})"},
      {d::FS{fs::SendConfirm{B({8, 1})}}, R"({"t":"FS","c":{"t":"SendConfirm","c":[8,1]}})"},
      {d::FS{fs::Rename{1, "p", "q"}},
       R"({"t":"FS","c":{"t":"Rename","c":{"id":1,"path":"p","new_name":"q"}}})"},
      {d::FS{fs::ReadFile{"p", 1, 2, true, 3, false}},
       R"({"t":"FS","c":{"t":"ReadFile","c":{"path":"p","id":1,"file_num":2,)"
       R"("include_hidden":true,"conn_id":3,"overwrite_detection":false}}})"},
      {d::FS{fs::CancelRead{1, 3}}, R"({"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":3}}})"},
      {d::FS{fs::SendConfirmForRead{1, 2, true, 7, 3}},
       R"({"t":"FS","c":{"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,)"
       R"("offset_blk":7,"conn_id":3}}})"},
      {d::FS{fs::ReadAllFiles{"p", 1, false, 3}},
       R"({"t":"FS","c":{"t":"ReadAllFiles","c":{"path":"p","id":1,"include_hidden":false,"conn_id":3}}})"},
      {d::Test{}, R"({"t":"Test"})"},
      {d::SyncConfig{std::nullopt}, R"({"t":"SyncConfig","c":null})"},
      {d::ClipboardFileEnabled{false}, R"({"t":"ClipboardFileEnabled","c":false})"},
      {d::PrivacyModeState{{1, PrivacyModeState::OffSucceeded, "x"}},
       R"({"t":"PrivacyModeState","c":[1,{"t":"OffSucceeded"},"x"]})"},
      {d::PrivacyModeState{{-1, PrivacyModeState::OffByPeer, ""}},
       R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},""]})"},
      {d::PrivacyModeState{{0, PrivacyModeState::OffUnknown, ""}},
       R"({"t":"PrivacyModeState","c":[0,{"t":"OffUnknown"},""]})"},
      {d::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})"},
      {d::Deployed{}, R"({"t":"Deployed"})"},
      {d::Keyboard{keyboard::Sequence{"ab"}},
       R"({"t":"Keyboard","c":{"t":"Sequence","c":"ab"}})"},
      {d::Keyboard{keyboard::KeyDown{KeyName::Alt}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
      {d::Keyboard{keyboard::KeyUp{KeyName::F10}}, R"({"t":"Keyboard","c":{"t":"KeyUp","c":"F10"}})"},
      {d::Keyboard{keyboard::KeyClick{KeyName::F2}},
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":"F2"}})"},
      {d::Keyboard{keyboard::GetKeyState{KeyName::RightAlt}},
       R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"RightAlt"}})"},
      {d::Keyboard{keyboard::KeyDown{KeyLayout{U'\U0001F600'}}},
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}"},
      {d::Keyboard{keyboard::KeyDown{KeyLayout{U'a'}}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"a"}}})"},
      {d::Keyboard{keyboard::KeyDown{KeyRaw{65535}}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65535}}})"},
      {d::KeyboardResponse{keyboard_response::GetKeyState{true}},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
      {d::Mouse{mouse::MoveTo{{1, -2}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,-2]}})"},
      {d::Mouse{mouse::MoveRelative{{i32min, 2147483647}}},
       R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-2147483648,2147483647]}})"},
      {d::Mouse{mouse::Down{MouseButton::Left}}, R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
      {d::Mouse{mouse::Up{MouseButton::ScrollRight}},
       R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})"},
      {d::Mouse{mouse::Click{MouseButton::Forward}},
       R"({"t":"Mouse","c":{"t":"Click","c":"Forward"}})"},
      {d::Mouse{mouse::ScrollX{-3}}, R"({"t":"Mouse","c":{"t":"ScrollX","c":-3}})"},
      {d::Mouse{mouse::ScrollY{3}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":3}})"},
      {d::Mouse{mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {d::Control{control::Resolution{1, 2, 3, 4}},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})"},
      {d::Theme{"dark"}, R"({"t":"Theme","c":"dark"})"},
      {d::Language{""}, R"({"t":"Language","c":""})"},
      {d::Empty{}, R"({"t":"Empty"})"},
      {d::Disconnected{}, R"({"t":"Disconnected"})"},
      {d::DataPortableService{portable::Ping{}},
       R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
      {d::DataPortableService{portable::Pong{}},
       R"({"t":"DataPortableService","c":{"t":"Pong"}})"},
      {d::DataPortableService{portable::AuthToken{"tok"}},
       R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok"}})"},
      {d::DataPortableService{portable::AuthResult{false}},
       R"({"t":"DataPortableService","c":{"t":"AuthResult","c":false}})"},
      {d::DataPortableService{portable::ConnCount{std::nullopt}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {d::DataPortableService{portable::ConnCount{u64max}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":18446744073709551615}})"},
      {d::DataPortableService{portable::Mouse{{B({1}), -1, "m", 2u, true, false}}},
       R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-1,"m",2,true,false]}})"},
      {d::DataPortableService{portable::Pointer{{Bytes{}, 5}}},
       R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[],5]}})"},
      {d::DataPortableService{portable::Key{B({7})}},
       R"({"t":"DataPortableService","c":{"t":"Key","c":[7]}})"},
      {d::DataPortableService{portable::RequestStart{}},
       R"({"t":"DataPortableService","c":{"t":"RequestStart"}})"},
      {d::DataPortableService{portable::WillClose{}},
       R"({"t":"DataPortableService","c":{"t":"WillClose"}})"},
      {d::DataPortableService{portable::CmShowElevation{true}},
       R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":true}})"},
      {d::SwitchSidesRequest{"r"}, R"({"t":"SwitchSidesRequest","c":"r"})"},
      {d::SwitchSidesUuid{{"a", "b", SwitchUuidAction::Check, true}},
       R"({"t":"SwitchSidesUuid","c":["a","b","Check",true]})"},
      {d::SwitchSidesUuid{{"a", "b", SwitchUuidAction::Consume, std::nullopt}},
       R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"},
      {d::SwitchSidesUuid{{"a", "b", SwitchUuidAction::Check, false}},
       R"({"t":"SwitchSidesUuid","c":["a","b","Check",false]})"},
      {d::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})"},
      {d::UrlLink{"u"}, R"({"t":"UrlLink","c":"u"})"},
      {d::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})"},
      {d::StartVoiceCall{}, R"({"t":"StartVoiceCall"})"},
      {d::VoiceCallResponse{true}, R"({"t":"VoiceCallResponse","c":true})"},
      {d::CloseVoiceCall{"why"}, R"({"t":"CloseVoiceCall","c":"why"})"},
      {d::FileTransferLog{{"a", "b"}}, R"({"t":"FileTransferLog","c":["a","b"]})"},
      {d::CmErr{"e"}, R"({"t":"CmErr","c":"e"})"},
      {d::ReadJobInitResult{1, 2, true, 3, TransferOk{B({4})}},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("result":{"Ok":[4]}}})"},
      {d::FileBlockFromCM{block},
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
      {d::FileReadDone{1, 2, 3}, R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})"},
      {d::FileReadError{1, 2, "e", 3},
       R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"e","conn_id":3}})"},
      {d::FileDigestFromCM{1, 2, u64max, 0, true, 3},
       R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":18446744073709551615,)"
       R"("file_size":0,"is_resume":true,"conn_id":3}})"},
      {d::AllFilesResult{1, 3, "p", TransferErr{"no"}},
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"p","result":{"Err":"no"}}})"},
      {d::CheckHwcodec{}, R"({"t":"CheckHwcodec"})"},
      {d::VideoConnCount{std::nullopt}, R"({"t":"VideoConnCount","c":null})"},
      {d::VideoConnCount{u64max}, R"({"t":"VideoConnCount","c":18446744073709551615})"},
      {d::WaylandScreencastRestoreToken{{"k", "v"}},
       R"({"t":"WaylandScreencastRestoreToken","c":["k","v"]})"},
      {d::HwCodecConfig{"h"}, R"({"t":"HwCodecConfig","c":"h"})"},
      {d::RemoveTrustedDevices{{}}, R"({"t":"RemoveTrustedDevices","c":[]})"},
      {d::RemoveTrustedDevices{{B({1}), Bytes{}}}, R"({"t":"RemoveTrustedDevices","c":[[1],[]]})"},
      {d::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
      {d::InstallOption{std::nullopt}, R"({"t":"InstallOption","c":null})"},
      {d::InstallOption{d::TextPair{"k", "v"}}, R"({"t":"InstallOption","c":["k","v"]})"},
      {d::ControllingSessionCount{u64max},
       R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
      {d::SocksWs{std::pair<std::optional<Socks5Server>, std::string>{std::nullopt, "x"}},
       R"({"t":"SocksWs","c":[null,"x"]})"},
      {d::SocksWs{std::pair<std::optional<Socks5Server>, std::string>{Socks5Server{"h", "u", "p"}, ""}},
       R"({"t":"SocksWs","c":[{"proxy":"h","username":"u","password":"p"},""]})"},
      {d::SocksWs{std::nullopt}, R"({"t":"SocksWs","c":null})"},
      {d::HasNoActiveConns{true}, R"({"t":"HasNoActiveConns","c":true})"},
      {d::HasNoActiveConns{std::nullopt}, R"({"t":"HasNoActiveConns","c":null})"},
      {d::Whiteboard{{"w", custom_event::CursorEvent{nan_cursor}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":1.5,)"
       R"("argb":4294967295,"btns":-1,"text":"a"}}]})"},
      {d::Whiteboard{{"w", custom_event::CursorEvent{Cursor{2.0f, -0.25f, 0, 0, ""}}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":2.0,"y":-0.25,)"
       R"("argb":0,"btns":0,"text":""}}]})"},
      {d::Whiteboard{{"w", custom_event::Clear{}}}, R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})"},
      {d::Whiteboard{{"w", custom_event::Exit{}}}, R"({"t":"Whiteboard","c":["w",{"t":"Exit"}]})"},
      {d::ControlPermissionsRemoteModify{false},
       R"({"t":"ControlPermissionsRemoteModify","c":false})"},
      {d::ControlPermissionsRemoteModify{std::nullopt},
       R"({"t":"ControlPermissionsRemoteModify","c":null})"},
  };
}

ipc::config_pair::Pair full_pair() {
  config::Config c;
  c.id = "123456789";
  c.enc_id = "00enc";
  c.password = "00sealed\"pw";
  c.salt = "salt";
  // Parentheses matter here: Bytes(64, 7) is 64 bytes of value 7, whereas Bytes{64, 7} would be
  // two bytes. The two lists differ in length and value, so swapped halves would show in the text.
  c.key_pair = {Bytes(64, 7), Bytes(32, 200)};
  c.key_confirmed = true;
  c.keys_confirmed = {{"host", true}};
  config::Config2 c2;
  c2.rendezvous_server = "rs:21116";
  c2.nat_type = -1;
  c2.serial = 2147483647;
  c2.unlock_pin = "p\n";
  c2.trusted_devices = "";
  c2.socks = Socks5Server{"h:1", "u", "\x01"};
  c2.options = {{"a", "b"}};
  return {c, c2};
}

// Uses EXPECT and not ASSERT, so one run lists every row that differs.
TEST(IpcWriter, EveryKindAndVariantHasItsExactText) {
  std::vector<bool> seen(kDataKinds, false);
  for (const auto& c : writer_cases()) {
    EXPECT_EQ(encode_data(c.value), c.text);
    // Marks the kind by its position in the variant. The loop below then names the kinds that no
    // row has touched, which is what a newly added kind runs into until it gets a row.
    seen[c.value.index()] = true;
  }
  for (std::size_t i = 0; i < kDataKinds; ++i) EXPECT_TRUE(seen[i]) << kDataNames[i];
}

// Checks the record pair as one text, apart from the table, because the key bytes are too long to
// spell out. The second half empties two fields to show that they are treated differently.
TEST(IpcWriter, SyncConfigPairWritesBothRecordsInOrder) {
  auto pair = full_pair();
  std::string sec, pub;
  // Builds 7,7,...,7 with 64 numbers; the first gets no comma. The brackets come from the literals
  // around it in the expected text.
  for (int i = 0; i < 64; ++i) sec += (i ? ",7" : "7");
  for (int i = 0; i < 32; ++i) pub += (i ? ",200" : "200");
  // Adjacent literals are joined before the + operators apply, so sec and pub land exactly between
  // the brackets of key_pair. The comparison fixes the member order of both records and puts the
  // first record ahead of the second.
  EXPECT_EQ(encode_data(d::SyncConfig{pair}),
            R"({"t":"SyncConfig","c":[{"id":"123456789","enc_id":"00enc","password":"00sealed\"pw",)"
            R"("salt":"salt","key_pair":[[)" + sec + "],[" + pub +
                R"(]],"key_confirmed":true,"keys_confirmed":{"host":true}},)"
                R"({"rendezvous_server":"rs:21116","nat_type":-1,"serial":2147483647,)"
                R"("unlock_pin":"p\n","trusted_devices":"","socks":{"proxy":"h:1","username":"u",)"
                R"("password":"\u0001"},"options":{"a":"b"}}]})");
  // An empty id is left out altogether, so the first record must now begin with enc_id. Other
  // empty strings are kept, as trusted_devices shows above.
  pair.first.id.clear();
  // Missing socks, unlike an empty id, keep their member and are written as null.
  pair.second.socks.reset();
  std::string text = encode_data(d::SyncConfig{pair});
  // A backward search that starts at position 0 can match nowhere but at 0, so this tests that the
  // text begins with the given piece.
  EXPECT_EQ(text.rfind(R"({"t":"SyncConfig","c":[{"enc_id":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("socks":null,)"), std::string::npos) << text;
}

// Python parses every writer output and dumps it again compactly; the two texts
// must be byte-identical (member order, escapes and number forms all agree).
TEST(IpcWriter, PythonRedumpIsIdentical) {
  // Sends all texts to one Python process, one per line, and compares the answers by position. The
  // order of texts is therefore the key to a failure: first the rows of the table, then the
  // SyncConfig pair, then the 128 Theme strings.
  std::string input;
  std::vector<std::string> texts;
  // Takes the expected text and not fresh writer output. The exact-text test ties the two
  // together, so this one checks the table itself against a second JSON implementation.
  for (const auto& c : writer_cases()) texts.push_back(c.text);
  texts.push_back(encode_data(d::SyncConfig{full_pair()}));
  for (int c = 0; c < 0x80; ++c) {
    // Built by count and character, so code 0 is kept as a one-character string; from a C string
    // it would come out empty.
    std::string s(1, static_cast<char>(c));
    // Adds a two-byte character, U+00E9, and the line separator U+2028, both of which have to stay
    // as raw UTF-8. U+2028 is also why the script splits on '\n' and not with splitlines(), which
    // would cut the text there.
    texts.push_back(encode_data(d::Theme{s + "\xc3\xa9\xe2\x80\xa8"}));
  }
  // A newline can serve as the separator because inside a JSON string it is always escaped. Each
  // text ends with one, so the script's split leaves an empty last piece, which [:-1] drops.
  for (const auto& t : texts) input += t + "\n";
  // The hook receives every object as a list of pairs in source order, which lets the assert catch
  // a repeated key that a plain dict would swallow. Pairs is itself a list, so back() must test
  // for it first. The dict keeps insertion order, Python integers keep all digits of
  // 18446744073709551615, and the separators and ensure_ascii=False match the writer's form
  // without spaces and with raw UTF-8. The byte streams avoid any dependence on the locale's
  // encoding.
  const std::string out = korvane::testing::run_python(R"(
import json, sys
class Pairs(list):
    pass
def back(x):
    if isinstance(x, Pairs):
        d = dict((k, back(e)) for k, e in x)
        assert len(d) == len(x)
        return d
    if isinstance(x, list):
        return [back(e) for e in x]
    return x
for line in sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]:
    v = json.loads(line, object_pairs_hook=Pairs)
    sys.stdout.buffer.write(json.dumps(back(v), separators=(',', ':'), ensure_ascii=False).encode('utf-8') + b'\n')
)",
                                                       input);
  // getline splits at '\n' alone, so U+2028 inside a text does no harm on this side either.
  std::istringstream lines(out);
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    // Stops before texts[i] could be read past the end, should Python print more lines than it was
    // given.
    ASSERT_LT(i, texts.size());
    EXPECT_EQ(line, texts[i]) << i;
    ++i;
  }
  // Catches the opposite case: if the script stops early, on a parse error or a failed assert, the
  // lines that did arrive may all match, and just the count tells that some are missing. The count
  // is then also the index of the first text without an answer.
  EXPECT_EQ(i, texts.size());
}

}  // namespace
