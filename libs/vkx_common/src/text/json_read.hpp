// The strict JSON pull reader under the IPC decoder and the trusted-device list:
// one text position, one nesting budget per text. Every rule violation throws
// Refusal; each user reports it in its own way (the IPC decoder as "no message"
// with a refusal text, the list reader as "not a list").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text::json {

// Why a read failed: the reader's own faults, then those of the typed readers
// built on it (wrong type or value, names, members, lengths, resources).
enum class Fault : std::uint8_t {
  Eof, Syntax, Utf8, Escape, Surrogate, Control, NumberRange, Type, Value, Budget,
  UnknownName, Duplicate, Missing, Length, Trailing, Unsupported, Resource,
};

struct Refusal {
  Fault fault;
};

[[noreturn]] void fail(Fault f);

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

inline constexpr int kNestingBudget = 128;

// What Reader::skip_value checks beyond the grammar.
struct SkipRules {
  // A value due deeper than this many levels (the skipped value itself at level 1)
  // fails as Budget.
  std::size_t max_depth = SIZE_MAX;
  // Strings (keys too) are read as read_string reads them: surrogate escapes paired.
  bool full_strings = false;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Skips whitespace and returns the next character without consuming it; end of
  // text fails.
  char peek() {
    skip_ws();
    if (pos_ >= text_.size()) fail(Fault::Eof);
    return text_[pos_];
  }
  void advance() { ++pos_; }
  // Skips whitespace and consumes `c`, failing on anything else.
  void expect(char c) {
    if (peek() != c) fail(Fault::Syntax);
    ++pos_;
  }

  // Nesting budget: opening a container when one unit is left fails.
  void enter() {
    if (budget_ <= 1) fail(Fault::Budget);
    --budget_;
  }
  void leave() { ++budget_; }

  // A string at the position (after whitespace), escapes resolved. The view
  // points into a scratch buffer that the next string read overwrites.
  std::string_view read_string();
  void read_string_into(std::string& out);
  // A number at the position; a magnitude beyond a double fails.
  Number read_number();
  // Exactly `true`, `false` or `null` (the caller has seen its first letter).
  void read_literal(std::string_view lit);
  // Any one JSON value, checked for grammar, escapes and control characters but
  // not built: no nesting budget, no number range, and by default no surrogate
  // pairing (see SkipRules).
  void skip_value(SkipRules rules = {});
  // The rest of the text after a value must be whitespace only.
  void expect_end() {
    skip_ws();
    if (pos_ != text_.size()) fail(Fault::Trailing);
  }

 private:
  // `full`: as read_string reads it.
  void skip_string(bool full);
  // Inside a string: moves past its plain bytes (they end at `run_end`) to the
  // closing quotation mark (true) or past a backslash (false); fails at a control
  // character or the end of the text.
  bool string_run(std::size_t& run_end);
  void skip_number();
  // Lexes a number, returning where its fraction/exponent started (npos: none).
  std::size_t lex_number(bool& negative, bool& fraction);
  void string_body(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  std::string scratch_;
};

// Whether `text` is exactly one JSON value (surrounded by whitespace) as the
// skipper sees it: valid UTF-8, full grammar, no nesting limit.
bool is_json_text(std::string_view text);

}  // namespace text::json
