// The remote machine as the core reports it: its displays, the resolutions it offers, its
// features and platform additions, and the text with which another window takes a running
// session over. Everything here comes from the peer, so every reader bounds what it keeps.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

class DebugLog;

// Limits on what a peer may make the UI keep.
inline constexpr std::size_t kMaxDisplays = 16;
inline constexpr int kMaxDisplaySide = 16384;
inline constexpr std::size_t kMaxResolutions = 256;
inline constexpr std::size_t kMaxPeerText = 4096;

// A rectangle in remote or screen pixels; contains() includes the edges.
struct RemoteRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool contains(double x, double y) const { return left <= x && x <= right && top <= y && y <= bottom; }
  bool operator==(const RemoteRect&) const = default;
};

struct Display {
  double x = 0, y = 0;
  int width = 1080, height = 720;
  bool cursorEmbedded = false;
  // -1: unknown; 0 x 0 marks a virtual display.
  int originalWidth = -1, originalHeight = -1;
  double scale = 1;

  // Originals and scale are not compared.
  bool operator==(const Display& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height && cursorEmbedded == o.cursorEmbedded;
  }
  bool isOriginalResolution() const;
};

struct Resolution {
  int width = 0, height = 0;
  bool operator==(const Resolution&) const = default;
  std::string toString() const;
};

struct Features {
  bool privacyMode = false;
};

struct PeerInfo {
  std::string version;
  std::string username;
  std::string hostname;
  std::string platform;
  bool sasEnabled = false;
  bool isSupportMultiUiSession = false;
  // -1 means all displays are shown together.
  int currentDisplay = 0;
  // The first "current_display" the peer reported.
  int primaryDisplay = -1;
  std::vector<Display> displays;
  Features features;
  std::vector<Resolution> resolutions;
  nlohmann::ordered_json platformAdditions = nlohmann::ordered_json::object();
  int displaysCount = 0;
  // True once peer information was handled.
  bool isSet = false;

  bool isWayland() const;
  int64_t amyuniVirtualDisplayCount() const;
  bool isAmyuniIdd() const;
  std::vector<int64_t> KorvaneVirtualDisplays() const;
  bool isKorvaneIdd() const;
  bool isInstalled() const;
  double scaleOfDisplay(int display) const;
  bool validIndex(int display) const { return display >= 0 && static_cast<std::size_t>(display) < displays.size(); }
  // The display in view (or `display`), none while all displays are in view.
  std::optional<Display> tryGetDisplayIfNotAllDisplay(std::optional<int> display = std::nullopt) const;
  std::optional<RemoteRect> getDisplayRect(int display) const;

  std::vector<Display> getCurDisplays() const;
  std::optional<Display> tryGetDisplay() const;
  bool cursorEmbedded() const;
};

// One display object of a "displays" list (JSON values); none, with the reason, when it
// is not an object or its numbers are out of range.
std::optional<Display> evtToDisplay(const nlohmann::ordered_json& object, DebugLog* log, std::string* error = nullptr);
// A "displays" text as records; none, with the reason, when it is not a list of display
// objects or holds more than kMaxDisplays.
std::optional<std::vector<Display>> parseDisplays(const std::string& text, DebugLog* log, std::string* error);
// A "resolutions" text (a list, or an object holding one under "resolutions"): the entries
// with positive integer sides, widest first, then tallest first; none with the reason.
std::optional<std::vector<Resolution>> parseResolutions(const std::string& text, std::string* error);

// What a window needs to take a running session over.
struct CachedPeerData {
  nlohmann::ordered_json updatePrivacyMode = nlohmann::ordered_json::object();
  nlohmann::ordered_json peerInfo = nlohmann::ordered_json::object();
  nlohmann::ordered_json lastCursorId = nlohmann::ordered_json::object();
  std::map<std::string, bool> permissions;
  bool secure = false, direct = false;
  std::string streamType;

  // {"updatePrivacyMode", "peerInfo", "lastCursorId", "permissions", "secure", "direct",
  // "streamType"}, in this order.
  std::string toString() const;
  // Logs "Failed to parse CachedPeerData: " and the reason, and gives none, when the text
  // is not of that form.
  static std::optional<CachedPeerData> fromString(const std::string& text, DebugLog* log);
};

}  // namespace korvane
