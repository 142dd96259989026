/*
 * Holds process-wide state about connections: remembered and granted switch-sides UUIDs by peer,
 * permission overrides and the IDs of authorized connections. Each table has its own mutex and is
 * created on first use. The functions lock one table at a time and return copies, so no reference
 * to guarded data gets out. Remembered UUIDs and grants are separate: remembering a UUID does not
 * make check_switch_sides_uuid() accept it.
 */
#include "connection/connection.hpp"

#include <map>
#include <mutex>

#include "ipc/hooks/services.hpp"

namespace connection {

namespace {

struct Request {
  Clock::time_point at;
  std::string uuid;
};
struct Grant {
  Clock::time_point at;
  std::string uuid;
  bool used = false;
};

// The accessors below return the whole struct unlocked; callers must take `mutex` before touching
// `value`.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

Guarded<std::map<std::string, Request>>& requests() {
  static Guarded<std::map<std::string, Request>> t;
  return t;
}
Guarded<std::map<std::string, Grant>>& grants() {
  static Guarded<std::map<std::string, Grant>> t;
  return t;
}
Guarded<std::vector<PermissionOverrides>>& overrides() {
  static Guarded<std::vector<PermissionOverrides>> t;
  return t;
}
Guarded<std::vector<std::int32_t>>& authorized() {
  static Guarded<std::vector<std::int32_t>> t;
  return t;
}

}  // namespace

void remember_switch_sides_uuid(std::string peer_id, std::string uuid) {
  auto& t = requests();
  std::lock_guard lock(t.mutex);
  t.value.insert_or_assign(std::move(peer_id), Request{Clock::now(), std::move(uuid)});
}

std::optional<std::string> remembered_switch_sides_uuid(const std::string& peer_id) {
  auto& t = requests();
  std::lock_guard lock(t.mutex);
  auto it = t.value.find(peer_id);
  if (it == t.value.end()) return std::nullopt;
  return it->second.uuid;
}

net::Result<bool, std::string> check_switch_sides_uuid(const ParsedUuid& uuid, ipc::SwitchUuidAction action,
                                                        const std::string& peer_id) {
  if (!uuid) return net::fail(uuid.error());
  auto& t = grants();
  std::lock_guard lock(t.mutex);
  const auto now = Clock::now();
  // Whole seconds of age; an entry stamped ahead of now stays.
  std::erase_if(t.value, [&](const auto& e) {
    // The cast drops fractions, so a grant aged 9.9 seconds counts as 9 and stays, while one aged
    // 10.0 is erased.
    return e.second.at <= now && std::chrono::duration_cast<std::chrono::seconds>(now - e.second.at).count() >= 10;
  });
  auto it = t.value.find(peer_id);
  // Unknown peer, used grant and wrong UUID all give false; only an unparsable UUID is an error. A
  // failed try leaves the grant usable.
  if (it == t.value.end() || it->second.used || it->second.uuid != *uuid) return false;
  if (action == ipc::SwitchUuidAction::Consume) it->second.used = true;
  return true;
}

void add_switch_sides_grant(std::string peer_id, std::string uuid, Clock::time_point at) {
  auto& t = grants();
  std::lock_guard lock(t.mutex);
  // A new grant replaces the peer's old one, used or not.
  t.value.insert_or_assign(std::move(peer_id), Grant{at, std::move(uuid), false});
}

std::optional<bool> control_permissions_remote_modify() {
  auto& t = overrides();
  std::lock_guard lock(t.mutex);
  bool on = false;
  for (const auto& o : t.value) {
    // A single Off outweighs any number of On entries, whatever their order; without either, the
    // result is empty.
    if (o.remote_modify == RemoteModify::Off) return false;
    on = on || o.remote_modify == RemoteModify::On;
  }
  if (on) return true;
  return std::nullopt;
}

void set_control_permission_overrides(std::vector<PermissionOverrides> list) {
  auto& t = overrides();
  std::lock_guard lock(t.mutex);
  t.value = std::move(list);
}

std::vector<std::int32_t> authorized_conn_ids() {
  auto& t = authorized();
  std::lock_guard lock(t.mutex);
  return t.value;
}

void set_authorized_conn_ids(std::vector<std::int32_t> ids) {
  auto& t = authorized();
  std::lock_guard lock(t.mutex);
  t.value = std::move(ids);
}

bool no_active_conns() {
  // The list's lock is released before the count is read.
  if (!authorized_conn_ids().empty()) return false;
  return ipc::hooks::controlling_session_count().load() == 0;
}

}  // namespace connection
