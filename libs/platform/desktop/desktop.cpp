#include "platform/desktop/desktop.hpp"

#include <mutex>

namespace platform::desktop {

namespace {

std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}

// Declared without a body: a service type needs its own specialisation below, matched by return
// type.
template <class Service>
std::shared_ptr<Service> make_default();
template <>
std::shared_ptr<Displays> make_default() { return std::make_shared<SimDisplays>(); }
template <>
std::shared_ptr<Events> make_default() { return std::make_shared<SimEvents>(); }
template <>
std::shared_ptr<KeyboardLayouts> make_default() { return std::make_shared<SimKeyboardLayouts>(); }
template <>
std::shared_ptr<MainQueue> make_default() { return std::make_shared<ThreadMainQueue>(); }
template <>
std::shared_ptr<SystemLog> make_default() { return std::make_shared<StderrSystemLog>(); }

template <class Service>
std::shared_ptr<Service>& slot() {
  static std::shared_ptr<Service> s;
  return s;
}

// Built on first use; a replaced service stays alive while it was handed out, since
// users keep the reference for the process's life.
template <class Service>
Service& current() {
  std::lock_guard lock(slots_mutex());
  auto& s = slot<Service>();
  if (!s) s = make_default<Service>();
  return *s;
}

template <class Service>
std::shared_ptr<Service> install(std::shared_ptr<Service> s) {
  if (!s) s = make_default<Service>();
  std::lock_guard lock(slots_mutex());
  std::swap(s, slot<Service>());
  return s;
}

}  // namespace

Displays& displays() { return current<Displays>(); }
Events& events() { return current<Events>(); }
KeyboardLayouts& keyboard_layouts() { return current<KeyboardLayouts>(); }
MainQueue& main_queue() { return current<MainQueue>(); }
SystemLog& system_log() { return current<SystemLog>(); }

std::shared_ptr<Displays> set_displays(std::shared_ptr<Displays> s) { return install(std::move(s)); }
std::shared_ptr<Events> set_events(std::shared_ptr<Events> s) { return install(std::move(s)); }
std::shared_ptr<KeyboardLayouts> set_keyboard_layouts(std::shared_ptr<KeyboardLayouts> s) {
  return install(std::move(s));
}
std::shared_ptr<MainQueue> set_main_queue(std::shared_ptr<MainQueue> s) { return install(std::move(s)); }
std::shared_ptr<SystemLog> set_system_log(std::shared_ptr<SystemLog> s) { return install(std::move(s)); }

}  // namespace platform::desktop
