/*
 * Passes the store's current log folder to init_log_in, with both arguments unchanged.
 */
#include "config/init_log.hpp"

#include "config/config.hpp"

namespace klog {

std::optional<LogHandle> init_log(bool is_async, std::string_view name) {
  return init_log_in(config::log_dir(), is_async, name);
}

}  // namespace klog
