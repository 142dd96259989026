/*
 * Turns the host's callback-style calls into coroutines for the theme, pointer and terminate
 * commands. Each typed method packs its arguments as JSON and awaits invokeMethod, which hands the
 * host a HostCall record and suspends. The host's reply fills that record, and a zero timer on the
 * context object resumes the coroutine. A refused or failed call reaches the awaiting code as a
 * HostChannelError.
 */
#include "main/platform_channel.hpp"

#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <string>

#include "main/app_entry.h"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// One call in flight: the host may answer at once or later; the waiter always resumes
// from the loop.
struct HostCall {
  QPointer<QObject> context;
  bool done = false;
  bool ok = false;
  std::string payload;
  std::coroutine_handle<> waiter;

  // When the host answers inside invoke, waiter is still null: the reply is only recorded, and
  // await_suspend sees done and schedules the resume. A later reply schedules it here, provided
  // the context still exists.
  static void reply(void* ctx, int ok, const char* payload) {
    auto* call = static_cast<HostCall*>(ctx);
    call->ok = ok != 0;
    call->payload = payload ? payload : "";
    call->done = true;
    if (call->waiter && call->context) {
      auto h = std::exchange(call->waiter, nullptr);
      QTimer::singleShot(0, call->context.data(), [h] { h.resume(); });
    }
  }
};

struct HostCallAwaiter {
  HostCall& call;
  // Suspends even if the answer is already in, so the code after the await does not run inside the
  // host's invoke.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    if (call.done)
      QTimer::singleShot(0, call.context.data(), [h] { h.resume(); });
    else
      call.waiter = h;
  }
  void await_resume() const noexcept {}
};

class HostMethodChannel : public MethodChannel {
 public:
  HostMethodChannel(const KorvaneHost* host, QObject* context) : host_(host), context_(context) {}

  QCoro::Task<Json> invokeMethod(QString method, Json args) override {
    if (!host_ || !host_->invoke) throw HostChannelError("no host channel");
    if (!context_) throw HostChannelError("the window is gone");
    auto call = std::make_shared<HostCall>();
    call->context = context_;
    // Locals of the coroutine frame, so the text pointers given to the host stay valid until the
    // answer is in.
    std::string m = method.toStdString();
    std::string a = args.dump();
    host_->invoke(host_->ctx, kHostChannelName, m.c_str(), a.c_str(), &HostCall::reply, call.get());
    co_await HostCallAwaiter{*call};
    if (!call->ok) throw HostChannelError(call->payload);
    // Parsing without exceptions: empty or malformed text gives a discarded value, which bumpMouse
    // reads as false because it is not a boolean.
    co_return Json::parse(call->payload, nullptr, false);
  }

 private:
  const KorvaneHost* host_;
  QPointer<QObject> context_;
};

}  // namespace

std::shared_ptr<MethodChannel> hostMethodChannel(const KorvaneHost* host, QObject* context) {
  return std::make_shared<HostMethodChannel>(host, context);
}

const char* systemWindowThemeName(SystemWindowTheme t) {
  return t == SystemWindowTheme::light ? "light" : "dark";
}

QCoro::Task<> KorvanePlatformChannel::changeSystemWindowTheme(SystemWindowTheme theme) {
  Json args = Json::object();
  args["themeName"] = std::string(systemWindowThemeName(theme));
  co_await channel_->invokeMethod("setWindowTheme", std::move(args));
}

QCoro::Task<bool> KorvanePlatformChannel::bumpMouse(int dx, int dy) {
  Json args = Json::object();
  args["dx"] = dx;
  args["dy"] = dy;
  Json answer = co_await channel_->invokeMethod("bumpMouse", std::move(args));
  co_return answer.is_boolean() && answer.get<bool>();
}

QCoro::Task<> KorvanePlatformChannel::terminate() {
  co_await channel_->invokeMethod("terminate", Json());
}

}  // namespace korvane
