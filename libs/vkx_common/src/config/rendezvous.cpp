/*
 * Picks the rendezvous server by falling through a fixed order of sources, and keeps a table of
 * reported latencies that feeds one of them. A report goes into the table, the fastest answering
 * server is copied into Config2.rendezvous_server and stored, and get_rendezvous_server reads it
 * from there later. The table lives only in memory, so after a restart just the chosen name
 * remains.
 */
#include "config/rendezvous.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace config {
namespace {

struct OverrideSlot {
  std::shared_mutex lock;
  std::string value;
};

// The slots are built at first use. The index is not checked: only 0 and 1 are valid.
OverrideSlot& override_slot(int slot) {
  static std::array<OverrideSlot, 2> slots;
  return slots[static_cast<std::size_t>(slot)];
}

struct Latencies {
  std::mutex lock;
  std::unordered_map<std::string, std::int64_t> map;
};

Latencies& server_latencies() {
  static Latencies l;
  return l;
}

// A colon anywhere counts as a port: "host" becomes "host:21116", "host:5000" stays as it is.
std::string with_default_port(std::string server) {
  if (server.find(':') == std::string::npos)
    server += ":" + std::to_string(DEFAULT_RENDEZVOUS_PORT);
  return server;
}

}  // namespace

std::string RendezvousOverride::get() const {
  auto& s = override_slot(slot_);
  std::shared_lock lock(s.lock);
  return s.value;
}

// Const because the object holds only the slot index; the text is in the static slot. Setting ""
// switches the override off, since the lookups skip empty values.
void RendezvousOverride::set(std::string value) const {
  auto& s = override_slot(slot_);
  std::unique_lock lock(s.lock);
  s.value = std::move(value);
}

std::vector<std::string> Config::get_rendezvous_servers() {
  if (auto first = FIRST_RENDEZVOUS_OVERRIDE.get(); !first.empty()) return {first};
  if (auto custom = Config::get_option("custom-rendezvous-server"); !custom.empty())
    return {custom};
  if (auto second = SECOND_RENDEZVOUS_OVERRIDE.get(); !second.empty()) return {second};
  // The stored list counts only from serial 4 on; below that the default host is returned even
  // when the option is filled.
  if (CONFIG2.read([](const Config2& c) { return c.serial; }) > 3) {
    // Entries are kept as they stand (spaces included) once they hold a dot.
    std::vector<std::string> servers;
    std::string list = Config::get_option("rendezvous-servers");
    std::string_view rest = list;
    // "a.x,local,,b.y" gives "a.x" and "b.y". The views point into `list`, which must stay
    // unchanged during the loop.
    while (true) {
      auto comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      if (part.find('.') != std::string_view::npos) servers.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!servers.empty()) return servers;
  }
  return {std::string(DEFAULT_RENDEZVOUS_HOST)};
}

std::string Config::get_rendezvous_server() {
  std::string server = FIRST_RENDEZVOUS_OVERRIDE.get();
  if (server.empty()) server = Config::get_option("custom-rendezvous-server");
  if (server.empty()) server = SECOND_RENDEZVOUS_OVERRIDE.get();
  // The server chosen by latency ranks below both overrides and the custom option, but above the
  // candidate list.
  if (server.empty()) server = CONFIG2.read([](const Config2& c) { return c.rendezvous_server; });
  if (server.empty()) server = get_rendezvous_servers().front();
  return with_default_port(std::move(server));
}

std::int32_t Config::get_serial() {
  return std::max<std::int32_t>(3, CONFIG2.read([](const Config2& c) { return c.serial; }));
}

void Config::set_serial(std::int32_t serial) {
  CONFIG2.write([&](Config2& c) {
    if (c.serial == serial) return;
    c.serial = serial;
    Config2::store(c);
  });
}

std::int32_t Config::get_nat_type() {
  return CONFIG2.read([](const Config2& c) { return c.nat_type; });
}

void Config::set_nat_type(std::int32_t nat_type) {
  CONFIG2.write([&](Config2& c) {
    if (c.nat_type == nat_type) return;
    c.nat_type = nat_type;
    Config2::store(c);
  });
}

void Config::reset_server_latencies() {
  auto& l = server_latencies();
  std::lock_guard lock(l.lock);
  l.map = {};
}

void Config::update_server_latency(const std::string& server, std::int64_t latency) {
  auto& l = server_latencies();
  {
    std::lock_guard lock(l.lock);
    l.map.insert_or_assign(server, latency);
  }
  std::optional<std::string> chosen;
  {
    // Failures stay in the table but cannot win: with a=80, b=-1 and c=35, c is chosen. The lock
    // ends with this block, before CONFIG2.write, because the debug branch below takes it again
    // while Config2 is held.
    std::lock_guard lock(l.lock);
    std::int64_t best = 0;
    for (const auto& [name, value] : l.map) {
      if (value > 0 && (!chosen || value < best)) {
        chosen = name;
        best = value;
      }
    }
  }
  // When no server has answered, the earlier choice stays in place.
  if (!chosen) return;
  // Order: the Config2 lock, then the table (for the second debug line only).
  CONFIG2.write([&](Config2& c) {
    if (c.rendezvous_server == *chosen) return;
    if (klog::enabled(klog::Level::Debug, LOG_TARGET)) {
      KLOG_DEBUG(LOG_TARGET, "Update rendezvous_server in config to {}", *chosen);
      std::string table;
      {
        std::lock_guard lock(l.lock);
        for (const auto& [name, value] : l.map)
          table += fmt::format("{}{:?}: {}", table.empty() ? "" : ", ", name, value);
      }
      KLOG_DEBUG(LOG_TARGET, "{{{}}}", table);
    }
    c.rendezvous_server = *chosen;
    Config2::store(c);
  });
}

std::int64_t Config::server_latency_state() {
  auto& l = server_latencies();
  std::lock_guard lock(l.lock);
  if (l.map.empty()) return 0;
  // Starts from an entry rather than 0, so a table holding only failures, such as -1 and -1, gives
  // -1 and differs from an empty one.
  std::int64_t most = l.map.begin()->second;
  for (const auto& [name, value] : l.map) most = std::max(most, value);
  return most;
}

}  // namespace config
