// The system log (the stand-in for NSLog): modules that talk to the window server log
// there with printf-style formats, not through the file logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::desktop {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(std::string_view line) = 0;
  // Formats with printf rules and writes the line.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes every line to standard error, as the system log's console copy does.
class StderrSystemLog : public SystemLog {
 public:
  void write(std::string_view line) override;
};

}  // namespace platform::desktop
