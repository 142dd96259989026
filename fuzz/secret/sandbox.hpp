// Gives a fuzz process its own HOME and root prefix with a fixed machine identifier, and
// silences the log, so that no input reaches the real home or floods the output.
#pragma once

namespace fuzz_support {
void enter_sandbox();
}
