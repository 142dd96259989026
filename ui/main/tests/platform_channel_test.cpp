// The host channel over the library's C interface to its host.
#include <QTimer>

#include "bridge_fixture.hpp"
#include "main/app_entry.h"
#include "main/platform_channel.hpp"

namespace korvane::testing {
namespace {

// Checks the platform channel against a host reached through the C interface. The host records
// each call and answers it by method name with an ok flag and a payload, either inside the call or
// later from the event loop. The fixture's parameter picks between the two, so every test runs
// both ways. A flag of 0 surfaces as HostChannelError, which attempt() turns into an empty
// optional plus its text, keeping a failure apart from a plain false.
struct RecordingHost {
  struct Call {
    std::string channel, method, args;
  };
  std::vector<Call> calls;
  // Answer per method: ok flag and payload; answered at once or from the loop.
  std::map<std::string, std::pair<int, std::string>> answers;
  bool later = false;
  // Holds this object's own address, which invoke casts back, so a RecordingHost must stay where
  // it was built.
  KorvaneHost api{this, &invoke, nullptr};

  static void invoke(void* ctx, const char* channel, const char* method, const char* args,
                     korvane_reply_fn reply, void* replyCtx) {
    auto* h = static_cast<RecordingHost*>(ctx);
    h->calls.push_back({channel, method, args});
    auto it = h->answers.find(method);
    std::pair<int, std::string> a = it == h->answers.end() ? std::make_pair(0, std::string("notImplemented"))
                                                           : it->second;
    // The delayed reply captures its own copy of the answer, so the text is still there when the
    // loop runs it.
    if (h->later)
      QTimer::singleShot(0, [reply, replyCtx, a] { reply(replyCtx, a.first, a.second.c_str()); });
    else
      reply(replyCtx, a.first, a.second.c_str());
  }
};

template <typename T>
std::optional<T> attempt(QCoro::Task<T> t, std::string* error) {
  // The task and the error pointer are parameters, not captures: parameters are kept in the
  // coroutine's frame across suspensions.
  auto wrapped = [](QCoro::Task<T> task, std::string* err) -> QCoro::Task<std::optional<T>> {
    try {
      co_return co_await task;
    } catch (const HostChannelError& e) {
      *err = e.what();
      co_return std::nullopt;
    }
  };
  return QCoro::waitFor(wrapped(std::move(t), error));
}

class PlatformChannelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    app();
    host.later = GetParam();
  }
  RecordingHost host;
  QObject context;
  // Declared last because its initializer takes the addresses of host and context.
  KorvanePlatformChannel channel{hostMethodChannel(&host.api, &context)};
};

TEST_P(PlatformChannelTest, MethodsArgumentsAndAnswers) {
  host.answers["setWindowTheme"] = {1, "null"};
  host.answers["terminate"] = {1, "null"};
  host.answers["bumpMouse"] = {1, "null"};
  QCoro::waitFor(channel.changeSystemWindowTheme(SystemWindowTheme::dark));
  QCoro::waitFor(channel.terminate());
  std::string err;
  EXPECT_EQ(attempt(channel.bumpMouse(4, -7), &err), false);  // no answer counts as false
  host.answers["bumpMouse"] = {1, "true"};
  EXPECT_EQ(attempt(channel.bumpMouse(1, 1), &err), true);
  host.answers["bumpMouse"] = {1, "\"yes\""};
  EXPECT_EQ(attempt(channel.bumpMouse(1, 1), &err), false);
  ASSERT_EQ(host.calls.size(), 5u);
  for (auto& c : host.calls) EXPECT_EQ(c.channel, "org.korvane.korvane/host");
  EXPECT_EQ(host.calls[0].method, "setWindowTheme");
  EXPECT_EQ(host.calls[0].args, R"({"themeName":"dark"})");
  EXPECT_EQ(host.calls[1].method, "terminate");
  EXPECT_EQ(host.calls[2].args, R"({"dx":4,"dy":-7})");
}

TEST_P(PlatformChannelTest, ErrorsOfTheHostReachTheCaller) {
  std::string err;
  // Gives the call without a result a bool one, since attempt() needs a value to put into its
  // optional.
  auto theme = [this]() -> QCoro::Task<bool> {
    co_await channel.changeSystemWindowTheme(SystemWindowTheme::light);
    co_return true;
  };
  EXPECT_FALSE(attempt(theme(), &err).has_value());
  EXPECT_EQ(err, "notImplemented");
  EXPECT_FALSE(attempt(channel.bumpMouse(1, 2), &err).has_value());
}

INSTANTIATE_TEST_SUITE_P(AnsweredAtOnceOrLater, PlatformChannelTest, ::testing::Bool());

}  // namespace
}  // namespace korvane::testing
