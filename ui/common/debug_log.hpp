// The debug console of one UI instance: every line goes to the process log (target
// "app::debug") and, while a capture of this instance runs, into that capture.
#pragma once

#include <memory>
#include "common/source_location.hpp"
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace klog {
enum class Level;
}

namespace korvane {

inline constexpr const char* kDebugLog = "app::debug";

// Every line names the place that asked for it, not a helper that passes it on: helpers
// take a `SourceLocation where = SourceLocation::current()` of their own and hand it down.
class DebugLog {
 public:
  void print(std::string_view line, SourceLocation where = SourceLocation::current());
  void print(const QString& line, SourceLocation where = SourceLocation::current()) {
    print(std::string_view(line.toStdString()), where);
  }
  void print(const char* line, SourceLocation where = SourceLocation::current()) {
    print(std::string_view(line), where);
  }
  void print(const std::string& line, SourceLocation where = SourceLocation::current()) {
    print(std::string_view(line), where);
  }

  // Collects this instance's lines while it lives (captures may nest).
  class Capture {
   public:
    explicit Capture(DebugLog& log);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    const std::vector<std::string>& lines() const { return *lines_; }
    // Lines that contain needle.
    std::vector<std::string> matching(std::string_view needle) const;
    bool contains(std::string_view needle) const { return !matching(needle).empty(); }
    void clear() { lines_->clear(); }

   private:
    DebugLog& log_;
    std::shared_ptr<std::vector<std::string>> lines_;
  };

 private:
  std::vector<std::shared_ptr<std::vector<std::string>>> captures_;
};

// To `log` when there is one, else straight to the process log under the console's target.
void printTo(DebugLog* log, std::string_view line, SourceLocation where = SourceLocation::current());
// A log record at `where` (the facade's KLOG_* name the line they are written on).
void logAt(klog::Level level, std::string_view target, std::string_view line, SourceLocation where);

}  // namespace korvane
