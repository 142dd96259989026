// The "screenshot" event: the core either could not take the screenshot (its message is
// shown) or holds it until the user saves it to a file, copies it or discards it.
#include <QDateTime>
#include <QString>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

namespace {

constexpr const char* kScreenshotTitle = "Take screenshot";
constexpr const char* kScreenshotType = "custom-nook-nocancel-hasclose";

// Sends a screenshot action; the answer is the core's error text, empty on success.
QCoro::Task<std::string> handleAction(std::weak_ptr<SessionParent> weak, QUuid sid, std::string action) {
  auto p = weak.lock();
  if (!p || !p->core) co_return std::string();
  auto call = p->core->ffiBind().sessionHandleScreenshot(sid, action);
  p.reset();
  std::string error = co_await std::move(call);
  co_return error;
}

QCoro::Task<> sendAction(std::weak_ptr<SessionParent> weak, QUuid sid, std::string action) {
  auto call = handleAction(std::move(weak), sid, std::move(action));
  (void)co_await std::move(call);
}

// Runs a task of the session with the session's console, while the session lives.
void detachIn(const std::weak_ptr<SessionParent>& weak, QCoro::Task<> task, const char* what) {
  auto p = weak.lock();
  detach(std::move(task), p ? p->log : nullptr, what);
}

void dismissAll(const std::weak_ptr<SessionParent>& weak) {
  if (auto p = weak.lock(); p && p->window.dismissAllDialogs) p->window.dismissAllDialogs();
}

QCoro::Task<> saveScreenshot(std::weak_ptr<SessionParent> weak, QUuid sid, QString title) {
  auto p = weak.lock();
  if (!p) co_return;
  if (!p->window.saveFileDialog) {
    printTo(p->log, "Take screenshot: no save dialog in this window, the screenshot is discarded");
    p.reset();
    // Bound first: GCC 12 may destroy a temporary of a co_await expression twice.
    auto sending = sendAction(weak, sid, "2");
    co_await sending;
    co_return;
  }
  const int64_t seconds = (p->timers ? p->timers->wallMs() : QDateTime::currentMSecsSinceEpoch()) / 1000;
  auto asking = p->window.saveFileDialog(title, "screenshot_" + QString::number(seconds) + ".png", {"png"});
  p.reset();
  std::optional<QString> path = co_await std::move(asking);
  if (!path) {
    auto sending = sendAction(weak, sid, "2");
    co_await sending;
    co_return;
  }
  auto saving = handleAction(weak, sid, "0:" + path->toStdString());
  std::string error = co_await std::move(saving);
  if (error.empty()) co_return;
  p = weak.lock();
  if (p && p->window.msgBox)
    p->window.msgBox(sid, QString(kScreenshotType) + "-error", kScreenshotTitle, QString::fromStdString(error), "");
}

}  // namespace

void FfiModel::handleScreenshot(const Json& evt, const QUuid& sid) {
  screenshotTimer.cancel();
  auto p = parent.lock();
  if (!p) return;
  SessionWindow& w = p->window;
  QString msg;
  if (auto it = evt.find("msg"); it != evt.end() && it->is_string()) msg = QString::fromStdString(it->get<std::string>());
  if (!msg.isEmpty()) {
    if (w.msgBox) w.msgBox(sid, kScreenshotType, kScreenshotTitle, msg, "");
    return;
  }
  if (w.dismissAllDialogs) w.dismissAllDialogs();
  if (!w.showScreenshotDialog) {
    printTo(p->log, "Take screenshot: no dialog in this window");
    return;
  }
  std::weak_ptr<SessionParent> weak = parent;
  TimerService* timers = p->timers;
  const QString saveTitle = (w.translate ? w.translate("Save as") : QString("Save as")) + "...";
  SessionWindow::ScreenshotActions actions;
  actions.saveAs = [weak, sid, saveTitle, timers] {
    dismissAll(weak);
    // The save dialog opens once the screenshot dialog has gone.
    auto open = [weak, sid, saveTitle] { detachIn(weak, saveScreenshot(weak, sid, saveTitle), "saveScreenshot"); };
    if (timers) timers->start(0, open);
    else open();
  };
  actions.copy = [weak, sid] {
    detachIn(weak, sendAction(weak, sid, "1"), "session_handle_screenshot");
    dismissAll(weak);
  };
  actions.cancel = [weak, sid] {
    detachIn(weak, sendAction(weak, sid, "2"), "session_handle_screenshot");
    dismissAll(weak);
  };
  w.showScreenshotDialog(sid, QString(kScreenshotType) + "-" + kScreenshotTitle + "-" + kScreenshotTitle,
                         kScreenshotType, kScreenshotTitle, "screenshot-action-tip", std::move(actions));
}

}  // namespace korvane
