// The transfer and deletion jobs of a file-transfer session: the job table the page
// shows, ids from the core, the job events, status texts, a wait for one job's result,
// and the conflict batches whose overwrite questions get answered.
#pragma once

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/timer_service.hpp"
#include "models/file_model/file_directory.hpp"
#include "models/file_model/file_session.hpp"

namespace korvane::file_model {

enum class JobType { transfer, deleteFile, deleteDir };
enum class JobState { none, inProgress, done, error, paused };

// "Waiting", "Transfer file", "Finished", "Error", "" (untranslated).
std::string jobStateText(JobState s);

using Translate = std::function<QString(const QString&)>;

struct JobProgress {
  JobType type = JobType::transfer;
  JobState state = JobState::none;
  bool fileNumKnown = false;
  int32_t id = 0;
  int64_t fileNum = 0;
  double speed = 0;
  int64_t finishedSize = 0;
  int64_t totalSize = 0;
  int64_t numEntries = 0;
  bool isRemote = false;
  std::string path;
  std::string err;

  QString display(const Translate& tr = {}) const;
  // A finished row also takes its full size as finished here.
  QString getStatus(const Translate& tr = {});
  QString percentText() const;
};

// The rows with an id -> row map (the first row of an id) and row-level notices, so that
// a progress event costs one lookup and one row repaint.
class JobTable : public QObject {
  Q_OBJECT
 public:
  const std::vector<JobProgress>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  const JobProgress& at(std::size_t row) const { return rows_.at(row); }
  JobProgress& mutableAt(std::size_t row) { return rows_.at(row); }
  // The first row with the id, or -1.
  int indexOf(int64_t id) const;
  void append(JobProgress row);
  void removeAt(std::size_t row);
  void clear();
  // Tells the views that this row changed.
  void notifyRow(std::size_t row) { Q_EMIT rowChanged(static_cast<int>(row)); }

 Q_SIGNALS:
  void rowsAppended(int first, int last);
  void rowsRemoved(int first, int last);
  void rowChanged(int row);
  void tableReset();

 private:
  void rebuildIndex();
  std::vector<JobProgress> rows_;
  std::unordered_map<int64_t, std::size_t> index_;
};

// Job ids of one UI instance: the core's, or a local counter when the core gives none.
class JobID {
 public:
  int32_t next(const std::weak_ptr<FileSession>& session);
  int32_t fallbackCounter() const { return counter_; }

 private:
  int32_t counter_ = 0;
};

// The instance's ids when the session names none.
JobID& defaultJobIds();

inline constexpr int64_t kJobResultTimeoutMs = 5000;
inline constexpr int64_t kOneWayTipIntervalMs = 3000;

// A one-shot wait for the result event of one job.
class JobResultListener {
 public:
  explicit JobResultListener(std::weak_ptr<FileSession> session) : session_(std::move(session)) {}
  ~JobResultListener();
  // The next "job_done" or deletion "job_error" whose "id" is jobId; fails with "Already
  // start listen" while a wait is active and with "Time out" after 5 seconds.
  QCoro::Task<json> start(int64_t jobId);
  // Ends the wait with the event when the event is the awaited job's.
  void complete(const json& event);
  bool isActive() const { return pending_.has_value(); }

 private:
  std::weak_ptr<FileSession> session_;
  struct Wait {
    int64_t jobId;
    Completer<json> result;
    Timer timer;
  };
  std::optional<Wait> pending_;
};

// The integer in an event field given as decimal text (or as a JSON integer).
std::optional<int64_t> eventInt(const json& event, const char* key);
// The real number in an event field given as text (or as a JSON number); finite only.
std::optional<double> eventReal(const json& event, const char* key);
// The text of an event field; a number is given in its JSON form.
std::optional<std::string> eventText(const json& event, const char* key);

class JobController {
 public:
  explicit JobController(std::weak_ptr<FileSession> session, JobID* ids = nullptr);
  ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  JobTable& jobTable() { return table_; }
  JobResultListener& jobResultListener() { return listener_; }

  int32_t addTransferJob(const Entry& entry, bool isRemote);
  int32_t addDeleteFileJob(const Entry& entry, bool isRemote);
  int32_t addDeleteDirJob(const Entry& entry, bool isRemote, int64_t fileCount);
  int getJob(int64_t id) const { return table_.indexOf(id); }
  // A fresh id for a request without a row (folder creation, rename, a recursive read).
  int32_t nextJobId() { return ids_->next(session_); }
  void updateJobStatus(int64_t id, std::optional<int64_t> fileNum = std::nullopt,
                       std::optional<JobState> state = std::nullopt);
  QCoro::Task<> cancelJob(int32_t id);
  void resumeJob(int32_t id);

  // The job events. jobDone gives whether both panes should be re-read.
  QCoro::Task<bool> jobDone(json event);
  void jobError(const json& event);
  void tryUpdateJobProgress(const json& event);
  void updateFolderFiles(const json& event);
  QCoro::Task<> loadLastJob(json event);
  // A listing made for a job: its total size and number of entries.
  void updateReceiveDetails(const FileDirectory& dir);

  // Conflict batches.
  void registerTransferConflictBatch(const std::vector<int32_t>& ids);
  void unregisterTransferConflictJob(int64_t id);
  bool hasTransferConflictJob(int64_t id) const { return batches_.count(id) != 0; }
  std::optional<int64_t> transferConflictBatchId(int64_t id) const;
  // decision: true overwrite, none skip.
  void rememberTransferConflictBatch(int64_t id, std::optional<bool> decision);
  std::optional<bool> transferConflictRememberOverrideConfirm(std::optional<int64_t> batchId) const;
  QCoro::Task<> cancelTransferConflictBatch(int64_t id);
  std::optional<int64_t> rememberedBatchId() const { return rememberedBatchId_; }

  // The wall-clock time of the last one-way tip (creation at first).
  int64_t lastOneWayTipTime() const { return lastOneWayTipTime_; }

 private:
  int32_t appendRow(JobProgress row);
  // A row for one entry of a pane, with a fresh id.
  int32_t addEntryJob(JobType type, JobState state, const Entry& entry, bool isRemote);
  void log(const std::string& line) const { logLine(session_, line); }
  void clearRememberedIfOrphan(int64_t batch);

  std::weak_ptr<FileSession> session_;
  JobID* ids_;
  JobTable table_;
  JobResultListener listener_;
  int64_t nextTransferConflictBatchId_ = 1;
  std::map<int64_t, int64_t> batches_;
  std::optional<int64_t> rememberedBatchId_;
  std::optional<bool> rememberedOverrideConfirm_;
  int64_t lastOneWayTipTime_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane::file_model
