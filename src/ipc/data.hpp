// The message set of the local IPC channel. Every frame carries one `Data`; the
// position of an alternative in `Data` (and in each nested variant) is its kind
// index, and the name tables below are the only source of the names on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "config/records.hpp"

namespace ipc {

using Bytes = std::vector<std::uint8_t>;
using StringMap = config::StringMap;
using Socks5Server = config::Socks5Server;

// A kind or variant that carries nothing.
struct Unit {
  // Two Units always compare equal, so for kinds without a payload the variant's own comparison of
  // the active alternative decides the result.
  friend bool operator==(const Unit&, const Unit&) = default;
};

// A kind or variant whose payload is not a record of its own: the index makes
// alternatives with the same payload type distinct types.
template <std::size_t I, class T>
struct Tagged {
  // Must equal the position of the alternative in its variant. The size assertion on Data further
  // down still passes when a number here is wrong, so putting a new kind in the middle means
  // renumbering each Tagged after it, as well as moving its name in the table.
  static constexpr std::size_t index = I;
  using payload_type = T;
  // The braces zero or empty the payload: a number starts at 0, a bool at false, an optional
  // without a value, and an enumeration at its enumerator of value 0, even if that one has a
  // meaning of its own.
  T c{};
  friend bool operator==(const Tagged&, const Tagged&) = default;
};

// ---- Externally tagged enumerations ----

// The 80 keys without payload, in declaration order.
enum class KeyName : std::uint8_t {
  // The values follow the order of the texts, not of the keys: F1 is 9, F10 is 10 and F2 is 13, so
  // a function key cannot be computed as an offset from F1. Alt is 0 and is therefore what a
  // default-constructed Key holds.
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape, F1, F10, F11, F12,
  F2, F3, F4, F5, F6, F7, F8, F9, Home, LeftArrow, Meta, Option, PageDown, PageUp, Return,
  RightArrow, Shift, Space, Super, Tab, UpArrow, Windows, Numpad0, Numpad1, Numpad2, Numpad3,
  Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9, Cancel, Clear, Pause, Kana, Hangul,
  Junja, Final, Hanja, Kanji, Convert, Select, Print, Execute, Snapshot, Insert, Help, Sleep,
  Separator, VolumeUp, VolumeDown, Mute, Scroll, NumLock, RWin, Apps, Multiply, Add, Subtract,
  Decimal, Divide, Equals, NumpadEnter, RightShift, RightControl, RightAlt,
};
// Key has three alternatives but 82 names. A KeyName uses its own value as the name index, while
// this alternative sits at variant position 1 and takes name 80, so Key::index() must not be used
// to look up a name.
struct KeyLayout {  // index 80: one Unicode scalar value
  // One unit holds a whole code point: U+1F600 fits here without being split into a surrogate
  // pair.
  char32_t ch = 0;
  friend bool operator==(const KeyLayout&, const KeyLayout&) = default;
};
// Variant position 2, name index 81, the last entry of kKeyNames.
struct KeyRaw {  // index 81: a raw key code
  std::uint16_t code = 0;
  friend bool operator==(const KeyRaw&, const KeyRaw&) = default;
};
using Key = std::variant<KeyName, KeyLayout, KeyRaw>;

// The value indexes kMouseButtonNames, so ScrollUp, value 5, gives the sixth name. New buttons
// have to be added at the same place in both lists.
enum class MouseButton : std::uint8_t {
  Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};

// Check has value 0, so a value-initialised SwitchSidesUuid payload carries Check and not Consume.
enum class SwitchUuidAction : std::uint8_t { Check, Consume };

// Being the first alternative, this is what a default-constructed TransferResult holds: a success
// with no bytes. Code that reports a failure has to assign a TransferErr explicitly, because
// leaving the result untouched does not read as an error.
struct TransferOk {
  Bytes bytes;
  friend bool operator==(const TransferOk&, const TransferOk&) = default;
};
struct TransferErr {
  std::string text;
  friend bool operator==(const TransferErr&, const TransferErr&) = default;
};
using TransferResult = std::variant<TransferOk, TransferErr>;

// ---- Adjacently tagged nested types ----

namespace fs {
// As the first alternative of FS, this is what a default-constructed FS holds, with an empty dir.
// Its fields match those of ReadDir, so the type alone keeps the two requests apart.
struct ReadEmptyDirs { std::string dir; bool include_hidden = false; friend bool operator==(const ReadEmptyDirs&, const ReadEmptyDirs&) = default; };
struct ReadDir { std::string dir; bool include_hidden = false; friend bool operator==(const ReadDir&, const ReadDir&) = default; };
// These structs are aggregates, so a braced list fills them by position: {"/a", 3, true} sets
// path, id and recursive. A field inserted in the middle shifts the values of such lists. The
// order also differs between structs: Rename starts with id and has path second.
struct RemoveDir { std::string path; std::int32_t id = 0; bool recursive = false; friend bool operator==(const RemoveDir&, const RemoveDir&) = default; };
// The third field is a number here but a bool in RemoveDir. A list such as {"/a", 3, true}
// compiles for both, and here it gives file_num 1.
struct RemoveFile { std::string path; std::int32_t id = 0; std::int32_t file_num = 0; friend bool operator==(const RemoveFile&, const RemoveFile&) = default; };
struct CreateDir { std::string path; std::int32_t id = 0; friend bool operator==(const CreateDir&, const CreateDir&) = default; };
// An element of NewWrite::files and not an alternative of FS, which is why it has no entry in
// kFsNames.
struct FileEntry {
  std::string name;
  // 64 bits, because a 32-bit size would end at 4,294,967,295 bytes, just under 4 GiB.
  std::uint64_t size = 0;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
struct NewWrite {
  std::string path; std::int32_t id = 0; std::int32_t file_num = 0; std::vector<FileEntry> files;
  // The type does not tie total_size to the sizes listed in files. Whoever builds the message sets
  // both, and a total left out stays 0 even when files has entries.
  bool overwrite_detection = false; std::uint64_t total_size = 0; std::int32_t conn_id = 0;
  friend bool operator==(const NewWrite&, const NewWrite&) = default;
};
struct CancelWrite { std::int32_t id = 0; friend bool operator==(const CancelWrite&, const CancelWrite&) = default; };
struct WriteBlock {
  // The bytes do not show by their type whether they are compressed, so the flag has to be set
  // together with data; left alone it says they are not.
  std::int32_t id = 0; std::int32_t file_num = 0; Bytes data; bool compressed = false;
  friend bool operator==(const WriteBlock&, const WriteBlock&) = default;
};
struct WriteDone { std::int32_t id = 0; std::int32_t file_num = 0; friend bool operator==(const WriteDone&, const WriteDone&) = default; };
struct WriteError { std::int32_t id = 0; std::int32_t file_num = 0; std::string err; friend bool operator==(const WriteError&, const WriteError&) = default; };
struct WriteOffset { std::int32_t id = 0; std::int32_t file_num = 0; std::uint32_t offset_blk = 0; friend bool operator==(const WriteOffset&, const WriteOffset&) = default; };
struct CheckDigest {
  // file_size comes before last_modified here, but after it in data::FileDigestFromCM. Both are
  // 64-bit integers, so the compiler accepts swapped values. The list {1, 2, 100, 200} means size
  // 100 here and size 200 there. Copy between the two by field name.
  std::int32_t id = 0; std::int32_t file_num = 0; std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0; bool is_upload = false; bool is_resume = false;
  friend bool operator==(const CheckDigest&, const CheckDigest&) = default;
};
struct SendConfirm { Bytes bytes; friend bool operator==(const SendConfirm&, const SendConfirm&) = default; };
struct Rename { std::int32_t id = 0; std::string path; std::string new_name; friend bool operator==(const Rename&, const Rename&) = default; };
struct ReadFile {
  std::string path; std::int32_t id = 0; std::int32_t file_num = 0; bool include_hidden = false;
  std::int32_t conn_id = 0; bool overwrite_detection = false;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};
// Unlike CancelWrite this takes a conn_id besides the id. A braced list with one number still
// compiles and leaves conn_id at 0.
struct CancelRead { std::int32_t id = 0; std::int32_t conn_id = 0; friend bool operator==(const CancelRead&, const CancelRead&) = default; };
struct SendConfirmForRead {
  // Both skip and offset_blk are present in each message; the type does not make them exclude one
  // another, so a reader has to look at skip as well as at the offset.
  std::int32_t id = 0; std::int32_t file_num = 0; bool skip = false; std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const SendConfirmForRead&, const SendConfirmForRead&) = default;
};
struct ReadAllFiles {
  std::string path; std::int32_t id = 0; bool include_hidden = false; std::int32_t conn_id = 0;
  friend bool operator==(const ReadAllFiles&, const ReadAllFiles&) = default;
};
}  // namespace fs

using FS = std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile,
                        fs::CreateDir, fs::NewWrite, fs::CancelWrite, fs::WriteBlock,
                        fs::WriteDone, fs::WriteError, fs::WriteOffset, fs::CheckDigest,
                        fs::SendConfirm, fs::Rename, fs::ReadFile, fs::CancelRead,
                        fs::SendConfirmForRead, fs::ReadAllFiles>;

namespace keyboard {
using Sequence = Tagged<0, std::string>;
using KeyDown = Tagged<1, Key>;
using KeyUp = Tagged<2, Key>;
using KeyClick = Tagged<3, Key>;
using GetKeyState = Tagged<4, Key>;
}  // namespace keyboard
using DataKeyboard = std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp,
                                  keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
using GetKeyState = Tagged<0, bool>;
}
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

namespace mouse {
using MoveTo = Tagged<0, std::pair<std::int32_t, std::int32_t>>;
using MoveRelative = Tagged<1, std::pair<std::int32_t, std::int32_t>>;
using Down = Tagged<2, MouseButton>;
using Up = Tagged<3, MouseButton>;
using Click = Tagged<4, MouseButton>;
using ScrollX = Tagged<5, std::int32_t>;
using ScrollY = Tagged<6, std::int32_t>;
using Refresh = Tagged<7, Unit>;
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up,
                               mouse::Click, mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

namespace control {
struct Resolution {
  // The bounds are grouped by axis, not by corner: {0, 1920, 0, 1080} spans 0 to 1920 in x and 0
  // to 1080 in y. Listing them as two corners would still compile and mix up the axes.
  std::int32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};
}  // namespace control
using DataControl = std::variant<control::Resolution>;

namespace portable {
using Ping = Tagged<0, Unit>;
using Pong = Tagged<1, Unit>;
using AuthToken = Tagged<2, std::string>;
using AuthResult = Tagged<3, bool>;
using ConnCount = Tagged<4, std::optional<std::uint64_t>>;
using Mouse = Tagged<5, std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool>>;
using Pointer = Tagged<6, std::pair<Bytes, std::int32_t>>;
using Key = Tagged<7, Bytes>;
using RequestStart = Tagged<8, Unit>;
using WillClose = Tagged<9, Unit>;
using CmShowElevation = Tagged<10, bool>;
}  // namespace portable
using DataPortableService =
    std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                 portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                 portable::RequestStart, portable::WillClose, portable::CmShowElevation>;

// Inside namespace data the same name means the message kind with index 20, so its payload has to
// spell ipc::PrivacyModeState. OffSucceeded has value 0 and is what a value-initialised payload of
// that kind contains.
enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

struct Cursor {
  float x = 0, y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  // The coordinates compare as floating-point numbers, so 0.0 equals -0.0, and a cursor with a NaN
  // coordinate is unequal even to its own copy. That carries over to the comparison of a whole
  // Whiteboard message.
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
namespace custom_event {
using CursorEvent = Tagged<0, Cursor>;
using Clear = Tagged<1, Unit>;
using Exit = Tagged<2, Unit>;
}  // namespace custom_event
using CustomEvent = std::variant<custom_event::CursorEvent, custom_event::Clear, custom_event::Exit>;

// ---- The kinds of Data ----

namespace data {
// First alternative of Data, so a default-constructed Data is a Login with id 0 and authorized
// false, not an empty message. Code that needs "no message" has to use an optional, as the
// receiving side of Connection does.
struct Login {
  std::int32_t id = 0;
  // Three independent flags: the type allows all of them to be false, or several to be true at
  // once.
  bool is_file_transfer = false, is_view_camera = false, is_terminal = false;
  std::string peer_id, name, avatar;
  bool authorized = false;
  std::string port_forward;
  // All of these start as false, so a permission that the builder of the message forgets to set
  // reads as switched off.
  bool keyboard = false, clipboard = false, audio = false, file = false,
       file_transfer_enabled = false, restart = false, recording = false, block_input = false,
       privacy_mode = false, from_switch = false;
  friend bool operator==(const Login&, const Login&) = default;
};
struct ChatMessage { std::string text; friend bool operator==(const ChatMessage&, const ChatMessage&) = default; };
struct SwitchPermission { std::string name; bool enabled = false; friend bool operator==(const SwitchPermission&, const SwitchPermission&) = default; };
// The records in this namespace have no index constant; their place in Data alone fixes their
// kind. They fill positions 0 to 2 and 42 to 47, which is why the Tagged numbers below start at 3
// and jump from 41 to 48.
struct ReadJobInitResult {
  std::int32_t id = 0, file_num = 0; bool include_hidden = false; std::int32_t conn_id = 0;
  // Starts as a success with no bytes, so a failed job has to store a TransferErr here.
  TransferResult result;
  friend bool operator==(const ReadJobInitResult&, const ReadJobInitResult&) = default;
};
struct FileBlockFromCM {
  std::int32_t id = 0, file_num = 0;
  Bytes data;  // never written; decoded empty
  bool compressed = false;
  std::int32_t conn_id = 0;
  // Equality includes data, so a message that was filled with bytes here does not equal its
  // counterpart whose data is empty, even when all other fields agree.
  friend bool operator==(const FileBlockFromCM&, const FileBlockFromCM&) = default;
};
struct FileReadDone { std::int32_t id = 0, file_num = 0, conn_id = 0; friend bool operator==(const FileReadDone&, const FileReadDone&) = default; };
struct FileReadError {
  std::int32_t id = 0, file_num = 0; std::string err; std::int32_t conn_id = 0;
  friend bool operator==(const FileReadError&, const FileReadError&) = default;
};
struct FileDigestFromCM {
  // last_modified comes first, the reverse of fs::CheckDigest.
  std::int32_t id = 0, file_num = 0; std::uint64_t last_modified = 0, file_size = 0;
  bool is_resume = false; std::int32_t conn_id = 0;
  friend bool operator==(const FileDigestFromCM&, const FileDigestFromCM&) = default;
};
struct AllFilesResult {
  // conn_id is the second field here but the third in FileReadDone: {7, 3} gives conn_id 3 here,
  // and file_num 3 with conn_id 0 there.
  std::int32_t id = 0, conn_id = 0; std::string path; TransferResult result;
  friend bool operator==(const AllFilesResult&, const AllFilesResult&) = default;
};

using ConfigPair = std::optional<std::pair<config::Config, config::Config2>>;
using TextPair = std::pair<std::string, std::string>;

using SystemInfo = Tagged<3, std::optional<std::string>>;
using ClickTime = Tagged<4, std::int64_t>;
using MouseMoveTime = Tagged<5, std::int64_t>;
using Authorize = Tagged<6, Unit>;
using Close = Tagged<7, Unit>;
using UserSid = Tagged<8, std::optional<std::uint32_t>>;
using OnlineStatus = Tagged<9, std::optional<std::pair<std::int64_t, bool>>>;
using Config = Tagged<10, std::pair<std::string, std::optional<std::string>>>;
using Options = Tagged<11, std::optional<StringMap>>;
using NatType = Tagged<12, std::optional<std::int32_t>>;
using ConfirmedKey = Tagged<13, std::optional<std::pair<Bytes, Bytes>>>;
using RawMessage = Tagged<14, Bytes>;
using Socks = Tagged<15, std::optional<Socks5Server>>;
using FS = Tagged<16, ipc::FS>;
using Test = Tagged<17, Unit>;
using SyncConfig = Tagged<18, ConfigPair>;
using ClipboardFileEnabled = Tagged<19, bool>;
using PrivacyModeState = Tagged<20, std::tuple<std::int32_t, ipc::PrivacyModeState, std::string>>;
using TestRendezvousServer = Tagged<21, Unit>;
using Deployed = Tagged<22, Unit>;
using Keyboard = Tagged<23, DataKeyboard>;
using KeyboardResponse = Tagged<24, DataKeyboardResponse>;
using Mouse = Tagged<25, DataMouse>;
using Control = Tagged<26, DataControl>;
using Theme = Tagged<27, std::string>;
using Language = Tagged<28, std::string>;
using Empty = Tagged<29, Unit>;
using Disconnected = Tagged<30, Unit>;
using DataPortableService = Tagged<31, ipc::DataPortableService>;
using SwitchSidesRequest = Tagged<32, std::string>;
using SwitchSidesUuid =
    Tagged<33, std::tuple<std::string, std::string, SwitchUuidAction, std::optional<bool>>>;
using SwitchSidesBack = Tagged<34, Unit>;
using UrlLink = Tagged<35, std::string>;
using VoiceCallIncoming = Tagged<36, Unit>;
using StartVoiceCall = Tagged<37, Unit>;
using VoiceCallResponse = Tagged<38, bool>;
using CloseVoiceCall = Tagged<39, std::string>;
using FileTransferLog = Tagged<40, TextPair>;
using CmErr = Tagged<41, std::string>;
using CheckHwcodec = Tagged<48, Unit>;
using VideoConnCount = Tagged<49, std::optional<std::uint64_t>>;
using WaylandScreencastRestoreToken = Tagged<50, TextPair>;
using HwCodecConfig = Tagged<51, std::optional<std::string>>;
using RemoveTrustedDevices = Tagged<52, std::vector<Bytes>>;
using ClearTrustedDevices = Tagged<53, Unit>;
using InstallOption = Tagged<54, std::optional<TextPair>>;
using ControllingSessionCount = Tagged<55, std::uint64_t>;
using SocksWs = Tagged<56, std::optional<std::pair<std::optional<Socks5Server>, std::string>>>;
using HasNoActiveConns = Tagged<57, std::optional<bool>>;
using Whiteboard = Tagged<58, std::pair<std::string, CustomEvent>>;
using ControlPermissionsRemoteModify = Tagged<59, std::optional<bool>>;
}  // namespace data

using Data = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
    data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus,
    data::Config, data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks,
    data::FS, data::Test, data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState,
    data::TestRendezvousServer, data::Deployed, data::Keyboard, data::KeyboardResponse,
    data::Mouse, data::Control, data::Theme, data::Language, data::Empty, data::Disconnected,
    data::DataPortableService, data::SwitchSidesRequest, data::SwitchSidesUuid,
    data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall,
    data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog, data::CmErr,
    data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone, data::FileReadError,
    data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
    data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices,
    data::ClearTrustedDevices, data::InstallOption, data::ControllingSessionCount, data::SocksWs,
    data::HasNoActiveConns, data::Whiteboard, data::ControlPermissionsRemoteModify>;

// Sizes the name table and is checked against the variant, so a new kind changes three places: the
// alternative in Data, this number and kDataNames. A name left out still compiles: with 61 kinds
// and 60 names, the last entry is an empty string and each name after the gap is off by one.
inline constexpr std::size_t kDataKinds = 60;
// Compares the counts only; two alternatives in swapped order pass it and would go under each
// other's names.
static_assert(std::variant_size_v<Data> == kDataKinds);

// ---- Name tables (declaration order) ----

inline constexpr std::array<std::string_view, kDataKinds> kDataNames{
    "Login", "ChatMessage", "SwitchPermission", "SystemInfo", "ClickTime", "MouseMoveTime",
    "Authorize", "Close", "UserSid", "OnlineStatus", "Config", "Options", "NatType",
    "ConfirmedKey", "RawMessage", "Socks", "FS", "Test", "SyncConfig", "ClipboardFileEnabled",
    "PrivacyModeState", "TestRendezvousServer", "Deployed", "Keyboard", "KeyboardResponse",
    "Mouse", "Control", "Theme", "Language", "Empty", "Disconnected", "DataPortableService",
    "SwitchSidesRequest", "SwitchSidesUuid", "SwitchSidesBack", "UrlLink", "VoiceCallIncoming",
    "StartVoiceCall", "VoiceCallResponse", "CloseVoiceCall", "FileTransferLog", "CmErr",
    "ReadJobInitResult", "FileBlockFromCM", "FileReadDone", "FileReadError", "FileDigestFromCM",
    "AllFilesResult", "CheckHwcodec", "VideoConnCount", "WaylandScreencastRestoreToken",
    "HwCodecConfig", "RemoveTrustedDevices", "ClearTrustedDevices", "InstallOption",
    "ControllingSessionCount", "SocksWs", "HasNoActiveConns", "Whiteboard",
    "ControlPermissionsRemoteModify"};

// Position is the link to FS: NewWrite is 5 in both lists and ReadAllFiles is 17. Reordering one
// list without the other changes which name belongs to which request.
inline constexpr std::array<std::string_view, 18> kFsNames{
    "ReadEmptyDirs", "ReadDir", "RemoveDir", "RemoveFile", "CreateDir", "NewWrite",
    "CancelWrite", "WriteBlock", "WriteDone", "WriteError", "WriteOffset", "CheckDigest",
    "SendConfirm", "Rename", "ReadFile", "CancelRead", "SendConfirmForRead", "ReadAllFiles"};
// Stops the build when an alternative is added to FS but the table keeps its size of 18.
static_assert(std::variant_size_v<FS> == kFsNames.size());

// The first 80 entries are indexed by the KeyName value, so F2 stands at 13, after F12. The last
// two, at 80 and 81, belong to KeyLayout and KeyRaw, the keys that carry a value.
inline constexpr std::array<std::string_view, 82> kKeyNames{
    "Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End", "Escape",
    "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "Home",
    "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow", "Shift", "Space",
    "Super", "Tab", "UpArrow", "Windows", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
    "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9", "Cancel", "Clear", "Pause", "Kana",
    "Hangul", "Junja", "Final", "Hanja", "Kanji", "Convert", "Select", "Print", "Execute",
    "Snapshot", "Insert", "Help", "Sleep", "Separator", "VolumeUp", "VolumeDown", "Mute",
    "Scroll", "NumLock", "RWin", "Apps", "Multiply", "Add", "Subtract", "Decimal", "Divide",
    "Equals", "NumpadEnter", "RightShift", "RightControl", "RightAlt", "Layout", "Raw"};
// Pins the last enumerator to 79, so that the payload names begin right after it at 80. An added
// or removed key breaks the build here, but two swapped keys do not.
static_assert(static_cast<std::size_t>(KeyName::RightAlt) == 79);

inline constexpr std::array<std::string_view, 9> kMouseButtonNames{
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft",
    "ScrollRight"};
// GetKeyState also appears in the next table, at 4 here and at 0 there. The name alone does not
// tell request from response; the outer kind, Keyboard at 23 or KeyboardResponse at 24, does.
inline constexpr std::array<std::string_view, 5> kKeyboardNames{
    "Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"};
inline constexpr std::array<std::string_view, 1> kKeyboardResponseNames{"GetKeyState"};
// No assertion in this header compares this table with DataMouse, so the eight entries have to be
// kept in step with the eight alternatives by hand.
inline constexpr std::array<std::string_view, 8> kMouseNames{
    "MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh"};
inline constexpr std::array<std::string_view, 1> kControlNames{"Resolution"};
// Mouse and Key recur here with other payloads than DataMouse and ipc::Key, so a name has to be
// looked up in the table of its own variant: Mouse is 5 here but 25 in kDataNames.
inline constexpr std::array<std::string_view, 11> kPortableServiceNames{
    "Ping", "Pong", "AuthToken", "AuthResult", "ConnCount", "Mouse", "Pointer", "Key",
    "RequestStart", "WillClose", "CmShowElevation"};
inline constexpr std::array<std::string_view, 3> kPrivacyModeStateNames{
    "OffSucceeded", "OffByPeer", "OffUnknown"};
// The first name is Cursor although the alias is CursorEvent; the alias differs because Cursor
// already names the payload struct. The position, 0, joins the two, not the spelling.
inline constexpr std::array<std::string_view, 3> kCustomEventNames{"Cursor", "Clear", "Exit"};
inline constexpr std::array<std::string_view, 2> kSwitchUuidActionNames{"Check", "Consume"};

// The kind index of a message, as used by the decoder and the "Discriminant(N)" log.
inline std::size_t kind_index(const Data& d) { return d.index(); }
// Names the outer kind only: a WriteBlock request gives "FS". The view refers to a string literal
// and so outlives d. Requires that d holds an alternative, since the index of a valueless variant
// lies outside the table.
inline std::string_view kind_name(const Data& d) { return kDataNames[d.index()]; }

// Writes `d` as compact JSON text.
std::string encode_data(const Data& d);
// The same, appended to `out`.
void write_data(std::string& out, const Data& d);

}  // namespace ipc
