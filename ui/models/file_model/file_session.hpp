// What the file model of a session takes from its session, and the one-shot results its
// reads wait on.
#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
class PlatformFFI;
class DebugLog;
class TimerService;
}  // namespace korvane

namespace korvane::file_model {

// What the overwrite dialog shows.
struct OverwriteDialogRequest {
  std::string title;
  std::string content;
  bool showCheckBox = true;
  bool identical = false;
};

// What the remove dialog shows.
struct RemoveDialogRequest {
  std::string title;
  std::string content;
  bool showCheckBox = false;
};

// What the rename dialog shows: the entry's name and the phrases of the field's label.
struct RenameDialogRequest {
  std::string name;
};

// The session a file model works for. The model holds it weakly: once it is gone the
// model's accessors give nothing and no core call is made.
struct FileSession {
  PlatformFFI* core = nullptr;
  QUuid sessionId;
  TimerService* timers = nullptr;
  // The window's debug console; the process log when null.
  DebugLog* log = nullptr;
  // The platform of the peer ("Windows" selects the Windows rules of the remote pane).
  std::function<std::string()> peerPlatform;
  // Whether this program runs on Windows (the local pane's rules).
  bool localIsWindows = false;
  // The session's dialog manager: null hooks stand for a session without one.
  std::function<void()> dismissAllDialogs;
  // Shows the overwrite dialog; true: overwrite, false: cancel, none: skip (also a dialog
  // closed without a button). The check box reports each change through setRemember.
  std::function<QCoro::Task<std::optional<bool>>(OverwriteDialogRequest, std::function<void(bool)> setRemember)>
      showOverwriteDialog;
  // A message box of the session (type, title, text; the box translates).
  std::function<void(const std::string& type, const std::string& title, const std::string& text)> msgBox;
  // The user-visible text of a phrase; the phrase itself when unset.
  std::function<QString(const QString&)> translate;
  // The peer's version from its information ("" while unknown).
  std::function<std::string()> peerVersion;
  // The local pane follows macOS names: "A.txt" and "a.txt" name one file.
  bool localNamesIgnoreCase = true;
  // The remove dialog; true: OK, false: Cancel, none: closed. `remembered` is the check
  // box's state when the dialog opens; each change is reported through setRemember.
  std::function<QCoro::Task<std::optional<bool>>(RemoveDialogRequest, bool remembered,
                                                 std::function<void(bool)> setRemember)>
      showRemoveDialog;
  // The rename dialog: `submit` gets the field's text and answers the error phrase to
  // show (the dialog stays) or none (the dialog closes). Ends when the dialog closes.
  std::function<QCoro::Task<>(RenameDialogRequest,
                              std::function<QCoro::Task<std::optional<std::string>>(std::string)> submit)>
      showRenameDialog;
  // A loading box of the session with the (untranslated) text; gives its tag.
  std::function<QString(const QString& text)> showLoading;
  std::function<void(const QString& tag)> dismissDialog;
};

// The failure a read ends with; what() is the text the Parts name.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A one-shot result any number of coroutines may await; completed (value or error) once.
// Waiters resume inside the completing call, in the order they began to wait.
template <typename T>
class Completer {
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    bool done = false;
  };

 public:
  Completer() : state_(std::make_shared<State>()) {}
  bool isDone() const { return state_->done; }
  bool complete(T v) {
    if (state_->done) return false;
    state_->value = std::move(v);
    finish();
    return true;
  }
  bool fail(const std::string& message) {
    if (state_->done) return false;
    state_->error = std::make_exception_ptr(ReadError(message));
    finish();
    return true;
  }
  struct Awaiter {
    std::shared_ptr<State> s;
    bool await_ready() const noexcept { return s->done; }
    void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
    T await_resume() const {
      if (s->error) std::rethrow_exception(s->error);
      return *s->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  void finish() {
    state_->done = true;
    auto keep = state_;
    auto waiters = std::move(keep->waiters);
    for (auto h : waiters) h.resume();
  }
  std::shared_ptr<State> state_;
};

struct Unit {};

}  // namespace korvane::file_model

namespace korvane::file_model {

// Where the file model's lines go: the session's debug console, else the process log.
void logLine(const std::weak_ptr<FileSession>& session, const std::string& line);

}  // namespace korvane::file_model
