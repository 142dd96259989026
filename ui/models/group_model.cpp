/*
 * Pulls the device groups, users and devices an account can reach, holds them in observable lists
 * and mirrors them to a cache in the core. A pull reads the three lists one after another through
 * one paging coroutine and publishes them together once the last has arrived. Failures of a list
 * travel through loadError and lastStatusCode, which the pull inspects at its end. The cache fills
 * the same lists, but only while no pull is running or done. A weak copy of alive_ is held across
 * waits, because the model can be destroyed meanwhile.
 */
#include "models/group_model.hpp"

#include <QUrl>

#include <algorithm>
#include <set>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

const QString kUpgradeTip = QStringLiteral("upgrade_korvane_server_pro_to_{1.1.10}_tip");
const QString kPullFailedTip = QStringLiteral("pull_group_failed_tip");
const QString kFilterQuery = QStringLiteral("&accessible=&status=1");

// The error of one list reply, else nothing: an "error" member wins over the status.
std::optional<QString> replyError(const AbJson& obj, int status) {
  // Presence alone counts: a member that is not a string becomes its JSON text, so {"error":5}
  // with status 200 yields "5".
  if (auto it = obj.find("error"); it != obj.end()) return it->is_string() ? q(it->get<std::string>()) : q(it->dump());
  if (status != 200) return QString("HTTP %1").arg(status);
  return std::nullopt;
}

// The model went while a request ran (its instance closed).
bool gone(const std::weak_ptr<bool>& alive) {
  // The flag is tested as well as the pointer, since another lock() may keep the bool alive just
  // after the destructor has set it to false.
  auto a = alive.lock();
  return !a || !*a;
}

}  // namespace

// One paged list: its path and extra query, the debug prefix, what each element becomes
// (true when it was new) and whether a failure is shown to the user.
struct GroupModel::Fetch {
  QString path;
  QString extraQuery;
  QString prefix;
  // The getters' callbacks capture the caller's vector by reference, so that vector must outlive
  // the fetch; each getter ensures it by awaiting the fetch before returning.
  std::function<bool(const AbJson&)> add;
  bool shown = true;
  // Turns on the match of two server error texts for which the user is shown the upgrade tip
  // instead.
  bool usersRule = false;
};

GroupModel::GroupModel(AbEnv env) : env_(std::move(env)) {
  // The list reads peers through this callback, so it must not outlive the model; being owned and
  // declared after peers, it is destroyed before them.
  if (env_.core && env_.log && env_.core->hasBinding())
    peersModel = std::make_unique<Peers>(*env_.core, *env_.log, "group peer", "load_group_peers",
                                         [this] { return peers.items(); });
}

GroupModel::~GroupModel() { *alive_ = false; }

void GroupModel::debug(const QString& line, SourceLocation where) const {
  if (env_.log) env_.log->print(line, where);
}

QCoro::Task<> GroupModel::pull(bool force) {
  bridge::KorvaneImpl& bind = env_.core->ffiBind();
  // force lifts only the initialized test. loading is set before the first wait, so a second call
  // made during a pull returns here.
  if (bind.isDisableGroupPanel() || !env_.isLogin() || loading() || !env_.networkError().isEmpty() ||
      (!force && initialized))
    co_return;
  std::weak_ptr<bool> alive = alive_;
  loading = true;
  loadError = "";
  // Only a 401 of this pull signs out: a pull whose requests get no reply keeps no old status.
  lastStatusCode = 200;
  std::optional<QString> failure;
  try {
    auto task = pullSequence();
    co_await std::move(task);
    if (gone(alive)) co_return;
    // fetchPaged turns a failed list into loadError instead of throwing, so such failures arrive
    // here and not in the handlers below.
    tryHandlePullError();
  } catch (const Cancelled&) {
    // Cancellation leaves at once: none of the steps below touch the model or write the cache.
    throw;
  } catch (const std::exception& e) {
    failure = q(e.what());
  }
  if (failure) debug("pull accessibles error: " + *failure);
  loading = false;
  // Set after a failed pull too, so pull(false) does not retry and loadCache stays out until
  // reset() clears it.
  initialized = true;
  announcePeers();
  // This is the status of the latest reply: a 401 for the device groups followed by 200 for users
  // and devices does not sign out.
  if (lastStatusCode == 401) {
    // Signs out locally, which resets this model and the address books.
    auto out = env_.signOut();
    co_await std::move(out);
  } else {
    saveCache();
  }
}

QCoro::Task<> GroupModel::pullSequence() {
  std::weak_ptr<bool> alive = alive_;
  std::vector<DeviceGroupPayload> groups;
  // The result is not tested: a failure leaves the groups read so far, perhaps none, and the pull
  // goes on. A failure of users or devices ends it with the published lists untouched.
  auto g = getDeviceGroups(groups);
  co_await std::move(g);
  if (gone(alive)) co_return;
  // By UTF-16 code units, as QString compares.
  std::stable_sort(groups.begin(), groups.end(), [](auto& a, auto& b) { return a.name < b.name; });

  std::vector<UserPayload> userList;
  auto u = getUsers(userList);
  bool usersRead = co_await std::move(u);
  if (!usersRead || gone(alive)) co_return;

  std::vector<PeerPtr> peerList;
  auto p = getPeers(peerList);
  bool peersRead = co_await std::move(p);
  if (!peersRead || gone(alive)) co_return;

  // No wait lies between here and the end, so the new lists replace the old ones without the
  // coroutine suspending halfway.
  deviceGroups.assign(std::move(groups));
  QString me = env_.userName();
  auto mine = std::find_if(userList.begin(), userList.end(), [&](auto& x) { return x.name == me; });
  // Moves the own account to the front and keeps the order of the rest: a, b, me, c becomes me, a,
  // b, c.
  if (mine != userList.end()) std::rotate(userList.begin(), mine, mine + 1);
  users.assign(std::move(userList));

  QString selected = selectedAccessibleItemName();
  bool stillThere = std::any_of(users.items().begin(), users.items().end(), [&](auto& x) { return x.name == selected; }) ||
                    std::any_of(deviceGroups.items().begin(), deviceGroups.items().end(),
                                [&](auto& x) { return x.name == selected; });
  if (!stillThere) selectedAccessibleItemName = "";

  // New Peer objects replace the old ones, so online marks are carried over by id; this must
  // happen before the assign drops the old list.
  std::set<QString> online;
  for (auto& peer : peers.items())
    if (peer->online) online.insert(peer->id);
  for (auto& peer : peerList)
    if (online.count(peer->id)) peer->online = true;
  peers.assign(std::move(peerList));
  loadError = "";
  callbackPeerUpdate();
}

QCoro::Task<bool> GroupModel::getDeviceGroups(std::vector<DeviceGroupPayload>& into) {
  Fetch f;
  f.path = "/api/device-group/accessible";
  f.prefix = "get accessible device groups: ";
  f.shown = false;
  f.add = [&into](const AbJson& e) {
    auto g = DeviceGroupPayload::fromJson(e);
    // A repeated name overwrites the earlier entry in place and reports false, which lets
    // fetchPaged notice a page that only repeats known elements.
    auto same = std::find_if(into.begin(), into.end(), [&](auto& x) { return x.name == g.name; });
    if (same != into.end()) {
      *same = g;
      return false;
    }
    into.push_back(g);
    return true;
  };
  auto t = fetchPaged(std::move(f));
  bool ok = co_await std::move(t);
  co_return ok;
}

QCoro::Task<bool> GroupModel::getUsers(std::vector<UserPayload>& into) {
  Fetch f;
  f.path = "/api/users";
  f.extraQuery = kFilterQuery;
  f.prefix = "get accessible users: ";
  f.usersRule = true;
  f.add = [&into](const AbJson& e) {
    auto u = UserPayload::fromJson(e);
    auto same = std::find_if(into.begin(), into.end(), [&](auto& x) { return x.name == u.name; });
    if (same != into.end()) {
      *same = u;
      return false;
    }
    into.push_back(u);
    return true;
  };
  auto t = fetchPaged(std::move(f));
  bool ok = co_await std::move(t);
  co_return ok;
}

QCoro::Task<bool> GroupModel::getPeers(std::vector<PeerPtr>& into) {
  Fetch f;
  f.path = "/api/peers";
  f.extraQuery = kFilterQuery;
  f.prefix = "get accessible peers: ";
  f.add = [&into](const AbJson& e) {
    auto peer = std::make_shared<Peer>(PeerPayload::fromJson(e).toPeer());
    // Devices are matched by id, not by name as groups and users are.
    auto same = std::find_if(into.begin(), into.end(), [&](auto& x) { return x->id == peer->id; });
    if (same != into.end()) {
      *same = peer;
      return false;
    }
    into.push_back(peer);
    return true;
  };
  auto t = fetchPaged(std::move(f));
  bool ok = co_await std::move(t);
  co_return ok;
}

QCoro::Task<bool> GroupModel::fetchPaged(Fetch f) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<QString> failure;
  bool upgrade = false;
  try {
    auto apiCall = env_.core->ffiBind().mainGetApiServer();
    std::string api = co_await apiCall;
    QUrl base(q(api) + f.path);
    int64_t total = 0;
    for (int page = 1;; ++page) {
      QUrl url;
      url.setScheme(base.scheme());
      url.setHost(base.host());
      url.setPort(base.port());
      url.setPath(base.path());
      // The second page of users asks for current=2&pageSize=100&accessible=&status=1.
      url.setQuery(QString("current=%1&pageSize=%2").arg(page).arg(kGroupPageSize) + f.extraQuery);
      // The Authorization header only: these GETs carry no body and no content type.
      auto sent = env_.send(url, AbMethod::get, env_.httpHeaders(), std::nullopt);
      AbReply reply = co_await std::move(sent);
      if (gone(alive)) co_return false;
      // Stored before the body is decoded, so pull() sees a 401 even when the decoding or the
      // error test below throws.
      lastStatusCode = reply.statusCode;
      AbJson obj = jsonDecodeRespMap(reply.body, reply.statusCode);
      if (auto err = replyError(obj, reply.statusCode)) {
        if (f.usersRule && (*err == "Admin required!" || err->contains("ambiguous column name: status"))) upgrade = true;
        throw AbError(*err);
      }
      auto totalIt = obj.find("total");
      // A reply without "total" ends the paging as a success, and its elements are not read.
      if (totalIt == obj.end()) break;
      // The first page's total decides. If it is 0, that page's elements are still added and the
      // loop then ends, as 100 >= 0.
      if (total == 0) {
        if (!totalIt->is_number_integer()) throw AbError("type of \"total\" is not an integer");
        total = totalIt->get<int64_t>();
      }
      auto data = obj.find("data");
      // A page that brings nothing new ends the paging, whatever total the server reports.
      if (data == obj.end() || !data->is_array()) break;
      bool added = false;
      // f.add must stand left of the ||, otherwise the first new element would short-circuit the
      // call for the rest of the page.
      for (auto& e : *data) added = f.add(e) || added;
      // With a total of 250 the loop ends after page 3, as 300 >= 250. The product is 64-bit to
      // match total and not overflow an int.
      if (!added || page * int64_t(kGroupPageSize) >= total || page >= kAbMaxPages) break;
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = q(e.what());
  }
  if (!failure) co_return true;
  // An exception can follow a wait during which the model went, and both debug and loadError below
  // belong to it.
  if (gone(alive)) co_return false;
  debug(f.prefix + *failure);
  if (f.shown) {
    QString why = upgrade ? env_.translate(kUpgradeTip) : env_.translate(*failure);
    loadError = env_.translate(kPullFailedTip) + ": " + why;
  }
  co_return false;
}

void GroupModel::tryHandlePullError() {
  // Looks in the translated message built by fetchPaged. Device group failures are not shown, so
  // they never empty the lists here.
  if (!loadError().toLower().contains("disabled")) return;
  users.clear();
  peers.clear();
  deviceGroups.clear();
}

void GroupModel::addPeerUpdateListener(std::function<void()> fn) {
  // There is one slot under this fixed key: a second listener replaces the first.
  removePeerUpdateListener();
  peerUpdateListeners.emplace_back("AllPeersLoader", std::move(fn));
}

void GroupModel::removePeerUpdateListener() {
  std::erase_if(peerUpdateListeners, [](auto& e) { return e.first == "AllPeersLoader"; });
}

void GroupModel::callbackPeerUpdate() {
  // Iterates over a copy, since a listener may add or remove itself during the call and invalidate
  // the iterators.
  auto listeners = peerUpdateListeners;
  for (auto& [k, fn] : listeners) fn();
}

void GroupModel::saveCache() {
  try {
    AbJson cache = AbJson::object();
    // Ties the cache to this sign-in; loadCache compares it with the current token before showing
    // anything.
    cache["access_token"] = env_.core->ffiBind().mainGetLocalOption("access_token");
    AbJson groups = AbJson::array();
    for (auto& g : deviceGroups.items()) groups.push_back(g.toGroupCacheJson());
    cache["device_groups"] = groups;
    AbJson userList = AbJson::array();
    for (auto& u : users.items()) userList.push_back(u.toGroupCacheJson());
    cache["users"] = userList;
    AbJson peerList = AbJson::array();
    for (auto& p : peers.items()) peerList.push_back(p->toGroupCacheJson());
    cache["peers"] = peerList;
    // Peer texts may be malformed UTF-8; they are replaced rather than failing the save.
    std::string text = cache.dump(-1, ' ', false, AbJson::error_handler_t::replace);
    detachAwait(env_.core->ffiBind().mainSaveGroup(text), env_.log, "group save");
  } catch (const std::exception& e) {
    debug(QString("group save:") + e.what());
  }
}

QCoro::Task<> GroupModel::loadCache() {
  // Past this test the load runs once per model: reset() leaves cacheLoadTried set.
  if (cacheLoadTried || loading() || initialized) co_return;
  cacheLoadTried = true;
  std::weak_ptr<bool> alive = alive_;
  std::optional<QString> failure;
  try {
    std::string token = env_.core->ffiBind().mainGetLocalOption("access_token");
    if (token.empty()) co_return;
    auto load = env_.core->ffiBind().mainLoadGroup();
    std::string text = co_await load;
    // A pull that started meanwhile, running or already done, has newer lists than the cache.
    if (gone(alive) || loading() || initialized) co_return;
    AbJson cache = parseOutside<AbJson>(text, "stored groups");
    // A cache written under another sign-in is never shown.
    if (cache.is_null() || !cache.is_object() || cache.value("access_token", AbJson()) != AbJson(token)) co_return;
    // Cleared only after the token test, so a refused cache leaves the lists as they were.
    deviceGroups.clear();
    users.clear();
    peers.clear();
    if (auto g = cache.find("device_groups"); g != cache.end() && g->is_array()) {
      std::vector<DeviceGroupPayload> list;
      for (auto& e : *g) {
        // Elements read before a bad one stay.
        try {
          list.push_back(DeviceGroupPayload::fromJson(e));
        } catch (...) {
          deviceGroups.assign(list);
          throw;
        }
      }
      deviceGroups.assign(std::move(list));
    }
    if (auto u = cache.find("users"); u != cache.end() && u->is_array()) {
      std::vector<UserPayload> list;
      for (auto& e : *u) {
        // If the third user is bad, all groups and two users stay, and the devices remain empty
        // because the rethrow skips their block.
        try {
          list.push_back(UserPayload::fromJson(e));
        } catch (...) {
          users.assign(list);
          throw;
        }
      }
      users.assign(std::move(list));
    }
    if (auto p = cache.find("peers"); p != cache.end() && p->is_array()) {
      std::vector<PeerPtr> list;
      for (auto& e : *p) {
        try {
          list.push_back(std::make_shared<Peer>(Peer::fromJson(e)));
        } catch (...) {
          peers.assign(list);
          throw;
        }
      }
      peers.assign(std::move(list));
      callbackPeerUpdate();
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = q(e.what());
  }
  if (failure) debug("load group cache: " + *failure);
}

void GroupModel::announcePeers() {
  // Only the core pointer is captured, so the spawned task does not depend on the model still
  // existing; the core must outlive it.
  PlatformFFI* core = env_.core;
  spawn([core]() -> QCoro::Task<> {
    // The name must equal the one given to peersModel in the constructor.
    PlatformFFI::Event event = {{"name", "load_group_peers"}};
    auto handled = core->tryHandle(event);
    co_await std::move(handled);
  }, env_.log, "load_group_peers");
}

QCoro::Task<> GroupModel::reset() {
  initialized = false;
  loadError = "";
  selectedAccessibleItemName = "";
  deviceGroups.clear();
  users.clear();
  peers.clear();
  if (peersModel) announcePeers();
  // The lists are already empty before this only wait, and nothing after it touches the model.
  auto clear = env_.core->ffiBind().mainClearGroup();
  co_await clear;
}

}  // namespace korvane
