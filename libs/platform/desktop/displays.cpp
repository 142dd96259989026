/*
 * Keeps displays and their gamma tables in memory and answers reads, writes and resets against
 * them. One mutex guards the list, the callback and the counters, and find() relies on its caller
 * holding it. Empty channel vectors stand for the identity ramp: set_transfer() fills them to the
 * display's capacity, and the restore methods clear them. plug(), unplug() and mode_change()
 * change the state under the lock first and then call the callback without it, so the callback
 * sees the new state.
 */
#include "platform/desktop/displays.hpp"

#include <algorithm>

namespace platform::desktop {

namespace {

// Entry i of n evenly spaced values from 0 to 1, so i = 51 of 256 gives 51/255 = 0.2. A table of
// one entry gives 1, which also avoids dividing by zero.
float ramp(std::uint32_t i, std::uint32_t n) { return n <= 1 ? 1.0f : static_cast<float>(i) / static_cast<float>(n - 1); }

}  // namespace

// The caller must hold m_. The result points into displays_, so it must not outlive the lock or a
// change to the list; if ids repeat, the first match wins.
SimDisplays::Display* SimDisplays::find(DisplayId display) {
  for (auto& d : displays_)
    if (d.id == display) return &d;
  return nullptr;
}

std::vector<DisplayId> SimDisplays::online() {
  std::lock_guard lock(m_);
  std::vector<DisplayId> ids;
  for (const auto& d : displays_) ids.push_back(d.id);
  return ids;
}

std::optional<std::string> SimDisplays::uuid(DisplayId display) {
  std::lock_guard lock(m_);
  const Display* d = find(display);
  return d ? d->uuid : std::nullopt;
}

std::uint32_t SimDisplays::gamma_capacity(DisplayId display) {
  std::lock_guard lock(m_);
  const Display* d = find(display);
  return d ? d->capacity : 0;
}

int SimDisplays::get_transfer(DisplayId display, std::uint32_t capacity, float* red, float* green,
                              float* blue, std::uint32_t* samples) {
  std::lock_guard lock(m_);
  const Display* d = find(display);
  if (!d) return 1001;  // an illegal argument, as for an unknown display
  if (d->get_error != 0) return d->get_error;
  // A smaller buffer receives the first entries, not a resampled table: four samples of a
  // 256-entry ramp are 0, 1/255, 2/255 and 3/255.
  const std::uint32_t n = std::min(capacity, d->capacity);
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool loaded = d->red.size() == d->capacity;
    red[i] = loaded ? d->red[i] : ramp(i, d->capacity);
    green[i] = loaded ? d->green[i] : ramp(i, d->capacity);
    blue[i] = loaded ? d->blue[i] : ramp(i, d->capacity);
  }
  *samples = n;
  return 0;
}

int SimDisplays::set_transfer(DisplayId display, std::uint32_t samples, const float* red,
                              const float* green, const float* blue) {
  std::lock_guard lock(m_);
  // Counted before the checks, so refused calls count too.
  ++set_transfers_;
  Display* d = find(display);
  if (!d) return 1001;
  if (d->set_error != 0) return d->set_error;
  if (samples == 0 || samples > d->capacity) return 1001;
  // The system interpolates a shorter table over the whole range; entry by entry the
  // nearest given sample stands for it here.
  d->red.resize(d->capacity);
  d->green.resize(d->capacity);
  d->blue.resize(d->capacity);
  for (std::uint32_t i = 0; i < d->capacity; ++i) {
    // The division rounds down: with 4 samples and capacity 256, entries 0 to 63 take sample 0 and
    // entry 64 takes sample 1. As i is below the capacity, j stays below samples.
    const std::uint32_t j = samples == d->capacity ? i : i * samples / d->capacity;
    d->red[i] = red[j];
    d->green[i] = green[j];
    d->blue[i] = blue[j];
  }
  return 0;
}

void SimDisplays::restore_colorsync() {
  std::lock_guard lock(m_);
  ++colorsync_restores_;
  for (auto& d : displays_) {
    d.red.clear();
    d.green.clear();
    d.blue.clear();
  }
}

void SimDisplays::register_reconfiguration(ReconfigurationCallback callback) {
  std::lock_guard lock(m_);
  callback_ = std::move(callback);
}

void SimDisplays::remove_reconfiguration() {
  std::lock_guard lock(m_);
  callback_ = nullptr;
}

void SimDisplays::add(Display display) {
  std::lock_guard lock(m_);
  displays_.push_back(std::move(display));
}

void SimDisplays::notify(DisplayId display, std::uint32_t flags) {
  ReconfigurationCallback callback;
  {
    std::lock_guard lock(m_);
    // The copy lets the callback run without m_, which is not recursive; a callback that queried
    // the displays would otherwise deadlock.
    callback = callback_;
  }
  if (!callback) return;
  callback(display, kDisplayBeginConfiguration);
  callback(display, flags);
}

void SimDisplays::plug(Display display) {
  const DisplayId id = display.id;
  add(std::move(display));
  notify(id, kDisplayAdd);
}

void SimDisplays::unplug(DisplayId display) {
  {
    std::lock_guard lock(m_);
    // An id that matches nothing removes nothing, but the notification still goes out.
    std::erase_if(displays_, [&](const Display& d) { return d.id == display; });
  }
  notify(display, kDisplayRemove);
}

void SimDisplays::mode_change(DisplayId display) {
  // Resetting first lets a table that the callback loads in response survive the mode change.
  system_restores_gamma(display);
  notify(display, kDisplaySetMode);
}

void SimDisplays::system_restores_gamma(DisplayId display) {
  std::lock_guard lock(m_);
  if (Display* d = find(display)) {
    d->red.clear();
    d->green.clear();
    d->blue.clear();
  }
}

void SimDisplays::set_errors(DisplayId display, int get_error, int set_error) {
  std::lock_guard lock(m_);
  if (Display* d = find(display)) {
    d->get_error = get_error;
    d->set_error = set_error;
  }
}

bool SimDisplays::lit(DisplayId display) {
  std::lock_guard lock(m_);
  const Display* d = find(display);
  // A display with no table entries counts as lit; an unknown one does not.
  if (!d || d->capacity == 0) return d != nullptr;
  if (d->red.size() != d->capacity) return true;  // the identity ramp
  for (std::uint32_t i = 0; i < d->capacity; ++i)
    if (d->red[i] > 0.01f || d->green[i] > 0.01f || d->blue[i] > 0.01f) return true;
  return false;
}

std::optional<SimDisplays::Display> SimDisplays::display(DisplayId display) {
  std::lock_guard lock(m_);
  const Display* d = find(display);
  if (!d) return std::nullopt;
  return *d;
}

bool SimDisplays::has_reconfiguration() const {
  std::lock_guard lock(m_);
  return static_cast<bool>(callback_);
}

int SimDisplays::set_transfers() const {
  std::lock_guard lock(m_);
  return set_transfers_;
}

int SimDisplays::colorsync_restores() const {
  std::lock_guard lock(m_);
  return colorsync_restores_;
}

}  // namespace platform::desktop
