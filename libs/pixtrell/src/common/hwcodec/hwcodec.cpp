#include "pixtrell/common/hwcodec/hwcodec.hpp"

#include <array>
#include <limits>
#include <mutex>

#include "config/config.hpp"
#include "log/log.hpp"
#include "text/json_read.hpp"
#include "text/json_write.hpp"

namespace hwcodec {

namespace {

constexpr std::string_view kTarget = "pixtrell::common::hwcodec";
constexpr std::string_view kSuffix = "_hwcodec";

constexpr std::array<std::string_view, 5> kFormats = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kDevices = {
    "AV_HWDEVICE_TYPE_NONE",   "AV_HWDEVICE_TYPE_VDPAU",        "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",  "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN",
};

namespace json = text::json;
using json::Fault;

// The writer of both forms; the compact one has no white space at all.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}
  std::string out;

  void open(char c) {
    out.push_back(c);
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    if (!first_) line();
    out.push_back(c);
    first_ = false;
  }
  void key(std::string_view k) {
    item();
    json::write_string(out, k);
    out += pretty_ ? ": " : ":";
  }
  void item() {
    if (!first_) out.push_back(',');
    first_ = false;
    line();
  }

 private:
  void line() {
    if (!pretty_) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;
};

void write_list(Writer& w, const std::vector<CodecInfo>& list) {
  w.open('[');
  for (const auto& c : list) {
    w.item();
    w.open('{');
    w.key("name");
    json::write_string(w.out, c.name);
    w.key("format");
    json::write_string(w.out, format_name(c.format));
    w.key("priority");
    json::write_i64(w.out, c.priority);
    w.key("hwdevice");
    json::write_string(w.out, device_name(c.hwdevice));
    w.close('}');
  }
  w.close(']');
}

std::string write(const HwCodecConfig& r, bool pretty) {
  Writer w(pretty);
  w.open('{');
  w.key("signature");
  json::write_u64(w.out, r.signature);
  w.key("ram_encode");
  write_list(w, r.ram_encode);
  w.key("ram_decode");
  write_list(w, r.ram_decode);
  w.close('}');
  return std::move(w.out);
}

template <std::size_t N>
std::size_t variant_index(json::Reader& r, const std::array<std::string_view, N>& names) {
  if (r.peek() != '"') json::fail(Fault::Type);
  auto s = r.read_string();
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return i;
  json::fail(Fault::Value);
}

std::uint64_t read_u64(json::Reader& r) {
  auto c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) json::fail(Fault::Type);
  auto n = r.read_number();
  if (n.kind != json::Number::Kind::Unsigned) json::fail(Fault::NumberRange);
  return n.u;
}

std::int32_t read_i32(json::Reader& r) {
  auto c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) json::fail(Fault::Type);
  auto n = r.read_number();
  if (n.kind == json::Number::Kind::Unsigned && n.u <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(n.u);
  if (n.kind == json::Number::Kind::Signed && n.i >= std::numeric_limits<std::int32_t>::min() &&
      n.i <= std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(n.i);
  json::fail(Fault::NumberRange);
}

// Reads the fields of a record in `order` either as object members (any order,
// unknown ones skipped, none twice) or as array elements (in order). `read(i)` reads
// field i's value; `required` says whether a missing field is an error.
template <class F>
void read_fields(json::Reader& r, const std::vector<std::string_view>& order, bool required, F&& read) {
  std::vector<bool> seen(order.size(), false);
  char c = r.peek();
  if (c == '{') {
    r.advance();
    r.enter();
    if (r.peek() == '}') {
      r.advance();
    } else {
      for (;;) {
        if (r.peek() != '"') json::fail(Fault::Syntax);
        std::string name(r.read_string());
        r.expect(':');
        std::size_t i = 0;
        while (i < order.size() && order[i] != name) ++i;
        if (i == order.size()) {
          r.skip_value();
        } else {
          if (seen[i]) json::fail(Fault::Duplicate);
          seen[i] = true;
          read(i);
        }
        c = r.peek();
        r.advance();
        if (c == '}') break;
        if (c != ',') json::fail(Fault::Syntax);
      }
    }
    r.leave();
  } else if (c == '[') {
    r.advance();
    r.enter();
    std::size_t i = 0;
    if (r.peek() == ']') {
      r.advance();
    } else {
      for (;;) {
        if (i == order.size()) json::fail(Fault::Length);
        seen[i] = true;
        read(i++);
        c = r.peek();
        r.advance();
        if (c == ']') break;
        if (c != ',') json::fail(Fault::Syntax);
      }
    }
    r.leave();
  } else {
    json::fail(Fault::Type);
  }
  if (required)
    for (bool s : seen)
      if (!s) json::fail(Fault::Missing);
}

CodecInfo read_codec(json::Reader& r) {
  CodecInfo info;
  read_fields(r, {"name", "format", "priority", "hwdevice"}, true, [&](std::size_t i) {
    switch (i) {
      case 0:
        if (r.peek() != '"') json::fail(Fault::Type);
        r.read_string_into(info.name);
        break;
      case 1: info.format = static_cast<CodecFormat>(variant_index(r, kFormats)); break;
      case 2: info.priority = read_i32(r); break;
      default: info.hwdevice = static_cast<HwDeviceType>(variant_index(r, kDevices)); break;
    }
  });
  return info;
}

std::vector<CodecInfo> read_list(json::Reader& r) {
  std::vector<CodecInfo> out;
  r.expect('[');
  r.enter();
  if (r.peek() == ']') {
    r.advance();
  } else {
    for (;;) {
      out.push_back(read_codec(r));
      char c = r.peek();
      r.advance();
      if (c == ']') break;
      if (c != ',') json::fail(Fault::Syntax);
    }
  }
  r.leave();
  return out;
}

std::string describe(const std::vector<CodecInfo>& list) {
  std::string out = "[";
  for (const auto& c : list) {
    if (out.size() > 1) out += ", ";
    out += "CodecInfo { name: ";
    json::write_string(out, c.name);
    out += ", format: ";
    out += format_name(c.format);
    out += ", priority: " + std::to_string(c.priority) + ", hwdevice: ";
    out += device_name(c.hwdevice);
    out += " }";
  }
  return out + "]";
}

// Each part behind its own mutex; never both held.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::optional<HwCodecConfig>& cache() {
  static std::optional<HwCodecConfig> c;
  return c;
}
std::mutex& flag_mutex() {
  static std::mutex m;
  return m;
}
bool& flag() {
  static bool f = false;
  return f;
}

}  // namespace

std::string_view format_name(CodecFormat f) { return kFormats.at(static_cast<std::size_t>(f)); }
std::string_view device_name(HwDeviceType d) { return kDevices.at(static_cast<std::size_t>(d)); }

std::string HwCodecConfig::to_json(const HwCodecConfig& record) { return write(record, false); }
std::string HwCodecConfig::to_pretty_json(const HwCodecConfig& record) { return write(record, true); }

std::optional<HwCodecConfig> HwCodecConfig::from_json(std::string_view text) {
  try {
    json::Reader r(text);
    HwCodecConfig out;
    read_fields(r, {"signature", "ram_encode", "ram_decode"}, false, [&](std::size_t i) {
      switch (i) {
        case 0: out.signature = read_u64(r); break;
        case 1: out.ram_encode = read_list(r); break;
        default: out.ram_decode = read_list(r); break;
      }
    });
    r.expect_end();
    return out;
  } catch (const json::Refusal&) {
    return std::nullopt;
  }
}

std::string record_file_text(const HwCodecConfig& record) {
  std::string pretty = HwCodecConfig::to_pretty_json(record);
  std::string out = "config = ";
  if (pretty.find("'''") == std::string::npos) {
    // The line break after the opening quotes is not part of the value.
    out += "'''\n" + pretty + "'''";
  } else {
    config::write_toml_string(out, pretty);
  }
  return out + "\n";
}

void HwCodecConfig::save(std::string text) {
  auto record = from_json(text).value_or(HwCodecConfig{});
  KLOG_INFO(kTarget, "set hwcodec config");
  KLOG_DEBUG(kTarget, "signature: {}, ram_encode: {}, ram_decode: {}", record.signature,
             describe(record.ram_encode), describe(record.ram_decode));
  if (auto error = config::store_record_text(record_file_text(record), kSuffix))
    KLOG_ERROR("vkx_common::config", "Failed to store {} config: {}", kSuffix, error->text());
  {
    std::lock_guard lock(cache_mutex());
    cache() = std::move(record);
  }
  std::lock_guard lock(flag_mutex());
  flag() = true;
}

std::optional<HwCodecConfig> HwCodecConfig::load_cached() {
  {
    std::lock_guard lock(flag_mutex());
    if (!flag()) return std::nullopt;
  }
  std::lock_guard lock(cache_mutex());
  return cache();
}

bool config_received() {
  std::lock_guard lock(flag_mutex());
  return flag();
}

namespace detail {

void forget_received_record() {
  {
    std::lock_guard lock(cache_mutex());
    cache().reset();
  }
  std::lock_guard lock(flag_mutex());
  flag() = false;
}

}  // namespace detail

}  // namespace hwcodec
