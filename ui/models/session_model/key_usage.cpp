#include "models/session_model/key_usage.hpp"

#include <QGuiApplication>

#include <array>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/XKBlib.h>

namespace korvane {

namespace {

struct Entry {
  uint16_t evdev;
  uint16_t usage;
};

// evdev code -> HID usage, written out from the kernel's key list and the HID usage tables
// (keyboard page). Keys the keyboard page has no usage for are left out.
constexpr Entry kTable[] = {
    {1, 0x29},    // ESC
    {2, 0x1E},    {3, 0x1F},  {4, 0x20},  {5, 0x21},  {6, 0x22},  // 1..5
    {7, 0x23},    {8, 0x24},  {9, 0x25},  {10, 0x26}, {11, 0x27},  // 6..0
    {12, 0x2D},   // MINUS
    {13, 0x2E},   // EQUAL
    {14, 0x2A},   // BACKSPACE
    {15, 0x2B},   // TAB
    {16, 0x14},   {17, 0x1A}, {18, 0x08}, {19, 0x15}, {20, 0x17},  // Q W E R T
    {21, 0x1C},   {22, 0x18}, {23, 0x0C}, {24, 0x12}, {25, 0x13},  // Y U I O P
    {26, 0x2F},   // LEFTBRACE
    {27, 0x30},   // RIGHTBRACE
    {28, 0x28},   // ENTER
    {29, 0xE0},   // LEFTCTRL
    {30, 0x04},   {31, 0x16}, {32, 0x07}, {33, 0x09}, {34, 0x0A},  // A S D F G
    {35, 0x0B},   {36, 0x0D}, {37, 0x0E}, {38, 0x0F},              // H J K L
    {39, 0x33},   // SEMICOLON
    {40, 0x34},   // APOSTROPHE
    {41, 0x35},   // GRAVE
    {42, 0xE1},   // LEFTSHIFT
    {43, 0x31},   // BACKSLASH
    {44, 0x1D},   {45, 0x1B}, {46, 0x06}, {47, 0x19}, {48, 0x05},  // Z X C V B
    {49, 0x11},   {50, 0x10},                                      // N M
    {51, 0x36},   // COMMA
    {52, 0x37},   // DOT
    {53, 0x38},   // SLASH
    {54, 0xE5},   // RIGHTSHIFT
    {55, 0x55},   // KPASTERISK
    {56, 0xE2},   // LEFTALT
    {57, 0x2C},   // SPACE
    {58, 0x39},   // CAPSLOCK
    {59, 0x3A},   {60, 0x3B}, {61, 0x3C}, {62, 0x3D}, {63, 0x3E},  // F1..F5
    {64, 0x3F},   {65, 0x40}, {66, 0x41}, {67, 0x42}, {68, 0x43},  // F6..F10
    {69, 0x53},   // NUMLOCK
    {70, 0x47},   // SCROLLLOCK
    {71, 0x5F},   {72, 0x60}, {73, 0x61},  // KP7 KP8 KP9
    {74, 0x56},   // KPMINUS
    {75, 0x5C},   {76, 0x5D}, {77, 0x5E},  // KP4 KP5 KP6
    {78, 0x57},   // KPPLUS
    {79, 0x59},   {80, 0x5A}, {81, 0x5B},  // KP1 KP2 KP3
    {82, 0x62},   // KP0
    {83, 0x63},   // KPDOT
    {85, 0x94},   // ZENKAKUHANKAKU
    {86, 0x64},   // 102ND
    {87, 0x44},   // F11
    {88, 0x45},   // F12
    {89, 0x87},   // RO
    {90, 0x92},   // KATAKANA
    {91, 0x93},   // HIRAGANA
    {92, 0x8A},   // HENKAN
    {93, 0x88},   // KATAKANAHIRAGANA
    {94, 0x8B},   // MUHENKAN
    {95, 0x8C},   // KPJPCOMMA
    {96, 0x58},   // KPENTER
    {97, 0xE4},   // RIGHTCTRL
    {98, 0x54},   // KPSLASH
    {99, 0x46},   // SYSRQ (Print Screen)
    {100, 0xE6},  // RIGHTALT
    {102, 0x4A},  // HOME
    {103, 0x52},  // UP
    {104, 0x4B},  // PAGEUP
    {105, 0x50},  // LEFT
    {106, 0x4F},  // RIGHT
    {107, 0x4D},  // END
    {108, 0x51},  // DOWN
    {109, 0x4E},  // PAGEDOWN
    {110, 0x49},  // INSERT
    {111, 0x4C},  // DELETE
    {113, 0x7F},  // MUTE
    {114, 0x81},  // VOLUMEDOWN
    {115, 0x80},  // VOLUMEUP
    {116, 0x66},  // POWER
    {117, 0x67},  // KPEQUAL
    {119, 0x48},  // PAUSE
    {121, 0x85},  // KPCOMMA
    {122, 0x90},  // HANGEUL
    {123, 0x91},  // HANJA
    {124, 0x89},  // YEN
    {125, 0xE3},  // LEFTMETA
    {126, 0xE7},  // RIGHTMETA
    {127, 0x65},  // COMPOSE (Application)
    {128, 0x78},  // STOP
    {129, 0x79},  // AGAIN
    {130, 0x76},  // PROPS (Menu)
    {131, 0x7A},  // UNDO
    {132, 0x77},  // FRONT (Select)
    {133, 0x7C},  // COPY
    {134, 0x74},  // OPEN (Execute)
    {135, 0x7D},  // PASTE
    {136, 0x7E},  // FIND
    {137, 0x7B},  // CUT
    {138, 0x75},  // HELP
    {183, 0x68},  {184, 0x69}, {185, 0x6A}, {186, 0x6B},  // F13..F16
    {187, 0x6C},  {188, 0x6D}, {189, 0x6E}, {190, 0x6F},  // F17..F20
    {191, 0x70},  {192, 0x71}, {193, 0x72}, {194, 0x73},  // F21..F24
};

constexpr std::size_t kMaxCode = 195;

constexpr std::array<uint16_t, kMaxCode> buildIndex() {
  std::array<uint16_t, kMaxCode> index{};
  for (const Entry& e : kTable) index[e.evdev] = e.usage;
  return index;
}

constexpr std::array<uint16_t, kMaxCode> kIndex = buildIndex();

}  // namespace

std::optional<uint16_t> hidUsageOfEvdev(uint32_t evdevCode) {
  if (evdevCode >= kMaxCode || kIndex[evdevCode] == 0) return std::nullopt;
  return kIndex[evdevCode];
}

int x11LockModes() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return 0;
  // Named indicators, as the keymap defines them, rather than modifier bits whose
  // assignment (Num Lock on Mod2 or elsewhere) depends on the keymap.
  struct Lock {
    const char* indicator;
    int bit;
  };
  int bits = 0;
  for (Lock lock : {Lock{"Caps Lock", 2}, Lock{"Num Lock", 4}, Lock{"Scroll Lock", 8}}) {
    Atom name = XInternAtom(display, lock.indicator, True);
    int on = 0;
    if (name != 0 && XkbGetNamedIndicator(display, name, nullptr, &on, nullptr, nullptr) && on) bits |= lock.bit;
  }
  return bits;
}

}  // namespace korvane
