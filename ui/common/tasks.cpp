#include "common/tasks.hpp"

#include <log/log.hpp>

#include <exception>

#include "common/debug_log.hpp"

namespace korvane {

namespace {
void report(DebugLog* log, const std::string& context, const char* what) {
  if (log)
    log->print(context + ": " + what);
  else
    KLOG_ERROR(kDebugLog, "{}: {}", context, what);
}

QCoro::Task<> guarded(QCoro::Task<> task, DebugLog* log, std::string context) {
  try {
    co_await task;
  } catch (const Cancelled&) {
    // Its window is closing; nothing is left to report to.
  } catch (const std::exception& e) {
    report(log, context, e.what());
  } catch (...) {
    report(log, context, "unknown error");
  }
}
}  // namespace

void reportFailure(std::exception_ptr error, DebugLog* log, const std::string& context) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    report(log, context, e.what());
  } catch (...) {
    report(log, context, "unknown error");
  }
}

void detach(QCoro::Task<> task, DebugLog* log, std::string context) {
  (void)guarded(std::move(task), log, std::move(context));
}

}  // namespace korvane
