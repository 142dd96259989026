/*
 * Forwards the test controls to functions declared here by hand, so each signature must match its
 * definition for the program to link. Records and secrets are reset by separate calls, and a test
 * that needs a fresh process makes both.
 */
#include "config/testing.hpp"

#include <utility>

namespace password_security::detail {
void reset_temporary_password();
}

namespace config {
namespace detail {
// The store's own resets, one per piece of process state.
void forget_shared_records();
void reset_option_maps();
void reset_names();
void reset_unreadable_files();
std::uint64_t stores_written();
std::size_t pending_stores();
void forget_pending_stores();
void set_store_retry_interval(std::chrono::milliseconds interval);
void forget_machine_uid();
void wait_for_key_pair_stores();
void forget_key_pair_cache();
void reset_trusted_devices_cache();
void set_trusted_device_clock(std::function<std::int64_t()> clock);
}  // namespace detail

void test_support::reset_process_state() {
  detail::forget_shared_records();
  detail::reset_option_maps();
  detail::reset_names();
  detail::reset_unreadable_files();
  detail::forget_pending_stores();
}

std::uint64_t test_support::stores_written() { return detail::stores_written(); }

std::size_t test_support::pending_stores() { return detail::pending_stores(); }

void test_support::set_store_retry_interval(std::chrono::milliseconds interval) {
  detail::set_store_retry_interval(interval);
}

void testing::reset_machine_uid() { detail::forget_machine_uid(); }

void testing::wait_for_key_pair_stores() { detail::wait_for_key_pair_stores(); }

void testing::reset_secret_state() {
  // Waiting comes first, so that a background key-pair store has ended before the cache it belongs
  // with is emptied.
  detail::wait_for_key_pair_stores();
  detail::forget_key_pair_cache();
  detail::reset_trusted_devices_cache();
  password_security::detail::reset_temporary_password();
  detail::forget_machine_uid();
  // An empty function brings the system clock back, so a clock set by one test does not reach the
  // next.
  detail::set_trusted_device_clock({});
}

void testing::set_trusted_device_clock(std::function<std::int64_t()> clock) {
  detail::set_trusted_device_clock(std::move(clock));
}

}  // namespace config
