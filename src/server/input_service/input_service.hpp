// Keys the server process holds down on the remote side's behalf, with their press
// times, and their release: those held for six minutes, or all of them once when the
// process closes, so that no key stays down on the machine.
#pragma once

#include "ipc/data.hpp"
#include "kinjet/macos/macos_impl.hpp"
#include "platform/desktop/events.hpp"
#include "platform/desktop/main_queue.hpp"
#include "quorvent/macos/simulate.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace input_service {

inline constexpr std::chrono::milliseconds kHeldKeyTimeout{360000};
inline constexpr std::uint64_t kFirstCharacterCode = 9999;

// A platform key of the input-simulation package (kind 4: a macOS virtual key code).
struct RawHeldKey {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  friend bool operator==(const RawHeldKey&, const RawHeldKey&) = default;
};
// A code of control_key_map(), or 9999 plus a character's scalar value.
struct CodeHeldKey {
  std::uint64_t code = 0;
  friend bool operator==(const CodeHeldKey&, const CodeHeldKey&) = default;
};
using HeldKey = std::variant<RawHeldKey, CodeHeldKey>;

struct HeldKeyHash {
  std::size_t operator()(const HeldKey& key) const;
};

// Code → key, for the codes 1 to 75.
const std::map<std::uint32_t, ipc::Key>& control_key_map();
// The key a Code held key stands for, or none for a code outside the map below 9999.
std::optional<ipc::Key> key_of_code(std::uint64_t code);
// The key's debug text: its name, Layout('c') or Raw(n).
std::string key_debug_text(const ipc::Key& key);

struct Services {
  platform::desktop::MainQueue& main_queue;
  platform::desktop::Events& events;
  std::function<kinjet::Kinjet()> make_injector;
};
Services process_services();

class HeldKeys {
 public:
  explicit HeldKeys(Services services = process_services());

  void record_key(const HeldKey& key, bool down);
  // Releases the keys held for the timeout or longer, or every key at exit: each is
  // forgotten here and its release queued on the main queue.
  void release_held_keys(bool at_exit);
  // Releases every held key, once per process (per object).
  void fix_key_down_timeout_at_exit();
  // The main-queue work of one release.
  void release_key_on_main(const HeldKey& key);

  std::size_t size() const;
  bool holds(const HeldKey& key) const;

 private:
  Services s_;
  mutable std::mutex held_mutex_;
  std::unordered_map<HeldKey, std::chrono::steady_clock::time_point, HeldKeyHash> held_;
  std::mutex injector_mutex_;
  std::optional<kinjet::Kinjet> injector_;
  std::atomic<bool> fixed_at_exit_{false};
};

HeldKeys& held_keys();
void fix_key_down_timeout_at_exit();
// Posts a simulated event through the input-simulation package; failures are dropped.
void simulate_event(platform::desktop::Events& events, const quorvent::SimulatedEvent& event);

}  // namespace input_service
