#include "platform/macos/resources.hpp"

#include <string>
#include <vector>

namespace platform::macos {
namespace {

// Path components: separators collapse, "." inside a path drops out, a leading "."
// and a leading root stay components of their own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  else if (path == "." || path.substr(0, 2) == "./") out.push_back(".");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> embedded_resource(std::string_view name) {
  auto wanted = components(name);
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    const auto& f = detail::kEmbeddedFiles[i];
    if (components(f.name) == wanted)
      return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}

}  // namespace platform::macos
