// The terminal emulator's engine, free of Qt: a streaming front tokenizer that takes every
// OSC whole (bounded), tracks the DEC modes the view needs and catches CSI 3 J, feeding the
// rest to libvterm (screen, queries, keys); and a compact history of the lines scrolled
// off the main screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// DEC mouse tracking: none, 9, 1000, 1001, 1002, 1003.
enum class TerminalMouseMode { none, x10, vt200, vt200Highlight, buttonEvent, anyEvent };
// Report encodings: normal, 1005, 1006, 1015.
enum class TerminalMouseEncoding { normal, utf8, sgr, urxvt };

// Keys the engine encodes through libvterm; letters and other characters go as code points.
enum class TerminalKey {
  enter, tab, backspace, escape, up, down, left, right, insert, del, home, end, pageUp, pageDown,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12
};
enum TerminalModifier : unsigned { kModNone = 0, kModShift = 1, kModAlt = 2, kModCtrl = 4 };

// One OSC sequence as it came: the part before the first ';' and the ';'-separated rest.
// An oversized one carries no parameters: its content went beyond the cap and was dropped.
struct TerminalOsc {
  std::string code;
  std::vector<std::string> args;
  bool oversized = false;
  bool operator==(const TerminalOsc&) const = default;
};

// A cell's colour: default, a palette index, or RGB.
struct TerminalColor {
  enum class Kind : uint8_t { defaultColor, indexed, rgb } kind = Kind::defaultColor;
  uint8_t index = 0, r = 0, g = 0, b = 0;
  bool operator==(const TerminalColor&) const = default;
};

struct TerminalCellStyle {
  TerminalColor fg, bg;
  uint8_t bold : 1 = 0, italic : 1 = 0, underline : 2 = 0, blink : 1 = 0, reverse : 1 = 0, strike : 1 = 0;
  bool operator==(const TerminalCellStyle&) const = default;
};

// One line of the history, kept small: the cells' text and the style runs over columns.
struct TerminalHistoryLine {
  struct Run {
    uint16_t start = 0, cols = 0;
    TerminalCellStyle style;
  };
  std::string text;        // UTF-8, one character (with its combining marks) per cell
  std::vector<Run> runs;   // only runs that are not the default style
  std::vector<uint16_t> wide;  // columns where a double-width character starts
  uint16_t cols = 0;       // cells in use (trailing blank cells are not kept)
  std::size_t bytes() const { return sizeof(*this) + text.capacity() + runs.capacity() * sizeof(Run) + wide.capacity() * 2; }
};

// One cell of a line as a view paints it: its character with any marks (empty: blank),
// its width (2 for a wide character, 0 for the cell it covers) and its style.
struct TerminalCellView {
  std::string text;
  uint8_t width = 1;
  TerminalCellStyle style;
};

class TerminalEngine {
 public:
  // The cap on an OSC's content while it is collected: the longest clipboard text the
  // terminal accepts, plus room for its header ("52;c;").
  static constexpr std::size_t kOscPayloadCap = 22'369'624;
  static constexpr std::size_t kOscHeaderCap = 64;
  static constexpr std::size_t kOscCap = kOscPayloadCap + kOscHeaderCap;
  // Device-control and other strings libvterm reads are handed to it whole up to this size.
  static constexpr std::size_t kStringCap = 4096;
  static constexpr int kDefaultHistory = 10'000;

  TerminalEngine(int cols = 80, int rows = 24, int historyLines = kDefaultHistory);
  ~TerminalEngine();
  TerminalEngine(const TerminalEngine&) = delete;
  TerminalEngine& operator=(const TerminalEngine&) = delete;

  // Everything the terminal sends towards the remote side (answers to queries, keys).
  std::function<void(std::string_view)> onOutput;
  // Every OSC sequence, complete, in stream order.
  std::function<void(const TerminalOsc&)> onOsc;
  // The action for CSI 3 J (erase saved lines); eraseScrollbackOnly when unset.
  std::function<void()> onEraseSavedLines;
  // The remote program changed the window title (OSC 0 or 2).
  std::function<void(const std::string&)> onTitle;

  // Parses output bytes (UTF-8) of the remote side; any chunking gives the same result.
  void write(std::string_view bytes);
  void resize(int cols, int rows);

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  bool bracketedPaste() const { return bracketedPaste_; }
  TerminalMouseMode mouseMode() const { return mouseMode_; }
  TerminalMouseEncoding mouseEncoding() const { return mouseEncoding_; }
  bool altScreen() const { return altScreen_; }
  // Cursor position on the screen (row, column), 0-based.
  std::pair<int, int> cursor() const;

  // Lines of the current buffer: the history and the screen on the main buffer, the
  // screen alone on the alternate one.
  std::size_t lineCount() const;
  // The text of one line of the current buffer, trailing blanks removed.
  std::string lineText(std::size_t index) const;
  std::vector<std::string> lines() const;
  // The cells of one line of the current buffer, cols() of them.
  std::vector<TerminalCellView> lineCells(std::size_t index) const;
  // The text of a screen row, trailing blanks removed.
  std::string screenText(int row) const;
  const std::deque<TerminalHistoryLine>& history() const { return history_; }
  std::size_t historyBytes() const;

  // Removes the lines above the screen of the current buffer; the screen stays.
  void eraseScrollbackOnly();

  // Keys and pastes, sent through onOutput.
  void key(TerminalKey k, unsigned mods = kModNone);
  void character(uint32_t codePoint, unsigned mods = kModNone);
  // Wrapped in ESC[200~ ... ESC[201~ while the remote program asked for bracketed paste.
  void paste(std::string_view text);

  // Bytes the tokenizer holds for an unfinished sequence (bounded by the caps).
  std::size_t pendingBytes() const;

  struct Impl;

 private:
  enum class State { ground, esc, escInter, csi, csiDrop, osc, oscEsc, str, strEsc };
  void flush();
  std::string reprintLastGlyph() const;
  void pass(char c) { passthrough_.push_back(c); }
  void endCsi(char final);
  void endOsc();
  void endString();
  void utf8Byte(uint8_t u);
  void utf8Interrupt();
  void passText(std::string_view character);
  void decMode(int mode, bool set);
  void resetModes();
  // A C0 control for libvterm, with the shift it makes noted.
  void control(char c);
  void noteShift(char c);
  void restoreCharsets();

  // The final bytes of the G0 and G1 designations and whether SO shifted G1 in.
  struct Charsets {
    char g0 = 'B', g1 = 'B';
    bool shiftedOut = false;
  };
  static constexpr char kShiftOut = 0x0E, kShiftIn = 0x0F;
  void pushHistory(int cols, const void* cells);
  bool popHistory(int cols, void* cells);

  std::unique_ptr<Impl> impl_;
  int cols_, rows_;
  int historyMax_;
  State state_ = State::ground;
  std::string passthrough_;
  std::string utf8Buf_;   // the bytes of an unfinished character
  int utf8Need_ = 0;
  uint8_t utf8Lo_ = 0x80, utf8Hi_ = 0xBF;
  std::string csi_;       // the CSI after ESC [ up to its final byte
  std::string csiC0_;     // C0 controls met inside the CSI, done before it
  std::string escInter_;  // the intermediates of an escape after ESC
  std::size_t textEnd_ = 0;   // end of the last printable text in passthrough_
  bool tailIsText_ = false;   // the last write to libvterm ended with printable text
  std::string lastCharacter_; // the last character printed, for REP
  bool lastGlyphValid_ = false;
  int lastGlyphRow_ = 0, lastGlyphCol_ = 0;
  std::string osc_;
  bool oscOversized_ = false;
  std::string str_;       // a DCS/SOS/PM/APC with its introducer
  bool strOversized_ = false;
  bool bracketedPaste_ = false;
  TerminalMouseMode mouseMode_ = TerminalMouseMode::none;
  TerminalMouseEncoding mouseEncoding_ = TerminalMouseEncoding::normal;
  bool altScreen_ = false;
  Charsets charsets_;
  std::optional<Charsets> savedCharsets_;
  std::deque<TerminalHistoryLine> history_;
  friend struct EngineCallbacks;
};

}  // namespace korvane
