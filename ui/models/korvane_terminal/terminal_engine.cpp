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
// A CSI longer than this is passed on unread (libvterm keeps only 16 arguments anyway).
constexpr std::size_t kCsiHoldCap = 256;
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

// Length of an unfinished but so far valid UTF-8 character at the end of `s` (0 to 3).
std::size_t incompleteUtf8Tail(const std::string& s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = uint8_t(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    return need > back ? back : 0;
  }
  return 0;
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
  vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

void TerminalEngine::write(std::string_view bytes) {
  for (char c : bytes) {
  again:
    switch (state_) {
      case State::ground:
        if (c == kEsc)
          state_ = State::esc;
        else
          pass(c);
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
          pass(kEsc);
        } else if (c == kCan || c == kSub) {
          pass(c);
          state_ = State::ground;
        } else if (uint8_t(c) < 0x20) {
          pass(c);  // done in place; the escape goes on
        } else {
          pass(kEsc);
          pass(c);
          if (c == 'c') resetModes();  // RIS
          state_ = State::ground;
        }
        break;
      case State::csi: {
        auto u = uint8_t(c);
        if (u >= 0x20 && u <= 0x3F) {
          csi_.push_back(c);
          if (csi_.size() > kCsiHoldCap) {
            passthrough_ += csiC0_;
            passthrough_ += "\x1b[";
            passthrough_ += csi_;
            state_ = State::csiPass;
          }
        } else if (u >= 0x40 && u <= 0x7E) {
          state_ = State::ground;
          endCsi(c);
        } else if (c == kEsc || c == kCan || c == kSub || u >= 0x80) {
          passthrough_ += csiC0_;
          passthrough_ += "\x1b[";
          passthrough_ += csi_;
          if (c == kEsc) {
            state_ = State::esc;
          } else {
            pass(c);
            state_ = State::ground;
          }
        } else {
          csiC0_.push_back(c);
        }
        break;
      }
      case State::csiPass: {
        auto u = uint8_t(c);
        if (c == kEsc) {
          state_ = State::esc;
          break;
        }
        pass(c);
        if ((u >= 0x40 && u <= 0x7E) || c == kCan || c == kSub || u >= 0x80) state_ = State::ground;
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
  // libvterm loses a character whose bytes come in two writes: hold its start back.
  std::size_t keep = incompleteUtf8Tail(passthrough_);
  std::string tail = passthrough_.substr(passthrough_.size() - keep);
  passthrough_.resize(passthrough_.size() - keep);
  flush();
  passthrough_ += tail;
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

  if (leader == '?' && inter.empty() && (final == 'h' || final == 'l')) {
    bool set = final == 'h';
    std::string rebuilt;
    bool rewrote = false;
    for (const std::string& p : splitOsc(params)) {
      int n = -1;
      auto r = std::from_chars(p.data(), p.data() + p.size(), n);
      bool whole = r.ec == std::errc() && r.ptr == p.data() + p.size();
      if (whole) decMode(n, set);
      if (!rebuilt.empty()) rebuilt.push_back(';');
      if (whole && n == 47) {
        // libvterm knows the alternate screen as 1047 only.
        rebuilt += "1047";
        rewrote = true;
      } else {
        rebuilt += p;
      }
    }
    passthrough_ += "\x1b[?";
    passthrough_ += rewrote ? rebuilt : std::string(params);
    passthrough_ += final;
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
  if (leader == 0 && inter == "!" && params.empty() && final == 'p') resetModes();  // DECSTR
  passthrough_ += "\x1b[";
  passthrough_ += csi_;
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
  if (!strOversized_) {
    passthrough_ += str_;
    passthrough_ += "\x1b\\";
  }
  str_.clear();
  strOversized_ = false;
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
  auto countAt = [&](int col) {
    for (std::size_t i = 0; i + 1 < line.wide.size(); ++i)
      if (line.wide[i] == (0x8000 | col)) return int(line.wide[i + 1]);
    return 1;
  };
  auto isWide = [&](int col) {
    for (std::size_t i = 0; i < line.wide.size(); ++i) {
      if (line.wide[i] & 0x8000) {
        ++i;
        continue;
      }
      if (line.wide[i] == col) return true;
    }
    return false;
  };
  std::size_t pos = 0;
  for (int col = 0; col < std::min<int>(cols, line.cols) && pos < line.text.size(); ++col) {
    int n = countAt(col);
    for (int k = 0; k < n && pos < line.text.size(); ++k) {
      uint32_t cp = nextUtf8(line.text, pos);
      if (k < VTERM_MAX_CHARS_PER_CELL) cells[col].chars[k] = cp;
    }
    if (cells[col].chars[0] == ' ') cells[col].chars[0] = 0;
    if (isWide(col) && col + 1 < cols) {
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
  return osc_.capacity() + str_.capacity() + csi_.size() + csiC0_.size() + passthrough_.size();
}

}  // namespace korvane
