// What a session shows and how: login answers, facts about the connection, displays and
// resolution, view style, quality and codec, per-session and per-peer options, toggles,
// screenshots, recording and privacy mode. Calls for an unknown session, a display the
// peer does not have or a value outside the call's set are ignored.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <config/key_tables.hpp>
#include <net_common/error.hpp>

#include "session.hpp"

namespace standin {
namespace {

// What the core keeps of a peer: its options and the UI's texts, loaded from the peer's
// record file at first use.
struct PeerRecord {
  bool loaded = false;
  TextMap options, vantile;
};
std::mutex g_peers_mutex;
std::map<std::string, PeerRecord> g_peer_records;

// The peer's record file: "_peer_" + the id with every byte outside [A-Za-z0-9] written
// as "-" + two hex digits, so any id names one file of the folder and no other path. An
// empty or very long id is kept in memory only.
std::optional<std::string> record_suffix(const std::string& peer) {
  if (peer.empty() || peer.size() > 128) return std::nullopt;
  std::string out = "_peer_";
  for (unsigned char c : peer) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "-%02x", c);
      out += hex;
    }
  }
  return out;
}

// With g_peers_mutex held.
PeerRecord& peer_record(const std::string& peer) {
  PeerRecord& r = g_peer_records[peer];
  if (!r.loaded) {
    r.loaded = true;
    if (auto suffix = record_suffix(peer)) load_text_tables(*suffix, r.options, r.vantile);
  }
  return r;
}

void store_peer_record(const std::string& peer, const PeerRecord& r) {
  if (auto suffix = record_suffix(peer)) store_text_tables(*suffix, r.options, r.vantile);
}

std::optional<std::string> lookup(const TextMap& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void store_entry(const std::string& peer, TextMap PeerRecord::*table, const std::string& name,
                 const std::string& value) {
  std::lock_guard lock(g_peers_mutex);
  PeerRecord& r = peer_record(peer);
  auto& m = r.*table;
  auto it = m.find(name);
  if (it != m.end() && it->second == value) return;
  m[name] = value;
  store_peer_record(peer, r);
}

const std::string& text_arg(const json& a, const char* name) { return a.at(name).get_ref<const std::string&>(); }

// A call on a known session, under its lock; `fn` gives the answer.
template <typename F>
Behaviour on_session(json unknown, F fn) {
  return [unknown, fn](const json& a, CallContext&) -> std::optional<json> {
    auto s = session_of(a);
    if (!s) return unknown;
    std::unique_lock lock(s->m);
    return fn(*s, a);
  };
}

// The codecs the peer offers beside VP9, as the scenario's "alternative_codecs" says.
json alternative_codecs() {
  json c = session_value("alternative_codecs", {{"vp8", true}, {"av1", true}, {"h264", false}, {"h265", false}});
  if (c.is_string()) c = json::parse(c.get<std::string>(), nullptr, false);
  return c.is_object() ? c : json::object();
}

// The codec the peer streams with: the preference applied last when the peer offers it,
// else VP9, which "auto" settles on.
std::string codec_format(const Session& s) {
  static const std::map<std::string, std::string> names = {
      {"vp8", "VP8"}, {"vp9", "VP9"}, {"av1", "AV1"}, {"h264", "H264"}, {"h265", "H265"}};
  auto applied = s.settings.find("applied_codec");
  if (applied == s.settings.end() || !applied->is_string()) return "VP9";
  auto it = names.find(applied->get<std::string>());
  if (it == names.end() || it->first == "vp9") return "VP9";
  json offered = alternative_codecs();
  auto o = offered.find(it->first);
  return o != offered.end() && o->is_boolean() && o->get<bool>() ? it->second : "VP9";
}

// The figures of the quality monitor: the scenario's "quality_status" (texts by key), else
// the session's frame rate on every display shown, the codec in use and fixed figures for
// the rest.
json quality_status(Session& s) {
  json given = session_value("quality_status", nullptr);
  if (given.is_object()) {
    json event = given;
    event["name"] = "update_quality_status";
    return event;
  }
  json fps = json::object();
  for (int d : s.shown) fps[std::to_string(d)] = static_cast<int64_t>(s.fps);
  return {{"name", "update_quality_status"}, {"speed", "1.20MB/s"}, {"fps", fps.dump()}, {"delay", "12"},
          {"target_bitrate", "2000"}, {"codec_format", codec_format(s)}, {"chroma", "4:2:0"}};
}

// A setting read back as it was set; `fallback` until then.
Behaviour getter(const char* key, json fallback = nullptr) {
  return on_session(fallback, [key, fallback](Session& s, const json&) -> json {
    return s.settings.contains(key) ? s.settings[key] : fallback;
  });
}

// The default for new sessions behind a session toggle, where its name differs.
std::string toggle_key(const std::string& name) {
  static const std::map<std::string, std::string> keys = {
      {"show-quality-monitor", "show_quality_monitor"}, {"disable-audio", "disable_audio"},
      {"disable-clipboard", "disable_clipboard"},       {"lock-after-session-end", "lock_after_session_end"},
      {"follow-remote-cursor", "follow_remote_cursor"}, {"show-remote-cursor", "show_remote_cursor"},
      {"follow-remote-window", "follow_remote_window"}, {"view-only", "view_only"},
      {"privacy-mode", "privacy_mode"}};
  auto it = keys.find(name);
  return it == keys.end() ? name : it->second;
}

// A toggle as the session flipped it, else as the peer's stored option or the default
// for new sessions says ("Y" = on); none when unset everywhere.
std::optional<bool> toggle_state(Session& s, const std::string& name) {
  const json& t = s.settings["toggles"];
  if (t.is_object() && t.contains(name) && t[name].is_boolean()) return t[name].get<bool>();
  const std::string key = toggle_key(name);
  std::string v = peer_option(s.peer_id, key).value_or("");
  if (v.empty()) v = options_get("user_default", key);
  if (v.empty()) return std::nullopt;
  return v == "Y";
}

bool toggle(Session& s, const std::string& name) {
  bool on = !toggle_state(s, name).value_or(false);
  s.settings["toggles"][name] = on;
  return on;
}

bool is_display_option(const std::string& key) {
  for (auto k : config::DISPLAY_OPTION_KEYS)
    if (k == key) return true;
  return false;
}

// The event that tells the UI the display's geometry (after a switch or a new size).
json switch_display_event(const Display& d) {
  return {{"name", "switch_display"},
          {"display", std::to_string(d.index)},
          {"x", std::to_string(d.x)},
          {"y", std::to_string(d.y)},
          {"width", std::to_string(d.width)},
          {"height", std::to_string(d.height)},
          {"cursor_embedded", d.cursor_embedded ? "1" : "0"},
          {"original_width", std::to_string(d.original_width >= 0 ? d.original_width : d.width)},
          {"original_height", std::to_string(d.original_height >= 0 ? d.original_height : d.height)},
          {"resolutions", d.resolutions.dump()}};
}

// ---- PNG: 8-bit RGBA, the image data in stored (uncompressed) deflate blocks ----

uint32_t crc32(const uint8_t* p, std::size_t n, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(out.data() + start, out.size() - start));
}

std::vector<uint8_t> png_bytes(const Picture& p) {
  std::vector<uint8_t> raw;  // each row: filter type 0, then its pixels
  const std::size_t row = static_cast<std::size_t>(p.width) * 4;
  raw.reserve((row + 1) * static_cast<std::size_t>(p.height));
  for (int y = 0; y < p.height; ++y) {
    raw.push_back(0);
    auto first = p.rgba.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y));
    raw.insert(raw.end(), first, first + static_cast<std::ptrdiff_t>(row));
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;  // Adler-32 of the uncompressed data
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  put32(header, static_cast<uint32_t>(p.width));
  put32(header, static_cast<uint32_t>(p.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter choice, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

// Posts without the session lock, which on_session holds.
void post_unlocked(Session& s, const json& event) {
  s.m.unlock();
  post_event(s, event);
  s.m.lock();
}

}  // namespace

std::optional<std::string> peer_option(const std::string& peer, const std::string& name) {
  std::lock_guard lock(g_peers_mutex);
  return lookup(peer_record(peer).options, name);
}

void set_peer_option(const std::string& peer, const std::string& name, const std::string& value) {
  store_entry(peer, &PeerRecord::options, name, value);
}

std::optional<std::string> peer_vantile_option(const std::string& peer, const std::string& name) {
  std::lock_guard lock(g_peers_mutex);
  return lookup(peer_record(peer).vantile, name);
}

void set_peer_vantile_option(const std::string& peer, const std::string& name, const std::string& value) {
  store_entry(peer, &PeerRecord::vantile, name, value);
}

// Forgets what it read; the files stay, as a restarted core would find them.
void peers_reset() {
  std::lock_guard lock(g_peers_mutex);
  g_peer_records.clear();
}

std::string write_png(const std::string& path, const Picture& p) {
  auto error = [] { return net::system_text(std::error_code(errno, std::system_category())); };
  if (p.width <= 0 || p.height <= 0) return "Empty screenshot";
  std::vector<uint8_t> bytes = png_bytes(p);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = error();
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return error();
  return "";
}

json display_setting(Session& s, const std::string& key, SettingKind kind) {
  auto from_text = [kind](const std::string& t) -> json {
    if (t.empty()) return nullptr;
    if (kind == SettingKind::Text) return t;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v < INT32_MIN || v > INT32_MAX) return nullptr;
    return v;
  };
  if (auto it = s.settings.find(key); it != s.settings.end()) {
    if (kind == SettingKind::Number && it->is_number_integer()) return *it;
    if (it->is_string()) {
      json v = from_text(it->get<std::string>());
      if (!v.is_null()) return v;
    }
  }
  if (auto v = peer_option(s.peer_id, key)) {
    json j = from_text(*v);
    if (!j.is_null()) return j;
  }
  return from_text(options_get("user_default", key));
}

void set_display_setting(Session& s, const std::string& key, const json& value) {
  s.settings[key] = value;
  set_peer_option(s.peer_id, key, value.is_string() ? value.get<std::string>() : value.dump());
}

Behaviour setting_getter(const char* key, SettingKind kind) {
  return on_session(nullptr, [key, kind](Session& s, const json&) -> json { return display_setting(s, key, kind); });
}

Behaviour setting_setter(const char* key, const char* arg, std::vector<json> allowed) {
  return on_session(nullptr, [key, arg, allowed](Session& s, const json& a) -> json {
    const json& v = a.at(arg);
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
      count("bad_value_calls");
      return nullptr;
    }
    set_display_setting(s, key, v);
    return nullptr;
  });
}

void install_view_behaviours() {
  // Login prompts.
  register_behaviour("session_get_remember", getter("remember"));
  register_behaviour("session_login", on_session(nullptr, [](Session& s, const json& a) -> json {
    s.settings["remember"] = a.at("remember");
    s.settings["logins"] = s.settings.value("logins", 0) + 1;
    return nullptr;
  }));
  register_behaviour("session_send2fa", on_session(nullptr, [](Session& s, const json& a) -> json {
    s.settings["trust_this_device"] = a.at("trustThisDevice");
    return nullptr;
  }));
  register_behaviour("session_get_enable_trusted_devices", on_session(false, [](Session&, const json&) -> json {
    return session_value("enable_trusted_devices", false);
  }));
  register_behaviour("session_set_common", on_session(nullptr, [](Session& s, const json& a) -> json {
    s.settings["common"][text_arg(a, "key")] = a.at("value");
    return nullptr;
  }));
  register_behaviour("session_on_waiting_for_image_dialog_show", on_session(nullptr, [](Session&, const json&) -> json {
    count("waiting_for_image_shown");
    return nullptr;
  }));

  // Facts about the session.
  register_behaviour("session_get_platform", on_session("", [](Session& s, const json& a) -> json {
    if (!a.at("isRemote").get<bool>()) return "Linux";
    return s.peer_info.value("platform", "Linux");
  }));
  register_behaviour("session_is_multi_ui_session", on_session(false, [](Session&, const json&) -> json {
    return session_value("multi_ui", false);
  }));
  register_behaviour("session_get_conn_token", on_session(nullptr, [](Session& s, const json&) -> json {
    return s.conn_token ? json(*s.conn_token) : json(nullptr);
  }));
  register_behaviour("session_get_conn_session_id", on_session("", [](Session& s, const json&) -> json {
    return s.connection ? std::to_string(s.connection) : std::string();
  }));
  register_behaviour("session_get_common_sync", on_session(nullptr, [](Session&, const json& a) -> json {
    if (text_arg(a, "key") == "is_screenshot_supported") return session_value("screenshot_supported", false).get<bool>() ? "true" : "false";
    return nullptr;
  }));

  // Displays, resolution and windows.
  register_behaviour("session_switch_display", on_session(nullptr, [](Session& s, const json& a) -> json {
    const json& list = a.at("value");
    std::set<int> wanted;
    for (auto& v : list)
      if (!display_of(s, static_cast<uint64_t>(v.get<int64_t>()))) {
        count("bad_display_calls");
        return nullptr;
      } else {
        wanted.insert(v.get<int>());
      }
    if (wanted.empty() || !a.at("isDesktop").get<bool>()) {
      count("bad_display_calls");
      return nullptr;
    }
    s.shown = wanted;
    json event = switch_display_event(*display_of(s, static_cast<uint64_t>(*wanted.begin())));
    post_unlocked(s, event);
    s.wake = true;
    s.cv.notify_all();
    return nullptr;
  }));
  register_behaviour("session_change_resolution", on_session(nullptr, [](Session& s, const json& a) -> json {
    int64_t index = a.at("display").get<int64_t>();
    int64_t w = a.at("width").get<int64_t>(), h = a.at("height").get<int64_t>();
    Display* d = index >= 0 ? display_of(s, static_cast<uint64_t>(index)) : nullptr;
    if (!d || w <= 0 || h <= 0 || w > 16384 || h > 16384) {
      count("bad_display_calls");
      return nullptr;
    }
    d->width = static_cast<int>(w);
    d->height = static_cast<int>(h);
    int x = 0;  // the displays the scenario did not place stay side by side
    for (auto& [i, other] : s.displays) {
      if (!other->placed) other->x = x;
      x = other->x + other->width;
    }
    json event = switch_display_event(*d);
    post_unlocked(s, event);
    return nullptr;
  }));
  register_behaviour("session_set_size", on_session(nullptr, [](Session& s, const json& a) -> json {
    Display* d = display_of(s, a.at("display").get<uint64_t>());
    uint64_t w = a.at("width").get<uint64_t>(), h = a.at("height").get<uint64_t>();
    if (!d || w == 0 || h == 0 || w > 16384 || h > 16384) {  // a negative size made unsigned is huge
      count("bad_display_calls");
      return nullptr;
    }
    s.settings["sizes"][std::to_string(d->index)] = {w, h};
    return nullptr;
  }));
  register_behaviour("session_get_displays_as_individual_windows", setting_getter("displays_as_individual_windows"));
  register_behaviour("session_set_displays_as_individual_windows",
                     setting_setter("displays_as_individual_windows", "value", {"Y", "N"}));
  register_behaviour("session_get_use_all_my_displays_for_the_remote_session",
                     setting_getter("use_all_my_displays_for_the_remote_session"));
  register_behaviour("session_set_use_all_my_displays_for_the_remote_session",
                     setting_setter("use_all_my_displays_for_the_remote_session", "value", {"Y", "N"}));
  // -1 with false plugs out all; 0 adds or removes one counted display; 1..4 plugs
  // display n in or out.
  register_behaviour("session_toggle_virtual_display", on_session(nullptr, [](Session& s, const json& a) -> json {
    int index = a.at("index").get<int>();
    bool on = a.at("on").get<bool>();
    json& v = s.settings["virtual_displays"];
    if (!v.is_object()) v = {{"count", 0}, {"plugged", json::array()}};
    if (index == -1 && !on) {
      v = {{"count", 0}, {"plugged", json::array()}};
    } else if (index == 0) {
      int n = v["count"].get<int>() + (on ? 1 : -1);
      v["count"] = std::clamp(n, 0, 4);
    } else if (index >= 1 && index <= 4) {
      std::set<int> plugged = v["plugged"].get<std::set<int>>();
      if (on) plugged.insert(index);
      else plugged.erase(index);
      v["plugged"] = plugged;
    } else {
      count("bad_value_calls");
    }
    return nullptr;
  }));

  // View style, scale and quality.
  // A session always has a view style: without one of its own, of the peer or a user
  // default it is shown at its original size, or the canvas would never be given a size.
  register_behaviour("session_get_view_style", on_session(nullptr, [](Session& s, const json&) -> json {
    json v = display_setting(s, "view_style", SettingKind::Text);
    return v.is_null() ? json("original") : v;
  }));
  register_behaviour("session_set_view_style",
                     setting_setter("view_style", "value", {"original", "adaptive", "custom"}));
  // The UI's texts ("canvas", "custom_scale_percent") are kept with the peer.
  register_behaviour("session_get_vantile_option", on_session(nullptr, [](Session& s, const json& a) -> json {
    auto v = peer_vantile_option(s.peer_id, text_arg(a, "k"));
    return v ? json(*v) : json(nullptr);
  }));
  register_behaviour("session_set_vantile_option", on_session(nullptr, [](Session& s, const json& a) -> json {
    set_peer_vantile_option(s.peer_id, text_arg(a, "k"), text_arg(a, "v"));
    return nullptr;
  }));
  register_behaviour("session_get_image_quality", setting_getter("image_quality"));
  register_behaviour("session_set_image_quality",
                     setting_setter("image_quality", "value", {"best", "balanced", "low", "custom"}));
  register_behaviour("session_get_custom_image_quality", on_session(nullptr, [](Session& s, const json&) -> json {
    json v = display_setting(s, "custom_image_quality", SettingKind::Number);
    if (v.is_null()) return nullptr;
    return {{"$i32", {v}}};
  }));
  register_behaviour("session_set_custom_image_quality", setting_setter("custom_image_quality", "value"));
  register_behaviour("session_set_custom_fps", on_session(nullptr, [](Session& s, const json& a) -> json {
    set_peer_option(s.peer_id, "custom-fps", std::to_string(a.at("fps").get<int64_t>()));
    return nullptr;
  }));
  register_behaviour("session_alternative_codecs", on_session("", [](Session&, const json&) -> json {
    json c = session_value("alternative_codecs", {{"vp8", true}, {"av1", true}, {"h264", false}, {"h265", false}});
    return c.is_string() ? c : json(c.dump());
  }));
  // The peer switches to the preferred codec; a shown quality monitor hears of it.
  register_behaviour("session_change_prefer_codec", on_session(nullptr, [](Session& s, const json&) -> json {
    const std::string before = codec_format(s);
    s.settings["applied_codec"] = peer_option(s.peer_id, "codec-preference").value_or("");
    if (codec_format(s) != before && toggle_state(s, "show-quality-monitor").value_or(false))
      post_unlocked(s, quality_status(s));
    return nullptr;
  }));

  // Per-peer options and toggles.
  // A display option the peer has none of answers the default for new sessions.
  register_behaviour("session_get_option", on_session(nullptr, [](Session& s, const json& a) -> json {
    const std::string& key = text_arg(a, "arg");
    if (auto v = peer_option(s.peer_id, key)) return *v;
    if (is_display_option(key))
      if (std::string d = options_get("user_default", key); !d.empty()) return d;
    return nullptr;
  }));
  register_behaviour("session_peer_option", on_session(nullptr, [](Session& s, const json& a) -> json {
    set_peer_option(s.peer_id, text_arg(a, "name"), text_arg(a, "value"));
    return nullptr;
  }));
  register_behaviour("session_get_peer_option", on_session("", [](Session& s, const json& a) -> json {
    return peer_option(s.peer_id, text_arg(a, "name")).value_or("");
  }));
  register_behaviour("session_get_toggle_option", on_session(nullptr, [](Session& s, const json& a) -> json {
    auto on = toggle_state(s, text_arg(a, "arg"));
    return on ? json(*on) : json(nullptr);
  }));
  register_behaviour("session_get_toggle_option_sync", on_session(false, [](Session& s, const json& a) -> json {
    return toggle_state(s, text_arg(a, "arg")).value_or(false);
  }));
  // "block-input" and "unblock-input" are commands whose state the peer reports back.
  register_behaviour("session_toggle_option", on_session(nullptr, [](Session& s, const json& a) -> json {
    const std::string& name = text_arg(a, "value");
    if (name == "block-input" || name == "unblock-input") {
      bool on = name == "block-input";
      s.settings["block_input"] = on;
      post_unlocked(s, {{"name", "update_block_input_state"}, {"input_state", on ? "on" : "off"}});
      return nullptr;
    }
    bool on = toggle(s, name);
    if (name == "privacy-mode") post_unlocked(s, {{"name", "update_privacy_mode"}});
    if (name == "show-quality-monitor" && on) post_unlocked(s, quality_status(s));
    return nullptr;
  }));

  // Screenshots, recording and privacy mode.
  // The picture of the display's last frame, held until the UI saves, copies or drops it.
  register_behaviour("session_take_screenshot", on_session(nullptr, [](Session& s, const json& a) -> json {
    Display* d = display_of(s, a.at("display").get<uint64_t>());
    if (!d) {
      count("bad_display_calls");
      return nullptr;
    }
    bool supported = session_value("screenshot_supported", false).get<bool>();
    // The scenario's "screenshot_msg" is the peer's refusal; a taken screenshot is
    // announced with "msg" only when "screenshot_empty_msg" asks for the empty text.
    json refusal = session_value("screenshot_msg", nullptr);
    json event = {{"name", "screenshot"}};
    if (!supported) {
      event["msg"] = "Taking screenshots is not supported";
    } else if (refusal.is_string() && !refusal.get<std::string>().empty()) {
      event["msg"] = refusal;
    } else {
      s.screenshot = last_picture(s, *d);
      if (session_value("screenshot_empty_msg", false) == true) event["msg"] = "";
    }
    post_unlocked(s, event);
    return nullptr;
  }));
  // "0:" + path saves it as a PNG file (a failure keeps it, for another try), "1" copies
  // it (counted: the stand-in has no clipboard), "2" drops it.
  register_behaviour("session_handle_screenshot", on_session("", [](Session& s, const json& a) -> json {
    const std::string& action = text_arg(a, "action");
    if (action.rfind("0:", 0) == 0) {
      if (!s.screenshot) return "No screenshot to save";
      std::string error = write_png(action.substr(2), *s.screenshot);
      if (!error.empty()) return error;
      count("screenshots_saved");
    } else if (action == "1") {
      if (s.screenshot) count("screenshots_copied");
    } else if (action != "2") {
      count("bad_value_calls");
      return "";
    }
    s.screenshot.reset();
    return "";
  }));
  register_behaviour("session_record_screen", on_session(nullptr, [](Session& s, const json& a) -> json {
    bool start = a.at("start").get<bool>();
    s.settings["recording"] = start;
    post_unlocked(s, {{"name", "record_status"}, {"start", start ? "true" : "false"}});
    return nullptr;
  }));
  register_behaviour("session_get_is_recording", on_session(false, [](Session& s, const json&) -> json {
    return s.settings.value("recording", false);
  }));
  register_behaviour("session_toggle_privacy_mode", on_session(nullptr, [](Session& s, const json& a) -> json {
    json& t = s.settings["toggles"];
    t["privacy-mode"] = a.at("on").get<bool>();
    set_peer_option(s.peer_id, "privacy-mode-impl-key", text_arg(a, "implKey"));
    post_unlocked(s, {{"name", "update_privacy_mode"}});
    return nullptr;
  }));
}

}  // namespace standin
