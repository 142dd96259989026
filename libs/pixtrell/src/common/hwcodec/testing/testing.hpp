// Process-state controls for tests: every test starts as a fresh process would.
#pragma once

namespace hwcodec::testing {

// Forgets the received record (cache and flag) and that a probe was started, so the
// next start_hwcodec_probe() may start one again.
void reset_process_state();

}  // namespace hwcodec::testing
