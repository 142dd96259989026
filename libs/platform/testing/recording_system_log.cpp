/*
 * Collects log lines under a mutex, so threads can write while a test reads or counts them.
 */
#include "platform/recording_system_log.hpp"

namespace platform {

void RecordingSystemLog::write(std::string_view line) {
  std::lock_guard lock(m_);
  lines_.emplace_back(line);
}

std::vector<std::string> RecordingSystemLog::lines() const {
  std::lock_guard lock(m_);
  // The copy is made while the lock is held, so later writes do not change what the caller has.
  return lines_;
}

std::size_t RecordingSystemLog::count(std::string_view needle) const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

void RecordingSystemLog::clear() {
  std::lock_guard lock(m_);
  lines_.clear();
}

}  // namespace platform
