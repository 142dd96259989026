// Process-state controls for tests: every test starts as a fresh process would.
#pragma once

#include <cstdint>

namespace config::test_support {

// Forgets the loaded CONFIG, CONFIG2 and LOCAL_CONFIG (the next use loads them again),
// empties every option map, restores BUNDLE_ORG and PRODUCT_NAME and forgets the
// files that this process refused to store over.
void reset_process_state();

// Record files written successfully by this process so far.
std::uint64_t stores_written();

}  // namespace config::test_support
