/*
 * Sends debug lines to the process log under the source location handed in, and copies each line
 * printed through a DebugLog to the captures registered on it at that moment.
 */
#include "common/debug_log.hpp"

#include <log/log.hpp>

#include <algorithm>

namespace korvane {

void logAt(klog::Level level, std::string_view target, std::string_view line, SourceLocation where) {
  if (klog::enabled(level, target)) klog::emit(level, target, where.file_name(), static_cast<int>(where.line()), line);
}

void DebugLog::print(std::string_view line, SourceLocation where) {
  logAt(klog::Level::Info, kDebugLog, line, where);
  // Outside the level check in logAt, so a capture also gets lines that the filter keeps out of
  // the process log.
  for (auto& c : captures_) c->emplace_back(line);
}

void printTo(DebugLog* log, std::string_view line, SourceLocation where) {
  if (log)
    log->print(line, where);
  else
    logAt(klog::Level::Info, kDebugLog, line, where);
}

DebugLog::Capture::Capture(DebugLog& log)
    : log_(log), lines_(std::make_shared<std::vector<std::string>>()) {
  log_.captures_.push_back(lines_);
}

DebugLog::Capture::~Capture() {
  auto& v = log_.captures_;
  // Compares pointers, not contents, so nested captures may end in any order.
  v.erase(std::remove(v.begin(), v.end(), lines_), v.end());
}

std::vector<std::string> DebugLog::Capture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : *lines_)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace korvane
