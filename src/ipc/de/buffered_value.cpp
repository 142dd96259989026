/*
 * Turns JSON text into a BufferedValue tree by recursive descent, choosing the kind of value from
 * its first character. A second walker follows the same grammar through the same Reader calls but
 * keeps nothing, so a rule changed in one has to be changed in the other. Both leave the Reader
 * just past the value they took. Malformed input ends in a Refusal, which only the whole-text
 * entry point turns into an empty optional.
 */
#include "ipc/de/buffered_value.hpp"

#include "text/utf8.hpp"

#include <new>

namespace ipc::de {

// The alternative is compared first, so an unsigned 1 and a double 1.0 differ; entries compare as
// vectors, so member order counts.
bool operator==(const BufferedValue& a, const BufferedValue& b) { return a.v_ == b.v_; }

BufferedValue read_buffered_value(Reader& r) {
  switch (r.peek()) {
    case 'n': r.read_literal("null"); return Null{};
    case 't': r.read_literal("true"); return true;
    case 'f': r.read_literal("false"); return false;
    case '"': {
      std::string s;
      r.read_string_into(s);
      return s;
    }
    case '[': {
      r.enter();
      r.advance();
      List list;
      // Only here may the bracket close without a value. After a comma the loop demands one, so in
      // [1,] the ']' is handed to read_number.
      if (r.peek() == ']') {
        r.advance();
      } else {
        for (;;) {
          list.push_back(read_buffered_value(r));
          char c = r.peek();
          r.advance();
          if (c == ']') break;
          if (c != ',') fail(Fault::Syntax);
        }
      }
      r.leave();
      return list;
    }
    case '{': {
      r.enter();
      r.advance();
      Entries entries;
      if (r.peek() == '}') {
        r.advance();
      } else {
        for (;;) {
          if (r.peek() != '"') fail(Fault::Syntax);
          Member m;
          r.read_string_into(m.key);
          r.expect(':');
          m.value = read_buffered_value(r);
          // Appended without a search, so duplicate keys are all kept in their order of arrival.
          entries.push_back(std::move(m));
          char c = r.peek();
          r.advance();
          if (c == '}') break;
          if (c != ',') fail(Fault::Syntax);
        }
      }
      r.leave();
      return entries;
    }
    default: {
      Number n = r.read_number();
      switch (n.kind) {
        case Number::Kind::Unsigned: return n.u;
        case Number::Kind::Signed: return n.i;
        case Number::Kind::Float: return n.f;
      }
      fail(Fault::Syntax);
    }
  }
}

void check_buffered_value(Reader& r) {
  switch (r.peek()) {
    case 'n': r.read_literal("null"); return;
    case 't': r.read_literal("true"); return;
    case 'f': r.read_literal("false"); return;
    case '"': (void)r.read_string(); return;
    case '[':
    case '{': {
      // Taken before advance() moves past the opening bracket; it also tells the loop whether keys
      // are expected.
      const char close = r.peek() == '[' ? ']' : '}';
      r.enter();
      r.advance();
      if (r.peek() == close) {
        r.advance();
      } else {
        for (;;) {
          if (close == '}') {
            if (r.peek() != '"') fail(Fault::Syntax);
            (void)r.read_string();
            r.expect(':');
          }
          check_buffered_value(r);
          char c = r.peek();
          r.advance();
          if (c == close) break;
          if (c != ',') fail(Fault::Syntax);
        }
      }
      r.leave();
      return;
    }
    default: (void)r.read_number();
  }
}

BufferedValue read_buffered_content(Reader& r) {
  r.expect(':');
  return read_buffered_value(r);
}

std::optional<BufferedValue> parse_buffered(std::string_view text) {
  if (!text::utf8::valid(text)) return std::nullopt;
  try {
    Reader r(text);
    BufferedValue v = read_buffered_value(r);
    // Refuses text left over after the first value.
    r.expect_end();
    return v;
  } catch (const Refusal&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string string_payload(BufferedValue&& v) {
  // Moves the text out, leaving v's string in an unspecified state; other kinds give a null
  // pointer and fail.
  if (auto* s = v.as<std::string>()) return std::move(*s);
  fail(Fault::Type);
}

}  // namespace ipc::de
