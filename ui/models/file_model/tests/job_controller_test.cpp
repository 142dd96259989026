// The job table of a file-transfer session: ids from the core, every job event with good
// and bad values, the deletion and skip rules, status texts, the one-way tip, the wait
// for one job's result, the last interrupted job, and real transfers and overwrite
// questions through the stand-in's job engine on temporary folders.
#include <QSignalSpy>

#include "file_session_fixture.hpp"

namespace korvane::testing {
namespace {

using file_model::Entry;
using file_model::JobController;
using file_model::JobProgress;
using file_model::JobState;
using file_model::JobType;

// The tests feed job events to a JobController at three levels. JobHandlers has no core and passes
// events built by ev straight to the handlers, so the row can be checked right after the call.
// JobSessionTest lets a running session produce the same events from real copies. The overwrite
// classes add the model's queue of questions, where the batch a job is registered in decides
// whether it is asked, answered from memory or ignored. Rows and batches are separate, so a job
// can be in a batch without having a row.
json ev(std::initializer_list<std::pair<const std::string, json>> kv) {
  json e = json::object();
  for (auto& [k, v] : kv) e[k] = v;
  return e;
}

// Turns the event loop but not the virtual clock, so the task must not depend on a timer. A task
// that threw reads as false here.
bool runBool(QCoro::Task<bool> t) {
  auto out = startTask(std::move(t));
  EXPECT_TRUE(pumpUntil([&] { return out->done; }));
  return out->value.value_or(false);
}

// A controller whose session has a clock and message boxes but no core: ids come from
// the local counter.
class JobHandlers : public ::testing::Test {
 protected:
  JobHandlers() {
    app();
    session->timers = &timers;
    session->log = &log;
    session->msgBox = [this](const std::string& t, const std::string& title, const std::string& text) {
      boxes.push_back(t + "|" + title + "|" + text);
    };
    jobs = std::make_unique<JobController>(session, &ids);
  }
  // Adds a row through the controller's own method for the type and returns its id. files matters
  // only for a folder deletion; transfers are added as coming from the peer and deletions as
  // local.
  int32_t addRow(JobType type, int64_t files = 0, int64_t size = 0) {
    Entry e{4, 0, "f", "/src/f", size};
    if (type == JobType::transfer) return jobs->addTransferJob(e, true);
    if (type == JobType::deleteFile) return jobs->addDeleteFileJob(e, false);
    return jobs->addDeleteDirJob(e, false, files);
  }
  // Looks the row up again on each call, because adding rows may move them. The id must have a
  // row.
  const JobProgress& row(int32_t id) { return jobs->jobTable().at(static_cast<std::size_t>(jobs->getJob(id))); }

  // The controller and the session point to these objects, so they are declared first and
  // destroyed last.
  VirtualTimerService timers;
  DebugLog log;
  std::shared_ptr<file_model::FileSession> session = std::make_shared<file_model::FileSession>();
  file_model::JobID ids;
  std::unique_ptr<JobController> jobs;
  std::vector<std::string> boxes;
};

TEST_F(JobHandlers, ProgressDoneAndErrorsOnRows) {
  DebugLog::Capture cap(log);
  int32_t t = addRow(JobType::transfer, 0, 100);
  EXPECT_EQ(t, 1);
  // Without a core the id comes from the local counter, which starts at 1, and the failure is
  // logged. The tests below rely on this when they write the id as "1".
  EXPECT_TRUE(cap.contains("Failed to get transfer job id: "));
  // Attached after the row was added, so only changes to it are counted.
  QSignalSpy changed(&jobs->jobTable(), &file_model::JobTable::rowChanged);
  jobs->tryUpdateJobProgress(ev({{"id", "1"}, {"file_num", "2"}, {"speed", "10.5"}, {"finished_size", "40"}}));
  EXPECT_EQ(row(t).fileNum, 2);
  EXPECT_DOUBLE_EQ(row(t).speed, 10.5);
  EXPECT_EQ(row(t).finishedSize, 40);
  EXPECT_TRUE(row(t).fileNumKnown);
  ASSERT_EQ(changed.count(), 1);
  // The signal carries the row's index, not the job's id: job 1 is at index 0. takeFirst also
  // empties the spy, so the later counts start from zero.
  EXPECT_EQ(changed.takeFirst().at(0).toInt(), 0);
  // Bad values: logged, nothing changes, nobody is told.
  const std::vector<json> bad = {
      ev({{"id", "x"}, {"file_num", "2"}, {"speed", "1"}, {"finished_size", "1"}}),
      ev({{"id", "1"}, {"file_num", "2.5"}, {"speed", "1"}, {"finished_size", "1"}}),
      ev({{"id", "1"}, {"file_num", "2"}, {"speed", "fast"}, {"finished_size", "1"}}),
      ev({{"id", "1"}, {"file_num", "2"}, {"speed", "nan"}, {"finished_size", "1"}}),
      ev({{"id", "1"}, {"file_num", "2"}, {"speed", "1"}}),
      ev({{"file_num", "2"}, {"speed", "1"}, {"finished_size", "1"}})};
  for (auto& b : bad) jobs->tryUpdateJobProgress(b);
  EXPECT_EQ(cap.matching("Failed to tryUpdateJobProgress, evt: ").size(), bad.size());
  // An event counts as a whole or not at all. The one with the speed "fast" had a usable
  // finished_size of 1, yet the row still shows 40.
  EXPECT_EQ(row(t).finishedSize, 40);
  EXPECT_EQ(changed.count(), 0);
  // Another id: no row is touched.
  jobs->tryUpdateJobProgress(ev({{"id", "9"}, {"file_num", "0"}, {"speed", "0"}, {"finished_size", "0"}}));
  EXPECT_EQ(changed.count(), 0);

  jobs->registerTransferConflictBatch({t});
  // The unreadable speed does not stop the job from ending; the speed becomes 0 in any case. The
  // end also takes the job out of its conflict batch.
  EXPECT_TRUE(runBool(jobs->jobDone(ev({{"id", "1"}, {"file_num", "3"}, {"speed", "x"}}))));
  EXPECT_EQ(row(t).state, JobState::done);
  EXPECT_EQ(row(t).fileNum, 3);
  EXPECT_EQ(row(t).speed, 0);
  EXPECT_FALSE(jobs->hasTransferConflictJob(t));
  // Done for ids without rows (a created folder, a rename) and for bad ids: re-read.
  jobs->registerTransferConflictBatch({50});
  // True asks the caller to read the folder again. That is needed for jobs without a row too, and
  // their batch entry must be removed just the same.
  EXPECT_TRUE(runBool(jobs->jobDone(ev({{"id", "50"}}))));
  EXPECT_FALSE(jobs->hasTransferConflictJob(50));
  EXPECT_TRUE(runBool(jobs->jobDone(ev({{"id", "abc"}}))));

  // Errors.
  int32_t skipped = addRow(JobType::transfer, 0, 500);
  // "skipped" arrives as an error but ends the row as done. finishedSize is raised to the full
  // 500, so the row does not stay at part of its progress.
  jobs->jobError(ev({{"id", std::to_string(skipped)}, {"err", "skipped"}, {"file_num", "4"}}));
  EXPECT_EQ(row(skipped).state, JobState::done);
  EXPECT_EQ(row(skipped).finishedSize, 500);
  EXPECT_EQ(row(skipped).fileNum, 4);
  EXPECT_EQ(row(skipped).display(), "Skipped");
  int32_t failed = addRow(JobType::transfer);
  // The bad file number is ignored and fileNum stays 0, but the error itself must still reach the
  // row.
  jobs->jobError(ev({{"id", std::to_string(failed)}, {"err", "disk full"}, {"file_num", "x"}}));
  EXPECT_EQ(row(failed).state, JobState::error);
  EXPECT_EQ(row(failed).err, "disk full");
  EXPECT_EQ(row(failed).fileNum, 0);
  // A row the user cancelled ignores a later error, silently.
  int32_t cancelled = addRow(JobType::transfer);
  // A cancelled row is kept as done with the text "cancel". That text is what must survive the
  // late error, and not even a log line may appear.
  jobs->updateJobStatus(cancelled, 2, JobState::done);
  EXPECT_EQ(row(cancelled).err, "cancel");
  cap.clear();
  jobs->jobError(ev({{"id", std::to_string(cancelled)}, {"err", "late"}}));
  EXPECT_EQ(row(cancelled).err, "cancel");
  EXPECT_TRUE(cap.lines().empty());
  // An id that cannot be read and an id without a row take different paths, as the two log texts
  // show.
  jobs->jobError(ev({{"id", "1.5"}, {"err", "e"}}));
  EXPECT_TRUE(cap.contains("Ignore job error with invalid id: "));
  jobs->jobError(ev({{"id", "900"}, {"err", "e"}}));
  EXPECT_TRUE(cap.contains("jobError "));
  jobs->resumeJob(901);
  EXPECT_TRUE(cap.contains("jobId 901 is not exists"));
}

TEST_F(JobHandlers, ADirectoryDeletionEndsAtItsLastFile) {
  // File numbers count from 0, so a folder of three files ends with number 2.
  int32_t d = addRow(JobType::deleteDir, 3);
  struct Step {
    const char* fileNum;
    bool result;
    JobState state;
  };
  // The last step repeats an earlier number after the end. The row stays done and keeps fileNum 2,
  // so a late event cannot reopen it.
  const std::vector<Step> steps = {{"0", false, JobState::none},
                                   {"1", false, JobState::none},
                                   {"2", true, JobState::done},
                                   {"1", true, JobState::done}};
  for (auto& s : steps) {
    SCOPED_TRACE(s.fileNum);
    EXPECT_EQ(runBool(jobs->jobDone(ev({{"id", std::to_string(d)}, {"file_num", s.fileNum}}))), s.result);
    EXPECT_EQ(row(d).state, s.state);
  }
  EXPECT_EQ(row(d).fileNum, 2);
  // A file number that is not an integer leaves the state as it is.
  int32_t d2 = addRow(JobType::deleteDir, 1);
  EXPECT_FALSE(runBool(jobs->jobDone(ev({{"id", std::to_string(d2)}, {"file_num", "x"}}))));
  EXPECT_EQ(row(d2).state, JobState::none);
  EXPECT_TRUE(runBool(jobs->jobDone(ev({{"id", std::to_string(d2)}}))));
  int32_t f = addRow(JobType::deleteFile);
  EXPECT_TRUE(runBool(jobs->jobDone(ev({{"id", std::to_string(f)}}))));
  EXPECT_EQ(row(f).state, JobState::done);
}

TEST_F(JobHandlers, FolderTotalsAndReceiveDetails) {
  DebugLog::Capture cap(log);
  int32_t t = addRow(JobType::transfer);
  // The info field is JSON inside a string, so it is parsed a second time, and its numbers are
  // real numbers, not text. The size 1234.9 is cut to 1234.
  jobs->updateFolderFiles(ev({{"info", json({{"id", t}, {"num_entries", 4}, {"total_size", 1234.9}}).dump()}}));
  EXPECT_EQ(row(t).numEntries, 4);
  EXPECT_EQ(row(t).totalSize, 1234);
  EXPECT_TRUE(cap.contains("update folder files: "));
  cap.clear();
  // Six bad texts: broken JSON, an id as text, a fractional count, a size as text, a size too
  // large for 64 bits, and an array. The event without info makes the seventh log line.
  for (std::string info : {"{", R"({"id":"1","num_entries":4,"total_size":1})", R"({"id":1,"num_entries":4.5,"total_size":1})",
                           R"({"id":1,"num_entries":4,"total_size":"1"})", R"({"id":1,"num_entries":4,"total_size":1e300})", "[]"})
    jobs->updateFolderFiles(ev({{"info", info}}));
  jobs->updateFolderFiles(ev({{"name", "update_folder_files"}}));
  EXPECT_EQ(cap.matching("Failed to updateFolderFiles, evt: ").size(), 7u);
  EXPECT_EQ(row(t).numEntries, 4);
  file_model::FileDirectory listing{t, "/src", {Entry{4, 0, "a", "", 10}, Entry{4, 0, "b/c", "", 5}}};
  // The totals are taken from the listing and replace the earlier ones: 10 + 5 = 15 bytes in 2
  // entries, where the row had 1234 and 4.
  jobs->updateReceiveDetails(listing);
  EXPECT_EQ(row(t).totalSize, 15);
  EXPECT_EQ(row(t).numEntries, 2);
  EXPECT_TRUE(cap.contains("update receive details: /src"));
}

TEST(JobStatus, TextsOfRows) {
  // The brackets make it visible whether a text went through the translator passed to display.
  auto tr = [](const QString& s) { return "<" + s + ">"; };
  struct Case {
    JobProgress row;
    QString status;
    QString percent;
  };
  auto make = [](JobType type, JobState state, bool known, int64_t fileNum, int64_t entries, int64_t finished,
                 int64_t total, std::string err = "") {
    JobProgress p;
    p.type = type;
    p.state = state;
    p.fileNumKnown = known;
    p.fileNum = fileNum;
    p.numEntries = entries;
    p.finishedSize = finished;
    p.totalSize = total;
    p.err = std::move(err);
    return p;
  };
  const int64_t MB = 1024 * 1024;
  // A known file number is an index from 0 and is shown plus one, capped at the number of entries:
  // 2 of 10 gives 3/10, and 20 of 3 gives 3/3. While it is not known it is shown as it stands, so
  // 3 gives 3/10.
  const std::vector<Case> cases = {
      // The two worked examples.
      {make(JobType::transfer, JobState::inProgress, true, 2, 10, MB, 5 * MB), "3/10 files, 1.00 MB / 5.00 MB", "20%"},
      {make(JobType::transfer, JobState::done, true, 9, 10, MB, 5 * MB), "Finished, 10/10 files, 5.00 MB", "100%"},
      // Waiting: the total size, no progress.
      {make(JobType::transfer, JobState::none, false, 0, 10, 0, 5 * MB), "0/10 files, 5.00 MB", "0%"},
      {make(JobType::transfer, JobState::paused, false, 3, 10, 0, 2048), "3/10 files, 2.00 KB", "0%"},
      {make(JobType::transfer, JobState::done, true, 0, 1, 0, 100, "cancel"), "Cancel, 1/1 files, 100.00 B", "100%"},
      {make(JobType::transfer, JobState::done, true, 0, 1, 0, 100, "skipped"), "Skipped, 1/1 files, 100.00 B", "100%"},
      {make(JobType::transfer, JobState::error, true, 20, 3, 1, 3, "x"), "Error, 3/3 files, 3.00 B", "33%"},
      {make(JobType::transfer, JobState::inProgress, false, 0, 0, 0, 0), "0/0 files", "0%"},
      {make(JobType::deleteFile, JobState::none, false, 0, 0, 0, 10), "Waiting", "0%"},
      {make(JobType::deleteFile, JobState::error, true, 0, 0, 0, 10, "cancel"), "Cancel", "0%"},
      {make(JobType::deleteDir, JobState::none, false, 0, 3, 0, 1024), "0/3 files, 1.00 KB", "0%"},
      {make(JobType::deleteDir, JobState::done, true, 2, 3, 0, 0), "Finished 3/3 files", "0%"},
      {make(JobType::deleteDir, JobState::error, true, 1, 3, 0, 0, "e"), "Error 2/3 files", "0%"},
  };
  for (auto c : cases) {
    QString percent = c.row.percentText();
    EXPECT_EQ(c.row.getStatus(), c.status);
    // Read once before getStatus and once after it, so a failure shows whether building the status
    // changed the percentage. 1 of 5 MB gives 20% and 1 of 3 bytes 33%; a finished transfer gives
    // 100% whatever was counted, and a total of 0 gives 0% without dividing.
    EXPECT_EQ(c.row.percentText(), c.percent) << c.status.toStdString() << " (before: " << percent.toStdString() << ")";
  }
  JobProgress p = make(JobType::transfer, JobState::done, true, 0, 1, 0, 1, "cancel");
  // The text in err wins over the state: the row is done but shows the cancellation.
  EXPECT_EQ(p.display(tr), "<Cancel>");
  EXPECT_EQ(make(JobType::transfer, JobState::inProgress, false, 0, 0, 0, 0).display(tr), "<Transfer file>");
  EXPECT_EQ(make(JobType::transfer, JobState::paused, false, 0, 0, 0, 0).display(tr), "");
}

TEST_F(JobHandlers, TheOneWayTipAtMostEveryThreeSecondsAndNotAtTheStart) {
  auto tip = [&] {
    // No row has the id 77, so the tip does not depend on a row being found.
    jobs->jobError(ev({{"id", "77"}, {"err", "one-way-file-transfer-tip"}}));
  };
  timers.advance(1000);
  tip();
  EXPECT_TRUE(boxes.empty());
  // The first interval is measured from the start: 1000 ms is too early, 1000 + 2001 = 3001 is
  // enough.
  timers.advance(2001);
  tip();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "custom-nocancel|Error|one-way-file-transfer-tip");
  // 2999 ms after the last tip is still too early; the 2 ms below bring it to 3001. The two
  // suppressed calls do not restart the interval, or the next tip would not appear.
  timers.advance(2999);
  tip();
  tip();
  EXPECT_EQ(boxes.size(), 1u);
  timers.advance(2);
  tip();
  EXPECT_EQ(boxes.size(), 2u);
  // Without a dialog manager, nothing is shown.
  session->msgBox = nullptr;
  // Far beyond the three seconds, so only the missing hook can be the reason that nothing is
  // shown.
  timers.advance(10000);
  tip();
  EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(JobHandlers, TheResultWaitTakesOnlyItsOwnJob) {
  auto& l = jobs->jobResultListener();
  int32_t del = addRow(JobType::deleteFile);
  auto first = startTask(l.start(del));
  // Only one wait can run at a time. The second start fails at once with an exception, which
  // startTask stores as text, and the first wait goes on undisturbed.
  auto second = startTask(l.start(del));
  EXPECT_TRUE(second->done);
  EXPECT_EQ(second->error, "Already start listen");
  // Another job's result does not end the wait.
  int32_t other = addRow(JobType::transfer);
  runBool(jobs->jobDone(ev({{"id", std::to_string(other)}})));
  EXPECT_FALSE(first->done);
  jobs->jobError(ev({{"id", std::to_string(del)}, {"err", "denied"}}));
  ASSERT_TRUE(first->done);
  // The wait returns the event itself, so an error also counts as a result. The caller has to look
  // at "err" to tell them apart.
  EXPECT_EQ((*first->value)["err"], "denied");
  EXPECT_FALSE(l.isActive());
  auto third = startTask(l.start(del));
  // The limit is 5000 ms: 4999 leaves the wait open and one more ends it with an exception.
  timers.advance(4999);
  EXPECT_FALSE(third->done);
  timers.advance(1);
  ASSERT_TRUE(third->done);
  EXPECT_EQ(third->error, "Time out");
  // No timer is left over, neither from the wait that got its result nor from the one that timed
  // out.
  EXPECT_EQ(timers.activeCount(), 0u);
  // complete without a wait does nothing.
  l.complete(ev({{"id", "1"}}));
}

TEST_F(JobHandlers, ConflictBatches) {
  // An empty list uses up no batch id, so the next two batches get 1 and 2.
  jobs->registerTransferConflictBatch({});
  jobs->registerTransferConflictBatch({1, 2, 3});
  jobs->registerTransferConflictBatch({4});
  EXPECT_EQ(jobs->transferConflictBatchId(1), 1);
  EXPECT_EQ(jobs->transferConflictBatchId(4), 2);
  EXPECT_EQ(jobs->transferConflictBatchId(5), std::nullopt);
  // The argument is a job id, while the getter below takes a batch id. Job 2 is in batch 1, so
  // batch 1 has the decision and batch 2 has none.
  jobs->rememberTransferConflictBatch(2, true);
  EXPECT_EQ(jobs->transferConflictRememberOverrideConfirm(1), true);
  EXPECT_EQ(jobs->transferConflictRememberOverrideConfirm(2), std::nullopt);
  jobs->unregisterTransferConflictJob(1);
  jobs->unregisterTransferConflictJob(2);
  // The decision lives as long as its batch has a job: 1 and 2 have left, but 3 may still ask.
  // When 3 leaves, the decision goes too.
  EXPECT_EQ(jobs->rememberedBatchId(), 1);
  jobs->unregisterTransferConflictJob(3);
  EXPECT_EQ(jobs->rememberedBatchId(), std::nullopt);
  EXPECT_EQ(jobs->transferConflictRememberOverrideConfirm(1), std::nullopt);
}

class JobSessionTest : public FileSessionTest {};

TEST_F(JobSessionTest, IdsComeFromTheCoreOrTheLocalCounter) {
  open();
  // This counter object is a temporary one, and the next id comes from another object. That b is a
  // + 1 shows that the count is kept in the core and not in JobID.
  int32_t a = file_model::JobID().next(session_);
  int32_t b = ids_.next(session_);
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(ids_.fallbackCounter(), 0);
  // The old model and stream are shut down before open replaces the session, so no event of the
  // first session reaches the second model.
  model_.reset();
  stream_->cancel();
  // The answer cannot be read as a number, so the local counter takes over from 1, and each
  // attempt is logged.
  open({}, {{"main_get_common_sync", {{"value", "not a number"}}}});
  DebugLog::Capture cap(log_);
  EXPECT_EQ(ids_.next(session_), 1);
  EXPECT_EQ(ids_.next(session_), 2);
  EXPECT_EQ(cap.matching("Failed to get transfer job id: ").size(), 2u);
}

TEST_F(JobSessionTest, ATransferRowFollowsTheRealCopy) {
  std::string data(40000, '\0');
  // 7 and 256 have no common factor, so the bytes run through all 256 values, zero and those above
  // 127 included.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write_file(remote_ / "big.bin", data);
  open({{"chunk", 4096}});
  auto& jobs = model_->jobController();
  Entry e{4, 0, "big.bin", (remote_ / "big.bin").string(), static_cast<int64_t>(data.size())};
  QSignalSpy changed(&jobs.jobTable(), &file_model::JobTable::rowChanged);
  // Both spies are attached before the row is added. A reset count of 0 at the end therefore also
  // shows that adding a row does not reset the table.
  QSignalSpy reset(&jobs.jobTable(), &file_model::JobTable::tableReset);
  int32_t id = jobs.addTransferJob(e, true);
  // The job joins a batch before it is sent, because a question about a job outside a batch is
  // ignored.
  jobs.registerTransferConflictBatch({id});
  detachAwait(core_->ffiBind().sessionSendFiles(sid_, id, e.path, (local_ / "big.bin").string(), 0, false, true, false));
  ASSERT_TRUE(settle([&] { return refreshes_ > 0; }));
  const JobProgress& r = jobs.jobTable().at(0);
  EXPECT_EQ(r.state, JobState::done);
  EXPECT_EQ(r.finishedSize, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(r.fileNumKnown);
  EXPECT_FALSE(jobs.hasTransferConflictJob(id));
  EXPECT_EQ(read_file(local_ / "big.bin"), data);
  EXPECT_EQ(r.numEntries, 1);
  // One notice for the file count, one per progress event and one for the end, each for
  // that row only.
  EXPECT_EQ(count("update_folder_files"), 1);
  EXPECT_EQ(changed.count(), count("job_progress") + 2);
  for (auto& args : changed) EXPECT_EQ(args.at(0).toInt(), 0);
  EXPECT_EQ(reset.count(), 0);
}

TEST_F(JobSessionTest, TheLastInterruptedJobIsOfferedPausedOrStartedAtOnce) {
  write_file(remote_ / "f.txt", "payload");
  open();
  auto& jobs = model_->jobController();
  // Builds an offer from good defaults, and extra replaces or adds single fields. The offer
  // travels as JSON text inside the event's value field.
  auto value = [&](json extra) {
    json v = {{"remote", (remote_ / "f.txt").string()}, {"to", (local_ / "f.txt").string()}, {"show_hidden", false},
              {"file_num", 0}, {"is_remote", true}};
    for (auto& [k, x] : extra.items()) v[k] = x;
    return ev({{"name", "load_last_job"}, {"value", v.dump()}});
  };
  DebugLog::Capture cap(log_);
  // Without auto_start the offered id is not used for the row. The job gets an id of its own, and
  // session_add_job must carry that same id so that later events find the row.
  ASSERT_TRUE(driveVoid(jobs.loadLastJob(value({{"id", 5}})))->done);
  ASSERT_EQ(jobs.jobTable().size(), 1u);
  const JobProgress& paused = jobs.jobTable().at(0);
  EXPECT_EQ(paused.state, JobState::paused);
  EXPECT_EQ(paused.path, (remote_ / "f.txt").string());
  EXPECT_TRUE(paused.isRemote);
  EXPECT_TRUE(jobs.hasTransferConflictJob(paused.id));
  EXPECT_TRUE(cap.contains("load last job: "));
  auto added = callsOf("session_add_job");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["args"]["to"], (local_ / "f.txt").string());
  EXPECT_EQ(added[0]["args"]["actId"], paused.id);
  EXPECT_EQ(added[0]["args"]["isRemote"], true);
  // The job is known to the core but must not run until resumeJob is called.
  EXPECT_EQ(calls("session_resume_job"), 0);
  // Started from the page later.
  jobs.resumeJob(paused.id);
  ASSERT_TRUE(settle([&] { return jobs.jobTable().at(0).state == JobState::done; }));
  EXPECT_EQ(read_file(local_ / "f.txt"), "payload");

  // With "auto_start" and an integer id: at once, without a row.
  fs::remove(local_ / "f.txt");
  ASSERT_TRUE(driveVoid(jobs.loadLastJob(value({{"id", 42}, {"auto_start", true}})))->done);
  EXPECT_EQ(jobs.jobTable().size(), 1u);
  EXPECT_EQ(callsOf("session_resume_job").back()["args"]["actId"], 42);
  // Job 42 has no row, yet its end still asks for a refresh, so both counters reach 2.
  ASSERT_TRUE(settle([&] { return count("job_done") == 2 && refreshes_ == 2; }));
  EXPECT_EQ(read_file(local_ / "f.txt"), "payload");

  // An id that is not an integer of at least 0 gets a new one and a paused row.
  for (json bad : {json(-3), json("7"), json(1.5), json(int64_t(1) << 40)}) {
    ASSERT_TRUE(driveVoid(jobs.loadLastJob(value({{"id", bad}, {"auto_start", true}})))->done);
    EXPECT_EQ(jobs.jobTable().rows().back().state, JobState::paused) << bad.dump();
  }
  EXPECT_EQ(jobs.jobTable().size(), 5u);
  // Malformed offers are logged and add nothing.
  cap.clear();
  // Broken JSON, no value at all, and three fields of the wrong type. Neither "0" nor "true" as
  // text is accepted for a number or a bool.
  for (json bad : {ev({{"value", "{"}}), ev({{"name", "load_last_job"}}), value({{"remote", 3}}), value({{"file_num", "0"}}),
                   value({{"is_remote", "true"}})})
    ASSERT_TRUE(driveVoid(jobs.loadLastJob(bad))->done);
  EXPECT_EQ(cap.matching("Failed to loadLastJob: ").size(), 5u);
  EXPECT_EQ(jobs.jobTable().size(), 5u);
}

// Three files that all exist at the target, sent as three jobs of one send action.
class OverwriteTest : public FileSessionTest {
 protected:
  std::vector<int32_t> sendThree() {
    for (auto n : {"a", "b", "c"}) {
      write_file(remote_ / n, std::string("new ") + n);
      write_file(local_ / n, std::string("old ") + n);
    }
    open();
    auto& jobs = model_->jobController();
    std::vector<int32_t> ids;
    for (auto n : {"a", "b", "c"}) {
      // The size 5 fits the content, for example "new a". The old text is just as long, so the two
      // files differ in content and not in size.
      Entry e{4, 0, n, (remote_ / n).string(), 5};
      ids.push_back(jobs.addTransferJob(e, true));
    }
    // Registering and starting the question loop both come before the sends, so that the first
    // question already finds its batch and a running loop.
    jobs.registerTransferConflictBatch(ids);
    detach(model_->onReady());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const char* n = i == 0 ? "a" : i == 1 ? "b" : "c";
      detachAwait(core_->ffiBind().sessionSendFiles(sid_, ids[i], (remote_ / n).string(), (local_ / n).string(), 0, false,
                                                    true, false));
    }
    return ids;
  }
  bool allRows(JobState s) {
    // True for an empty table as well, so this is meaningful only after sendThree has added its
    // rows.
    for (auto& r : model_->jobController().jobTable().rows())
      if (r.state != s) return false;
    return true;
  }
};

TEST_F(OverwriteTest, OkForAllConflictsAnswersTheOthersWithoutDialogs) {
  sendThree();
  ASSERT_TRUE(settle([&] { return !open_.empty(); }));
  EXPECT_EQ(dialogs_[0].title, "Overwrite");
  EXPECT_TRUE(dialogs_[0].showCheckBox);
  EXPECT_FALSE(dialogs_[0].identical);
  answerDialog(true, true);
  // Three answers reach the core from one dialog: the first from the user, the other two from the
  // decision remembered for the batch.
  ASSERT_TRUE(settle([&] { return allRows(JobState::done) && calls("session_set_confirm_override_file") == 3; }));
  EXPECT_EQ(dialogs_.size(), 1u);
  for (auto& c : callsOf("session_set_confirm_override_file")) {
    EXPECT_EQ(c["args"]["needOverride"], true);
    EXPECT_EQ(c["args"]["remember"], true);
    EXPECT_EQ(c["args"]["isUpload"], false);
  }
  for (auto n : {"a", "b", "c"}) EXPECT_EQ(read_file(local_ / n), std::string("new ") + n);
}

TEST_F(OverwriteTest, SkipForAllConflictsKeepsTheTargets) {
  sendThree();
  ASSERT_TRUE(settle([&] { return !open_.empty(); }));
  // nullopt means skip, not cancel: the jobs are still answered, with needOverride false, and
  // their rows end as done while the old files stay.
  answerDialog(std::nullopt, true);
  ASSERT_TRUE(settle([&] { return allRows(JobState::done) && calls("session_set_confirm_override_file") == 3; }));
  EXPECT_EQ(dialogs_.size(), 1u);
  for (auto& c : callsOf("session_set_confirm_override_file")) EXPECT_EQ(c["args"]["needOverride"], false);
  for (auto n : {"a", "b", "c"}) EXPECT_EQ(read_file(local_ / n), std::string("old ") + n);
}

TEST_F(OverwriteTest, CancelEndsTheWholeSendAction) {
  auto ids = sendThree();
  ASSERT_TRUE(settle([&] { return !open_.empty(); }));
  DebugLog::Capture cap(log_);
  // false cancels every job of the batch, even though the box is not ticked. The core gets three
  // cancel requests and no answer to any question.
  answerDialog(false, false);
  ASSERT_TRUE(settle([&] { return calls("session_cancel_job") == 3; }));
  // Gives a late question or answer time to appear, since the checks below are about things that
  // must not happen.
  pump(50);
  EXPECT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(calls("session_set_confirm_override_file"), 0);
  for (auto& r : model_->jobController().jobTable().rows()) {
    EXPECT_EQ(r.display(), "Cancel");
    EXPECT_FALSE(model_->jobController().hasTransferConflictJob(r.id));
  }
  for (auto n : {"a", "b", "c"}) EXPECT_EQ(read_file(local_ / n), std::string("old ") + n);
}

// Questions built by hand, so that their order is fixed; the core's reactions are held.
class OverwriteOrderTest : public FileSessionTest {
 protected:
  void SetUp() override {
    FileSessionTest::SetUp();
    open();
    // Switched off after open, so the core's reactions to these made-up ids are held and cannot
    // disturb the questions. The loop must be polling before a test asks.
    routing_ = false;
    detach(model_->onReady());
    settle([&] { return model_->evtLoop().polling(); });
  }
  // Posts a question straight to the model. The id needs a batch but no row, and all values are
  // text, as in the core's events.
  void ask(int id, int fileNum = 0) {
    detach(model_->postOverrideFileConfirm(ev({{"name", "override_file_confirm"}, {"id", std::to_string(id)},
                                               {"file_num", std::to_string(fileNum)}, {"read_path", "/r/" + std::to_string(id)},
                                               {"is_upload", "true"}, {"is_identical", "true"}})));
  }
  std::vector<std::pair<int, bool>> answers() {
    std::vector<std::pair<int, bool>> out;
    for (auto& c : callsOf("session_set_confirm_override_file"))
      out.push_back({c["args"]["actId"].get<int>(), c["args"]["remember"].get<bool>()});
    return out;
  }
};

TEST_F(OverwriteOrderTest, AnotherBatchInBetweenGetsItsOwnDialog) {
  auto& jobs = model_->jobController();
  jobs.registerTransferConflictBatch({101, 102});
  jobs.registerTransferConflictBatch({201});
  ask(101);
  ask(201);
  // 102 belongs to the first batch but waits behind 201, so the decision for batch one has to
  // outlast a dialog of another batch.
  ask(102);
  ASSERT_TRUE(settle([&] { return open_.size() == 1; }));
  EXPECT_EQ(dialogs_[0].content, "/r/101");
  EXPECT_TRUE(dialogs_[0].identical);
  answerDialog(true, true);
  ASSERT_TRUE(settle([&] { return open_.size() == 1; }));
  EXPECT_EQ(dialogs_[1].content, "/r/201");
  answerDialog(true, false);
  // The first batch's remembered decision answers its last question.
  ASSERT_TRUE(settle([&] { return answers().size() == 3; }));
  EXPECT_EQ(dialogs_.size(), 2u);
  // 102 is answered from memory: it overwrites like 101, but its answer carries remember false.
  EXPECT_EQ(answers(), (std::vector<std::pair<int, bool>>{{101, true}, {201, false}, {102, false}}));
  EXPECT_EQ(callsOf("session_set_confirm_override_file")[2]["args"]["needOverride"], true);
  EXPECT_EQ(callsOf("session_set_confirm_override_file")[0]["args"]["isUpload"], true);

  // Ticked in the second dialog: that batch is remembered, the first one asks again.
  jobs.registerTransferConflictBatch({301, 302});
  jobs.registerTransferConflictBatch({401});
  ask(301);
  ask(401);
  ask(302);
  ASSERT_TRUE(settle([&] { return open_.size() == 1; }));
  answerDialog(true, true);
  ASSERT_TRUE(settle([&] { return open_.size() == 1; }));
  // Only one batch is remembered at a time. The tick for 401 replaces the decision kept for 301,
  // so 302 finds nothing and opens a dialog of its own.
  answerDialog(std::nullopt, true);
  ASSERT_TRUE(settle([&] { return open_.size() == 1; }));
  EXPECT_EQ(dialogs_.back().content, "/r/302");
  answerDialog(true, false);
  // Three answers from the first half and three from this one; a count of 3 here would be met too
  // early.
  ASSERT_TRUE(settle([&] { return answers().size() == 6; }));
}

TEST_F(OverwriteOrderTest, QuestionsOutsideABatchAreNeverAnswered) {
  DebugLog::Capture cap(log_);
  ask(999);
  detach(model_->postOverrideFileConfirm(ev({{"id", "abc"}})));
  // No settling is needed: both events are turned away when posted, before they reach the queue.
  EXPECT_EQ(cap.matching("Ignore stale override confirm event: ").size(), 2u);
  // A job that leaves its batch while its question waits in the queue.
  model_->jobController().registerTransferConflictBatch({7});
  ask(7);
  // The question was accepted while job 7 was in a batch and is checked again when the loop takes
  // it out. By then the batch is gone, hence the null in the log line.
  model_->jobController().unregisterTransferConflictJob(7);
  settle([&] { return cap.contains("Ignore override confirm for inactive job: "); });
  EXPECT_TRUE(cap.contains("FileDialogEventLoop: consuming<jobId: 7 batchId: null overrideConfirm: null, skip: false>"));
  // One cancelled while its dialog is open: the answer is dropped.
  model_->jobController().registerTransferConflictBatch({8});
  ask(8);
  ASSERT_TRUE(settle([&] { return open_.size() == 1; }));
  // The third check comes after the dialog closes. The user's OK must not be sent for a job that
  // was taken out while the dialog was open.
  model_->jobController().unregisterTransferConflictJob(8);
  answerDialog(true, false);
  ASSERT_TRUE(settle([&] { return cap.contains("Ignore override confirm result for inactive job: "); }));
  pump(20);
  EXPECT_EQ(calls("session_set_confirm_override_file"), 0);
  // A session without a dialog manager skips.
  session_->showOverwriteDialog = nullptr;
  model_->jobController().registerTransferConflictBatch({9});
  ask(9);
  ASSERT_TRUE(settle([&] { return calls("session_set_confirm_override_file") == 1; }));
  // The count of 1 shows that none of the earlier questions was answered. Without a dialog the
  // answer is to skip, so the existing file is kept.
  EXPECT_EQ(callsOf("session_set_confirm_override_file")[0]["args"]["needOverride"], false);
}

}  // namespace
}  // namespace korvane::testing
