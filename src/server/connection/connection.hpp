// The controlled side's connection state that the IPC handler asks about: the
// switch-sides requests and grants, the remote-modification overrides, the
// authorized connection ids and whether anything is connected. Process-wide, one
// lock per table; in the daemon only the handler's side reaches it, so the tables
// stay as an idle machine has them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/data.hpp"
#include "net_common/result.hpp"

namespace connection {

using Clock = std::chrono::steady_clock;

// The UUID as the handler parsed it (canonical text), or its parse error.
using ParsedUuid = net::Result<std::string, std::string>;

void remember_switch_sides_uuid(std::string peer_id, std::string uuid);
// The parse error unchanged, or whether the peer holds an unused grant of this UUID
// younger than 10 s. Consume marks a granted UUID used.
net::Result<bool, std::string> check_switch_sides_uuid(const ParsedUuid& uuid, ipc::SwitchUuidAction action,
                                                        const std::string& peer_id);
// False when any connection's override is off, else true when any is on, else none.
std::optional<bool> control_permissions_remote_modify();
std::vector<std::int32_t> authorized_conn_ids();
// No authorized connection and no session in which this machine controls another.
bool no_active_conns();

// Writers for the connection server (none runs in the daemon).
enum class RemoteModify : std::uint8_t { None = 0, Off = 1, On = 2 };
struct PermissionOverrides {
  RemoteModify remote_modify = RemoteModify::None;
};
void add_switch_sides_grant(std::string peer_id, std::string uuid, Clock::time_point at);
void set_control_permission_overrides(std::vector<PermissionOverrides> overrides);
void set_authorized_conn_ids(std::vector<std::int32_t> ids);
// The request table's entry of a peer, if any.
std::optional<std::string> remembered_switch_sides_uuid(const std::string& peer_id);

}  // namespace connection
