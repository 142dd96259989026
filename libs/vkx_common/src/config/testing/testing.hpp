// Process-state controls for tests: every test starts as a fresh process would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace config::test_support {

// Forgets the loaded CONFIG, CONFIG2 and LOCAL_CONFIG (the next use loads them again),
// empties every option map, restores BUNDLE_ORG and PRODUCT_NAME, forgets the
// files that this process refused to store over and the stores still pending.
void reset_process_state();

// Record files written successfully by this process so far.
std::uint64_t stores_written();

// Record files whose last store failed and is still waiting to land.
std::size_t pending_stores();
// How often the timer writes pending stores again (reset_process_state restores it).
void set_store_retry_interval(std::chrono::milliseconds interval);

}  // namespace config::test_support

namespace config::testing {

// Forgets the machine identifier, the probe and the failure-log count.
void reset_machine_uid();
// Waits until every background key-pair store has run.
void wait_for_key_pair_stores();
// Empties KEY_PAIR_CACHE, the trusted-device cache and the temporary password, forgets
// the machine identifier and restores the system clock for ageing.
void reset_secret_state();
// Replaces the clock used for ageing trusted devices (none restores the system clock).
void set_trusted_device_clock(std::function<std::int64_t()> clock);

}  // namespace config::testing
