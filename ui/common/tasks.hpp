// Coroutine tasks on the Qt loop (QCoro tasks start at once and run on the loop of the
// thread that resumes them, here always the GUI thread).
#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include "common/source_location.hpp"
#include <stdexcept>
#include <string>

namespace korvane {

class DebugLog;

// What a coroutine resumes with when the window it works for closes first (the bridge's
// CallCancelled): there is nobody left to tell.
class Cancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the task without waiting for it; an error it ends with is printed to the log as
// context + ": " + what() instead of being lost, except Cancelled: its window closes.
// The line names the place that started the task.
void detach(QCoro::Task<> task, DebugLog* log = nullptr, std::string context = "task failed",
            SourceLocation where = SourceLocation::current());

// Reports a failure the way detach does; for answers that arrive without a task.
void reportFailure(std::exception_ptr error, DebugLog* log, const std::string& context,
                   SourceLocation where = SourceLocation::current());

// Starts fn() (a coroutine function, e.g. a capturing lambda) the same way. fn is kept
// in the task's frame until it ends, so its captures outlive every suspension.
template <typename F>
void spawn(F fn, DebugLog* log = nullptr, std::string context = "task failed",
           SourceLocation where = SourceLocation::current()) {
  detach([](F f) -> QCoro::Task<> { co_await f(); }(std::move(fn)), log, std::move(context), where);
}

// Awaits any other awaitable (a core call's Pending) the same way; its value is dropped.
template <typename A>
void detachAwait(A awaitable, DebugLog* log = nullptr, std::string context = "call failed",
                 SourceLocation where = SourceLocation::current()) {
  detach([](A a) -> QCoro::Task<> { co_await a; }(std::move(awaitable)), log, std::move(context), where);
}

}  // namespace korvane
