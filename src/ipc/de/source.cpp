#include "ipc/de/source.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ipc::de {

void fail_text(Fault f, std::string message, std::size_t pos) {
  TextRefusal e;
  e.fault = f;
  e.message = std::move(message);
  e.pos = pos;
  throw e;
}

void fail_fixed(Fault f, const char* message, std::size_t pos) { fail_text(f, message, pos); }

void fail_at(Fault f, std::string msg, std::size_t pos) { fail_text(f, std::move(msg), pos); }

void bad_number(Fault f, const Number& n, std::string_view expected, std::size_t pos) {
  fail_text(f,
            (f == Fault::Type ? "invalid type: " : "invalid value: ") + describe_number(n) +
                ", expected " + std::string(expected),
            pos);
}

std::string_view fault_text(Fault f) {
  switch (f) {
    case Fault::Eof: return "EOF while parsing a value";
    case Fault::Syntax: return "expected value";
    case Fault::Utf8: return "invalid unicode code point";
    case Fault::Escape: return "invalid escape";
    case Fault::Surrogate: return "lone leading surrogate in hex escape";
    case Fault::Control: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::NumberRange: return "number out of range";
    case Fault::Budget: return "recursion limit exceeded";
    case Fault::Trailing: return "trailing characters";
    default: return "invalid message";
  }
}

std::string describe_number(const Number& n) {
  char buf[64];
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, n.f);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return "floating point `" + s + "`";
}

// Not the JSON escaping of config::json::write_string: a refusal shows a string
// with \u{x} for control characters and DEL, as its fixed texts do.
std::string describe_string(std::string_view s) {
  std::string o = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          o += b;
        } else {
          o.push_back(static_cast<char>(c));
        }
    }
  }
  o.push_back('"');
  return o;
}

float to_f32(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Signed: return static_cast<float>(n.i);
    case Number::Kind::Float: break;
  }
  // Beyond the largest float plus half its spacing the nearest value is infinite.
  if (std::fabs(n.f) >= 0x1.ffffffp127)
    return n.f > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(n.f);
}

void unknown_variant(std::string_view name, const std::string_view* names, std::size_t count,
                     std::size_t pos) {
  std::string m = "unknown variant `" + std::string(name) + "`, expected ";
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 1) {
    m += q(names[0]);
  } else if (count == 2) {
    m += q(names[0]) + " or " + q(names[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < count; ++i) m += (i ? ", " : "") + q(names[i]);
  }
  fail_text(Fault::UnknownName, std::move(m), pos);
}

// ---- text source ----

void TextSrc::enter() {
  try {
    r_.enter();
  } catch (const Refusal&) {
    error(Fault::Budget, "recursion limit exceeded");
  }
}

void TextSrc::literal(std::string_view lit) {
  for (char ch : lit) {
    if (at_end()) error(Fault::Eof, "EOF while parsing a value");
    if (cur() != ch) error(Fault::Syntax, "expected ident");
    r_.advance();
  }
}

bool TextSrc::boolean() {
  if (cur() == 't') {
    literal("true");
    return true;
  }
  literal("false");
  return false;
}

void TextSrc::array_end(ArrayCursor&, std::string_view) {
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing a list");
  if (cur() == ']') {
    r_.advance();
    r_.leave();
    return;
  }
  const std::size_t at = r_.pos();
  if (cur() == ',') {
    r_.advance();
    skip_ws();
    if (!at_end() && cur() == ']') error(Fault::Syntax, "trailing comma");
  }
  fail_text(Fault::Length, "trailing characters", at);
}

bool TextSrc::object_next(ObjectCursor& c, std::string_view& key) {
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() == '}') return false;
  if (c.first) {
    c.first = false;
  } else {
    if (cur() != ',') error(Fault::Syntax, "expected `,` or `}`");
    r_.advance();
    skip_ws();
    if (at_end()) error(Fault::Eof, "EOF while parsing a value");
    if (cur() == '}') error(Fault::Syntax, "trailing comma");
  }
  if (cur() != '"') error(Fault::Syntax, "key must be a string");
  key = r_.read_string();
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() != ':') error(Fault::Syntax, "expected `:`");
  r_.advance();
  return true;
}

std::string_view TextSrc::single_key(SingleKey&, std::string_view expected) {
  if (peek() != Tok::String) wrong_type(*this, expected);
  std::string_view k = r_.read_string();
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() != ':') error(Fault::Syntax, "expected `:`");
  r_.advance();
  return k;
}

void TextSrc::single_end(SingleKey&) {
  skip_ws();
  if (at_end()) error(Fault::Eof, "EOF while parsing an object");
  if (cur() != '}') error(Fault::Syntax, "expected value");
  r_.advance();
  r_.leave();
}

// ---- buffered source ----

Tok BufSrc::peek() const {
  return std::visit(
      [](const auto& v) -> Tok {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) return Tok::Null;
        else if constexpr (std::is_same_v<T, bool>) return Tok::Bool;
        else if constexpr (std::is_same_v<T, std::string>) return Tok::String;
        else if constexpr (std::is_same_v<T, List>) return Tok::Array;
        else if constexpr (std::is_same_v<T, Entries>) return Tok::Object;
        else return Tok::Number;
      },
      cur_->get());
}

Number BufSrc::number() const {
  Number n{Number::Kind::Float};
  if (auto* u = cur_->as<std::uint64_t>()) {
    n.kind = Number::Kind::Unsigned;
    n.u = *u;
  } else if (auto* i = cur_->as<std::int64_t>()) {
    n.kind = Number::Kind::Signed;
    n.i = *i;
  } else {
    n.f = *cur_->as<double>();
  }
  return n;
}

void BufSrc::array_end(ArrayCursor& c, std::string_view expected_len) {
  if (c.idx < c.list->size()) wrong_length(*this, c.list->size(), expected_len);
}

BufSrc::SingleKey BufSrc::single_begin() {
  auto* e = cur_->as<Entries>();
  if (!e || e->empty()) error(Fault::Syntax, "expected value");
  return {e};
}

}  // namespace ipc::de
