// The state behind the peer tabs of the main window: which tabs exist, which the user
// hid, their order, the shown one, and the multi-selection of peers in the shown tab.
#pragma once

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "common/observable.hpp"
#include "models/peer_model.hpp"

namespace korvane {

class DebugLog;
class PlatformFFI;
class TimerService;

enum class PeerUiType { grid, tile, list };

inline constexpr int kPeerTabCount = 5;
inline constexpr const char* kPeerTabVisibleOption = "peer-tab-visible";
inline constexpr const char* kPeerTabOrderOption = "peer-tab-order";
inline constexpr const char* kPeerTabIndexOption = "peer-tab-index";
inline constexpr const char* kPeerCardUiTypeOption = "peer-card-ui-type";

// The layout a stored "peer-card-ui-type" selects: empty or not a decimal integer keeps
// `current`, "0" grid, "1" tile, any other integer list.
PeerUiType peerUiTypeFromOption(const QString& stored, PeerUiType current);

class PeerTabModel : public Notifier {
  Q_OBJECT
 public:
  using Translate = std::function<QString(const QString&)>;

  // Evaluates which tabs are enabled and loads the stored visibility, order and index.
  PeerTabModel(PlatformFFI& core, DebugLog& log, TimerService& timers, Translate translate = {});
  ~PeerTabModel() override;

  int currentTab() const { return currentTab_; }
  const std::array<bool, kPeerTabCount>& tabEnabled() const { return tabEnabled_; }
  const std::array<bool, kPeerTabCount>& tabVisible() const { return tabVisible_; }
  const std::array<int, kPeerTabCount>& tabOrder() const { return tabOrder_; }
  const std::vector<PeerPtr>& selectedPeers() const { return selectedPeers_; }
  bool multiSelectionMode() const { return multiSelectionMode_; }
  const std::vector<PeerPtr>& currentTabCachedPeers() const { return currentTabCachedPeers_; }
  bool shiftDown() const { return shiftDown_; }
  const QString& lastSelectedId() const { return lastSelectedId_; }

  std::array<bool, kPeerTabCount> isVisibleEnabled() const;
  std::vector<int> visibleEnabledOrderedIndexs() const;

  QString tabTooltip(int index) const;
  void setCurrentTab(int index);
  void setTabVisible(int index, bool visible);
  // Positions in visibleEnabledOrderedIndexs; the new one counts places before the
  // dragged tab is taken out.
  void reorder(int oldIndex, int newIndex);
  // Applied on a zero-delay timer, so a view may call it while it is being built.
  void setCurrentTabCachedPeers(std::vector<PeerPtr> peers);
  void setMultiSelectionMode(bool on);
  void select(const PeerPtr& peer);
  bool isPeerSelected(const QString& id) const;
  void selectAll();
  void setShiftDown(bool down);

 private:
  void loadVisible();
  void loadOrder();
  void loadIndex();
  void trySetCurrentTabToFirstVisibleEnabled();
  void store(const char* key, const QString& value);

  PlatformFFI& core_;
  DebugLog& log_;
  TimerService& timers_;
  Translate translate_;
  int currentTab_ = 0;
  std::array<bool, kPeerTabCount> tabEnabled_{true, true, true, true, true};
  std::array<bool, kPeerTabCount> tabVisible_{true, true, true, true, true};
  std::array<int, kPeerTabCount> tabOrder_{0, 1, 2, 3, 4};
  std::vector<PeerPtr> selectedPeers_;
  bool multiSelectionMode_ = false;
  std::vector<PeerPtr> currentTabCachedPeers_;
  bool shiftDown_ = false;
  QString lastSelectedId_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
