/*
 * Groups the digits of an ID for display, strips the spaces again, and regroups an ID while it is
 * edited. An edit passes through formatID, which sets a trailing marker aside and groups only what
 * readsAsWholeNumber accepts, so that other texts stay as typed. No state is kept between calls.
 */
#include "common/formatter/id_formatter.hpp"

#include <cstdint>
#include <limits>

namespace korvane {

namespace {

int hexValue(QChar c) {
  if (c >= '0' && c <= '9') return c.unicode() - '0';
  if (c >= 'a' && c <= 'f') return c.unicode() - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c.unicode() - 'A' + 10;
  return -1;
}

}  // namespace

bool readsAsWholeNumber(const QString& text) {
  // Hand-written: the library parsers read a leading 0 as octal or accept digits of other
  // scripts, and either would change which IDs get grouped.
  const QString t = text.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  int base = 10;
  if (i + 1 < t.size() && t[i] == '0' && t[i + 1] == 'x') {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  // The magnitude may reach 2^63 only for a negative number.
  const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (; i < t.size(); ++i) {
    int d = hexValue(t[i]);
    if (d < 0 || d >= base) return false;
    // Tested before the multiplication, so value never passes the limit or wraps. With the limit
    // 9223372036854775807 and value 922337203685477580, a last digit 7 passes, while 8 lowers the
    // quotient to 922337203685477579 and fails.
    if (value > (limit - uint64_t(d)) / uint64_t(base)) return false;
    value = value * uint64_t(base) + uint64_t(d);
  }
  return true;
}

QString trimID(const QString& id) {
  QString out = id;
  out.remove(QChar(' '));
  return out;
}

QString formatID(const QString& id) {
  QString rest = trimID(id);
  QString suffix;
  if (rest.endsWith(QStringLiteral("\\r")) || rest.endsWith(QStringLiteral("/r"))) {
    suffix = rest.right(2);
    rest.chop(2);
  }
  if (!readsAsWholeNumber(rest)) return id;
  const qsizetype n = rest.size();
  if (n <= 3) return rest + suffix;
  // The first group takes the remainder, counted in characters: ten give 1 + 3 + 3 + 3. A sign
  // counts too, so "+12345" becomes "+12 345".
  qsizetype first = n % 3 == 0 ? 3 : n % 3;
  QString out = rest.left(first);
  for (qsizetype i = first; i < n; i += 3) out += QChar(' ') + rest.mid(i, 3);
  return out + suffix;
}

TextEditingValue IDTextInputFormatter::formatEditUpdate(const TextEditingValue& oldValue,
                                                        const TextEditingValue& newValue) {
  if (newValue.text.isEmpty()) {
    TextEditingValue v = newValue;
    v.text = QString();
    return v;
  }
  if (newValue.text == oldValue.text) return newValue;
  const QString formatted = formatID(newValue.text);
  // "1239 456" with the cursor at 4 has 4 characters behind it, so in "1 239 456" the cursor lands
  // at 9 - 4 = 5.
  const int behind = int(newValue.text.size()) - newValue.selectionExtent;
  const int cursor = int(formatted.size()) - behind;
  TextEditingValue v;
  v.text = formatted;
  v.selectionBase = v.selectionExtent = cursor;
  v.composingStart = newValue.composingStart;
  v.composingEnd = newValue.composingEnd;
  return v;
}

}  // namespace korvane
