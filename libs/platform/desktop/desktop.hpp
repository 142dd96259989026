// The process's window-server services. Linux has none, so the stand-ins serve: no
// display, an input stream in memory, the US layout, a thread posing as the main
// thread, and standard error as the system log. Tests install their own before the
// threads that use them start.
#pragma once

#include "platform/desktop/displays.hpp"
#include "platform/desktop/events.hpp"
#include "platform/desktop/keyboard_layouts.hpp"
#include "platform/desktop/main_queue.hpp"
#include "platform/desktop/system_log.hpp"

#include <memory>

namespace platform::desktop {

Displays& displays();
Events& events();
KeyboardLayouts& keyboard_layouts();
MainQueue& main_queue();
SystemLog& system_log();

// Each installs `s` (nullptr: the stand-in) and returns the previous one.
std::shared_ptr<Displays> set_displays(std::shared_ptr<Displays> s);
std::shared_ptr<Events> set_events(std::shared_ptr<Events> s);
std::shared_ptr<KeyboardLayouts> set_keyboard_layouts(std::shared_ptr<KeyboardLayouts> s);
std::shared_ptr<MainQueue> set_main_queue(std::shared_ptr<MainQueue> s);
std::shared_ptr<SystemLog> set_system_log(std::shared_ptr<SystemLog> s);

}  // namespace platform::desktop
