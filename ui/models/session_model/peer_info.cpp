/*
 * Turns JSON text and values from the remote side into bounded records and answers questions about
 * the resulting display list and platform additions. parseDisplays runs each list element through
 * evtToDisplay and one bad element rejects the list, while parseResolutions skips bad entries and
 * sorts the rest. The display queries share currentDisplay, where -1 stands for all displays, and
 * check an index with validIndex before using it, so a stale index gives a fallback instead of an
 * out-of-range read. toString and fromString of CachedPeerData must agree on keys and value types,
 * because fromString refuses a text that lacks one.
 */
#include "models/session_model/peer_info.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// Farther than any arrangement of kMaxDisplays displays of the largest side reaches.
constexpr double kMaxDisplayOffset = static_cast<double>(kMaxDisplays) * kMaxDisplaySide;

// Only JSON integers count: 3 is accepted, while 3.0, "3", true and null give none.
std::optional<int64_t> integerOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// from_chars takes neither leading blanks nor a plus sign, and the end check refuses trailing
// characters: "1920" gives 1920, while " 1920", "1920px" and a number too large for int64_t give
// none.
std::optional<int64_t> integerText(const std::string& t) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// Keeps a peer's value from flooding the log: a string stands without quotes, anything else as its
// JSON, and what follows the first 64 bytes becomes "...".
std::string shortText(const Json& v) {
  std::string t = v.is_string() ? v.get<std::string>() : v.dump();
  if (t.size() > 64) t = t.substr(0, 64) + "...";
  return t;
}

}  // namespace

// The original size is in unscaled units, so it is multiplied by the scale before comparing: 1536
// x 864 at scale 1.25 matches a width and height of 1920 x 1080. The markers -1 and 0 match no
// positive size, so an unknown or virtual original gives false.
bool Display::isOriginalResolution() const {
  double s = scale > 1 ? scale : 1;
  return width == std::llround(originalWidth * s) && height == std::llround(originalHeight * s);
}

std::string Resolution::toString() const {
  return "Resolution(" + std::to_string(width) + "," + std::to_string(height) + ")";
}

// The comparison is by JSON type as well as value, so a missing key, 1 or "true" all read as
// false.
bool PeerInfo::isWayland() const {
  auto it = platformAdditions.find("is_wayland");
  return it != platformAdditions.end() && *it == true;
}

int64_t PeerInfo::amyuniVirtualDisplayCount() const {
  auto it = platformAdditions.find("amyuni_virtual_displays");
  if (it == platformAdditions.end()) return 0;
  return integerOf(*it).value_or(0);
}

bool PeerInfo::isAmyuniIdd() const {
  auto it = platformAdditions.find("idd_impl");
  return it != platformAdditions.end() && *it == "amyuni_idd";
}

// Entries that are not integers are skipped one by one and the others keep their order; a missing
// key or a value that is not an array gives an empty list.
std::vector<int64_t> PeerInfo::KorvaneVirtualDisplays() const {
  std::vector<int64_t> out;
  auto it = platformAdditions.find("korvane_virtual_displays");
  if (it == platformAdditions.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (auto n = integerOf(v)) out.push_back(*n);
  return out;
}

bool PeerInfo::isKorvaneIdd() const {
  auto it = platformAdditions.find("idd_impl");
  return it != platformAdditions.end() && *it == "korvane_idd";
}

// Only Windows peers are asked: any other platform counts as installed, while a Windows peer
// without the key counts as not installed.
bool PeerInfo::isInstalled() const {
  if (platform != "Windows") return true;
  auto it = platformAdditions.find("is_installed");
  return it != platformAdditions.end() && *it == true;
}

// The result is at least 1, also for -1 or a stale index, so a caller may divide by it.
double PeerInfo::scaleOfDisplay(int display) const {
  if (!validIndex(display)) return 1.0;
  double s = displays[static_cast<std::size_t>(display)].scale;
  return s > 1 ? s : 1.0;
}

// Passing -1 differs from passing nothing: -1 means all displays and gives none, while nothing
// falls back to currentDisplay.
std::optional<Display> PeerInfo::tryGetDisplayIfNotAllDisplay(std::optional<int> display) const {
  int d = display.value_or(currentDisplay);
  if (displays.empty() || d == -1 || !validIndex(d)) return std::nullopt;
  return displays[static_cast<std::size_t>(d)];
}

// The edges are offset plus size, without the scale: a display at x 1920 with width 1280 spans
// 1920 to 3200.
std::optional<RemoteRect> PeerInfo::getDisplayRect(int display) const {
  auto d = tryGetDisplayIfNotAllDisplay(display);
  if (!d) return std::nullopt;
  return RemoteRect{d->x, d->y, d->x + d->width, d->y + d->height};
}

// A stale index gives an empty list here, whereas tryGetDisplay falls back to the first display.
std::vector<Display> PeerInfo::getCurDisplays() const {
  if (currentDisplay == -1) return displays;
  if (!validIndex(currentDisplay)) return {};
  return {displays[static_cast<std::size_t>(currentDisplay)]};
}

// The first display also stands in when all displays are shown, since -1 is not a valid index;
// cursorEmbedded therefore reports the first display's flag in that case.
std::optional<Display> PeerInfo::tryGetDisplay() const {
  if (displays.empty()) return std::nullopt;
  if (!validIndex(currentDisplay)) return displays.front();
  return displays[static_cast<std::size_t>(currentDisplay)];
}

bool PeerInfo::cursorEmbedded() const {
  auto d = tryGetDisplay();
  return d && d->cursorEmbedded;
}

// A missing key keeps the default from Display, but a present key with a bad coordinate or size
// rejects the whole display. The keys cursor_embedded and scaled_width are milder: a bad value
// there only leaves the default. The width has to be read before scaled_width, because the scale
// is computed from it.
std::optional<Display> evtToDisplay(const Json& o, DebugLog* log, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Display> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (!o.is_object()) return fail("a display is not an object");
  Display d;
  for (auto [key, target] : {std::pair{"x", &d.x}, std::pair{"y", &d.y}}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->is_number()) return fail(std::string("display \"") + key + "\" is not a number");
    double v = it->get<double>();
    // The bound is 16 * 16384 = 262144 in either direction. The finite test is needed because a
    // NaN would pass the comparison.
    if (!std::isfinite(v) || std::fabs(v) > kMaxDisplayOffset)
      return fail(std::string("display \"") + key + "\" out of range");
    *target = v;
  }
  for (auto [key, target] : {std::pair{"width", &d.width}, std::pair{"height", &d.height}}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    auto v = integerOf(*it);
    if (!v) return fail(std::string("display \"") + key + "\" is not an integer");
    // The range is tested on the 64-bit value before it is narrowed, so 4294967297 is refused
    // instead of turning into 1.
    if (*v <= 0 || *v > kMaxDisplaySide) return fail(std::string("display \"") + key + "\" out of range");
    *target = static_cast<int>(*v);
  }
  if (auto it = o.find("cursor_embedded"); it != o.end()) d.cursorEmbedded = integerOf(*it) == 1;
  for (auto [key, target] :
       {std::pair{"original_width", &d.originalWidth}, std::pair{"original_height", &d.originalHeight}}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    auto v = integerOf(*it);
    if (!v) return fail(std::string("display \"") + key + "\" is not an integer");
    // Unlike the current size, -1 and 0 are allowed here, as they mark an unknown original and a
    // virtual display.
    if (*v < -1 || *v > kMaxDisplaySide) return fail(std::string("display \"") + key + "\" out of range");
    *target = static_cast<int>(*v);
  }
  if (auto it = o.find("scaled_width"); it != o.end()) {
    std::optional<int64_t> w;
    if (it->is_string()) w = integerText(it->get<std::string>());
    else w = integerOf(*it);
    if (w && *w > 0 && d.width > 0) {
      // Width 1920 with scaled_width 1536 gives 1.25; with scaled_width 3840 the quotient 0.5 is
      // raised to 1.
      d.scale = std::max(1.0, static_cast<double>(d.width) / static_cast<double>(*w));
    } else if (log) {
      log->print("Invalid scaled_width (" + shortText(*it) + ") or width (" + std::to_string(d.width) +
                 "), using default scale 1.0");
    }
  }
  return d;
}

// Displays are addressed by their position in this list, so a bad one fails the whole parse:
// dropping it would shift the index of those after it.
std::optional<std::vector<Display>> parseDisplays(const std::string& text, DebugLog* log, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::vector<Display>> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  Json list;
  try {
    list = parseOutside(text, "displays");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!list.is_array()) return fail("displays is not a list");
  if (list.size() > kMaxDisplays)
    return fail("too many displays (" + std::to_string(list.size()) + ", at most " + std::to_string(kMaxDisplays) +
                ")");
  std::vector<Display> out;
  for (const Json& o : list) {
    std::string why;
    auto d = evtToDisplay(o, log, &why);
    if (!d) return fail(why);
    out.push_back(*d);
  }
  return out;
}

std::optional<std::vector<Resolution>> parseResolutions(const std::string& text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::vector<Resolution>> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  Json v;
  try {
    v = parseOutside(text, "resolutions");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (v.is_object()) {
    auto it = v.find("resolutions");
    if (it == v.end()) return fail("no \"resolutions\" entry");
    // The iterator points into v, so the entry is copied out before v is overwritten.
    Json inner = *it;
    v = std::move(inner);
  }
  if (!v.is_array()) return fail("resolutions is not a list");
  if (v.size() > kMaxResolutions)
    return fail("too many resolutions (" + std::to_string(v.size()) + ", at most " +
                std::to_string(kMaxResolutions) + ")");
  std::vector<Resolution> out;
  for (const Json& e : v) {
    if (!e.is_object()) continue;
    auto wi = e.find("width"), hi = e.find("height");
    if (wi == e.end() || hi == e.end()) continue;
    // A side that is not an integer becomes 0, so the range test below drops it together with zero
    // and negative sides.
    int64_t w = integerOf(*wi).value_or(0), h = integerOf(*hi).value_or(0);
    if (w <= 0 || h <= 0 || w > kMaxDisplaySide || h > kMaxDisplaySide) continue;
    out.push_back({static_cast<int>(w), static_cast<int>(h)});
  }
  // Gives for example 1920 x 1200, 1920 x 1080, 1280 x 1024; equal entries are all kept.
  std::stable_sort(out.begin(), out.end(), [](const Resolution& a, const Resolution& b) {
    return a.width != b.width ? a.width > b.width : a.height > b.height;
  });
  return out;
}

// An ordered_json object keeps insertion order, so the order of these assignments is the order of
// the keys in the text.
std::string CachedPeerData::toString() const {
  Json perms = Json::object();
  for (const auto& [k, v] : permissions) perms[k] = v;
  Json j = Json::object();
  j["updatePrivacyMode"] = updatePrivacyMode;
  j["peerInfo"] = peerInfo;
  j["lastCursorId"] = lastCursorId;
  j["permissions"] = std::move(perms);
  j["secure"] = secure;
  j["direct"] = direct;
  j["streamType"] = streamType;
  return j.dump();
}

// All seven keys must be present with the right type, while further keys are ignored. The values
// are gathered in a local record, so a failure midway hands nothing half-read to the caller.
std::optional<CachedPeerData> CachedPeerData::fromString(const std::string& text, DebugLog* log) {
  auto fail = [&](const std::string& why) -> std::optional<CachedPeerData> {
    if (log) log->print("Failed to parse CachedPeerData: " + why);
    return std::nullopt;
  };
  Json j;
  try {
    j = parseOutside(text, "cached peer data");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("not an object");
  CachedPeerData out;
  for (auto [key, target] : {std::pair{"updatePrivacyMode", &out.updatePrivacyMode},
                             std::pair{"peerInfo", &out.peerInfo}, std::pair{"lastCursorId", &out.lastCursorId}}) {
    // Only the outer shape is checked. The contents of these maps are kept as they came, so
    // whoever reads them has to check the values.
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return fail(std::string("\"") + key + "\" is not a map");
    *target = *it;
  }
  auto perms = j.find("permissions");
  if (perms == j.end() || !perms->is_object()) return fail("\"permissions\" is not a map");
  for (auto& [k, v] : perms->items()) {
    if (!v.is_boolean()) return fail("permission \"" + k + "\" is not a boolean");
    out.permissions[k] = v.get<bool>();
  }
  for (auto [key, target] : {std::pair{"secure", &out.secure}, std::pair{"direct", &out.direct}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return fail(std::string("\"") + key + "\" is not a boolean");
    *target = it->get<bool>();
  }
  auto st = j.find("streamType");
  if (st == j.end() || !st->is_string()) return fail("\"streamType\" is not a string");
  out.streamType = st->get<std::string>();
  return out;
}

}  // namespace korvane
