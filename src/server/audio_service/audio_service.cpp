/*
 * Keeps the voice-call device under a mutex and the restart request in a separate atomic flag:
 * restart() stores a changed name, releases the lock and then raises the flag, which stays up
 * until clear_restart_request().
 */
#include "audio_service/audio_service.hpp"

#include <atomic>
#include <mutex>

#include "log/log.hpp"

namespace audio_service {

namespace {

std::atomic<bool> restart_flag{false};

struct Device {
  std::mutex mutex;
  std::optional<std::string> name;
};
Device& device_state() {
  static Device d;
  return d;
}

}  // namespace

void restart(std::optional<std::string> device, bool replace_if_set) {
  {
    auto& d = device_state();
    std::lock_guard lock(d.mutex);
    if (!replace_if_set && d.name) return;
    // No device and an empty name compare as different, so going from one to the other counts as a
    // change.
    if (d.name == device) return;
    d.name = std::move(device);
  }
  KLOG_INFO("zidizezaro::server::audio_service", "restart the audio service, freezing now...");
  request_restart();
}

std::optional<std::string> voice_call_input_device() {
  auto& d = device_state();
  std::lock_guard lock(d.mutex);
  return d.name;
}

void request_restart() {
  bool expected = false;
  restart_flag.compare_exchange_strong(expected, true);
}

bool restart_requested() { return restart_flag.load(); }

void clear_restart_request() { restart_flag.store(false); }

}  // namespace audio_service
