// UTF-8 checks for text that arrives as bytes (files, argv, system names).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace platform
