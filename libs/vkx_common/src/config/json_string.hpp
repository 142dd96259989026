// A JSON string literal: quotes, the two-character escapes of JSON, \u00xx (lower
// case) for the other control characters; every other byte as it is. Shared by
// the IPC message writer and the trusted-device list.
#pragma once

#include <string>
#include <string_view>

namespace config::json {

void write_string(std::string& out, std::string_view text);

}  // namespace config::json
