#include "config/trusted_devices.hpp"

#include "config/json_string.hpp"
#include "config/utf8.hpp"


#include <sodium.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace config {
namespace {

using json::write_string;

constexpr int kMaxDepth = 128;

// A strict JSON reader over the list's grammar; unknown values are skipped by shape.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool list(std::vector<TrustedDevice>& out) {
    ws();
    if (!eat('[')) return false;
    ws();
    if (!eat(']')) {
      for (;;) {
        TrustedDevice d;
        if (!device(d)) return false;
        out.push_back(std::move(d));
        ws();
        if (eat(']')) break;
        if (!eat(',')) return false;
        ws();
      }
    }
    ws();
    return i_ == t_.size();
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
    return false;
  }
  bool peek(char c) const { return i_ < t_.size() && t_[i_] == c; }

  bool device(TrustedDevice& d) {
    if (eat('[')) {  // five values in field order
      ws();
      if (!hwid(d.hwid)) return false;
      ws();
      if (!eat(',')) return false;
      ws();
      if (!integer(d.time)) return false;
      for (std::string* s : {&d.id, &d.name, &d.platform}) {
        ws();
        if (!eat(',')) return false;
        ws();
        if (!string(*s)) return false;
      }
      ws();
      return eat(']');
    }
    if (!eat('{')) return false;
    bool seen[5] = {};
    ws();
    if (!eat('}')) {
      for (;;) {
        std::string key;
        if (!string(key)) return false;
        ws();
        if (!eat(':')) return false;
        ws();
        static constexpr std::string_view names[] = {"hwid", "time", "id", "name", "platform"};
        int k = -1;
        for (int n = 0; n < 5; ++n)
          if (key == names[n]) k = n;
        if (k >= 0 && seen[k]) return false;
        bool ok = true;
        switch (k) {
          case 0: ok = hwid(d.hwid); break;
          case 1: ok = integer(d.time); break;
          case 2: ok = string(d.id); break;
          case 3: ok = string(d.name); break;
          case 4: ok = string(d.platform); break;
          default: ok = skip(1); break;
        }
        if (!ok) return false;
        if (k >= 0) seen[k] = true;
        ws();
        if (eat('}')) break;
        if (!eat(',')) return false;
        ws();
      }
    }
    for (bool s : seen)
      if (!s) return false;
    return true;
  }

  bool hwid(std::vector<std::uint8_t>& out) {
    if (peek('"')) {
      std::string s;
      if (!string(s)) return false;
      out.assign(s.begin(), s.end());
      return true;
    }
    if (!eat('[')) return false;
    ws();
    if (eat(']')) return true;
    for (;;) {
      std::int64_t v;
      if (!integer(v) || v < 0 || v > 255) return false;
      out.push_back(static_cast<std::uint8_t>(v));
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      ws();
    }
  }

  // A JSON number that is an integer within 64 bits (no fraction, no exponent).
  bool integer(std::int64_t& v) {
    const std::size_t start = i_;
    eat('-');
    if (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9') return false;
    if (t_[i_] == '0') ++i_;
    else
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    if (peek('.') || peek('e') || peek('E')) return false;
    auto [p, ec] = std::from_chars(t_.data() + start, t_.data() + i_, v);
    return ec == std::errc() && p == t_.data() + i_;
  }

  bool number() {
    eat('-');
    if (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9') return false;
    auto digits = [&] {
      const std::size_t s = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > s;
    };
    if (!eat('0')) digits();
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& u) {
    if (i_ + 4 > t_.size()) return false;
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexval(t_[i_++]);
      if (h < 0) return false;
      u = u * 16 + static_cast<unsigned>(h);
    }
    return true;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned u;
          if (!hex4(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;  // lone trailing surrogate
          if (u >= 0xD800 && u <= 0xDBFF) {
            unsigned lo;
            if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::append(out, u);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool skip(int depth) {
    if (depth > kMaxDepth) return false;
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '"': {
        std::string s;
        return string(s);
      }
      case '{': {
        ++i_;
        ws();
        if (eat('}')) return true;
        for (;;) {
          std::string k;
          if (!string(k)) return false;
          ws();
          if (!eat(':')) return false;
          ws();
          if (!skip(depth + 1)) return false;
          ws();
          if (eat('}')) return true;
          if (!eat(',')) return false;
          ws();
        }
      }
      case '[': {
        ++i_;
        ws();
        if (eat(']')) return true;
        for (;;) {
          if (!skip(depth + 1)) return false;
          ws();
          if (eat(']')) return true;
          if (!eat(',')) return false;
          ws();
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
};

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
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

std::optional<std::vector<TrustedDevice>> read_trusted_devices_json(std::string_view text) {
  std::vector<TrustedDevice> out;
  Reader r(text);
  if (!r.list(out)) return std::nullopt;
  return out;
}

std::int64_t system_now_ms() {
  {
    std::lock_guard lock(clock_mutex());
    if (clock_slot()) return clock_slot()();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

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

std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void remove_by_hwid(std::vector<TrustedDevice>& list,
                    const std::vector<std::vector<std::uint8_t>>& hwids) {
  if (list.empty() || hwids.empty()) return;
  // Views of the caller's hwids: nothing is copied.
  std::unordered_set<std::string_view, HwidHash> gone;
  gone.reserve(hwids.size());
  for (const auto& h : hwids) gone.insert(bytes_view(h));
  std::erase_if(list, [&](const TrustedDevice& d) { return gone.contains(bytes_view(d.hwid)); });
}

namespace testing {
void set_trusted_device_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}
}  // namespace testing

}  // namespace config
