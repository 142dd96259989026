// A file-transfer session against the stand-in core: this side's files and the peer's
// shared folder are real temporary folders; the session stream's events reach the file
// model the way the session's dispatcher routes them; time is virtual.
#pragma once

#include <QUuid>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "models/file_model/file_model.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;
using file_model::FileModel;

// The outcome of a task run in the background.
template <typename T>
struct Outcome {
  // Set last, after value or error, so a reader that sees true can rely on the other two. If the
  // task threw, value stays empty and error holds the exception's text.
  bool done = false;
  std::optional<T> value;
  std::string error;
};

// The outcome is shared between the caller and the running coroutine, so it stays valid if the
// caller stops waiting before the task ends. An exception is stored instead of escaping from a
// detached coroutine, which nobody awaits.
template <typename T>
std::shared_ptr<Outcome<T>> startTask(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  // The lambda captures nothing on purpose of lifetime: parameters move into the coroutine's
  // frame, while captures would sit in a temporary closure that is destroyed at the end of this
  // statement.
  detach([](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<> {
    try {
      o->value = co_await t;
    } catch (const std::exception& e) {
      o->error = e.what();
    }
    o->done = true;
  }(std::move(task), out));
  return out;
}

// An optional cannot hold void, so the task is wrapped in one that returns true. An empty value
// then still means that the task threw.
inline std::shared_ptr<Outcome<bool>> startVoid(QCoro::Task<> task) {
  return startTask([](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await t;
    co_return true;
  }(std::move(task)));
}

class FileSessionTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // canonical resolves symbolic links, so paths built from these two compare equal as text with
    // resolved paths in events and calls.
    local_ = fs::canonical(home_.path()) / "local";
    remote_ = fs::canonical(home_.path()) / "peer";
    fs::create_directories(local_);
    fs::create_directories(remote_);
  }
  void TearDown() override {
    // The model goes first because it works on the session. Events that still arrive are then
    // dropped by dispatch, which returns when there is no model.
    model_.reset();
    if (stream_) stream_->cancel();
    stream_.reset();
    session_.reset();
    BridgeTest::TearDown();
  }

  // Starts the session (its "peer_info" has arrived when this returns) and the model.
  void open(json files = json::object(), json calls = json::object(), std::string platform = "Linux",
            std::string peer = "peer-1") {
    files["remote_root"] = remote_.string();
    if (!files.contains("chunk")) files["chunk"] = 4096;
    json s = {{"session", {{"displays", json::array()}, {"peer_info", {{"platform", platform}}}}}, {"files", files}};
    if (!calls.empty()) s["calls"] = calls;
    standin::scenario(s);
    // The core is bound once and kept, so a test may call open twice. Each call still makes a new
    // session id, session and model.
    if (!core_) core_ = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":2})"}));
    sid_ = QUuid::createUuid();
    core_->ffiBind().sessionAddSync(sid_, peer, true, false, false, false, false, "", false, "", false, std::nullopt);
    session_ = std::make_shared<file_model::FileSession>();
    session_->core = core_;
    session_->sessionId = sid_;
    session_->timers = &timers_;
    session_->log = &log_;
    session_->peerPlatform = [platform] { return platform; };
    session_->msgBox = [this](const std::string& type, const std::string& title, const std::string& text) {
      boxes_.push_back(type + "|" + title + "|" + text);
    };
    session_->dismissAllDialogs = [this] { ++dismissals_; };
    session_->showOverwriteDialog = [this](file_model::OverwriteDialogRequest r, std::function<void(bool)> remember)
        -> QCoro::Task<std::optional<bool>> {
      dialogs_.push_back(r);
      file_model::Completer<std::optional<bool>> answer;
      open_.push_back({answer, remember});
      co_return co_await answer;
    };
    model_ = std::make_unique<FileModel>(session_, &ids_);
    // Cleared before the stream starts; otherwise a "peer_info" left from an earlier open would
    // end the wait below at once.
    events_.clear();
    stream_.emplace(core_->ffiBind().sessionStart(sid_, peer));
    stream_->listen([this](bridge::EventToUI item) { route(item); });
    ASSERT_TRUE(pumpUntil([&] { return count("peer_info") > 0; }));
  }

  // The session's dispatcher, for the file events.
  void route(const bridge::EventToUI& item) {
    auto* e = std::get_if<bridge::EventToUI_Event>(&item);
    if (!e) return;
    json ev = json::parse(e->field0, nullptr, false);
    if (!ev.is_object()) return;
    // Recorded before the routing check, so count also sees events that are being held back and
    // have not reached the model.
    events_.push_back(ev);
    if (!routing_) {
      held_.push_back(ev);
      return;
    }
    dispatch(ev);
  }
  // Routes the events held back while routing_ was false.
  void release() {
    routing_ = true;
    auto held = std::move(held_);
    held_.clear();
    for (auto& ev : held) dispatch(ev);
  }
  void dispatch(const json& ev) {
    const std::string name = ev.value("name", "");
    if (!model_) return;
    if (name == "file_dir") model_->receiveFileDir(ev);
    else if (name == "empty_dirs") model_->receiveEmptyDirs(ev);
    else if (name == "job_progress") model_->jobController().tryUpdateJobProgress(ev);
    else if (name == "job_error") model_->handleJobError(ev);
    else if (name == "override_file_confirm") detach(model_->postOverrideFileConfirm(ev));
    else if (name == "load_last_job") detach(model_->jobController().loadLastJob(ev));
    else if (name == "update_folder_files") model_->jobController().updateFolderFiles(ev);
    else if (name == "job_done") {
      FileModel* m = model_.get();
      detach([](FileModel* model, json evt, int* refreshes) -> QCoro::Task<> {
        auto done = model->jobController().jobDone(std::move(evt));
        // refreshes_ rises only after jobDone has finished with true, that is, when a pane should
        // read its folder again. Waiting for it ensures that the row has been updated, which
        // counting "job_done" events does not.
        if (co_await done) ++*refreshes;
      }(m, ev, &refreshes_));
    }
  }

  // Counts events that came from the core, whereas calls and callsOf read the journal of requests
  // made to it.
  int count(const std::string& name) const {
    int n = 0;
    for (auto& e : events_)
      if (e.value("name", "") == name) ++n;
    return n;
  }
  int calls(const std::string& name) const {
    int n = 0;
    for (auto& e : standin::journal())
      if (e["call"] == name) ++n;
    return n;
  }
  std::vector<json> callsOf(const std::string& name) const {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e);
    return out;
  }

  // Runs a task, moving the virtual clock to the next short timer (a pane's waits, the
  // queue's polls) whenever the loop has nothing else to do; long time-outs never fire.
  template <typename T>
  std::shared_ptr<Outcome<T>> drive(QCoro::Task<T> task, int64_t horizonMs = 1100) {
    auto out = startTask(std::move(task));
    settle([&] { return out->done; }, horizonMs);
    return out;
  }
  std::shared_ptr<Outcome<bool>> driveVoid(QCoro::Task<> task, int64_t horizonMs = 1100) {
    auto out = startVoid(std::move(task));
    settle([&] { return out->done; }, horizonMs);
    return out;
  }
  // Every fourth round the virtual clock may jump exactly to the next timer, if that is at most
  // horizonMs ahead of the current virtual time. With 1100, a timer due in 1000 ms fires and one
  // due in 5000 ms does not yet. A negative nextDue means that there is no timer.
  template <typename Pred>
  bool settle(Pred pred, int64_t horizonMs = 1100, int rounds = 4000) {
    for (int i = 0; i < rounds; ++i) {
      if (pred()) return true;
      pump(3);
      if (pred()) return true;
      int64_t due = timers_.nextDue();
      if (due >= 0 && due - timers_.nowMs() <= horizonMs && (i % 4) == 3) timers_.advance(due - timers_.nowMs());
      // A real millisecond passes in each round, so that work outside the virtual clock, such as
      // the core's file copies, can deliver its events.
      QEventLoop loop;
      QTimer::singleShot(1, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return pred();
  }

  void answerDialog(std::optional<bool> decision, bool remember) {
    // A dialog must already be open: unlike answerRemove, this does not wait, so callers settle on
    // open_ first. The decision is true for overwrite, false for cancel and nullopt for skip.
    ASSERT_FALSE(open_.empty());
    auto [answer, setRemember] = open_.front();
    open_.pop_front();
    setRemember(remember);
    answer.complete(decision);
  }

  fs::path local_, remote_;
  PlatformFFI* core_ = nullptr;
  QUuid sid_;
  // The session and the model keep pointers to timers_, log_ and ids_. Members are destroyed in
  // reverse order, so these must stay declared before session_ and model_.
  VirtualTimerService timers_;
  DebugLog log_;
  file_model::JobID ids_;
  std::shared_ptr<file_model::FileSession> session_;
  std::unique_ptr<FileModel> model_;
  std::optional<bridge::Stream<bridge::EventToUI>> stream_;
  std::vector<json> events_;
  // While false, route collects events in held_ and the model sees none of them.
  bool routing_ = true;
  std::vector<json> held_;
  int refreshes_ = 0;
  int dismissals_ = 0;
  std::vector<std::string> boxes_;
  std::vector<file_model::OverwriteDialogRequest> dialogs_;
  std::deque<std::pair<file_model::Completer<std::optional<bool>>, std::function<void(bool)>>> open_;
};

}  // namespace korvane::testing
