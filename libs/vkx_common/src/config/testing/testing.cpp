#include "config/testing.hpp"

namespace config {
namespace detail {
// The store's own resets, one per piece of process state.
void forget_shared_records();
void reset_option_maps();
void reset_names();
void reset_unreadable_files();
std::uint64_t stores_written();
}  // namespace detail

void test_support::reset_process_state() {
  detail::forget_shared_records();
  detail::reset_option_maps();
  detail::reset_names();
  detail::reset_unreadable_files();
}

std::uint64_t test_support::stores_written() { return detail::stores_written(); }

}  // namespace config
