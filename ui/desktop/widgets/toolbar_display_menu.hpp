// The entries of the remote toolbar's display menu, built from the session's models and
// the core's current answers as plain item records; the menu decides how they are drawn.
// The builders keep no state: every build reads the core again.
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/widgets/toolbar.hpp"

class QMenu;

namespace korvane {

class FFI;
class InstanceContext;
struct PeerInfo;

namespace toolbar {

// What the display menu reads of the session's window besides the session's models.
struct DisplayMenuSources {
  // The codec format in use ("VP9", "AV1", ...), empty while unknown; unset: as the
  // session's own quality monitor last heard it.
  std::function<QString()> codecFormat;
  // Shows or hides the quality monitor after its toggle changed.
  std::function<void()> checkShowQualityMonitor;
  // Opens the session's custom image-quality dialog.
  std::function<void()> customImageQuality;
};

// The key of the peer's active privacy implementation; empty while privacy mode is off
// (or before the peer's states exist).
QString privacyModeKey(InstanceContext& ctx, const std::string& peerId);

// When privacy mode was last toggled from a menu of this UI instance; until then one hour
// before its first reading. Pages skip their dialog reset shortly after a toggle.
class PrivacyModeToggleTime {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PrivacyModeToggleTime(InstanceContext&) {}
  static PrivacyModeToggleTime& of(InstanceContext& ctx);
  Clock::time_point value();
  void touch() { value_ = now_(); }
  Clock::time_point now() const { return now_(); }
  // Tests drive the clock.
  void setNow(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::optional<Clock::time_point> value_;
};

QCoro::Task<std::vector<TRadioMenu>> toolbarViewStyle(InstanceContext& ctx, FFI& ffi);
QCoro::Task<std::vector<TRadioMenu>> toolbarImageQuality(InstanceContext& ctx, std::string id, FFI& ffi,
                                                         DisplayMenuSources sources);
// Empty when the peer offers no codec besides VP9, or its answer is unreadable (logged).
QCoro::Task<std::vector<TRadioMenu>> toolbarCodec(InstanceContext& ctx, FFI& ffi, DisplayMenuSources sources);
QCoro::Task<std::vector<TToggleMenu>> toolbarDisplayToggle(InstanceContext& ctx, std::string id, FFI& ffi,
                                                           DisplayMenuSources sources);
// Also releases or sets the show-remote-cursor lock as the entries say.
QCoro::Task<std::vector<TToggleMenu>> toolbarCursor(InstanceContext& ctx, std::string id, FFI& ffi);
std::vector<TToggleMenu> toolbarPrivacyMode(InstanceContext& ctx, const QString& privacyState, std::string id,
                                            FFI& ffi);

// Whether the peer can switch displays while the privacy implementation `implKey` runs.
bool allowDisplaySwitchInPrivacyMode(InstanceContext& ctx, const PeerInfo& pi, const QString& implKey);
// Whether privacy mode may be turned `on` with `implKey` on the display in view; when not,
// the session shows "Please switch to Display 1 first".
bool checkDisplayAllowedForPrivacyMode(InstanceContext& ctx, FFI& ffi, const QString& implKey, bool on);

bool showVirtualDisplayMenu(const FFI& ffi);
// The virtual-display entries added to `menu`; `onClicked` runs after each action's call.
// Returns the number of entries added (none unless showVirtualDisplayMenu).
int addVirtualDisplayMenuChildren(QMenu* menu, InstanceContext& ctx, FFI& ffi, const std::string& id,
                                  std::function<void()> onClicked = {});

}  // namespace toolbar
}  // namespace korvane
