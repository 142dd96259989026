#include "models/korvane_terminal/terminal_engine.hpp"

#include <vterm.h>

#include <algorithm>
#include <charconv>

namespace korvane {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;
// A CSI longer than this is dropped (libvterm keeps only 16 arguments anyway).
constexpr std::size_t kCsiHoldCap = 256;
// Arguments libvterm keeps of one CSI; it writes past its table beyond them.
constexpr std::size_t kVtermArgs = 16;
// Intermediates of one escape beyond this make it one no terminal knows: dropped.
constexpr std::size_t kEscInterCap = 8;
constexpr uint32_t kWideRightHalf = 0xFFFFFFFFu;

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Next code point of text we wrote ourselves (valid UTF-8).
uint32_t nextUtf8(const std::string& s, std::size_t& i) {
  auto b = uint8_t(s[i++]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  uint32_t cp = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (uint8_t(s[i++]) & 0x3F);
  return cp;
}

TerminalColor fromVterm(const VTermColor& c) {
  TerminalColor out;
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = TerminalColor::Kind::indexed;
    out.index = c.indexed.idx;
  } else {
    out.kind = TerminalColor::Kind::rgb;
    out.r = c.rgb.red;
    out.g = c.rgb.green;
    out.b = c.rgb.blue;
  }
  return out;
}

TerminalCellStyle styleOf(const VTermScreenCell& cell) {
  TerminalCellStyle s;
  s.fg = fromVterm(cell.fg);
  s.bg = fromVterm(cell.bg);
  s.bold = cell.attrs.bold;
  s.italic = cell.attrs.italic;
  s.underline = cell.attrs.underline;
  s.blink = cell.attrs.blink;
  s.reverse = cell.attrs.reverse;
  s.strike = cell.attrs.strike;
  return s;
}

bool isBlank(const VTermScreenCell& cell) {
  return (cell.chars[0] == 0 || cell.chars[0] == ' ') && styleOf(cell) == TerminalCellStyle{};
}

std::vector<std::string> splitOsc(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t semi = s.find(';', start);
    if (semi == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      break;
    }
    parts.emplace_back(s.substr(start, semi - start));
    start = semi + 1;
  }
  return parts;
}

// A kept line's `wide` list also holds (0x8000 | column, count) pairs for cells with more
// than one character (a glyph and its combining marks).
int charsAt(const TerminalHistoryLine& line, int col) {
  for (std::size_t i = 0; i + 1 < line.wide.size(); ++i)
    if (line.wide[i] == (0x8000 | col)) return int(line.wide[i + 1]);
  return 1;
}

bool wideAt(const TerminalHistoryLine& line, int col) {
  for (std::size_t i = 0; i < line.wide.size(); ++i) {
    if (line.wide[i] & 0x8000) {
      ++i;
      continue;
    }
    if (line.wide[i] == col) return true;
  }
  return false;
}

}  // namespace

struct TerminalEngine::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  VTermScreenCallbacks callbacks{};
};

struct EngineCallbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* e = static_cast<TerminalEngine*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) e->altScreen_ = val->boolean;
    return 1;
  }
  static int pushline(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<TerminalEngine*>(user)->pushHistory(cols, cells);
    return 1;
  }
  static int popline(int cols, VTermScreenCell* cells, void* user) {
    return static_cast<TerminalEngine*>(user)->popHistory(cols, cells) ? 1 : 0;
  }
  static int damage(VTermRect rect, void* user) {
    // Cells are reported one by one: the last report after a printed glyph is that glyph.
    auto* e = static_cast<TerminalEngine*>(user);
    e->lastGlyphValid_ = true;
    e->lastGlyphRow_ = rect.start_row;
    e->lastGlyphCol_ = rect.start_col;
    return 1;
  }
  static void output(const char* s, size_t len, void* user) {
    auto* e = static_cast<TerminalEngine*>(user);
    if (e->onOutput) e->onOutput(std::string_view(s, len));
  }
};

TerminalEngine::TerminalEngine(int cols, int rows, int historyLines)
    : impl_(std::make_unique<Impl>()), cols_(std::max(cols, 1)), rows_(std::max(rows, 1)),
      historyMax_(std::max(historyLines, 0)) {
  impl_->vt = vterm_new(rows_, cols_);
  vterm_set_utf8(impl_->vt, 1);
  impl_->state = vterm_obtain_state(impl_->vt);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  impl_->callbacks.settermprop = &EngineCallbacks::settermprop;
  impl_->callbacks.damage = &EngineCallbacks::damage;
  impl_->callbacks.sb_pushline = &EngineCallbacks::pushline;
  impl_->callbacks.sb_popline = &EngineCallbacks::popline;
  vterm_screen_set_callbacks(impl_->screen, &impl_->callbacks, this);
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_output_set_callback(impl_->vt, &EngineCallbacks::output, this);
  vterm_screen_reset(impl_->screen, 1);
}

TerminalEngine::~TerminalEngine() { vterm_free(impl_->vt); }

void TerminalEngine::flush() {
  if (passthrough_.empty()) return;
  // Callbacks may write more; hand over what is there now.
  std::string bytes;
  bytes.swap(passthrough_);
  bool endsInText = textEnd_ == bytes.size();
  textEnd_ = 0;
  // libvterm joins a combining mark that begins a write to the glyph before it only when
  // the cursor stands right after that glyph, not at the last column (pending wrap) nor
  // with autowrap off. The glyph is then printed again in front of such a write: a
  // neutral step (same cell, same pen, same cursor) after which the mark is joined.
  if (tailIsText_ && uint8_t(bytes[0]) >= 0x80) bytes.insert(0, reprintLastGlyph());
  tailIsText_ = endsInText;
  vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

std::string TerminalEngine::reprintLastGlyph() const {
  if (!lastGlyphValid_) return {};
  VTermPos at{lastGlyphRow_, lastGlyphCol_};
  VTermPos cur;
  vterm_state_get_cursorpos(impl_->state, &cur);
  if (cur.row != at.row || at.row >= rows_) return {};
  // A double-width line (DECDWL, DECDHL) holds half as many cells: its edge is there.
  const VTermLineInfo* info = vterm_state_get_lineinfo(impl_->state, at.row);
  int width = info && info->doublewidth ? std::max(cols_ / 2, 1) : cols_;
  if (at.col >= width) return {};
  VTermScreenCell cell;
  if (!vterm_screen_get_cell(impl_->screen, at, &cell) || cell.chars[0] == 0 || cell.chars[0] == kWideRightHalf)
    return {};
  // Only a glyph that ends at the right edge leaves the cursor short of it (elsewhere
  // libvterm joins the mark itself, and a reprint would not be neutral in insert mode; at
  // the edge an inserted glyph just pushes the old one out). A lone mark, which keeps the
  // cursor on its own cell, is left alone too.
  if (cur.col == at.col + cell.width || at.col + cell.width < width) return {};
  std::string out = "\x1b[" + std::to_string(at.col + 1) + "G";
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) appendUtf8(out, cell.chars[i]);
  return out;
}

void TerminalEngine::write(std::string_view bytes) {
  for (char c : bytes) {
  again:
    switch (state_) {
      case State::ground:
        if (uint8_t(c) >= 0x80) {
          utf8Byte(uint8_t(c));
          break;
        }
        utf8Interrupt();
        if (c == kEsc) {
          state_ = State::esc;
        } else if (uint8_t(c) >= 0x20 && c != 0x7F) {
          passText(std::string_view(&c, 1));
        } else {
          control(c);
        }
        break;
      case State::esc:
        if (c == '[') {
          csi_.clear();
          csiC0_.clear();
          state_ = State::csi;
        } else if (c == ']') {
          osc_.clear();
          oscOversized_ = false;
          state_ = State::osc;
        } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
          str_.assign(1, kEsc);
          str_.push_back(c);
          strOversized_ = false;
          state_ = State::str;
        } else if (c == kEsc) {
          // A new escape abandons the one begun: nothing of the first reaches libvterm.
        } else if (c == kCan || c == kSub) {
          pass(c);
          state_ = State::ground;
        } else if (uint8_t(c) < 0x20) {
          control(c);  // done in place; the escape goes on
        } else if (uint8_t(c) >= 0x80) {
          // No escape ends in a non-ASCII byte: the escape is dropped and the byte read as
          // text. Handed to libvterm raw, it would leave its parser in a state whose
          // reading of the bytes after it depends on where the writes were cut.
          state_ = State::ground;
          goto again;
        } else if (c == 0x7F) {
          // ignored inside an escape
        } else if (uint8_t(c) <= 0x2F) {
          escInter_.assign(1, c);
          state_ = State::escInter;
        } else {
          pass(kEsc);
          pass(c);
          if (c == 'c') {  // RIS
            resetModes();
            charsets_ = Charsets{};
            savedCharsets_.reset();
          } else if (c == '7') {  // DECSC
            savedCharsets_ = charsets_;
          } else if (c == '8') {  // DECRC
            restoreCharsets();
          }
          state_ = State::ground;
        }
        break;
      case State::escInter: {
        // An escape with intermediates (character sets and the like) reaches libvterm
        // whole, in one write, or not at all.
        auto u = uint8_t(c);
        if (u >= 0x20 && u <= 0x2F) {
          if (escInter_.size() < kEscInterCap) escInter_.push_back(c);
        } else if (u >= 0x30 && u <= 0x7E) {
          // libvterm would open a device-control string, a CSI or an OSC on 'P', '[' or
          // ']' whatever the intermediates; no terminal defines these, so they are dropped.
          if (escInter_.size() < kEscInterCap && c != 'P' && c != '[' && c != ']') {
            pass(kEsc);
            passthrough_ += escInter_;
            pass(c);
            // The designations of G0 and G1, which the saved cursor state holds too.
            if (escInter_ == "(") charsets_.g0 = c;
            if (escInter_ == ")") charsets_.g1 = c;
          }
          escInter_.clear();
          state_ = State::ground;
        } else if (c == kEsc) {
          escInter_.clear();
          state_ = State::esc;
        } else if (c == kCan || c == kSub) {
          escInter_.clear();
          pass(c);
          state_ = State::ground;
        } else if (u >= 0x80) {
          escInter_.clear();
          state_ = State::ground;
          goto again;
        } else if (u < 0x20) {
          control(c);
        }
        break;
      }
      case State::csi: {
        auto u = uint8_t(c);
        if (u >= 0x20 && u <= 0x3F) {
          csi_.push_back(c);
          if (csi_.size() > kCsiHoldCap) {
            // Longer than any sequence libvterm reads: dropped up to its final byte.
            passthrough_ += csiC0_;
            csi_.clear();
            csiC0_.clear();
            state_ = State::csiDrop;
          }
        } else if (u >= 0x40 && u <= 0x7E) {
          state_ = State::ground;
          endCsi(c);
        } else if (c == kEsc || c == kCan || c == kSub || u >= 0x80) {
          // An interrupted CSI is abandoned; libvterm never sees a part of one.
          passthrough_ += csiC0_;
          csi_.clear();
          csiC0_.clear();
          if (c == kEsc) {
            state_ = State::esc;
          } else if (u >= 0x80) {
            state_ = State::ground;
            goto again;
          } else {
            pass(c);
            state_ = State::ground;
          }
        } else {
          noteShift(c);
          csiC0_.push_back(c);
        }
        break;
      }
      case State::csiDrop: {
        auto u = uint8_t(c);
        if (c == kEsc) {
          state_ = State::esc;
        } else if (u >= 0x80) {
          state_ = State::ground;
          goto again;
        } else if (c == kCan || c == kSub) {
          pass(c);
          state_ = State::ground;
        } else if (u >= 0x40 && u <= 0x7E) {
          state_ = State::ground;
        } else if (u < 0x20) {
          pass(c);
        }
        break;
      }
      case State::osc:
        if (c == kBel) {
          state_ = State::ground;
          endOsc();
        } else if (c == kEsc) {
          state_ = State::oscEsc;
        } else if (c == kCan || c == kSub) {
          osc_.clear();
          pass(c);
          state_ = State::ground;
        } else if (uint8_t(c) < 0x20) {
          // ignored inside the string
        } else if (!oscOversized_) {
          if (osc_.size() < kOscCap) {
            osc_.push_back(c);
          } else {
            // Keep the code for the report, drop the rest up to the terminator.
            std::size_t semi = osc_.find(';');
            osc_.resize(std::min({semi == std::string::npos ? osc_.size() : semi, kOscHeaderCap}));
            osc_.shrink_to_fit();
            oscOversized_ = true;
          }
        }
        break;
      case State::oscEsc:
        endOsc();
        state_ = State::esc;
        if (c == '\\') {
          state_ = State::ground;
          break;
        }
        goto again;
      case State::str:
        if (c == kEsc) {
          state_ = State::strEsc;
        } else if (c == kCan || c == kSub) {
          str_.clear();
          pass(c);
          state_ = State::ground;
        } else if (!strOversized_) {
          if (str_.size() < kStringCap) {
            str_.push_back(c);
          } else {
            str_.clear();
            str_.shrink_to_fit();
            strOversized_ = true;
          }
        }
        break;
      case State::strEsc:
        endString();
        state_ = State::esc;
        if (c == '\\') {
          state_ = State::ground;
          break;
        }
        goto again;
    }
  }
  flush();
}

// libvterm sees only whole, valid UTF-8: what it makes of a character cut between two
// writes, or of a malformed one, depends on where its writes begin. Malformed input
// becomes U+FFFD per maximal subpart; an unfinished character waits for the next write.
void TerminalEngine::utf8Byte(uint8_t u) {
  if (utf8Need_ > 0) {
    if (u >= utf8Lo_ && u <= utf8Hi_) {
      utf8Buf_.push_back(char(u));
      utf8Lo_ = 0x80;
      utf8Hi_ = 0xBF;
      if (--utf8Need_ == 0) {
        // C1 controls written as text are dropped: libvterm gives them a width of -1 and
        // writes out of bounds with one in insert mode.
        bool c1 = uint8_t(utf8Buf_[0]) == 0xC2 && uint8_t(utf8Buf_[1]) < 0xA0;
        if (!c1) passText(utf8Buf_);
        utf8Buf_.clear();
      }
      return;
    }
    utf8Interrupt();
  }
  utf8Lo_ = 0x80;
  utf8Hi_ = 0xBF;
  if (u >= 0xC2 && u <= 0xDF) {
    utf8Need_ = 1;
  } else if (u >= 0xE0 && u <= 0xEF) {
    utf8Need_ = 2;
    if (u == 0xE0) utf8Lo_ = 0xA0;
    if (u == 0xED) utf8Hi_ = 0x9F;
  } else if (u >= 0xF0 && u <= 0xF4) {
    utf8Need_ = 3;
    if (u == 0xF0) utf8Lo_ = 0x90;
    if (u == 0xF4) utf8Hi_ = 0x8F;
  } else {
    passText("\xEF\xBF\xBD");
    return;
  }
  utf8Buf_.assign(1, char(u));
}

void TerminalEngine::passText(std::string_view character) {
  // libvterm reads ASCII right after non-ASCII text of the same write as UTF-8, past the
  // character set in use (DEC graphics); a NUL between keeps the set.
  if (uint8_t(character[0]) < 0x80 && textEnd_ != 0 && textEnd_ == passthrough_.size() &&
      uint8_t(passthrough_.back()) >= 0x80)
    pass('\0');
  passthrough_ += character;
  textEnd_ = passthrough_.size();
  lastCharacter_.assign(character);
}

void TerminalEngine::utf8Interrupt() {
  if (utf8Need_ == 0) return;
  passText("\xEF\xBF\xBD");
  utf8Need_ = 0;
  utf8Buf_.clear();
}

void TerminalEngine::endCsi(char final) {
  std::string_view body = csi_;
  char leader = 0;
  if (!body.empty() && body[0] >= '<' && body[0] <= '?') {
    leader = body[0];
    body.remove_prefix(1);
  }
  std::size_t interStart = body.size();
  while (interStart > 0 && uint8_t(body[interStart - 1]) >= 0x20 && uint8_t(body[interStart - 1]) <= 0x2F) --interStart;
  std::string_view params = body.substr(0, interStart);
  std::string_view inter = body.substr(interStart);
  passthrough_ += csiC0_;
  // Only digits, ':' and ';' may follow the leader, intermediates only after them; libvterm
  // reads other forms its own way (it prints the final byte of some), so they are dropped.
  for (char ch : params)
    if (!(ch >= '0' && ch <= ';')) return;

  if (leader == '?' && inter.empty() && (final == 'h' || final == 'l')) {
    bool set = final == 'h';
    std::vector<std::string> modes = splitOsc(params);
    // A mode with sub-parameters names no mode; libvterm would count each as an argument.
    std::erase_if(modes, [](const std::string& m) { return m.find(':') != std::string::npos; });
    if (modes.empty()) return;
    // libvterm takes at most 16 arguments per sequence: the modes go in groups.
    for (std::size_t first = 0; first < modes.size(); first += kVtermArgs) {
      bool columns = false;
      passthrough_ += "\x1b[?";
      for (std::size_t i = first; i < std::min(modes.size(), first + kVtermArgs); ++i) {
        const std::string& m = modes[i];
        int n = -1;
        auto r = std::from_chars(m.data(), m.data() + m.size(), n);
        bool whole = r.ec == std::errc() && r.ptr == m.data() + m.size();
        if (whole) decMode(n, set);
        columns = columns || (whole && n == 3);
        if (i > first) passthrough_.push_back(';');
        // libvterm knows the alternate screen as 1047 only.
        passthrough_ += whole && n == 47 ? std::string("1047") : m;
      }
      passthrough_ += final;
      // DECCOLM keeps the width the remote side gave but, as on a VT100, clears the screen,
      // resets the margins and homes the cursor; libvterm ignores it.
      if (columns) passthrough_ += "\x1b[r\x1b[2J\x1b[H";
    }
    return;
  }
  if (leader == 0 && inter.empty() && final == 'J' && params == "3") {
    flush();
    if (onEraseSavedLines)
      onEraseSavedLines();
    else
      eraseScrollbackOnly();
    return;
  }
  if (leader == 0 && inter == "!" && params.empty() && final == 'p') {  // DECSTR
    resetModes();
    charsets_ = Charsets{};
    savedCharsets_.reset();
  }
  if (leader == 0 && inter.empty() && final == 'b') {
    // REP: libvterm loops forever after a zero-width glyph; the last character is
    // printed again here, as often as asked, up to a screenful.
    int n = 1;
    auto r = std::from_chars(params.data(), params.data() + params.size(), n);
    if (params.empty()) n = 1;
    else if (r.ec != std::errc() || r.ptr != params.data() + params.size()) return;
    n = std::clamp(n, 1, std::min(cols_ * rows_, 1 << 16));
    if (lastCharacter_.empty()) return;
    std::string character = lastCharacter_;
    for (int i = 0; i < n; ++i) passText(character);
    return;
  }
  // More than 16 arguments overrun libvterm's argument table (it crashes): the rest are
  // dropped, as a terminal with that many slots would.
  std::size_t args = 1, cut = params.size();
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] != ';' && params[i] != ':') continue;
    if (++args > kVtermArgs) {
      cut = i;
      break;
    }
  }
  passthrough_ += "\x1b[";
  if (leader) passthrough_.push_back(leader);
  passthrough_ += params.substr(0, cut);
  passthrough_ += inter;
  passthrough_ += final;
}

void TerminalEngine::endOsc() {
  flush();
  TerminalOsc osc;
  if (oscOversized_) {
    osc.code = osc_;
    osc.oversized = true;
  } else {
    std::vector<std::string> parts = splitOsc(osc_);
    osc.code = std::move(parts.front());
    parts.erase(parts.begin());
    osc.args = std::move(parts);
  }
  osc_.clear();
  osc_.shrink_to_fit();
  oscOversized_ = false;
  if (!osc.oversized && (osc.code == "0" || osc.code == "2")) {
    std::string title;
    for (std::size_t i = 0; i < osc.args.size(); ++i) title += (i ? ";" : "") + osc.args[i];
    if (onTitle) onTitle(title);
    return;
  }
  if (!osc.oversized && osc.code == "1") return;  // icon name: nothing shows it
  if (onOsc) onOsc(osc);
}

void TerminalEngine::endString() {
  std::string str;
  str.swap(str_);
  bool oversized = strOversized_;
  strOversized_ = false;
  if (oversized) return;
  // SOS, PM and APC strings carry nothing a terminal shows; libvterm would print them.
  if (str.size() < 2 || str[1] != 'P') return;
  // A status request (DECRQSS) goes to libvterm only for the settings it reports: it
  // formats its answer to any other one from a bad pointer and crashes.
  if (str.size() >= 2 && str[1] == 'P') {
    std::string_view body = std::string_view(str).substr(2);
    // Controls inside the string would change how libvterm reads its command: dropped.
    for (char ch : body)
      if (uint8_t(ch) < 0x20 || uint8_t(ch) == 0x7F) return;
    std::size_t final = 0;
    while (final < body.size() && !(uint8_t(body[final]) >= 0x40 && uint8_t(body[final]) <= 0x7E)) ++final;
    std::string_view command = body.substr(0, std::min(final + 1, body.size()));
    if (command.size() >= 2 && command.substr(command.size() - 2) == "$q") {
      std::string_view request = body.substr(command.size());
      bool known = command == "$q" && (request == "m" || request == "r" || request == "s" || request == " q" ||
                                       request == "\"q");
      if (!known) {
        if (command == "$q") {
          flush();
          if (onOutput) onOutput("\x1bP0$r\x1b\\");
        }
        return;
      }
    }
  }
  passthrough_ += str;
  passthrough_ += "\x1b\\";
}

void TerminalEngine::decMode(int mode, bool set) {
  auto mouse = [&](TerminalMouseMode m) { mouseMode_ = set ? m : TerminalMouseMode::none; };
  auto encoding = [&](TerminalMouseEncoding e) {
    if (set)
      mouseEncoding_ = e;
    else if (mouseEncoding_ == e)
      mouseEncoding_ = TerminalMouseEncoding::normal;
  };
  switch (mode) {
    case 9: mouse(TerminalMouseMode::x10); break;
    case 1000: mouse(TerminalMouseMode::vt200); break;
    case 1001: mouse(TerminalMouseMode::vt200Highlight); break;
    case 1002: mouse(TerminalMouseMode::buttonEvent); break;
    case 1003: mouse(TerminalMouseMode::anyEvent); break;
    case 1005: encoding(TerminalMouseEncoding::utf8); break;
    case 1006: encoding(TerminalMouseEncoding::sgr); break;
    case 1015: encoding(TerminalMouseEncoding::urxvt); break;
    case 2004: bracketedPaste_ = set; break;
    default: break;
  }
}

void TerminalEngine::noteShift(char c) {
  if (c == kShiftOut) charsets_.shiftedOut = true;
  if (c == kShiftIn) charsets_.shiftedOut = false;
}

void TerminalEngine::control(char c) {
  noteShift(c);
  pass(c);
}

void TerminalEngine::restoreCharsets() {
  // libvterm's DECRC brings back the cursor and the pen but not the character sets: the
  // saved designations and shift follow it (the defaults when nothing was saved).
  charsets_ = savedCharsets_.value_or(Charsets{});
  pass(kEsc);
  pass('(');
  pass(charsets_.g0);
  pass(kEsc);
  pass(')');
  pass(charsets_.g1);
  pass(charsets_.shiftedOut ? kShiftOut : kShiftIn);
}

void TerminalEngine::resetModes() {
  bracketedPaste_ = false;
  mouseMode_ = TerminalMouseMode::none;
  mouseEncoding_ = TerminalMouseEncoding::normal;
}

void TerminalEngine::resize(int cols, int rows) {
  cols = std::clamp(cols, 1, 4096);
  rows = std::clamp(rows, 1, 4096);
  if (cols == cols_ && rows == rows_) return;
  flush();
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(impl_->vt, rows, cols);
  tailIsText_ = false;
}

std::pair<int, int> TerminalEngine::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(impl_->state, &pos);
  return {pos.row, pos.col};
}

std::size_t TerminalEngine::lineCount() const {
  return (altScreen_ ? 0 : history_.size()) + std::size_t(rows_);
}

std::string TerminalEngine::lineText(std::size_t index) const {
  std::size_t hist = altScreen_ ? 0 : history_.size();
  if (index < hist) {
    std::string t = history_[index].text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }
  index -= hist;
  return index < std::size_t(rows_) ? screenText(int(index)) : std::string();
}

std::vector<std::string> TerminalEngine::lines() const {
  std::vector<std::string> out;
  std::size_t n = lineCount();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(lineText(i));
  return out;
}

std::string TerminalEngine::screenText(int row) const {
  std::string out;
  VTermScreenCell cell;
  for (int col = 0; col < cols_; ++col) {
    if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &cell)) break;
    if (cell.chars[0] == kWideRightHalf) continue;
    if (cell.chars[0] == 0) {
      out.push_back(' ');
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) appendUtf8(out, cell.chars[i]);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<TerminalCellView> TerminalEngine::lineCells(std::size_t index) const {
  std::vector<TerminalCellView> out(static_cast<std::size_t>(cols_));
  std::size_t hist = altScreen_ ? 0 : history_.size();
  if (index < hist) {
    const TerminalHistoryLine& line = history_[index];
    std::size_t pos = 0;
    for (int col = 0; col < std::min<int>(cols_, line.cols) && pos < line.text.size(); ++col) {
      TerminalCellView& cell = out[std::size_t(col)];
      int n = charsAt(line, col);
      for (int k = 0; k < n && pos < line.text.size(); ++k) {
        std::size_t start = pos;
        nextUtf8(line.text, pos);
        cell.text.append(line.text, start, pos - start);
      }
      if (cell.text == " ") cell.text.clear();
      if (wideAt(line, col) && col + 1 < cols_) {
        cell.width = 2;
        out[std::size_t(col + 1)].width = 0;
        ++col;
      }
    }
    for (const auto& r : line.runs)
      for (int col = r.start; col < r.start + r.cols && col < cols_; ++col) out[std::size_t(col)].style = r.style;
    return out;
  }
  index -= hist;
  if (index >= std::size_t(rows_)) return out;
  VTermScreenCell cell;
  for (int col = 0; col < cols_; ++col) {
    if (!vterm_screen_get_cell(impl_->screen, VTermPos{int(index), col}, &cell)) break;
    TerminalCellView& v = out[std::size_t(col)];
    v.style = styleOf(cell);
    if (cell.chars[0] == kWideRightHalf) {
      v.width = 0;
      continue;
    }
    v.width = uint8_t(std::clamp<int>(cell.width, 1, 2));
    if (cell.chars[0] != 0 && cell.chars[0] != ' ')
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) appendUtf8(v.text, cell.chars[i]);
  }
  return out;
}

std::size_t TerminalEngine::historyBytes() const {
  std::size_t n = 0;
  for (const auto& l : history_) n += l.bytes();
  return n;
}

void TerminalEngine::eraseScrollbackOnly() {
  std::size_t total = lineCount();
  if (total <= std::size_t(rows_)) return;
  std::size_t n = std::min(total - std::size_t(rows_), history_.size());
  history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(n));
  history_.shrink_to_fit();
}

void TerminalEngine::pushHistory(int cols, const void* raw) {
  if (historyMax_ == 0) return;
  const auto* cells = static_cast<const VTermScreenCell*>(raw);
  int used = cols;
  while (used > 0 && isBlank(cells[used - 1])) --used;
  TerminalHistoryLine line;
  line.cols = uint16_t(used);
  line.text.reserve(std::size_t(used));
  for (int col = 0; col < used; ++col) {
    const VTermScreenCell& c = cells[col];
    if (c.chars[0] == kWideRightHalf) continue;
    if (c.chars[0] == 0) {
      line.text.push_back(' ');
    } else {
      int n = 0;
      for (; n < VTERM_MAX_CHARS_PER_CELL && c.chars[n]; ++n) appendUtf8(line.text, c.chars[n]);
      if (n > 1) {
        // Combining marks: note the cell so the line can be laid out again.
        line.wide.push_back(uint16_t(0x8000 | col));
        line.wide.push_back(uint16_t(n));
      }
    }
    if (c.width == 2) line.wide.push_back(uint16_t(col));
    TerminalCellStyle s = styleOf(c);
    if (s == TerminalCellStyle{}) continue;
    if (!line.runs.empty() && line.runs.back().style == s &&
        line.runs.back().start + line.runs.back().cols == col) {
      ++line.runs.back().cols;
    } else {
      line.runs.push_back({uint16_t(col), 1, s});
    }
  }
  line.text.shrink_to_fit();
  line.runs.shrink_to_fit();
  line.wide.shrink_to_fit();
  history_.push_back(std::move(line));
  while (history_.size() > std::size_t(historyMax_)) history_.pop_front();
}

bool TerminalEngine::popHistory(int cols, void* raw) {
  if (history_.empty()) return false;
  auto* cells = static_cast<VTermScreenCell*>(raw);
  TerminalHistoryLine line = std::move(history_.back());
  history_.pop_back();
  VTermColor fg, bg;
  vterm_state_get_default_colors(impl_->state, &fg, &bg);
  for (int col = 0; col < cols; ++col) {
    cells[col] = VTermScreenCell{};
    cells[col].width = 1;
    cells[col].fg = fg;
    cells[col].bg = bg;
  }
  auto toVterm = [](const TerminalColor& c, const VTermColor& dflt) {
    VTermColor v = dflt;
    if (c.kind == TerminalColor::Kind::indexed) vterm_color_indexed(&v, c.index);
    if (c.kind == TerminalColor::Kind::rgb) vterm_color_rgb(&v, c.r, c.g, c.b);
    return v;
  };
  std::size_t pos = 0;
  for (int col = 0; col < std::min<int>(cols, line.cols) && pos < line.text.size(); ++col) {
    int n = charsAt(line, col);
    for (int k = 0; k < n && pos < line.text.size(); ++k) {
      uint32_t cp = nextUtf8(line.text, pos);
      if (k < VTERM_MAX_CHARS_PER_CELL) cells[col].chars[k] = cp;
    }
    if (cells[col].chars[0] == ' ') cells[col].chars[0] = 0;
    if (wideAt(line, col) && col + 1 < cols) {
      cells[col].width = 2;
      ++col;
    }
  }
  for (const auto& r : line.runs) {
    for (int col = r.start; col < r.start + r.cols && col < cols; ++col) {
      VTermScreenCell& c = cells[col];
      c.fg = toVterm(r.style.fg, fg);
      c.bg = toVterm(r.style.bg, bg);
      c.attrs.bold = r.style.bold;
      c.attrs.italic = r.style.italic;
      c.attrs.underline = r.style.underline;
      c.attrs.blink = r.style.blink;
      c.attrs.reverse = r.style.reverse;
      c.attrs.strike = r.style.strike;
    }
  }
  return true;
}

void TerminalEngine::key(TerminalKey k, unsigned mods) {
  VTermKey key = VTERM_KEY_NONE;
  switch (k) {
    case TerminalKey::enter: key = VTERM_KEY_ENTER; break;
    case TerminalKey::tab: key = VTERM_KEY_TAB; break;
    case TerminalKey::backspace: key = VTERM_KEY_BACKSPACE; break;
    case TerminalKey::escape: key = VTERM_KEY_ESCAPE; break;
    case TerminalKey::up: key = VTERM_KEY_UP; break;
    case TerminalKey::down: key = VTERM_KEY_DOWN; break;
    case TerminalKey::left: key = VTERM_KEY_LEFT; break;
    case TerminalKey::right: key = VTERM_KEY_RIGHT; break;
    case TerminalKey::insert: key = VTERM_KEY_INS; break;
    case TerminalKey::del: key = VTERM_KEY_DEL; break;
    case TerminalKey::home: key = VTERM_KEY_HOME; break;
    case TerminalKey::end: key = VTERM_KEY_END; break;
    case TerminalKey::pageUp: key = VTERM_KEY_PAGEUP; break;
    case TerminalKey::pageDown: key = VTERM_KEY_PAGEDOWN; break;
    default: key = VTermKey(VTERM_KEY_FUNCTION(1 + int(k) - int(TerminalKey::f1))); break;
  }
  vterm_keyboard_key(impl_->vt, key, VTermModifier(mods & 7));
}

void TerminalEngine::character(uint32_t codePoint, unsigned mods) {
  vterm_keyboard_unichar(impl_->vt, codePoint, VTermModifier(mods & 7));
}

void TerminalEngine::paste(std::string_view text) {
  if (!onOutput) return;
  if (bracketedPaste_) {
    std::string s = "\x1b[200~";
    s += text;
    s += "\x1b[201~";
    onOutput(s);
  } else {
    onOutput(text);
  }
}

std::size_t TerminalEngine::pendingBytes() const {
  return osc_.capacity() + str_.capacity() + csi_.size() + csiC0_.size() + escInter_.size() + utf8Buf_.size();
}

}  // namespace korvane
