// The file model of a session: the two panes (this device and the peer), their directory
// reads and navigation, the job controller, and the queue that answers the core's
// overwrite questions one at a time.
#pragma once

#include <QUuid>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event_loop.hpp"
#include "common/observable.hpp"
#include "models/file_model/file_directory.hpp"
#include "models/file_model/file_fetcher.hpp"
#include "models/file_model/file_session.hpp"
#include "models/file_model/job_controller.hpp"
#include "models/file_model/path_util.hpp"

namespace korvane::file_model {

inline constexpr int64_t kPaneStartDelayMs = 100;
inline constexpr int64_t kPaneRetryDelayMs = 1000;

// One pane.
class FileController {
 public:
  FileController(bool isLocal, FileFetcher& fetcher, JobController& jobs, std::weak_ptr<FileSession> session,
                 std::function<DirectoryData()> otherSideDirectoryData);
  ~FileController();
  FileController(const FileController&) = delete;
  FileController& operator=(const FileController&) = delete;

  const bool isLocal;
  Rx<DirectoryOptions> options;
  Rx<FileDirectory> directory;
  RxList<std::string> history;
  Rx<SortBy> sortBy{SortBy::name};
  bool sortAscending = true;
  int64_t openSequence = 0;
  bool rememberRemoveForAll = false;

  SelectedItems& selectedItems();
  FileFetcher& fileFetcher() { return fetcher_; }
  JobController& jobController() { return jobs_; }
  std::optional<QUuid> getSessionID() const;
  DirectoryData getOtherSideDirectoryData() const { return otherSide_ ? otherSide_() : DirectoryData{}; }

  QCoro::Task<> onReady();
  QCoro::Task<> close();
  // "." refreshes, ".." goes to the parent; true when it succeeded or a later open of
  // this pane overtook it.
  QCoro::Task<bool> openDirectory(std::string path);
  QCoro::Task<bool> refresh();
  void goBack();
  void goToParentDirectory();
  void goToHomeDirectory();
  void toggleShowHidden();
  void changeSortStyle(SortBy sort, bool ascending = true);
  DirectoryData directoryData() const { return {directory.value(), options.value()}; }
  const std::string& homePath() const { return options.value().home; }
  // Whatever is given, the home is emptied (the peer names it again).
  void setHomePath(const std::string&);
  // The remote pane's part of a "file_dir" event: job listings and the peer's home.
  void initDirAndHome(const json& event);

  // ---- operations ----
  // Sends the selection (of this pane) into the target pane's folder: one row per entry
  // in one conflict batch, then the empty folders below sent folders.
  QCoro::Task<> sendFiles(SelectedItems& items, DirectoryData target);
  QCoro::Task<> createDir(std::string path);
  QCoro::Task<> createDirWithRemote(std::string path, bool isRemote);
  // What submitting the rename dialog with `name` does.
  enum class RenameCheck { close, alreadyExists, invalidFileName, invalidFolderName, send };
  RenameCheck checkRename(const Entry& entry, const std::string& name) const;
  QCoro::Task<> renameAction(Entry entry, bool isLocal);
  // Asks for and deletes every selected entry, one dialog at a time; then refreshes.
  QCoro::Task<> removeAction(SelectedItems& items);
  QCoro::Task<std::optional<bool>> showRemoveDialog(std::string title, std::string content, bool showCheckBox);
  QCoro::Task<> sendRemoveFile(std::string path, int32_t fileNum, int32_t jobId);
  QCoro::Task<> sendRemoveEmptyDir(std::string path, int32_t jobId);
  // Whether the peer's version is at least `version` (the core's version numbers).
  bool peerVersionAtLeast(const std::string& version) const;

  // The steps behind the navigation.
  QCoro::Task<bool> openDirectoryPath(std::string path, bool isBack);
  QCoro::Task<bool> goToParent();

 private:
  bool isWindows() const { return options.value().isWindows; }
  QCoro::Task<> removeEntry(Entry entry, bool selectionIsLocal);
  // A peer's listing keeps only entries named by one valid component.
  void dropInvalidNames(FileDirectory& dir) const;
  void log(const std::string& line) const { logLine(session_, line); }
  QCoro::Task<bool> openCandidates();
  // A wait on the session's clock that ends early, unfinished, when the pane goes.
  QCoro::Task<> sleep(int64_t ms);

  struct Sleep {
    Completer<Unit> done;
    Timer timer;
  };
  std::map<uint64_t, std::shared_ptr<Sleep>> sleeps_;
  uint64_t nextSleep_ = 0;
  FileFetcher& fetcher_;
  JobController& jobs_;
  std::weak_ptr<FileSession> session_;
  std::function<DirectoryData()> otherSide_;
  std::unique_ptr<SelectedItems> selected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FileModel;

enum class FileDialogType { overwrite };

// One overwrite question in the queue.
class FileDialogEvent : public BaseEvent<FileDialogType, json> {
 public:
  FileDialogEvent(json data, FileModel* model, std::weak_ptr<bool> modelAlive)
      : BaseEvent(FileDialogType::overwrite, std::move(data)), model_(model), alive_(std::move(modelAlive)) {}
  std::optional<Callback> findCallback(FileDialogType type) override;
  FileModel* model() const { return alive_.expired() ? nullptr : model_; }
  std::optional<bool> overrideConfirm;
  bool skip = false;

 private:
  FileModel* model_;
  std::weak_ptr<bool> alive_;
};

// The overwrite questions of a session, answered one after the other; a decision
// remembered for a conflict batch answers its later questions without a dialog.
class FileDialogEventLoop : public BaseEventLoop<FileDialogType, json> {
 public:
  explicit FileDialogEventLoop(PeriodicTimerStarter timers, std::weak_ptr<FileSession> session)
      : BaseEventLoop(std::move(timers)), session_(std::move(session)) {}
  std::optional<int64_t> currentBatchId;
  std::optional<bool> overrideConfirm;
  bool skip = false;

 protected:
  QCoro::Task<> onPreConsume(Event& event) override;
  QCoro::Task<> onEventsClear() override;

 private:
  std::weak_ptr<FileSession> session_;
};

class FileModel {
 public:
  // The session is held weakly; ids come from the instance's JobID (a process-wide one
  // when none is given).
  explicit FileModel(std::weak_ptr<FileSession> parent, JobID* jobIds = nullptr);
  ~FileModel();
  FileModel(const FileModel&) = delete;
  FileModel& operator=(const FileModel&) = delete;

  std::optional<QUuid> getSessionID() const;
  bool hasDialogManager() const;
  // The session (its window's hooks), while it is there.
  std::shared_ptr<FileSession> session() const { return session_.lock(); }
  FileFetcher& fileFetcher() { return fetcher_; }
  JobController& jobController() { return jobs_; }
  FileController& localController() { return *local_; }
  FileController& remoteController() { return *remote_; }
  FileDialogEventLoop& evtLoop() { return evtLoop_; }
  bool rememberOverwriteForAll = false;

  QCoro::Task<> onReady();
  QCoro::Task<> close();
  void receiveFileDir(const json& event);
  void receiveEmptyDirs(const json& event);
  QCoro::Task<> refreshAll();

  void handleJobError(const json& event);
  QCoro::Task<> postOverrideFileConfirm(json event);
  // decision: true overwrite, false cancel, none: skip when `skip`, else ask.
  QCoro::Task<> overrideFileConfirm(json event, std::optional<bool> decision, bool skip);
  // true OK (overwrite), false Cancel, none Skip (also no dialog or no button).
  QCoro::Task<std::optional<bool>> showFileConfirmDialog(std::string title, std::string content, bool showCheckBox,
                                                         bool identical);

 private:
  void log(const std::string& line) const { logLine(session_, line); }

  std::weak_ptr<FileSession> session_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  FileFetcher fetcher_;
  JobController jobs_;
  std::unique_ptr<FileController> local_;
  std::unique_ptr<FileController> remote_;
  FileDialogEventLoop evtLoop_;
};

}  // namespace korvane::file_model
