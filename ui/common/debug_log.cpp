#include "common/debug_log.hpp"

#include <log/log.hpp>

#include <algorithm>

namespace korvane {

void DebugLog::print(std::string_view line) {
  KLOG_INFO(kDebugLog, "{}", line);
  for (auto& c : captures_) c->emplace_back(line);
}

DebugLog::Capture::Capture(DebugLog& log)
    : log_(log), lines_(std::make_shared<std::vector<std::string>>()) {
  log_.captures_.push_back(lines_);
}

DebugLog::Capture::~Capture() {
  auto& v = log_.captures_;
  v.erase(std::remove(v.begin(), v.end(), lines_), v.end());
}

std::vector<std::string> DebugLog::Capture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : *lines_)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace korvane
