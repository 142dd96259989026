// A system log that keeps its lines, for tests.
#pragma once

#include "platform/desktop/system_log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class RecordingSystemLog : public desktop::SystemLog {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  // How many lines contain `needle`.
  std::size_t count(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace platform
