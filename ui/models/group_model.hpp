// The accessible devices of the signed-in account: the device groups, users and devices
// that the account server lists as reachable, pulled page by page, with the selection and
// search text of the tab's left list and a cache in the core bound to the access token.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include "common/source_location.hpp"
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/observable.hpp"
#include "models/ab_model.hpp"
#include "models/peer_model.hpp"
#include "models/vkxs/vkxs.hpp"

namespace korvane {

// The lists are paged like the address books' and bounded the same way.
inline constexpr int kGroupPageSize = 100;

// Uses the same window services as the address books (requests, headers, translation,
// sign-in state and the local sign-out); toasts, timers and the custom-client flag are unused.
class GroupModel {
 public:
  explicit GroupModel(AbEnv env);
  ~GroupModel();
  GroupModel(const GroupModel&) = delete;
  GroupModel& operator=(const GroupModel&) = delete;

  Rx<bool> loading{false};
  Rx<QString> loadError;
  RxList<DeviceGroupPayload> deviceGroups;
  RxList<UserPayload> users;
  RxList<PeerPtr> peers;
  Rx<bool> isSelectedDeviceGroup{false};
  Rx<QString> selectedAccessibleItemName;
  Rx<QString> searchAccessibleItemNameText;
  bool initialized = false;
  bool cacheLoadTried = false;
  int64_t lastStatusCode = 200;
  std::vector<std::pair<QString, std::function<void()>>> peerUpdateListeners;
  // The tab's list; null without a core binding.
  std::unique_ptr<Peers> peersModel;

  QCoro::Task<> pull(bool force = true);
  QCoro::Task<> loadCache();
  QCoro::Task<> reset();
  void addPeerUpdateListener(std::function<void()> fn);
  void removePeerUpdateListener();

 private:
  struct Fetch;
  QCoro::Task<> pullSequence();
  QCoro::Task<bool> getDeviceGroups(std::vector<DeviceGroupPayload>& into);
  QCoro::Task<bool> getUsers(std::vector<UserPayload>& into);
  QCoro::Task<bool> getPeers(std::vector<PeerPtr>& into);
  QCoro::Task<bool> fetchPaged(Fetch fetch);
  void tryHandlePullError();
  void callbackPeerUpdate();
  void saveCache();
  // Tells the devices list (peersModel) to take the model's peers again.
  void announcePeers();
  void debug(const QString& line, SourceLocation where = SourceLocation::current()) const;

  AbEnv env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
