// Directory reads of a file-transfer session: this side's through the core at once, the
// peer's through requests whose answers arrive later as session events. Remote reads
// are keyed by path (one request per path and hidden-files choice), empty-directory
// reads by path and recursive reads for deletion by job id; each has its time-out.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/timer_service.hpp"
#include "models/file_model/file_directory.hpp"
#include "models/file_model/file_session.hpp"

namespace korvane::file_model {

inline constexpr int64_t kRemoteReadTimeoutMs = 30000;
inline constexpr int64_t kEmptyDirsTimeoutMs = 2000;
inline constexpr int64_t kRecursiveReadTimeoutMs = 2000;
inline constexpr const char* kSessionChanged = "Remote directory read cancelled because the session changed";

class FileFetcher {
 public:
  // Issues one remote listing request (session_read_remote_dir by default).
  using ReadRemoteDir = std::function<QCoro::Task<>(const std::string& path, bool includeHidden)>;

  explicit FileFetcher(std::weak_ptr<FileSession> session);
  ~FileFetcher();
  FileFetcher(const FileFetcher&) = delete;
  FileFetcher& operator=(const FileFetcher&) = delete;

  QCoro::Task<FileDirectory> fetchDirectory(std::string path, bool isLocal, bool showHidden);
  bool hasPendingRemoteRead(const std::string& path) const { return remoteReadTasks_.count(path) != 0; }
  // A new connection: pending remote reads fail; the others are left.
  void beginRemoteSession();
  QCoro::Task<std::vector<FileDirectory>> readEmptyDirs(std::string path, bool isLocal, bool showHidden);
  QCoro::Task<FileDirectory> fetchDirectoryRecursiveToRemove(int32_t jobId, std::string path, bool isLocal);

  // The answers, as the events carry them ("value" and "is_local" texts).
  void tryCompleteTask(const std::optional<std::string>& value, const std::optional<std::string>& isLocal);
  void tryCompleteEmptyDirsTask(const std::optional<std::string>& value, const std::optional<std::string>& isLocal);
  void tryCompleteRecursiveTaskWithError(int64_t jobId, const std::string& error);
  // Fails the remote plain read when it is the only one pending.
  bool tryCompleteRemoteTaskWithError(const std::string& error);
  // The home rule: nothing pending, or only the read of the empty path and none for path.
  bool isLikelyRemoteHomeResponse(const std::string& path) const;

  int remoteSessionGeneration() const { return generation_; }
  std::size_t pendingRemoteReads() const { return remoteReadTasks_.size(); }
  std::size_t pendingEmptyDirsReads() const { return emptyDirsTasks_.size(); }
  std::size_t pendingRecursiveReads() const { return recursiveReadTasks_.size(); }
  void setReadRemoteDir(ReadRemoteDir fn) { readRemoteDir_ = std::move(fn); }

 private:
  struct RemoteReadTask {
    bool showHidden = false;
    Completer<FileDirectory> readResult;
    Completer<Unit> readDone;
    Timer timer;
  };
  struct EmptyDirsTask {
    Completer<std::vector<FileDirectory>> result;
    Timer timer;
  };
  struct RecursiveTask {
    Completer<FileDirectory> result;
    Timer timer;
  };

  std::shared_ptr<RemoteReadTask> registerReadTask(const std::string& path, bool showHidden);
  bool removeRemoteReadTask(const std::string& path, const std::shared_ptr<RemoteReadTask>& task);
  void completeRemoteReadTask(const std::string& path, const FileDirectory& dir);
  void log(const std::string& line) const { logLine(session_, line); }

  std::weak_ptr<FileSession> session_;
  ReadRemoteDir readRemoteDir_;
  std::map<std::string, std::shared_ptr<RemoteReadTask>> remoteReadTasks_;
  std::map<std::string, std::shared_ptr<EmptyDirsTask>> emptyDirsTasks_;
  std::map<int64_t, std::shared_ptr<RecursiveTask>> recursiveReadTasks_;
  int generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane::file_model
