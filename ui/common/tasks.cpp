#include "common/tasks.hpp"

#include <log/log.hpp>

#include <exception>

#include "common/debug_log.hpp"

namespace korvane {

namespace {
QCoro::Task<> guarded(QCoro::Task<> task, DebugLog* log, std::string context) {
  try {
    co_await task;
  } catch (const std::exception& e) {
    if (log)
      log->print(context + ": " + e.what());
    else
      KLOG_ERROR(kDebugLog, "{}: {}", context, e.what());
  }
}
}  // namespace

void detach(QCoro::Task<> task, DebugLog* log, std::string context) {
  (void)guarded(std::move(task), log, std::move(context));
}

}  // namespace korvane
