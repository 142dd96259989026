// The host of a URL as a WHATWG URL parser gives it, for the address tests of this
// module: special schemes (http, https, ws, wss, ftp, file) get their host
// percent-decoded and lower-cased; other schemes keep an opaque host as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// none when `text` does not parse as an absolute URL; "" when it parses without a host.
std::optional<std::string> url_host(std::string_view text);

}  // namespace common
