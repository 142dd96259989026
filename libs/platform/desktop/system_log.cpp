/*
 * Turns printf-style calls into one finished line for write(), which in the standard error log
 * adds the newline.
 */
#include "platform/desktop/system_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace platform::desktop {

void SystemLog::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf() only measures and uses up `args`, so the pass that fills the buffer
  // needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (size > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    line.assign(buffer.data(), static_cast<std::size_t>(size));
  }
  va_end(again);
  write(line);
}

void StderrSystemLog::write(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace platform::desktop
