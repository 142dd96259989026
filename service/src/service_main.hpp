// The entry of the `service` program: the tool mode "--write-plists", the
// hardware-codec probe's child "--check-hwcodec-config", else the daemon's start in
// its fixed order.
#pragma once

#include <string>
#include <vector>

namespace service {

// Runs the program with its command line (entry 0 the program path, raw bytes) and
// returns the exit status.
int main(const std::vector<std::string>& command_line);

// What the process does before main: descriptors 0, 1 and 2 open (on /dev/null when
// they were not), SIGPIPE ignored.
void prepare_process();

}  // namespace service
