/*
 * Writes a list of trusted devices as JSON text, reads it back, and prunes such a list by age or
 * by hwid. Reading runs through ListReader, where a refusal is thrown from whatever depth it
 * arises and becomes nullopt at the outer function, so a caller gets the whole list or nothing.
 * Writing produces the object form, which is one of the two device shapes the reader takes. The
 * current time comes from a replaceable clock kept behind one mutex; drop_aged takes the time as
 * an argument instead of asking that clock.
 */
#include "config/trusted_devices.hpp"

#include "text/json_read.hpp"
#include "text/json_write.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace config {
namespace {

using text::json::write_string;

// Unknown members are skipped by shape, at most this deep.
constexpr std::size_t kMaxDepth = 128;

// The list's grammar over the strict pull reader; any refusal means "not a list".
class ListReader {
 public:
  explicit ListReader(std::string_view t) : r_(t) {}

  // After a comma another device must follow, so "[]" is an empty list while a comma before the
  // closing bracket is refused by device().
  void list(std::vector<TrustedDevice>& out) {
    r_.expect('[');
    if (!eat(']')) {
      for (;;) {
        TrustedDevice d;
        device(d);
        out.push_back(std::move(d));
        if (eat(']')) break;
        r_.expect(',');
      }
    }
    r_.expect_end();
  }

 private:
  text::json::Reader r_;

  // Skips whitespace and consumes `c` when it is next.
  bool eat(char c) {
    r_.skip_ws();
    // The end test comes first, since the text may not be indexed at its end. Running out of text
    // gives false, and the caller's next expect has to deal with it.
    if (r_.at_end() || r_.text()[r_.pos()] != c) return false;
    r_.advance();
    return true;
  }

  // Expects a fresh device: the array form of hwid() appends to what the vector already holds.
  void device(TrustedDevice& d) {
    if (eat('[')) {  // five values in field order
      hwid(d.hwid);
      r_.expect(',');
      d.time = integer();
      for (std::string* s : {&d.id, &d.name, &d.platform}) {
        r_.expect(',');
        r_.read_string_into(*s);
      }
      r_.expect(']');
      return;
    }
    r_.expect('{');
    bool seen[5] = {};
    if (!eat('}')) {
      for (;;) {
        static constexpr std::string_view names[] = {"hwid", "time", "id", "name", "platform"};
        const std::string_view key = r_.read_string();
        // Stays -1 for an unknown name. Such a member is skipped and may repeat, while a second
        // "time" is refused.
        int k = -1;
        for (int n = 0; n < 5; ++n)
          if (key == names[n]) k = n;
        if (k >= 0 && seen[k]) text::json::fail(text::json::Fault::Duplicate);
        r_.expect(':');
        switch (k) {
          case 0: hwid(d.hwid); break;
          case 1: d.time = integer(); break;
          case 2: r_.read_string_into(d.id); break;
          case 3: r_.read_string_into(d.name); break;
          case 4: r_.read_string_into(d.platform); break;
          default: r_.skip_value({.max_depth = kMaxDepth, .full_strings = true}); break;
        }
        if (k >= 0) seen[k] = true;
        if (eat('}')) break;
        r_.expect(',');
      }
    }
    // The object form needs all five members in whatever order; {"hwid":[1],"time":5} is refused
    // because "id" was not seen.
    for (bool s : seen)
      if (!s) text::json::fail(text::json::Fault::Missing);
  }

  // A string (its bytes) or an array of integers 0 to 255.
  void hwid(std::vector<std::uint8_t>& out) {
    if (r_.peek() == '"') {
      const std::string_view s = r_.read_string();
      out.assign(s.begin(), s.end());
      return;
    }
    r_.expect('[');
    if (eat(']')) return;
    for (;;) {
      const std::int64_t v = integer();
      // Checked before the cast, which would turn 256 into 0.
      if (v < 0 || v > 255) text::json::fail(text::json::Fault::Value);
      out.push_back(static_cast<std::uint8_t>(v));
      if (eat(']')) return;
      r_.expect(',');
    }
  }

  // A number written as an integer (no fraction, no exponent) within 64 bits.
  std::int64_t integer() {
    // Blanks are skipped before the position is taken, so that the lexeme begins at the number
    // itself.
    r_.skip_ws();
    const std::size_t start = r_.pos();
    const text::json::Number n = r_.read_number();
    const std::string_view lexeme = r_.text().substr(start, r_.pos() - start);
    // The spelling decides here, not the value: 5.0 and 1e3 are refused although both are whole.
    if (lexeme.find_first_of(".eE") != std::string_view::npos) text::json::fail(text::json::Fault::Type);
    switch (n.kind) {
      case text::json::Number::Kind::Unsigned:
        // 9223372036854775807 passes; one more leaves the switch and ends in the range refusal.
        if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
        break;
      case text::json::Number::Kind::Signed: return n.i;
      case text::json::Number::Kind::Float:
        if (n.f == 0) return 0;  // "-0"
        break;
    }
    text::json::fail(text::json::Fault::NumberRange);
  }
};

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
// Touched with clock_mutex() held. An empty function means the system clock.
std::function<std::int64_t()>& clock_slot() {
  static std::function<std::int64_t()> f;
  return f;
}

}  // namespace

std::string trusted_devices_json(const std::vector<TrustedDevice>& list) {
  std::string out = "[";
  for (std::size_t n = 0; n < list.size(); ++n) {
    const TrustedDevice& d = list[n];
    if (n) out.push_back(',');
    out += "{\"hwid\":[";
    for (std::size_t k = 0; k < d.hwid.size(); ++k) {
      if (k) out.push_back(',');
      // to_string sees the byte promoted to int, so 65 is written as 65 and not as the letter A.
      out += std::to_string(d.hwid[k]);
    }
    out += "],\"time\":" + std::to_string(d.time) + ",\"id\":";
    write_string(out, d.id);
    out += ",\"name\":";
    write_string(out, d.name);
    out += ",\"platform\":";
    write_string(out, d.platform);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Devices read before a refusal are dropped with the local list. Exceptions other than Refusal,
// such as a failed allocation, pass through to the caller.
std::optional<std::vector<TrustedDevice>> read_trusted_devices_json(std::string_view text) {
  std::vector<TrustedDevice> out;
  try {
    ListReader(text).list(out);
  } catch (const text::json::Refusal&) {
    return std::nullopt;
  }
  return out;
}

std::int64_t system_now_ms() {
  {
    std::lock_guard lock(clock_mutex());
    // The replacement clock runs with the mutex held, so it must not call system_now_ms or
    // set_trusted_device_clock, which lock the same mutex. Its result is returned as it is,
    // without the clamp below.
    if (clock_slot()) return clock_slot()();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 counts as 0, which keeps the "now >= 0" that drop_aged builds
  // on.
  return ms < 0 ? 0 : ms;
}

// Returns true when at least one device was dropped. A device whose age equals the limit exactly
// stays; one millisecond older and it goes.
bool drop_aged(std::vector<TrustedDevice>& list, std::int64_t now_ms) {
  const std::size_t before = list.size();
  // time + limit >= now, written so that it cannot overflow (now >= 0).
  std::erase_if(list, [&](const TrustedDevice& d) {
    return d.time < now_ms - TRUSTED_DEVICE_MAX_AGE_MS;
  });
  return list.size() != before;
}

namespace {

// The hwids to remove come from an IPC message: keyed with a per-process random key
// (SipHash), so that no sender can choose hwids that all fall into one bucket.
struct HwidHash {
  std::size_t operator()(std::string_view hwid) const {
    static const auto key = [] {
      std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
      // sodium_init returns 1 when the library was already set up, so success is tested as not
      // negative.
      if (sodium_init() >= 0) randombytes_buf(k.data(), k.size());
      return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(hwid.data()), hwid.size(),
                     key.data());
    std::uint64_t h = 0;
    std::memcpy(&h, out, sizeof h);
    return static_cast<std::size_t>(h);
  }
};

// The view borrows the vector's bytes: it is good while that vector lives and is not changed.
std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Hwids match on their whole byte sequence. Repeated entries in hwids collapse in the set, and an
// empty entry removes the devices whose hwid is empty. The devices that stay keep their order.
void remove_by_hwid(std::vector<TrustedDevice>& list,
                    const std::vector<std::vector<std::uint8_t>>& hwids) {
  if (list.empty() || hwids.empty()) return;
  // Views of the caller's hwids: nothing is copied.
  std::unordered_set<std::string_view, HwidHash> gone;
  gone.reserve(hwids.size());
  for (const auto& h : hwids) gone.insert(bytes_view(h));
  std::erase_if(list, [&](const TrustedDevice& d) { return gone.contains(bytes_view(d.hwid)); });
}

namespace detail {
// Passing an empty function brings the system clock back.
void set_trusted_device_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}
}  // namespace detail

}  // namespace config
