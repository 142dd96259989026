// Text resources linked into the daemon: the launch-definition templates and the
// AppleScript texts the application side runs with an administrator prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::macos {

// The bytes of the resource `name`, or none. Names compare as relative paths,
// component by component ("a//b" and "a/b/" name the same thing; "./a" does not name "a").
std::optional<std::string_view> embedded_resource(std::string_view name);

namespace detail {
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace platform::macos
