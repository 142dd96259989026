// The daemon's start-up steps that other parts of the system provide, in one place
// so the entry stays the same while they grow.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace service::steps {

// Whether a daemon of this user already answers on the protected channel.
bool daemon_answers();
// Replaces this process with the installed bundle's service program (same arguments);
// when that fails the process ends and the launch manager starts it again.
[[noreturn]] void restart_from_installed_bundle(const std::vector<std::string>& command_line);
// Starts the file log as "service", writing directly.
void start_log();
// The first access to the configuration records, with its waits for the machine
// identifier, done before the channel is served so that no answer waits for it.
void load_records();
// The root update scheduler's thread body; never returns.
void run_update_scheduler();
// Serves the protected IPC channel on the calling thread; returns only when the
// server fails or stops, with the error text if any.
std::optional<std::string> serve_protected_ipc();

}  // namespace service::steps
