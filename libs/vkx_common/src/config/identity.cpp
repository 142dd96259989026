/*
 * Finds the bytes that identify this machine and derives a numeric ID from a network hardware
 * address. The hardware UUID is probed with retries once and cached in process-wide state; while
 * the cache is empty, each later request reads it once more. If that fails too, machine_uid falls
 * back to the public half of the device key pair. For the ID, the system's interfaces become link
 * records, and the first one that passes the checks supplies the number.
 */
#include "config/identity.hpp"
#include "config/lock_rank.hpp"

#include "log/log.hpp"
#include "text/utf8.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace config {

KeyPairCache KEY_PAIR_CACHE;

// Reads the key pair stored in the Config file (the record's loader); defined beside the
// record code that owns the file.
std::optional<KeyPair> stored_key_pair();
// The device key pair (cache, file, else generated).
KeyPair current_key_pair();

namespace {

constexpr const char* kConfigTarget = "vkx_common::config";
constexpr const char* kUidTarget = "vkx_common";
constexpr int kFailureLogCap = 30;

// probe_mutex is held for a whole probe, sleeps included, so concurrent first callers wait for its
// outcome. cell_mutex guards only the cached bytes and is taken inside probe_mutex, never the
// other way round.
struct MachineUid {
  std::mutex probe_mutex;
  bool probed = false;
  std::mutex cell_mutex;
  std::optional<KeyBytes> cell;
  std::atomic<int> failures_logged{0};
  std::atomic<bool> no_key_noted{false};
};

MachineUid& uid_state() {
  static MachineUid s;
  return s;
}

// The first value stored wins, so a later read cannot change key material already in use.
void fill_once(const std::string& uuid) {
  auto& s = uid_state();
  std::lock_guard lock(s.cell_mutex);
  if (!s.cell) s.cell = KeyBytes(uuid.begin(), uuid.end());
}

std::string process_user_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_name)
    return "Unknown";
  return found->pw_name;
}

void sleep_ms(long ms) {
  timespec req{ms / 1000, (ms % 1000) * 1'000'000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}


}  // namespace

void probe_machine_uid() {
  auto& s = uid_state();
  std::lock_guard lock(s.probe_mutex);
  if (s.probed) return;
  // Set before the attempts, so a probe that fails is not repeated by the next caller.
  s.probed = true;
  const int attempts = process_user_name() == "root" ? 16 : 8;
  for (int i = 0; i < attempts; ++i) {
    HardwareUuid r = read_hardware_uuid();
    if (r.uuid) {
      fill_once(*r.uuid);
      return;
    }
    KLOG_ERROR(kUidTarget, "Failed to get machine uid in macOS retry #{}: {}", i, r.error);
    // No pause follows the last attempt: 8 attempts sleep 7 times, 350 ms in all, and 16 attempts
    // 750 ms.
    if (i + 1 < attempts) sleep_ms(50);
  }
}

namespace {
std::optional<KeyBytes> known_machine_uid(std::string* error) {
  probe_machine_uid();
  auto& s = uid_state();
  {
    std::lock_guard lock(s.cell_mutex);
    if (s.cell) return *s.cell;
  }
  // The probe failed, but the identifier may have become readable since, so each call tries once
  // more, without retries. The read runs outside cell_mutex.
  HardwareUuid r = read_hardware_uuid();
  if (!r.uuid) {
    if (error) *error = r.error;
    return std::nullopt;
  }
  fill_once(*r.uuid);
  std::lock_guard lock(s.cell_mutex);
  // Returns the cell and not r, because another thread may have filled it first and its bytes are
  // the ones kept.
  return *s.cell;
}
}  // namespace

std::optional<KeyBytes> hardware_machine_uid() { return known_machine_uid(nullptr); }

KeyBytes machine_uid() {
  std::string error;
  if (auto uid = known_machine_uid(&error)) return *uid;
  auto& s = uid_state();
  int n = s.failures_logged.load();
  // A failed exchange reloads n, so the loop ends either with this call having claimed a log slot,
  // n being the count before it, or with n at the cap and nothing logged.
  while (n < kFailureLogCap && !s.failures_logged.compare_exchange_weak(n, n + 1)) {
  }
  if (n < kFailureLogCap) KLOG_ERROR(kUidTarget, "Failed to get machine uid: {}", error);
  // This can create and cache a new key pair when none is stored, and the result changes to the
  // hardware UUID once that becomes readable.
  return current_key_pair().second;
}

bool first_sealing_without_key() { return !uid_state().no_key_noted.exchange(true); }

std::optional<KeyBytes> fallback_public_key() {
  lock_rank::Guard rank(lock_rank::Rank::KeyPairCache);
  std::lock_guard lock(KEY_PAIR_CACHE.mutex);
  if (!KEY_PAIR_CACHE.pair) {
    auto stored = stored_key_pair();
    // Unlike current_key_pair, this never generates a pair: a fresh key could not open anything
    // sealed earlier.
    if (!stored || stored->first.empty()) return std::nullopt;
    KEY_PAIR_CACHE.pair = std::move(*stored);
  }
  return KEY_PAIR_CACHE.pair->second;
}

LinkRecord make_link_record(std::string_view name, const std::vector<std::uint8_t>& address) {
  LinkRecord r;
  r.nlen = static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), 255));
  r.alen = static_cast<std::uint8_t>(std::min<std::size_t>(address.size(), 255));
  r.data.assign(name.begin(), name.begin() + r.nlen);
  r.data.insert(r.data.end(), address.begin(), address.begin() + r.alen);
  // "eth0" with a 6-byte address fills 10 bytes and is padded to 12, giving len 20; a 9-character
  // name gives 15 bytes and len 23.
  if (r.data.size() < LINK_DATA_AREA) r.data.resize(LINK_DATA_AREA, 0);
  // As the platform does: the record grows past its 20 bytes when name and address need it.
  r.len = static_cast<std::uint8_t>(std::min<std::size_t>(255, 8 + r.data.size()));
  return r;
}

std::optional<std::vector<LinkRecord>> link_records() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<LinkRecord> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // sll_addr has room for 8 bytes only, while sll_halen can report a longer address.
    const std::size_t halen = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    out.push_back(make_link_record(a->ifa_name ? a->ifa_name : "",
                                   std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + halen)));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> id_from_link_records(const std::vector<LinkRecord>& records) {
  for (const LinkRecord& r : records) {
    if (r.len < 20 || r.alen == 0) continue;
    // "eth0" with 6 address bytes makes 10 and passes; a 6-character name makes 12 and is skipped.
    if (static_cast<std::size_t>(r.nlen) + r.alen >= LINK_DATA_AREA) continue;
    // Six bytes are read after the name whatever alen says. A 7-character name with a 4-byte
    // address passes the check above, but 7 + 6 = 13 exceeds the area.
    if (static_cast<std::size_t>(r.nlen) + 6 > LINK_DATA_AREA || r.data.size() < r.nlen + 6u)
      continue;
    const std::uint8_t* b = r.data.data() + r.nlen;
    if (!(b[0] | b[1] | b[2] | b[3] | b[4] | b[5])) continue;
    // Only address bytes 2 to 5 count, and the mask keeps the number below 2^29. Bytes 21 00 01 02
    // (hex) give 0x01000102, so the ID is "16777474".
    const std::uint32_t n = (static_cast<std::uint32_t>(b[2] & 0x1F) << 24) |
                            (static_cast<std::uint32_t>(b[3]) << 16) |
                            (static_cast<std::uint32_t>(b[4]) << 8) | b[5];
    KLOG_INFO(kConfigTarget, "Generated id {}", n);
    return std::to_string(n);
  }
  return std::nullopt;
}

std::optional<std::string> id_from_mac() {
  auto records = link_records();
  if (!records) return std::nullopt;
  return id_from_link_records(*records);
}

HostName host_name() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return {std::nullopt, std::strerror(errno)};
  // A truncated name may come back without a terminator.
  buf[255] = '\0';
  std::string name(buf, strnlen(buf, 255));
  if (!text::utf8::valid(name))
    return {std::nullopt, "Hostname not valid UTF-8"};
  return {name, {}};
}

namespace detail {
void forget_machine_uid() {
  auto& s = uid_state();
  // Taking both locks waits out a running probe, so the next request starts from a fully cleared
  // state and probes again.
  std::scoped_lock lock(s.probe_mutex, s.cell_mutex);
  s.probed = false;
  s.cell.reset();
  s.failures_logged = 0;
  s.no_key_noted = false;
}
}  // namespace detail

}  // namespace config
