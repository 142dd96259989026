// Log capture for tests.
#pragma once

#include "log/log.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace klog {

// Captures every record (all levels) while it lives; for tests.
class ScopedCapture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
    std::string file;  // the source file as the record names it
    int line = 0;
  };
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Line> lines() const;
  // Lines whose message contains `needle` (all when empty).
  std::vector<Line> matching(std::string_view needle) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace klog
