// Helpers of the shell that read the peer records or ask the core through the instance's
// binding: peer search, window titles and tab labels, the printer list and the keep-awake
// manager.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <set>

#include "consts/consts.hpp"
#include "models/peer_model.hpp"

namespace korvane {

class InstanceContext;

// Peer search: an empty text matches; else id, host name, user name or alias, each
// lower-cased, contains the text as given; the note too on the ab and group tabs.
bool matchPeer(const QString& searchText, const Peer& peer, PeerTabIndex tab);

// Helpers that ask the core (through the instance's binding).
int64_t versionCmp(InstanceContext& ctx, const QString& v1, const QString& v2);
QString getWindowName(InstanceContext& ctx, std::optional<WindowType> overrideType = std::nullopt);
QString getWindowNameWithId(InstanceContext& ctx, const QString& peerId,
                            std::optional<WindowType> overrideType = std::nullopt);
QString getDesktopTabLabel(InstanceContext& ctx, const QString& peerId, const QString& alias);
QStringList getPrinterNames(InstanceContext& ctx);
bool isInputSourceVantile(InstanceContext& ctx);

// Stand-in of the platform's keep-the-display-awake assertion, one for the process: this
// platform offers the App none, so it records (and logs) who holds it.
class PlatformWakelock {
 public:
  static PlatformWakelock& process();
  void set(bool on);
  bool held() const { return holders_ > 0; }
  int holders() const { return holders_; }

 private:
  int holders_ = 0;
};

// Keeps the display awake while any session page wants it (through the instance's
// wakelock seam, else the platform stand-in).
class WakelockManager {
 public:
  explicit WakelockManager(InstanceContext& ctx) : ctx_(ctx) {}
  void enable(const QString& key);
  void disable(const QString& key);
  bool held() const { return held_; }
  const std::set<QString>& keys() const { return keys_; }

 private:
  void setHeld(bool on);
  InstanceContext& ctx_;
  std::set<QString> keys_;
  bool held_ = false;
};

}  // namespace korvane
