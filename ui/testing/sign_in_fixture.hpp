// Fixture of the sign-in tests (the sign-in dialog and the identity providers' flow): the
// dialog fixture with the stand-in account server on loopback, the core pointed at it with
// a fresh journal, and a user model whose seams count the other models' pulls, record the
// error toasts and count the sign-outs that ended.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_server_fixture.hpp"
#include "common/tasks.hpp"
#include "desktop/widgets/login/login_dialog.hpp"
#include "dialog_fixture.hpp"
#include "main/theme.hpp"
#include "models/user_model.hpp"

namespace korvane::testing {

// How a sign-in (or another awaited step) ended: its value, or the text it threw.
struct SignInOutcome {
  bool done = false;
  std::optional<bool> value;
  std::string error;
};

class SignInTest : public DialogTest {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    DialogTest::SetUp();
    standin::reset();
    pointCoreAt(ctx->bind(), server);
    UserModelSeams seams;
    seams.updateOtherModels = [this]() -> QCoro::Task<> {
      ++pulls;
      co_return;
    };
    seams.showErrorToast = [this](const QString& t) { toasts.push_back(t); };
    // The last step of a sign-out: a test that signs out waits for it, so that no sign-out is
    // still running on the model when the test ends the model.
    seams.closeLoading = [this](const QString&) { ++signOutsEnded; };
    model = std::make_unique<UserModel>(ctx->bind(), ctx->log(), ctx->timers(), std::move(seams));
  }
  void TearDown() override {
    manager->dismissAll();
    pump(50);
    model.reset();
    DialogTest::TearDown();
  }
  // Pumps while the instance's clock moves, so that the core's HTTP polls run.
  template <typename Pred>
  bool waitFor(Pred pred, int64_t stepMs = 20) {
    return pumpUntil([&] {
      if (pred()) return true;
      clock().advance(stepMs);
      return pred();
    }, 10000);
  }
  // The sign-in dialog, running until the test ends it.
  std::shared_ptr<SignInOutcome> startLogin() {
    auto o = std::make_shared<SignInOutcome>();
    spawn([this, o]() -> QCoro::Task<> {
      try {
        auto task = loginDialog(*ctx, *model);
        o->value = co_await task;
      } catch (const std::exception& e) {
        o->error = e.what();
      }
      o->done = true;
    });
    return o;
  }
  void shots(const QString& name) {
    for (bool dark : {false, true}) {
      applyTheme(window, dark);
      pump();
      saveShot(window, name + (dark ? "_dark" : "_light"));
    }
    applyTheme(window, false);
    pump();
  }

  FakeAccountServer server;
  std::unique_ptr<UserModel> model;
  int pulls = 0;
  int signOutsEnded = 0;
  std::vector<QString> toasts;
};

}  // namespace korvane::testing
