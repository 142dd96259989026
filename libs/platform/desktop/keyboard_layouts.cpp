/*
 * Translates key codes into UTF-16 text from two fixed tables, the German one being a patched copy
 * of the US one. source() derives the layout data string from an id, and table() recognises
 * exactly those strings, so the two must change together. translate() looks the key up and merges
 * it with an accent left pending by an earlier call, which the caller keeps in dead_key_state. The
 * mutex covers the current sources and the call counter; the tables do not change once built and
 * are read without it.
 */
#include "platform/desktop/keyboard_layouts.hpp"

#include <array>
#include <utility>

namespace platform::desktop {

namespace {

// For a dead key the text stays empty and dead holds the accent; zero in dead marks an ordinary
// key.
struct KeyText {
  std::uint16_t code;
  std::u16string text;
  char16_t dead = 0;  // a dead key: no text, the accent waits for the next key
};

std::map<std::uint16_t, KeyText> us_keys() {
  std::map<std::uint16_t, KeyText> keys;
  const std::pair<std::uint16_t, char16_t> letters[] = {
      {0, u'a'},  {1, u's'},  {2, u'd'},  {3, u'f'},  {4, u'h'},  {5, u'g'},  {6, u'z'},  {7, u'x'},
      {8, u'c'},  {9, u'v'},  {11, u'b'}, {12, u'q'}, {13, u'w'}, {14, u'e'}, {15, u'r'}, {16, u'y'},
      {17, u't'}, {18, u'1'}, {19, u'2'}, {20, u'3'}, {21, u'4'}, {22, u'6'}, {23, u'5'}, {24, u'='},
      {25, u'9'}, {26, u'7'}, {27, u'-'}, {28, u'8'}, {29, u'0'}, {30, u']'}, {31, u'o'}, {32, u'u'},
      {33, u'['}, {34, u'i'}, {35, u'p'}, {36, u'\r'}, {37, u'l'}, {38, u'j'}, {39, u'\''}, {40, u'k'},
      {41, u';'}, {42, u'\\'}, {43, u','}, {44, u'/'}, {45, u'n'}, {46, u'm'}, {47, u'.'}, {48, u'\t'},
      {49, u' '}, {50, u'`'}, {51, u'\b'}, {53, u'\x1b'}, {65, u'.'}, {67, u'*'}, {69, u'+'},
      {71, u'\x1b'}, {75, u'/'}, {76, u'\x03'}, {78, u'-'}, {81, u'='}, {82, u'0'}, {83, u'1'},
      {84, u'2'}, {85, u'3'}, {86, u'4'}, {87, u'5'}, {88, u'6'}, {89, u'7'}, {91, u'8'}, {92, u'9'},
      {123, u'\x1c'}, {124, u'\x1d'}, {125, u'\x1f'}, {126, u'\x1e'}};
  for (auto [code, ch] : letters) keys[code] = KeyText{code, std::u16string(1, ch)};
  // The function keys all give the function-key character.
  for (std::uint16_t code : {96, 97, 98, 99, 100, 101, 103, 109, 111, 118, 120, 122})
    keys[code] = KeyText{code, u"\x10"};
  return keys;
}

std::map<std::uint16_t, KeyText> german_keys() {
  // Starting from the US table means only differing keys are listed: code 6 turns from z into y,
  // while code 0 stays a.
  auto keys = us_keys();
  const std::pair<std::uint16_t, char16_t> changed[] = {
      {6, u'y'},  {16, u'z'},  {27, u'\u00df'}, {30, u'+'},  {33, u'\u00fc'}, {39, u'\u00e4'},
      {41, u'\u00f6'}, {42, u'#'}, {43, u','}, {44, u'-'}, {47, u'.'}, {50, u'<'}, {65, u','}};
  for (auto [code, ch] : changed) keys[code] = KeyText{code, std::u16string(1, ch)};
  keys[10] = KeyText{10, u"", u'^'};
  keys[24] = KeyText{24, u"", u'\u00b4'};
  // Two keys of the wider set: one gives a character beyond the BMP, one a broken unit.
  keys[102] = KeyText{102, u"\U0001F600"};
  keys[110] = KeyText{110, std::u16string(1, static_cast<char16_t>(0xD83D))};
  return keys;
}

const std::map<std::uint16_t, KeyText>* table(const std::string& layout_data) {
  // Built once, on the first call, and kept until the program ends, so the returned pointers stay
  // valid.
  static const auto us = us_keys();
  static const auto german = german_keys();
  if (layout_data == "uchr:US") return &us;
  if (layout_data == "uchr:German") return &german;
  return nullptr;
}

// Returns the accented character for a known pair, or 0 when there is none. A space yields the
// accent itself: ^ then space gives ^.
char16_t compose(char16_t accent, char16_t base) {
  static const std::array<std::array<char16_t, 3>, 6> pairs{{
      {u'^', u'a', u'\u00e2'}, {u'^', u'e', u'\u00ea'}, {u'^', u' ', u'^'},
      {u'\u00b4', u'a', u'\u00e1'}, {u'\u00b4', u'e', u'\u00e9'}, {u'\u00b4', u' ', u'\u00b4'}}};
  for (const auto& p : pairs)
    if (p[0] == accent && p[1] == base) return p[2];
  return 0;
}

}  // namespace

SimKeyboardLayouts::SimKeyboardLayouts()
    : keyboard_(source(kUs)), layout_(source(kUs)), ascii_(source(kUs)) {}

InputSource SimKeyboardLayouts::source(const std::string& id) {
  // Takes the part after the last dot, so kGerman gives "uchr:German". Without a dot, rfind()
  // returns npos, adding 1 wraps to 0, and the whole id is used.
  const std::string name = id.substr(id.rfind('.') + 1);
  return InputSource{id, "uchr:" + name};
}

std::optional<InputSource> SimKeyboardLayouts::current_keyboard() {
  std::lock_guard lock(m_);
  return keyboard_;
}

std::optional<InputSource> SimKeyboardLayouts::current_keyboard_layout() {
  std::lock_guard lock(m_);
  return layout_;
}

std::optional<InputSource> SimKeyboardLayouts::current_ascii_capable_layout() {
  std::lock_guard lock(m_);
  return ascii_;
}

std::uint32_t SimKeyboardLayouts::keyboard_type() { return 40; }  // ANSI

int SimKeyboardLayouts::translate(const std::string& layout_data, std::uint16_t keycode, std::uint16_t action,
                                  std::uint32_t /*modifiers*/, std::uint32_t /*keyboard_type*/,
                                  std::uint32_t options, std::uint32_t& dead_key_state, std::size_t max_length,
                                  std::u16string& out) {
  {
    std::lock_guard lock(m_);
    // Counted before the parameters are checked, so failing calls count as well.
    ++translations_;
  }
  out.clear();
  const auto* keys = table(layout_data);
  if (!keys || action != kKeyActionDisplay) return -50;  // a parameter error
  auto it = keys->find(keycode);
  // An unlisted key succeeds with empty text and leaves a pending accent waiting for the next
  // call.
  if (it == keys->end()) return 0;
  const KeyText& key = it->second;
  // The state is simply the accent's own character, with 0 meaning that nothing is pending.
  const auto pending = static_cast<char16_t>(dead_key_state);
  if (key.dead && !(options & kTranslateNoDeadKeysMask)) {
    if (pending) {
      // A second dead key releases both accents: ^ then ´ gives "^´" with nothing left pending. A
      // first one gives no text and is only stored.
      out = {pending, key.dead};
      dead_key_state = 0;
    } else {
      dead_key_state = key.dead;
    }
  } else if (pending) {
    // Only a single UTF-16 unit can take an accent; longer text gives 0, which matches no pair.
    // With ^ pending, a becomes â, while x has no pair and comes out as "^x".
    const char16_t base = key.dead ? key.dead : (key.text.size() == 1 ? key.text[0] : 0);
    if (char16_t composed = compose(pending, base)) {
      out = std::u16string(1, composed);
    } else {
      out = std::u16string(1, pending) + (key.dead ? std::u16string(1, key.dead) : key.text);
    }
    dead_key_state = 0;
  } else {
    // A dead key gets here only when the option turns dead keys off, and then gives its accent at
    // once.
    out = key.dead ? std::u16string(1, key.dead) : key.text;
  }
  // The limit counts UTF-16 units and cutting is not an error: "^x" with a limit of 1 becomes "^"
  // and the call still returns 0.
  if (out.size() > max_length) out.resize(max_length);
  return 0;
}

void SimKeyboardLayouts::set_sources(std::optional<InputSource> keyboard, std::optional<InputSource> layout,
                                     std::optional<InputSource> ascii) {
  std::lock_guard lock(m_);
  keyboard_ = std::move(keyboard);
  layout_ = std::move(layout);
  ascii_ = std::move(ascii);
}

int SimKeyboardLayouts::translations() const {
  std::lock_guard lock(m_);
  return translations_;
}

}  // namespace platform::desktop
