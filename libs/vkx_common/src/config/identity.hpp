// Device identity: the ID (host name or hardware-address formula), the Ed25519 key
// pair and its process cache, and the machine's unique identifier whose bytes are the
// key material for sealing stored secrets.
#pragma once

#include "platform/host.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace config {

using KeyBytes = std::vector<std::uint8_t>;
using KeyPair = std::pair<KeyBytes, KeyBytes>;  // 64-byte secret (seed ‖ pk), 32-byte public

// Process cache of the key pair. Lock order: a record lock may be held while this one is
// taken, never the other way round.
struct KeyPairCache {
  std::mutex mutex;
  std::optional<KeyPair> pair;
};
extern KeyPairCache KEY_PAIR_CACHE;

// The stand-in for the platform's hardware UUID, read by the floor.
using platform::hardware_uuid_path;
using platform::HardwareUuid;
using platform::read_hardware_uuid;

// Fills the machine-identifier cache when the hardware UUID can be read (16 attempts as
// "root", else 8, 50 ms apart). Runs once per process, on the first machine_uid().
void probe_machine_uid();
// The hardware UUID text as bytes, else the public key of the device key pair.
KeyBytes machine_uid();
// The hardware UUID when it is known or can be read now; none while the sealing key is
// the public-key fallback. Logs nothing.
std::optional<KeyBytes> hardware_machine_uid();
// True the first time in the process (or since the identifier was forgotten) that a
// secret could not be sealed for want of key material.
bool first_sealing_without_key();

// The ID from the host name (built-in "allow-hostname-as-id" exactly "Y") or from a
// hardware address; none when neither gives one.
std::optional<std::string> generate_auto_id();
// Stores the pair in CONFIG unless it holds one by then; run on a detached thread.
void store_new_key_pair(KeyBytes secret_key, KeyBytes public_key);

// The device's public key for opening with the second key: from KEY_PAIR_CACHE, else
// from the Config file (which then fills the cache); none when no key pair is stored.
std::optional<KeyBytes> fallback_public_key();

// A link-level address record in the platform's shape (the BSD sockaddr_dl layout): the
// data area holds the interface name followed by the address.
struct LinkRecord {
  std::uint8_t len = 20;   // record length
  std::uint8_t nlen = 0;   // name length
  std::uint8_t alen = 0;   // address length
  std::vector<std::uint8_t> data;  // at least 12 bytes: name, then address
};
inline constexpr std::size_t LINK_DATA_AREA = 12;
// Link records of the system's interfaces in the order the system lists them; none when
// the list cannot be had.
std::optional<std::vector<LinkRecord>> link_records();
LinkRecord make_link_record(std::string_view name, const std::vector<std::uint8_t>& address);
// The ID formula over the first usable record.
std::optional<std::string> id_from_link_records(const std::vector<LinkRecord>& records);
std::optional<std::string> id_from_mac();

// The host name, or the failure's text ("Hostname not valid UTF-8", ...).
struct HostName {
  std::optional<std::string> name;
  std::string error;
};
HostName host_name();

}  // namespace config
