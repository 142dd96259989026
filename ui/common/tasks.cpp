/*
 * Logs the errors of tasks that nobody awaits. detach wraps a task in a coroutine that awaits it
 * and catches what it throws; reportFailure sorts a stored exception the same way. Both stay
 * silent on Cancelled.
 */
#include "common/tasks.hpp"

#include <log/log.hpp>

#include <exception>

#include "common/debug_log.hpp"

namespace korvane {

namespace {
void report(DebugLog* log, const std::string& context, const char* what, SourceLocation where) {
  const std::string line = context + ": " + what;
  if (log)
    log->print(line, where);
  else
    logAt(klog::Level::Error, kDebugLog, line, where);
}

// The task and context live in this coroutine's frame, but log is a plain pointer and must outlive
// the task.
QCoro::Task<> guarded(QCoro::Task<> task, DebugLog* log, std::string context, SourceLocation where) {
  try {
    co_await task;
  } catch (const Cancelled&) {
    // Its window is closing; nothing is left to report to.
  } catch (const std::exception& e) {
    report(log, context, e.what(), where);
  } catch (...) {
    report(log, context, "unknown error", where);
  }
}
}  // namespace

void reportFailure(std::exception_ptr error, DebugLog* log, const std::string& context, SourceLocation where) {
  try {
    // error must not be null. Cancelled is caught first because it is also a std::exception.
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    report(log, context, e.what(), where);
  } catch (...) {
    report(log, context, "unknown error", where);
  }
}

void detach(QCoro::Task<> task, DebugLog* log, std::string context, SourceLocation where) {
  (void)guarded(std::move(task), log, std::move(context), where);
}

}  // namespace korvane
