// The dialogs of one scope (a window, or one session page) drawn as entries of an overlay
// layer, never as nested event loops. Every open dialog is kept under a text tag so that
// code far from it (a core event, a model, another dialog) can test for it or close it.
//
//   auto r = manager.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) {
//     return new CustomAlertDialog(...);          // built once
//   }, {.tag = "x", .clickMaskDismiss = true});
//   r.then([](std::optional<bool> v) { ... });    // or co_await r
//
// A settings-side view uses dialogManagerOf(ctx); a session page makes its own manager and
// points it at its own layer with setOverlayState. Frames, buttons and message boxes are in
// main/dialogs/msgbox.hpp, toasts in main/dialogs/toast.hpp, the input fields and the
// connection prompts in common/widgets/dialog/.
//
// The builder runs once per dialog. Its `rebuild` re-applies everything the dialog's views
// bound with bindView (texts, visibility, enabled states) to the widgets that exist, so
// focus, caret and typed text survive; a window rebuild does the same.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tasks.hpp"
#include "main/overlay_layer.hpp"

namespace korvane {

class InstanceContext;

inline constexpr const char* kNoOverlayError =
    "[OverlayDialogManager] Failed to show dialog, _overlayState is null, call [setOverlayState] first";

// Handlers of the platform's back action, by name; the newest consumes it first. A
// handler knows its owner, so that an owner removes only its own registration.
class BackActionInterceptor {
 public:
  explicit BackActionInterceptor(InstanceContext&) {}
  using Handler = std::function<bool()>;  // true: consumed
  void add(const QString& name, Handler handler, const void* owner);
  // Removes the handler of `name` when `owner` registered it (any owner when null).
  void remove(const QString& name, const void* owner = nullptr);
  bool contains(const QString& name) const;
  const void* ownerOf(const QString& name) const;
  // Runs the handlers, newest first, until one consumes the action.
  bool dispatch();

 private:
  struct Entry {
    QString name;
    Handler handler;
    const void* owner;
  };
  std::vector<Entry> entries_;
};

// A one-shot result, delivered on the event loop after the call that completes it.
// What every dialog result shares, whatever its value: the coroutine waiting on it.
struct DialogWait {
  virtual ~DialogWait() = default;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
  // The window goes: the waiting coroutine resumes now with Cancelled and unwinds while
  // what it may touch still exists; observers are dropped unrun.
  void end();

 protected:
  virtual bool hasValue() const = 0;
  virtual void dropObservers() = 0;
};

template <typename T>
class DialogResult {
 public:
  struct State : DialogWait {
    std::optional<std::optional<T>> value;
    std::vector<std::function<void(const DialogResult&)>> observers;
    bool hasValue() const override { return value.has_value(); }
    void dropObservers() override { observers.clear(); }
  };
  DialogResult() : state_(std::make_shared<State>()) {}
  static DialogResult failure(const std::string& message) {
    DialogResult r;
    r.state_->error = std::make_exception_ptr(std::runtime_error(message));
    return r;
  }
  static DialogResult failure(std::exception_ptr error) {
    DialogResult r;
    r.state_->error = std::move(error);
    return r;
  }
  std::weak_ptr<DialogWait> wait() const { return state_; }

  bool isDone() const { return state_->value.has_value() || state_->error; }
  bool failed() const { return static_cast<bool>(state_->error); }
  // The result (none when dismissed); rethrows the failure. Only when done.
  std::optional<T> get() const {
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }
  std::string errorText() const {
    try {
      if (state_->error) std::rethrow_exception(state_->error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  // Runs fn once the result is there (queued, never inside the completing call).
  void then(std::function<void(const DialogResult&)> fn) {
    if (isDone()) {
      deliverLater([self = *this, fn = std::move(fn)] { fn(self); });
      return;
    }
    state_->observers.push_back(std::move(fn));
  }

  bool await_ready() const noexcept { return isDone(); }
  void await_suspend(std::coroutine_handle<> h) { state_->waiter = h; }
  std::optional<T> await_resume() const { return get(); }

  // Completes once; false when already complete (or ended).
  bool complete(std::optional<T> v) {
    if (isDone()) return false;
    state_->value = std::move(v);
    deliverLater([s = state_] {
      DialogResult self(s);
      auto observers = std::move(s->observers);
      for (auto& fn : observers) fn(self);
      if (s->waiter) std::exchange(s->waiter, nullptr).resume();
    });
    return true;
  }

 private:
  explicit DialogResult(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void deliverLater(std::function<void()> fn);
  std::shared_ptr<State> state_;
};

void deliverDialogResultLater(std::function<void()> fn);
template <typename T>
void DialogResult<T>::deliverLater(std::function<void()> fn) {
  deliverDialogResultLater(std::move(fn));
}

// Rebuilds a dialog's own content in place (see above).
using DialogRebuild = std::function<void()>;
template <typename T>
using DialogClose = std::function<void(std::optional<T>)>;
template <typename T>
using DialogBuilder = std::function<QWidget*(DialogRebuild, DialogClose<T>, QWidget* context)>;

struct DialogOptions {
  std::optional<QString> tag;
  bool clickMaskDismiss = false;
  bool backDismiss = false;
};

class OverlayDialogManager {
 public:
  explicit OverlayDialogManager(InstanceContext& ctx);
  ~OverlayDialogManager();
  OverlayDialogManager(const OverlayDialogManager&) = delete;
  OverlayDialogManager& operator=(const OverlayDialogManager&) = delete;

  InstanceContext& context() const { return ctx_; }
  // Expires when the manager goes: callbacks that outlive their dialog test it first.
  std::weak_ptr<bool> aliveToken() const { return alive_; }

  // The overlay the dialogs go into: the one set here (a session page's own), else the
  // layer of the window's navigator. A layer that goes away counts as none.
  void setOverlayState(OverlayLayer* layer);
  OverlayLayer* overlay() const;

  template <typename T>
  DialogResult<T> show(DialogBuilder<T> builder, DialogOptions options = {});

  // Closes the dialog of `tag`, if any, with no result.
  void dismissByTag(const QString& tag);
  // Closes every dialog of this manager, in the order they were shown, with no result.
  void dismissAll();
  bool existing(const QString& tag) const { return find(tag) != nullptr; }
  // Tags of the open dialogs in the order they were shown.
  std::vector<QString> tags() const;
  // The dialog view shown under `tag`, or nullptr.
  QWidget* viewOf(const QString& tag) const;

  // The window goes: every coroutine still waiting on a dialog of this manager resumes now
  // with Cancelled; later dialogs fail at once the same way.
  void endWaits();

  // A loading box with `text` (translated) and a Cancel button that dismisses every
  // dialog and then calls onCancel. Returns its tag.
  QString showLoading(const QString& text, std::function<void()> onCancel = {});

  // The next automatic tag (for tests and for the logs).
  int tagCounter() const { return tagCounter_; }

 private:
  struct Record {
    virtual ~Record() = default;
    // Completes the result (none) once; removes the entry. Throws when the entry is gone.
    virtual void completeNone() = 0;
    QString tag;
    QPointer<OverlayEntry> entry;
    bool entryRemoved = false;
    void removeEntry();
  };
  template <typename T>
  struct TypedRecord : Record {
    DialogResult<T> result;
    void completeNone() override { complete(std::nullopt); }
    void complete(std::optional<T> v) {
      result.complete(std::move(v));
      removeEntry();
    }
  };

  // Shared by every show: entry, mask, back handler.
  OverlayEntry* insert(const std::shared_ptr<Record>& record, QWidget* view, const DialogOptions& o,
                       std::function<void()> close);
  QString nextTag();
  void closeRecord(const std::shared_ptr<Record>& record, const std::function<void()>& complete);
  void printError(const std::exception& e);
  void registerRecord(const QString& tag, std::shared_ptr<Record> record);
  Record* find(const QString& tag) const;

  InstanceContext& ctx_;
  BackActionInterceptor& back_;
  QPointer<OverlayLayer> overlay_;
  bool overlaySet_ = false;
  int tagCounter_ = 0;
  // Insertion order; a replaced entry keeps its place.
  std::vector<std::pair<QString, std::shared_ptr<Record>>> dialogs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Every result handed out, replaced dialogs' too: endWaits reaches their waiters.
  std::vector<std::weak_ptr<DialogWait>> waits_;
  bool waitsEnded_ = false;
};

// The dialog manager of the instance's global FFI (the window's settings-side dialogs).
OverlayDialogManager& dialogManagerOf(InstanceContext& ctx);

// Sends the rebuild of a dialog's own content: every view at or below `root` re-runs its
// bindings.
void rebuildView(QWidget* root);

template <typename T>
DialogResult<T> OverlayDialogManager::show(DialogBuilder<T> builder, DialogOptions options) {
  if (waitsEnded_) return DialogResult<T>::failure(std::make_exception_ptr(Cancelled("the window closed")));
  if (!overlay()) return DialogResult<T>::failure(kNoOverlayError);
  auto record = std::make_shared<TypedRecord<T>>();
  std::erase_if(waits_, [](const std::weak_ptr<DialogWait>& w) { return w.expired(); });
  waits_.push_back(record->result.wait());
  record->tag = options.tag ? *options.tag : nextTag();
  registerRecord(record->tag, record);
  // The views hold close, and close holds the record: a superseded dialog can still close.
  std::weak_ptr<TypedRecord<T>> weak = record;
  std::weak_ptr<bool> alive = alive_;
  auto close = [this, r = record, alive](std::optional<T> v) {
    if (alive.expired()) return;
    closeRecord(r, [&] {
      if (r->entryRemoved) throw std::logic_error("the dialog was already closed");
      r->complete(std::move(v));
    });
  };
  auto rebuild = [weak] {
    if (auto r = weak.lock(); r && r->entry) rebuildView(r->entry->view());
  };
  QWidget* view = builder(rebuild, close, overlay()->host());
  insert(record, view, options, [close] { close(std::nullopt); });
  return record->result;
}

}  // namespace korvane
