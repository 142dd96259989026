// The process's file logger in the store's log folder. It sits with the store, above
// the logger, because the folder follows the product name the store holds.
#pragma once

#include "log/init_log.hpp"

#include <optional>
#include <string_view>

namespace klog {

// The first call in a process starts the logger in config::log_dir() joined with
// `name` and returns its handle; it returns nothing when starting fails. Every later
// call (concurrent ones wait for the first) does nothing and returns nothing.
// The daemon calls init_log(false, "service").
std::optional<LogHandle> init_log(bool is_async, std::string_view name);

}  // namespace klog
