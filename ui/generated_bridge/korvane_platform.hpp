// The symbol table of the core (KorvaneWire) and the call runner (KorvanePlatform):
// argument converters and the async, sync and stream conventions.
#pragma once

#include <QPointer>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QUuid>

#include "common/tasks.hpp"
#include "generated_bridge/bridge_types.hpp"
#include "generated_bridge/port_host.hpp"
#include "korvane_bridge.h"

namespace korvane::bridge {

// A call still waiting when its window closes. The window's teardown first resumes every
// coroutine awaiting such a call with this error, while all it may touch still exists, so
// the coroutine frames unwind and are freed; a late answer from the core is dropped.
class CallCancelled : public Cancelled {
 public:
  CallCancelled() : Cancelled("the call's window closed before its answer") {}
};

const char* const* callSymbolNames();  // "wire_" + name, in table order

enum class SupportSymbol {
  kNewUint8List,
  kNewInt32List,
  kNewStringList,
  kFreeWireSyncReturn,
  kStoreUiPostCobject,
};

// Looks a symbol up in the process image; nullptr when absent.
using LookupFn = std::function<void*(const char* name)>;
LookupFn processImageLookup();  // dlsym(RTLD_DEFAULT, ...)

// Lazily resolved native entries: the call symbols and the support symbols.
class KorvaneWire {
 public:
  explicit KorvaneWire(LookupFn lookup);
  // Resolves (first use) and returns the entry; throws LookupError when absent. A failed
  // lookup is tried again at the next use.
  void* call(int index);
  void* support(SupportSymbol s);
  void* lookup(const char* name);  // uncached, throws LookupError

 private:
  void* resolve(void*& slot, const char* name);
  LookupFn lookup_;
  std::vector<void*> calls_;
  std::vector<void*> support_;
};

// Result of an async call: awaitable in a coroutine, or observed with then().
template <typename T>
class Pending {
 public:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    std::function<void()> callback;
    bool done = false;
    void finish() {
      done = true;
      if (callback) std::exchange(callback, nullptr)();
      if (waiter) std::exchange(waiter, nullptr).resume();
    }
    // The window closed first: a waiting coroutine resumes with CallCancelled; a then()
    // observer is dropped unrun, as nothing can answer it any more.
    void cancel() {
      if (done) return;
      done = true;
      error = std::make_exception_ptr(CallCancelled());
      callback = nullptr;
      if (waiter) std::exchange(waiter, nullptr).resume();
    }
  };
  explicit Pending(std::shared_ptr<State> s) : state_(std::move(s)) {}

  bool await_ready() const noexcept { return state_->done; }
  void await_suspend(std::coroutine_handle<> h) { state_->waiter = h; }
  T await_resume() {
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }
  bool isDone() const { return state_->done; }
  // Calls fn(this) on the instance's loop when the answer arrived.
  void then(std::function<void(Pending&)> fn) {
    if (state_->done) {
      fn(*this);
      return;
    }
    state_->callback = [self = *this, fn = std::move(fn)]() mutable { fn(self); };
  }
  T get() {  // only when done
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

 private:
  std::shared_ptr<State> state_;
};

// Items of a stream call, delivered on the instance's loop.
template <typename T>
class Stream {
 public:
  struct State {
    QPointer<PortHost> host;
    int64_t port = 0;
    std::string name;
    std::deque<T> backlog;
    std::exception_ptr error;
    bool ended = false;
    bool listening = false;
    std::function<void(T)> onItem;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;

    void deliverItem(T item) {
      if (!listening) {
        backlog.push_back(std::move(item));
        return;
      }
      if (onItem) onItem(std::move(item));
    }
    void end(std::exception_ptr e) {
      if (ended) return;
      ended = true;
      error = e;
      if (host && port) host->close(port);
      if (listening) flushEnd();
    }
    void flushEnd() {
      if (error) {
        if (onError) onError(error);
      } else if (onDone) {
        onDone();
      }
    }
    // Ends without telling the listener; the core's later posts to the port fail.
    void cancel() {
      listening = false;
      onItem = nullptr;
      if (host && port) host->close(port);
      ended = true;
    }
  };
  explicit Stream(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void listen(std::function<void(T)> onItem, std::function<void(std::exception_ptr)> onError = {},
              std::function<void()> onDone = {}) {
    auto s = state_;
    s->onItem = std::move(onItem);
    s->onError = std::move(onError);
    s->onDone = std::move(onDone);
    s->listening = true;
    while (!s->backlog.empty() && s->listening) {
      T item = std::move(s->backlog.front());
      s->backlog.pop_front();
      if (s->onItem) s->onItem(std::move(item));
    }
    if (s->ended) s->flushEnd();
  }
  // Closes the port; the core is not told and its later posts return false.
  void cancel() { state_->cancel(); }
  int64_t port() const { return state_->port; }
  const std::string& name() const { return state_->name; }

 private:
  std::shared_ptr<State> state_;
};

// The port a posted call's answers go to, open as long as this object (or until the
// instance shuts down, after which the core's posts to it fail).
class AnswerPort {
 public:
  AnswerPort() = default;
  AnswerPort(PortHost* host, int64_t port) : host_(host), port_(port) {}
  AnswerPort(AnswerPort&& o) noexcept : host_(std::move(o.host_)), port_(std::exchange(o.port_, 0)) {}
  AnswerPort& operator=(AnswerPort&& o) noexcept {
    if (this != &o) {
      close();
      host_ = std::move(o.host_);
      port_ = std::exchange(o.port_, 0);
    }
    return *this;
  }
  ~AnswerPort() { close(); }
  int64_t port() const { return port_; }
  explicit operator bool() const { return port_ != 0; }

 private:
  void close() {
    if (host_ && port_) host_->close(port_);
    port_ = 0;
  }
  QPointer<PortHost> host_;
  int64_t port_ = 0;
};

// The error of a sync call whose native call or decoding failed.
CoreCallError syncAbort(const std::exception& e);

class UiInstance;

class KorvanePlatform {
 public:
  // Fails when this instance already built a platform of this type.
  KorvanePlatform(std::shared_ptr<KorvaneWire> wire, PortHost* ports,
                  std::vector<std::string>* builtTypes);

  KorvaneWire& wire() { return *wire_; }
  PortHost* ports() { return ports_; }

  // Resolves a call's entry and the support entries its converters need, before any
  // argument record exists, so a missing symbol leaks nothing.
  void* resolveCall(int index, std::initializer_list<SupportSymbol> support);

  wire_uint_8_list* api2wire_String(const std::string& s);
  wire_uint_8_list* api2wire_opt_String(const std::optional<std::string>& s);
  wire_uint_8_list* api2wire_uint_8_list(const uint8_t* data, std::size_t n);
  wire_uint_8_list* api2wire_Uuid(const QUuid& id);
  wire_StringList* api2wire_StringList(const std::vector<std::string>& items);
  wire_int_32_list* api2wire_int_32_list(const std::vector<int32_t>& items);

  template <typename T>
  Pending<T> executeAsync(const char* name, const std::function<void(int64_t)>& call,
                          T (*conv)(const Value&)) {
    (void)name;
    auto state = std::make_shared<typename Pending<T>::State>();
    int64_t port = ports_->open(
        [state, conv](Value msg) {
          try {
            state->value.emplace(conv(decodeAnswer(msg)));
          } catch (...) {
            state->error = std::current_exception();
          }
          state->finish();
        },
        true, {}, [weak = std::weak_ptr(state)] {
          if (auto s = weak.lock()) s->cancel();
        });
    // Made even after shutdown: the argument records belong to the core from here on.
    call(port);
    if (ports_->isShutDown()) state->cancel();
    return Pending<T>(state);
  }

  // Each answer is checked as the Pending form would check it; a failure goes to onError.
  template <typename T>
  AnswerPort openAnswerPort(T (*conv)(const Value&), std::function<void(std::exception_ptr)> onError) {
    // One shared record keeps the handler small enough to be copied per answer without
    // allocating.
    struct Checker {
      T (*conv)(const Value&);
      std::function<void(std::exception_ptr)> onError;
    };
    auto checker = std::make_shared<Checker>(Checker{conv, std::move(onError)});
    int64_t port = ports_->open(
        [checker](Value msg) {
          try {
            (void)checker->conv(decodeAnswer(msg));
          } catch (...) {
            if (checker->onError) checker->onError(std::current_exception());
          }
        },
        false);
    return AnswerPort(ports_, port);
  }

  template <typename T>
  T executeSync(const std::function<WireSyncReturn()>& call, T (*conv)(const Value&)) {
    try {
      Value payload = runSync(call);
      return conv(payload);
    } catch (const CoreCallError&) {
      throw;
    } catch (const std::exception& e) {
      throw CoreCallError("EXECUTE_SYNC_ABORT", e.what(), Value{std::string("")});
    }
  }

  template <typename T>
  Stream<T> executeStream(const char* name, const std::function<void(int64_t)>& call,
                          T (*conv)(const Value&)) {
    auto state = std::make_shared<typename Stream<T>::State>();
    state->host = ports_;
    state->name = std::string(name) + "_" + std::to_string(++streamCounters_[name]);
    state->port = ports_->open(
        [state, conv](Value msg) {
          if (state->ended) return;
          try {
            const auto& a = msg.asArray();
            if (!a.empty() && a[0].isInt() && a[0].asInt() == 2) {
              state->end(nullptr);
              return;
            }
            state->deliverItem(conv(decodeAnswer(msg)));
          } catch (...) {
            state->end(std::current_exception());
          }
        },
        false, state->name, [weak = std::weak_ptr(state)] {
          // No listener runs while the window goes away.
          if (auto s = weak.lock()) s->cancel();
        });
    call(state->port);
    if (ports_->isShutDown()) return failedStream<T>(std::make_exception_ptr(CallCancelled()));
    return Stream<T>(state);
  }

  template <typename T>
  static Stream<T> failedStream(std::exception_ptr e) {
    auto state = std::make_shared<typename Stream<T>::State>();
    state->ended = true;
    state->error = e;
    return Stream<T>(state);
  }

 private:
  // Makes the call, copies the answer, always frees it, and checks [payload, ok].
  Value runSync(const std::function<WireSyncReturn()>& call);

  std::shared_ptr<KorvaneWire> wire_;
  QPointer<PortHost> ports_;
  std::unordered_map<std::string, int> streamCounters_;
};

}  // namespace korvane::bridge
