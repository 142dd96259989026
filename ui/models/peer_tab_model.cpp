/*
 * Keeps the state of the device tabs: which are visible, enabled and current, their order, and the
 * multi-selection within the current one. The constructor reads the stored options through the
 * core binding, which therefore has to exist already, and then moves the current tab to one that
 * can be shown. Changes to visibility or order update memory first, start a write in the
 * background and notify listeners. Tabs are named by a fixed index from 0 to 4, while reorder()
 * takes positions among the shown tabs.
 */
#include "models/peer_tab_model.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// The position is the tab's fixed index, so this order must match the numbers used for tabEnabled_
// and not the order the user arranged.
const char* const kTabLabels[kPeerTabCount] = {"Recent sessions", "Favorites", "Discovered",
                                                "Address book", "Accessible devices"};

int positionOf(const std::vector<PeerPtr>& peers, const QString& id) {
  for (std::size_t i = 0; i < peers.size(); ++i)
    if (peers[i]->id == id) return static_cast<int>(i);
  return -1;
}

void removeId(std::vector<PeerPtr>& peers, const QString& id) {
  std::erase_if(peers, [&](const PeerPtr& p) { return p->id == id; });
}

}  // namespace

// "0" gives grid, "1" gives tile and any other integer gives list. Text that is no integer, the
// empty one included, keeps the current type.
PeerUiType peerUiTypeFromOption(const QString& stored, PeerUiType current) {
  bool ok = false;
  const int v = stored.toInt(&ok);
  if (!ok) return current;
  if (v == 0) return PeerUiType::grid;
  if (v == 1) return PeerUiType::tile;
  return PeerUiType::list;
}

PeerTabModel::PeerTabModel(PlatformFFI& core, DebugLog& log, TimerService& timers, Translate translate)
    : core_(core), log_(log), timers_(timers), translate_(std::move(translate)) {
  auto& bind = core_.ffiBind();
  // Without accounts both the address book and the accessible devices are disabled, whatever their
  // own switches say.
  const bool noAccount = bind.isDisableAccount();
  tabEnabled_[2] = bind.mainGetLocalOption("disable-discovery-panel") != "Y";
  tabEnabled_[3] = !bind.isDisableAb() && !noAccount;
  tabEnabled_[4] = !bind.isDisableGroupPanel() && !noAccount;
  loadVisible();
  loadOrder();
  loadIndex();
  // Has to come last, because it weighs the loaded index against the visibility and order loaded
  // before it.
  trySetCurrentTabToFirstVisibleEnabled();
}

// Tells a callback still waiting in the timer service that the model is gone.
PeerTabModel::~PeerTabModel() { *alive_ = false; }

void PeerTabModel::loadVisible() {
  const std::string stored = core_.ffiBind().getLocalVantileOption(kPeerTabVisibleOption);
  if (stored.empty()) return;
  try {
    Json list = parseOutside<Json>(stored, "peer tab visible list");
    if (!list.is_array()) throw std::runtime_error("not a JSON array");
    // A list of another length is ignored without a log line, and the flags keep their defaults.
    if (list.size() != kPeerTabCount) return;
    // Entries are taken one by one: in [true,1,false,true,true] the second tab keeps its default
    // and the others are set.
    for (int i = 0; i < kPeerTabCount; ++i)
      if (list[static_cast<std::size_t>(i)].is_boolean()) tabVisible_[i] = list[static_cast<std::size_t>(i)].get<bool>();
  } catch (const std::exception& e) {
    log_.print("failed to get peer tab visible list:" + std::string(e.what()));
  }
}

// Accepts the stored order as a whole or not at all, so tabOrder_ is never left half changed.
void PeerTabModel::loadOrder() {
  const std::string stored = core_.ffiBind().getLocalVantileOption(kPeerTabOrderOption);
  if (stored.empty()) return;
  try {
    Json list = parseOutside<Json>(stored, "peer tab order list");
    if (!list.is_array()) throw std::runtime_error("not a JSON array");
    if (list.size() != kPeerTabCount) return;
    std::vector<double> sorted;
    for (const Json& e : list) {
      // Thrown and logged for an entry such as "a", whereas numbers that form no valid order are
      // dropped silently further down.
      if (!e.is_number()) throw std::runtime_error("cannot order " + e.dump());
      sorted.push_back(e.get<double>());
    }
    std::sort(sorted.begin(), sorted.end());
    // A permutation of 0..4: integers only, and the sorted copy counts up from 0.
    for (const Json& e : list)
      if (!e.is_number_integer()) return;
    // [0,0,1,2,3] fails at position 1, where the sorted copy holds 0. This rules out duplicates,
    // gaps and values outside the range together.
    for (int i = 0; i < kPeerTabCount; ++i)
      if (sorted[static_cast<std::size_t>(i)] != i) return;
    for (int i = 0; i < kPeerTabCount; ++i) tabOrder_[i] = list[static_cast<std::size_t>(i)].get<int>();
  } catch (const std::exception& e) {
    log_.print("failed to get peer tab order list: " + std::string(e.what()));
  }
}

void PeerTabModel::loadIndex() {
  bool ok = false;
  const int v = QString::fromStdString(core_.ffiBind().getLocalVantileOption(kPeerTabIndexOption)).toInt(&ok);
  // Text such as "7", "-1" or "abc" falls back to the first tab.
  currentTab_ = ok && v >= 0 && v < kPeerTabCount ? v : 0;
}

std::array<bool, kPeerTabCount> PeerTabModel::isVisibleEnabled() const {
  std::array<bool, kPeerTabCount> out{};
  for (int i = 0; i < kPeerTabCount; ++i) out[i] = tabVisible_[i] && tabEnabled_[i];
  return out;
}

// Gives tab indexes in the user's order: with the order 4,0,1,2,3 and tab 1 hidden the result is
// 4,0,2,3.
std::vector<int> PeerTabModel::visibleEnabledOrderedIndexs() const {
  const auto ve = isVisibleEnabled();
  std::vector<int> out;
  for (int t : tabOrder_)
    if (ve[t]) out.push_back(t);
  return out;
}

// When no tab can be shown, the current index stays as it was.
void PeerTabModel::trySetCurrentTabToFirstVisibleEnabled() {
  const auto shown = visibleEnabledOrderedIndexs();
  if (!shown.empty() && std::find(shown.begin(), shown.end(), currentTab_) == shown.end())
    currentTab_ = shown.front();
}

QString PeerTabModel::tabTooltip(int index) const {
  if (index < 0 || index >= kPeerTabCount) return QString::number(index);
  const QString label = kTabLabels[index];
  return translate_ ? translate_(label) : label;
}

void PeerTabModel::setCurrentTab(int index) {
  if (index == currentTab_) return;
  currentTab_ = index;
  notifyListeners();
}

// The lambda captures nothing and takes its data as parameters, because the closure dies at the
// end of this statement while the coroutine may still be waiting. Parameters live in the
// coroutine's frame. The core is passed as a pointer and has to outlive the write.
void PeerTabModel::store(const char* key, const QString& value) {
  // A failed store is not the user's concern; the state in memory is what counts.
  detach([](PlatformFFI* core, std::string k, std::string v) -> QCoro::Task<> {
    try {
      auto call = core->ffiBind().setLocalVantileOption(k, v);
      co_await call;
    } catch (const std::exception&) {
    }
  }(&core_, key, value.toStdString()));
}

void PeerTabModel::setTabVisible(int index, bool visible) {
  if (index < 0 || index >= kPeerTabCount || tabVisible_[index] == visible) return;
  // Changed before the checks below, since the helpers they call read this flag.
  tabVisible_[index] = visible;
  if (index == currentTab_ && !visible) {
    trySetCurrentTabToFirstVisibleEnabled();
  } else if (visible && visibleEnabledOrderedIndexs().size() == 1) {
    // The tab just shown is the only one on display, so the current tab cannot be any other.
    currentTab_ = index;
  }
  Json list = Json::array();
  for (bool v : tabVisible_) list.push_back(v);
  store(kPeerTabVisibleOption, QString::fromStdString(list.dump()));
  notifyListeners();
}

void PeerTabModel::reorder(int oldIndex, int newIndex) {
  const auto shown = visibleEnabledOrderedIndexs();
  const int n = static_cast<int>(shown.size());
  if (oldIndex < 0 || oldIndex >= n) return;
  // newIndex is the insertion point counted before the moved tab is taken out, so a move towards
  // the end is one too high. Moving position 0 to 2 means position 1 afterwards.
  if (oldIndex < newIndex) --newIndex;
  if (newIndex < 0 || newIndex >= n) return;
  const int moved = shown[static_cast<std::size_t>(oldIndex)];
  const int target = shown[static_cast<std::size_t>(newIndex)];
  std::vector<int> order(tabOrder_.begin(), tabOrder_.end());
  const auto from = std::find(order.begin(), order.end(), moved) - order.begin();
  // Positions are looked up in the full order because hidden tabs keep their places there. With
  // the order 0,1,2,3,4, tab 1 hidden and a move from 0 to 2, the moved tab is 0 and the target is
  // 2, found at place 2.
  const auto to = std::find(order.begin(), order.end(), target) - order.begin();
  order.erase(order.begin() + from);
  // The place was found before the erase, so a tab moving towards the end lands behind the target
  // and one moving forward lands in front of it. The example becomes 1,2,0,3,4, shown as 2,0,3,4.
  order.insert(order.begin() + to, moved);
  std::copy(order.begin(), order.end(), tabOrder_.begin());
  Json list = Json::array();
  for (int t : tabOrder_) list.push_back(t);
  store(kPeerTabOrderOption, QString::fromStdString(list.dump()));
  notifyListeners();
}

void PeerTabModel::setCurrentTabCachedPeers(std::vector<PeerPtr> peers) {
  std::weak_ptr<bool> alive = alive_;
  timers_.start(0, [this, alive, peers = std::move(peers)]() mutable {
    auto guard = alive.lock();
    // The flag outlives the model only if something else holds it, so both an expired pointer and
    // a false value mean that this must not be touched.
    if (!guard || !*guard) return;
    const bool wasEmpty = currentTabCachedPeers_.empty();
    currentTabCachedPeers_ = std::move(peers);
    // Listeners hear of a change between empty and non-empty only. Replacing one filled list by
    // another is silent.
    if (wasEmpty != currentTabCachedPeers_.empty()) notifyListeners();
  });
}

void PeerTabModel::setMultiSelectionMode(bool on) {
  multiSelectionMode_ = on;
  // Leaving the mode drops the anchor too, so a later Shift click cannot extend from a peer of the
  // previous selection.
  if (!on) {
    selectedPeers_.clear();
    lastSelectedId_.clear();
  }
  notifyListeners();
}

bool PeerTabModel::isPeerSelected(const QString& id) const { return positionOf(selectedPeers_, id) >= 0; }

// Toggles one peer, or with Shift held gives the whole range between the last clicked peer and
// this one a single new state.
void PeerTabModel::select(const PeerPtr& peer) {
  if (!multiSelectionMode_ || !peer) return;
  const int here = positionOf(currentTabCachedPeers_, peer->id);
  const int anchor = positionOf(currentTabCachedPeers_, lastSelectedId_);
  // A range needs both ends in the cached list. If either is missing, the click acts as a plain
  // toggle.
  if (!shiftDown_ || here < 0 || anchor < 0) {
    if (isPeerSelected(peer->id))
      removeId(selectedPeers_, peer->id);
    else
      selectedPeers_.push_back(peer);
  } else {
    // Read before the loop, which changes the selection it depends on. With the anchor at 1 and an
    // unselected peer clicked at 3, positions 1 to 3 become selected, and those already selected
    // are not added twice.
    const bool wasSelected = isPeerSelected(peer->id);
    for (int i = std::min(here, anchor); i <= std::max(here, anchor); ++i) {
      const PeerPtr& p = currentTabCachedPeers_[static_cast<std::size_t>(i)];
      if (wasSelected)
        removeId(selectedPeers_, p->id);
      else if (!isPeerSelected(p->id))
        selectedPeers_.push_back(p);
    }
  }
  // The clicked peer becomes the next anchor even when the click deselected it.
  lastSelectedId_ = peer->id;
  notifyListeners();
}

// Replaces the selection instead of adding to it, so peers that are not in the cached list drop
// out.
void PeerTabModel::selectAll() {
  selectedPeers_ = currentTabCachedPeers_;
  notifyListeners();
}

void PeerTabModel::setShiftDown(bool down) {
  if (down == shiftDown_) return;
  shiftDown_ = down;
  // The key state is kept up to date outside the mode as well, but listeners are told only while
  // it can affect a selection.
  if (multiSelectionMode_) notifyListeners();
}

}  // namespace korvane
