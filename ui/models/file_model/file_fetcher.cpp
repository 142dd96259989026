/*
 * Turns directory requests into awaitable results. Local plain and empty-directory listings are
 * parsed straight from the core's reply, while the other reads register a task in one of three
 * maps, send the request and wait on the task's Completer. The answer comes later through the
 * tryComplete methods, which find the task by path or job id, take it out of its map and complete
 * it; a time-out, a failed send or destruction ends the wait with an error. Coroutines here can
 * outlive the fetcher, so after a suspension they test their own copy of alive_ before touching
 * members.
 */
#include "models/file_model/file_fetcher.hpp"

#include <log/log.hpp>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "models/file_model/session_call.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane::file_model {

void logLine(const std::weak_ptr<FileSession>& session, const std::string& line) {
  auto s = session.lock();
  if (s && s->log) {
    s->log->print(line);
    return;
  }
  KLOG_INFO(kDebugLog, "{}", line);
}

FileFetcher::FileFetcher(std::weak_ptr<FileSession> session) : session_(std::move(session)) {
  // The session is looked up at each request rather than here, so the default sender holds no
  // strong reference to it.
  readRemoteDir_ = [this](const std::string& path, bool includeHidden) -> QCoro::Task<> {
    SessionCall c = callOf(session_);
    co_await c.bind->sessionReadRemoteDir(c.sessionId, path, includeHidden);
  };
}

FileFetcher::~FileFetcher() {
  *alive_ = false;
  // Whoever still waits resumes with a failure and finds this fetcher gone.
  auto remote = std::move(remoteReadTasks_);
  // A waiter with the other hidden-files choice wakes on readDone, reads false through its copy of
  // alive_ and throws kSessionChanged.
  for (auto& [path, t] : remote) {
    t->timer.cancel();
    t->readDone.complete(Unit{});
    t->readResult.fail(kSessionChanged);
  }
  auto empty = std::move(emptyDirsTasks_);
  for (auto& [path, t] : empty) t->result.fail("Failed to read empty dirs, timeout");
  auto recursive = std::move(recursiveReadTasks_);
  for (auto& [id, t] : recursive) t->result.fail("Failed to read dir, timeout");
}

// Throws when the path already has a pending read, so fetchDirectory looks it up first. Without a
// session clock the task gets no time-out.
std::shared_ptr<FileFetcher::RemoteReadTask> FileFetcher::registerReadTask(const std::string& path, bool showHidden) {
  if (remoteReadTasks_.count(path)) throw ReadError("Failed to registerReadTask, already have same read job");
  auto task = std::make_shared<RemoteReadTask>();
  task->showHidden = showHidden;
  remoteReadTasks_[path] = task;
  auto s = session_.lock();
  if (s && s->timers) {
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<RemoteReadTask> weak = task;
    // The task is held weakly, so the timer does not prolong a finished read. Removal compares the
    // task itself, so a late firing cannot end a newer read of the same path.
    task->timer = singleShot(*s->timers, kRemoteReadTimeoutMs, [this, alive, weak, path] {
      auto t = weak.lock();
      if (alive.expired() || !t) return;
      if (removeRemoteReadTask(path, t)) t->readResult.fail("Failed to read dir, timeout");
    });
  }
  return task;
}

// True goes to the one caller that really took the task out, and that caller must then settle
// readResult. Callers pass a shared_ptr of their own, because a reference into the map would
// dangle after the erase.
bool FileFetcher::removeRemoteReadTask(const std::string& path, const std::shared_ptr<RemoteReadTask>& task) {
  auto it = remoteReadTasks_.find(path);
  if (it == remoteReadTasks_.end() || it->second != task) return false;
  remoteReadTasks_.erase(it);
  task->timer.cancel();
  task->readDone.complete(Unit{});
  return true;
}

void FileFetcher::completeRemoteReadTask(const std::string& path, const FileDirectory& dir) {
  auto it = remoteReadTasks_.find(path);
  if (it == remoteReadTasks_.end()) return;
  auto task = it->second;
  if (removeRemoteReadTask(path, task)) task->readResult.complete(dir);
}

// Reads of one path with the same hidden-files choice share a request; a differing one waits its
// turn. While "/srv" is pending with showHidden false, another false read awaits the same
// readResult, but a true read awaits readDone, loops, finds the entry gone and registers its own
// request. A listing does not say which choice it answers, so two such requests must not overlap.
QCoro::Task<FileDirectory> FileFetcher::fetchDirectory(std::string path, bool isLocal, bool showHidden) {
  if (isLocal) {
    SessionCall c = callOf(session_);
    std::string text = co_await c.bind->sessionReadLocalDirSync(c.sessionId, path, showHidden);
    co_return FileDirectory::parse(text);
  }
  std::shared_ptr<bool> alive = alive_;
  const int generation = generation_;
  for (;;) {
    auto it = remoteReadTasks_.find(path);
    if (it == remoteReadTasks_.end()) {
      auto task = registerReadTask(path, showHidden);
      Completer<FileDirectory> result = task->readResult;
      try {
        co_await readRemoteDir_(path, showHidden);
      } catch (const std::exception& e) {
        // If the removal returns false, an answer, time-out or session change has already settled
        // the result, and the await below delivers that.
        if (*alive && removeRemoteReadTask(path, task)) result.fail(e.what());
      }
      co_return co_await result;
    }
    auto task = it->second;
    if (task->showHidden == showHidden) {
      Completer<FileDirectory> result = task->readResult;
      co_return co_await result;
    }
    Completer<Unit> done = task->readDone;
    co_await done;
    // A read that queued before a reconnect must not be sent in the new session.
    if (!*alive || generation_ != generation) throw ReadError(kSessionChanged);
  }
}

// The generation is raised before the tasks end, so waiters woken by readDone already see the new
// number. The loop walks a copy because removal erases from the map itself.
void FileFetcher::beginRemoteSession() {
  ++generation_;
  auto tasks = remoteReadTasks_;
  for (auto& [path, task] : tasks)
    if (removeRemoteReadTask(path, task)) task->readResult.fail(kSessionChanged);
}

// Unlike fetchDirectory, a second remote read of a pending path is refused, whatever its
// hidden-files choice.
QCoro::Task<std::vector<FileDirectory>> FileFetcher::readEmptyDirs(std::string path, bool isLocal, bool showHidden) {
  if (isLocal) {
    SessionCall c = callOf(session_);
    std::string text = co_await c.bind->sessionReadLocalEmptyDirsRecursiveSync(c.sessionId, path, showHidden);
    co_return directoriesFromJson(parseOutside(text, "empty directories"));
  }
  if (emptyDirsTasks_.count(path)) throw ReadError("Failed to registerReadEmptyDirsTask, already have same read job");
  SessionCall c = callOf(session_);
  // Registered before the request goes out, so that an answer racing the call's own
  // completion finds it.
  auto task = std::make_shared<EmptyDirsTask>();
  emptyDirsTasks_[path] = task;
  Completer<std::vector<FileDirectory>> result = task->result;
  std::shared_ptr<bool> alive = alive_;
  if (c.timers) {
    std::weak_ptr<bool> weakAlive = alive_;
    std::weak_ptr<EmptyDirsTask> weak = task;
    // Not cancelled by the answer; it removes only its own entry.
    singleShot(*c.timers, kEmptyDirsTimeoutMs, [this, weakAlive, weak, path] {
      auto t = weak.lock();
      if (weakAlive.expired() || !t) return;
      auto it = emptyDirsTasks_.find(path);
      if (it != emptyDirsTasks_.end() && it->second == t) emptyDirsTasks_.erase(it);
      t->result.fail("Failed to read empty dirs, timeout");
    }).release();
  }
  try {
    co_await c.bind->sessionReadRemoteEmptyDirsRecursiveSync(c.sessionId, path, showHidden);
  } catch (const std::exception& e) {
    if (*alive) {
      auto it = emptyDirsTasks_.find(path);
      if (it != emptyDirsTasks_.end() && it->second == task) emptyDirsTasks_.erase(it);
      result.fail(e.what());
    }
  }
  co_return co_await result;
}

// Here a local read is also answered later by an event, so both sides register a task. The job id
// is the key, and a job can have one such read pending at a time.
QCoro::Task<FileDirectory> FileFetcher::fetchDirectoryRecursiveToRemove(int32_t jobId, std::string path, bool isLocal) {
  if (recursiveReadTasks_.count(jobId))
    throw ReadError("Failed to registerRemoveTask, already have same ReadRecursive job");
  SessionCall c = callOf(session_);
  auto task = std::make_shared<RecursiveTask>();
  recursiveReadTasks_[jobId] = task;
  Completer<FileDirectory> result = task->result;
  std::shared_ptr<bool> alive = alive_;
  if (c.timers) {
    std::weak_ptr<bool> weakAlive = alive_;
    std::weak_ptr<RecursiveTask> weak = task;
    singleShot(*c.timers, kRecursiveReadTimeoutMs, [this, weakAlive, weak, jobId] {
      auto t = weak.lock();
      if (weakAlive.expired() || !t) return;
      auto it = recursiveReadTasks_.find(jobId);
      if (it != recursiveReadTasks_.end() && it->second == t) recursiveReadTasks_.erase(it);
      t->result.fail("Failed to read dir, timeout");
    }).release();
  }
  try {
    co_await c.bind->sessionReadDirToRemoveRecursive(c.sessionId, jobId, path, !isLocal, true);
  } catch (const std::exception& e) {
    if (*alive) {
      auto it = recursiveReadTasks_.find(jobId);
      if (it != recursiveReadTasks_.end() && it->second == task) recursiveReadTasks_.erase(it);
      result.fail(e.what());
    }
  }
  co_return co_await result;
}

// Listings with an id below 1 are matched by path, the others by job id. Text that does not parse
// is logged and leaves the pending read waiting.
void FileFetcher::tryCompleteTask(const std::optional<std::string>& value, const std::optional<std::string>& isLocal) {
  if (!value || !isLocal) return;
  try {
    FileDirectory dir = FileDirectory::parse(*value);
    if (dir.id < 1) {
      if (*isLocal != "false" || dir.path.empty()) return;
      if (remoteReadTasks_.count(dir.path)) {
        completeRemoteReadTask(dir.path, dir);
      } else if (isLikelyRemoteHomeResponse(dir.path)) {
        completeRemoteReadTask("", dir);
      }
      return;
    }
    auto it = recursiveReadTasks_.find(dir.id);
    if (it == recursiveReadTasks_.end()) return;
    auto task = it->second;
    recursiveReadTasks_.erase(it);
    task->result.complete(std::move(dir));
  } catch (const std::exception& e) {
    log(std::string("tryCompleteJob err: ") + e.what());
  }
}

// The reply is matched by the folder it names, so that must equal the requested path exactly.
void FileFetcher::tryCompleteEmptyDirsTask(const std::optional<std::string>& value,
                                           const std::optional<std::string>& isLocal) {
  if (!value || !isLocal) return;
  try {
    EmptyDirsReply reply = EmptyDirsReply::fromJson(parseOutside(*value, "empty directories"));
    auto it = emptyDirsTasks_.find(reply.path);
    if (it == emptyDirsTasks_.end()) return;
    auto task = it->second;
    emptyDirsTasks_.erase(it);
    task->result.complete(std::move(reply.emptyDirs));
  } catch (const std::exception& e) {
    log(std::string("tryCompleteJob err: ") + e.what());
  }
}

void FileFetcher::tryCompleteRecursiveTaskWithError(int64_t jobId, const std::string& error) {
  auto it = recursiveReadTasks_.find(jobId);
  if (it == recursiveReadTasks_.end()) return;
  auto task = it->second;
  recursiveReadTasks_.erase(it);
  task->result.fail(error);
}

// The error names no path, so it can be assigned just when a single read is pending; with two or
// more, none fails and the result is false.
bool FileFetcher::tryCompleteRemoteTaskWithError(const std::string& error) {
  if (remoteReadTasks_.size() != 1) return false;
  // The pair is copied because key and task must survive the erase in removeRemoteReadTask.
  auto [path, task] = *remoteReadTasks_.begin();
  if (!removeRemoteReadTask(path, task)) return false;
  task->readResult.fail(error);
  return true;
}

bool FileFetcher::isLikelyRemoteHomeResponse(const std::string& path) const {
  if (remoteReadTasks_.empty()) return true;
  return remoteReadTasks_.size() == 1 && remoteReadTasks_.count("") && !remoteReadTasks_.count(path);
}

}  // namespace korvane::file_model
