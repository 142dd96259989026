// Whether any signed-in user is busy with a remote session, asked over each GUI user's
// main IPC channel on a runtime of its own for this one call.
#pragma once

namespace updater {

// True when no signed-in user's session has an active connection; false when one has,
// or when the question cannot be asked.
bool no_active_user_sessions();

}  // namespace updater
