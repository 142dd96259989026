/*
 * Keeps the rows for transfers and deletions and moves them between states as the user acts or
 * session events arrive. JobController takes an id from JobID and appends a JobProgress to
 * JobTable; the event handlers then find the row by id, change it in place and call notifyRow.
 * jobDone and jobError also feed JobResultListener, on which a coroutine can wait for one job's
 * result. Conflict batches live in a map beside the table, so a job can be in a batch without
 * having a row. loadLastJob and cancelTransferConflictBatch copy alive_ before awaiting, to learn
 * whether the controller still exists.
 */
#include "models/file_model/job_controller.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/helpers.hpp"
#include "models/file_model/session_call.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane::file_model {
namespace {

// Without a translator the text comes back unchanged, so a default Translate still gives readable
// status texts.
QString tr(const Translate& t, const char* text) {
  QString s = QString::fromUtf8(text);
  return t ? t(s) : s;
}

// Takes a whole decimal string or nothing: "12x", " 12", "" and numbers beyond 64 bits give
// nullopt. from_chars refuses a leading plus, so one is stepped over first and "+5" gives 5.
std::optional<int64_t> parseInt(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

// Narrows without wrapping: 2147483648 gives nullopt instead of a negative number. An empty input
// passes through, so the result of parseInt can be handed in directly.
std::optional<int32_t> asI32(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  const int64_t x = *v;
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(x);
}

}  // namespace

// Missing keys, events that are not objects, fractions, booleans and unreadable text all give
// nullopt, so callers have one failure case to handle.
std::optional<int64_t> eventInt(const json& event, const char* key) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find(key);
  if (it == event.end()) return std::nullopt;
  if (it->is_string()) return parseInt(it->get<std::string>());
  // is_number_integer is also true for unsigned values, so these are tested first; one above the
  // int64_t maximum is refused because the cast would not keep its value.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<double> eventReal(const json& event, const char* key) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find(key);
  if (it == event.end()) return std::nullopt;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    // The number must use up the whole text, so "1.5MB" is refused rather than read as 1.5.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars accepts "inf" and "nan" as numbers, so text can still bring in a value that is not
  // finite.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A null counts as missing. A nested object comes back as its JSON text, so updateFolderFiles and
// loadLastJob can parse a payload sent as a string or as plain JSON.
std::optional<std::string> eventText(const json& event, const char* key) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string jobStateText(JobState s) {
  switch (s) {
    case JobState::none: return "Waiting";
    case JobState::inProgress: return "Transfer file";
    case JobState::done: return "Finished";
    case JobState::error: return "Error";
    // A paused row has no text; display then returns an empty QString without calling the
    // translator.
    case JobState::paused: return "";
  }
  return "";
}

// err can replace the state text. For a transfer this happens once the row is done, while a
// deleteFile row marked "cancel" reads "Cancel" in whatever state it is, including the error state
// that updateJobStatus sets by default.
QString JobProgress::display(const Translate& t) const {
  if (type == JobType::transfer && state == JobState::done) {
    if (err == "cancel") return tr(t, "Cancel");
    if (err == "skipped") return tr(t, "Skipped");
  }
  if (type == JobType::deleteFile && err == "cancel") return tr(t, "Cancel");
  std::string s = jobStateText(state);
  return s.empty() ? QString() : tr(t, s.c_str());
}

// Works from sizes, not file counts. 5 of 8 bytes gives 0.625, then 62.5, which llround takes away
// from zero to "63%". A total below 1 gives "0%" and avoids dividing by zero.
QString JobProgress::percentText() const {
  double fraction = totalSize < 1 ? 0.0 : static_cast<double>(finishedSize) / static_cast<double>(totalSize);
  return QString::number(static_cast<long long>(std::llround(fraction * 100))) + "%";
}

// Calling this on a done row writes finishedSize, so percentText gives 100% afterwards if the
// total is at least 1.
QString JobProgress::getStatus(const Translate& t) {
  // Once an event has set it, fileNum is a zero-based index, so one is added: index 2 of 10
  // entries shows "3/10 files". Until then the stored value is shown as it is.
  int64_t c = fileNumKnown ? fileNum + 1 : fileNum;
  int64_t count = 0;
  if (state == JobState::done) {
    count = numEntries;
    finishedSize = totalSize;
  } else {
    // The cap keeps the count from passing the total, for instance when an event arrives while
    // numEntries is still 0.
    count = std::min(c, numEntries);
  }
  QString files = QString::number(count) + "/" + QString::number(numEntries) + " files";
  QString total = totalSize >= 1 ? readableFileSize(static_cast<double>(totalSize)) : QString();
  QString progress = finishedSize >= 1 && totalSize >= 1
                         ? readableFileSize(static_cast<double>(finishedSize)) + " / " +
                               readableFileSize(static_cast<double>(totalSize))
                         : QString();
  QString out;
  // The separator goes in when something precedes the part, so a row with no state text starts
  // straight with the file count.
  auto append = [&out](const QString& part, const char* sep) {
    if (!out.isEmpty()) out += sep;
    out += part;
  };
  switch (type) {
    case JobType::deleteFile: return display(t);
    case JobType::deleteDir:
      if (state == JobState::done || state == JobState::error) out = display(t);
      append(files, " ");
      if (!total.isEmpty()) append(total, ", ");
      return out;
    case JobType::transfer:
      // A waiting or running transfer shows no state text. While it runs, the sizes read finished
      // / total; in the other states the total stands alone.
      if (state != JobState::inProgress && state != JobState::none) out = display(t);
      append(files, ", ");
      if (!total.isEmpty() && state != JobState::inProgress) append(total, ", ");
      if (!progress.isEmpty() && state == JobState::inProgress) append(progress, ", ");
      return out;
  }
  return out;
}

int JobTable::indexOf(int64_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? -1 : static_cast<int>(it->second);
}

void JobTable::append(JobProgress row) {
  // The size before push_back is the index of the new row. emplace leaves an existing entry alone,
  // so a repeated id keeps pointing to its first row.
  index_.emplace(row.id, rows_.size());
  rows_.push_back(std::move(row));
  int r = static_cast<int>(rows_.size()) - 1;
  Q_EMIT rowsAppended(r, r);
}

// row must be below size(), since erase does not check it. Later rows move up by one place, so the
// map is rebuilt before the signal lets a view look up an id.
void JobTable::removeAt(std::size_t row) {
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
  rebuildIndex();
  Q_EMIT rowsRemoved(static_cast<int>(row), static_cast<int>(row));
}

void JobTable::clear() {
  rows_.clear();
  index_.clear();
  Q_EMIT tableReset();
}

// Runs front to back with emplace, so among rows sharing an id the first one wins, as in append.
void JobTable::rebuildIndex() {
  index_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].id, i);
}

// Asks the core synchronously and takes its answer if it is a whole number from 0 to 2147483647. A
// missing session, an exception or any other text is logged, and the local counter supplies the
// id, starting at 1.
int32_t JobID::next(const std::weak_ptr<FileSession>& session) {
  std::string error;
  try {
    auto s = session.lock();
    if (!s || !s->core) throw ReadError("The session is gone");
    std::string text = s->core->ffiBind().mainGetCommonSync("transfer-job-id");
    if (auto v = asI32(parseInt(text)); v && *v >= 0) return *v;
    error = "not a job id: " + text.substr(0, 32);
  } catch (const std::exception& e) {
    error = e.what();
  }
  logLine(session, "Failed to get transfer job id: " + error);
  return ++counter_;
}

// Created on the first call and shared by all controllers that were given no JobID, so their
// fallback ids come from one counter.
JobID& defaultJobIds() {
  static JobID ids;
  return ids;
}

// The wait is moved out and pending_ emptied before fail, so code resumed by the failure finds no
// active wait.
JobResultListener::~JobResultListener() {
  if (pending_) {
    auto wait = std::move(*pending_);
    pending_.reset();
    wait.result.fail("Time out");
  }
}

QCoro::Task<json> JobResultListener::start(int64_t jobId) {
  // In a coroutine this exception travels in the returned task, so the caller meets it when
  // awaiting and not at the call itself.
  if (pending_) throw ReadError("Already start listen");
  pending_.emplace(Wait{jobId, Completer<json>{}, Timer{}});
  // The coroutine awaits its own copy because complete empties pending_ before it delivers the
  // event.
  Completer<json> result = pending_->result;
  auto s = session_.lock();
  // Without a session or its timers no timeout is armed, and the wait then lasts until complete or
  // the destructor ends it.
  if (s && s->timers) {
    pending_->timer = singleShot(*s->timers, kJobResultTimeoutMs, [this, result]() mutable {
      if (pending_ && !pending_->result.isDone()) pending_.reset();
      result.fail("Time out");
    });
  }
  // Dropped before suspending, since a strong reference kept in the coroutine frame would hold the
  // session alive for the whole wait.
  s.reset();
  co_return co_await result;
}

void JobResultListener::complete(const json& event) {
  // An event without a readable id gives nullopt, which is unequal to any jobId, so it leaves the
  // wait running.
  if (!pending_ || eventInt(event, "id") != pending_->jobId) return;
  auto wait = std::move(*pending_);
  // Emptied before the result is delivered, so the resumed waiter can call start again at once
  // without meeting "Already start listen".
  pending_.reset();
  wait.timer.cancel();
  wait.result.complete(event);
}

// listener_ is built from the member session_, which is declared earlier and so already filled;
// the parameter has been moved from by then.
JobController::JobController(std::weak_ptr<FileSession> session, JobID* ids)
    : session_(std::move(session)), ids_(ids ? ids : &defaultJobIds()), listener_(session_) {
  auto s = session_.lock();
  // Counting from creation means that a one-way tip arriving within the first 3000 ms is held back
  // too.
  lastOneWayTipTime_ = s && s->timers ? s->timers->wallMs() : 0;
}

// Suspended coroutines keep their own copy of the pointer, so they can still read this flag after
// the members are gone.
JobController::~JobController() { *alive_ = false; }

int32_t JobController::appendRow(JobProgress row) {
  table_.append(std::move(row));
  return table_.rows().back().id;
}

// numEntries starts at 0 here; updateFolderFiles or updateReceiveDetails fills it in when a
// listing for the job arrives.
int32_t JobController::addEntryJob(JobType type, JobState state, const Entry& entry, bool isRemote) {
  JobProgress r;
  r.type = type;
  r.id = ids_->next(session_);
  r.path = entry.path;
  r.totalSize = entry.size;
  r.state = state;
  r.isRemote = isRemote;
  return appendRow(std::move(r));
}

int32_t JobController::addTransferJob(const Entry& entry, bool isRemote) {
  return addEntryJob(JobType::transfer, JobState::inProgress, entry, isRemote);
}

int32_t JobController::addDeleteFileJob(const Entry& entry, bool isRemote) {
  return addEntryJob(JobType::deleteFile, JobState::none, entry, isRemote);
}

// fileCount matters beyond display: jobDone compares the reported file index with it to recognise
// the last file.
int32_t JobController::addDeleteDirJob(const Entry& entry, bool isRemote, int64_t fileCount) {
  JobProgress r;
  r.type = JobType::deleteDir;
  r.id = ids_->next(session_);
  r.path = entry.path;
  r.totalSize = entry.size;
  r.numEntries = fileCount;
  r.state = JobState::none;
  r.isRemote = isRemote;
  return appendRow(std::move(r));
}

// err becomes "cancel" whatever state is passed, and without a state the row goes to error.
// Passing JobState::done makes jobError ignore later errors for the job.
void JobController::updateJobStatus(int64_t id, std::optional<int64_t> fileNum, std::optional<JobState> state) {
  int i = table_.indexOf(id);
  if (i < 0) return;
  JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
  r.fileNumKnown = true;
  if (fileNum) r.fileNum = *fileNum;
  r.err = "cancel";
  r.state = state.value_or(JobState::error);
  table_.notifyRow(static_cast<std::size_t>(i));
}

// The job leaves its conflict batch before the core is asked, so that holds even when the call
// fails. The row is not changed here.
QCoro::Task<> JobController::cancelJob(int32_t id) {
  unregisterTransferConflictJob(id);
  try {
    SessionCall c = callOf(session_);
    co_await c.bind->sessionCancelJob(c.sessionId, id);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    logLine(session_, "Failed to cancel job " + std::to_string(id) + ": " + e.what());
  }
}

void JobController::resumeJob(int32_t id) {
  int i = table_.indexOf(id);
  if (i < 0) {
    log("jobId " + std::to_string(id) + " is not exists");
    return;
  }
  JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
  try {
    SessionCall c = callOf(session_);
    // The reply is not awaited; the row turns inProgress as soon as the request has been issued.
    detachAwait(c.bind->sessionResumeJob(c.sessionId, r.id, r.isRemote), nullptr, "session_resume_job");
  } catch (const std::exception& e) {
    log(std::string("Failed to resume job: ") + e.what());
  }
  r.state = JobState::inProgress;
  table_.notifyRow(static_cast<std::size_t>(i));
}

QCoro::Task<bool> JobController::jobDone(json event) {
  // Must come before the row lookup: a resumed waiter can change the table, which would make an
  // index or reference taken earlier wrong.
  listener_.complete(event);
  int64_t id = eventInt(event, "id").value_or(-1);
  int i = table_.indexOf(id);
  // Requests made with nextJobId have no row, yet their completion still asks for both panes to be
  // re-read.
  if (i < 0) {
    unregisterTransferConflictJob(id);
    co_return true;
  }
  JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
  r.fileNumKnown = true;
  switch (r.type) {
    case JobType::deleteFile: r.state = JobState::done; break;
    case JobType::deleteDir: {
      // A missing file_num counts as index 0, an unreadable one changes nothing, and one below the
      // stored index is ignored. With 3 entries, indexes 0 and 1 leave the state alone and index 2
      // makes the row done; an empty folder is done at index 0.
      std::optional<int64_t> n = event.contains("file_num") ? eventInt(event, "file_num") : std::optional<int64_t>(0);
      if (n) {
        if (*n < r.fileNum) co_return true;
        r.fileNum = *n;
        if (*n >= r.numEntries - 1) r.state = JobState::done;
      }
      break;
    }
    case JobType::transfer: {
      // A missing file_num resets the index to 0, while an unreadable one keeps the previous
      // index.
      if (!event.contains("file_num")) r.fileNum = 0;
      else if (auto n = eventInt(event, "file_num")) r.fileNum = *n;
      r.speed = eventReal(event, "speed").value_or(0);
      r.state = JobState::done;
      break;
    }
  }
  table_.notifyRow(static_cast<std::size_t>(i));
  bool finished = r.state == JobState::done || r.state == JobState::error;
  // A folder deletion reports once per file, so re-reading the panes waits until its row is done.
  bool result = r.type != JobType::deleteDir || r.state == JobState::done;
  if (finished) unregisterTransferConflictJob(id);
  co_return result;
}

void JobController::jobError(const json& event) {
  std::string e = eventText(event, "err").value_or("");
  auto id = eventInt(event, "id");
  if (!id) {
    // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw and cut
    // the handler short.
    log("Ignore job error with invalid id: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  int i = table_.indexOf(*id);
  if (i < 0) {
    unregisterTransferConflictJob(*id);
  } else {
    JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
    // A row already ended by the user keeps its "Cancel" text when the core reports an error for
    // the same job afterwards.
    if (r.state == JobState::done && r.err == "cancel") return;
    r.state = JobState::error;
    r.err = e;
    r.fileNumKnown = true;
    auto fileNum = eventInt(event, "file_num");
    switch (r.type) {
      case JobType::transfer:
        if (fileNum) r.fileNum = *fileNum;
        // Skipping counts as a normal end: the row becomes done with its full size finished, and
        // display shows "Skipped" because err keeps the word.
        if (e == "skipped") {
          r.state = JobState::done;
          r.finishedSize = r.totalSize;
        }
        break;
      case JobType::deleteDir:
        listener_.complete(event);
        if (fileNum) r.fileNum = *fileNum;
        break;
      case JobType::deleteFile: listener_.complete(event); break;
    }
    // The listener may have resumed a deletion that changed the table.
    i = table_.indexOf(*id);
    if (i >= 0) table_.notifyRow(static_cast<std::size_t>(i));
    unregisterTransferConflictJob(*id);
  }
  if (e == "one-way-file-transfer-tip") {
    auto s = session_.lock();
    int64_t now = s && s->timers ? s->timers->wallMs() : 0;
    // Several files can fail for this same reason, so the message box appears again after more
    // than 3000 ms; the time is stored when a box is shown, not for suppressed tips.
    if (s && s->msgBox && now - lastOneWayTipTime_ > kOneWayTipIntervalMs) {
      lastOneWayTipTime_ = now;
      s->msgBox("custom-nocancel", "Error", "one-way-file-transfer-tip");
    }
  }
  log("jobError " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// All four fields must be readable before anything is written, so a damaged event cannot leave a
// row half updated. An unknown id is dropped without a log line.
void JobController::tryUpdateJobProgress(const json& event) {
  auto id = eventInt(event, "id");
  auto fileNum = eventInt(event, "file_num");
  auto speed = eventReal(event, "speed");
  auto finished = eventInt(event, "finished_size");
  if (!id || !fileNum || !speed || !finished) {
    log("Failed to tryUpdateJobProgress, evt: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  int i = table_.indexOf(*id);
  if (i < 0) return;
  JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
  r.fileNum = *fileNum;
  r.speed = *speed;
  r.finishedSize = *finished;
  r.fileNumKnown = true;
  table_.notifyRow(static_cast<std::size_t>(i));
}

void JobController::updateFolderFiles(const json& event) {
  json info;
  try {
    auto text = eventText(event, "info");
    if (!text) throw MalformedRecord("no \"info\"");
    info = json::parse(*text);
    if (!info.is_object()) throw MalformedRecord("not an object");
  } catch (const std::exception&) {
    log("Failed to updateFolderFiles, evt: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  auto id = info.find("id");
  auto num = info.find("num_entries");
  auto total = info.find("total_size");
  // total_size may be a fraction, so it is read as a double. The bound of 9.0e18 lies below the
  // int64_t maximum of about 9.22e18, which keeps the later cast defined.
  if (id == info.end() || !id->is_number_integer() || num == info.end() || !num->is_number_integer() ||
      total == info.end() || !total->is_number() || !std::isfinite(total->get<double>()) ||
      std::fabs(total->get<double>()) > 9.0e18) {
    log("Failed to updateFolderFiles, evt: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  int i = table_.indexOf(id->get<int64_t>());
  if (i >= 0) {
    JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
    r.numEntries = num->get<int64_t>();
    r.totalSize = static_cast<int64_t>(total->get<double>());
    table_.notifyRow(static_cast<std::size_t>(i));
  }
  log("update folder files: " + info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Restores one stored transfer. Every required field is checked before any row or batch is
// created, so a malformed record leaves only log lines behind.
QCoro::Task<> JobController::loadLastJob(json event) {
  log("load last job: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  json v;
  try {
    auto text = eventText(event, "value");
    if (!text) throw MalformedRecord("no \"value\"");
    v = json::parse(*text);
    // Takes a json type test as a member pointer, so a missing field and one of the wrong type end
    // in the same exception naming the key.
    auto need = [&](const char* k, bool (json::*is)() const noexcept) {
      auto it = v.find(k);
      if (!v.is_object() || it == v.end() || !((*it).*is)()) throw MalformedRecord(std::string("\"") + k + "\"");
    };
    need("remote", &json::is_string);
    need("to", &json::is_string);
    need("show_hidden", &json::is_boolean);
    need("file_num", &json::is_number_integer);
    need("is_remote", &json::is_boolean);
    if (!asI32(v["file_num"].get<int64_t>())) throw MalformedRecord("\"file_num\" out of range");
  } catch (const std::exception& e) {
    log(std::string("Failed to loadLastJob: ") + e.what());
    co_return;
  }
  std::shared_ptr<bool> alive = alive_;
  const bool isRemote = v["is_remote"].get<bool>();
  const std::string remote = v["remote"].get<std::string>();
  const std::string to = v["to"].get<std::string>();
  // path is the source and other the destination: a remote job reads from "remote" and writes to
  // "to", a local one the reverse.
  const std::string path = isRemote ? remote : to;
  const std::string other = isRemote ? to : remote;
  const int32_t fileNum = static_cast<int32_t>(v["file_num"].get<int64_t>());
  const bool showHidden = v["show_hidden"].get<bool>();
  bool autoStart = v.contains("auto_start") && v["auto_start"].is_boolean() && v["auto_start"].get<bool>();
  std::optional<int32_t> given;
  if (v.contains("id") && v["id"].is_number_integer()) {
    auto g = asI32(v["id"].get<int64_t>());
    if (g && *g >= 0) given = g;
  }
  // Starting at once needs both auto_start and a usable id from the record. With auto_start but an
  // id of -1, the job gets a fresh id and a paused row instead.
  const bool startNow = autoStart && given.has_value();
  const int32_t id = startNow ? *given : ids_->next(session_);
  // A job started at once gets no row here; a paused one does, and resumeJob can later find it by
  // id.
  if (!startNow) {
    JobProgress r;
    r.type = JobType::transfer;
    r.path = path;
    r.id = id;
    r.isRemote = isRemote;
    r.fileNum = fileNum;
    r.state = JobState::paused;
    table_.append(std::move(r));
  }
  // Registered before the first await, so a conflict question that arrives while the job is being
  // added already finds its batch.
  registerTransferConflictBatch({id});
  try {
    SessionCall c = callOf(session_);
    co_await c.bind->sessionAddJob(c.sessionId, id, path, other, fileNum, showHidden, isRemote);
    if (!*alive) co_return;
    if (startNow) {
      // The session may have ended during the previous await, so the call data is fetched anew.
      SessionCall c2 = callOf(session_);
      co_await c2.bind->sessionResumeJob(c2.sessionId, id, isRemote);
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (*alive) log(std::string("Failed to loadLastJob: ") + e.what());
  }
}

// Replaces the totals instead of adding to them, so a repeated listing for the same job does not
// count twice.
void JobController::updateReceiveDetails(const FileDirectory& dir) {
  int i = table_.indexOf(dir.id);
  if (i < 0) return;
  JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
  int64_t total = 0;
  for (const auto& e : dir.entries) total += e.size;
  r.totalSize = total;
  r.numEntries = static_cast<int64_t>(dir.entries.size());
  log("update receive details: " + dir.path);
  table_.notifyRow(static_cast<std::size_t>(i));
}

// Gives all the ids one new batch number, so an answer remembered for one job applies to the
// others. An empty list uses up no number.
void JobController::registerTransferConflictBatch(const std::vector<int32_t>& ids) {
  if (ids.empty()) return;
  int64_t batch = nextTransferConflictBatchId_++;
  for (int32_t id : ids) {
    auto it = batches_.find(id);
    std::optional<int64_t> old = it == batches_.end() ? std::nullopt : std::optional<int64_t>(it->second);
    batches_[id] = batch;
    // Runs after the new number is stored, so the moved job no longer counts for its old batch. If
    // job 7 was alone in batch 1 and moves to batch 2, an answer remembered for batch 1 is
    // dropped.
    if (old) clearRememberedIfOrphan(*old);
  }
}

// Keeps the remembered answer while at least one job still belongs to its batch, and does nothing
// for a batch that is not the remembered one.
void JobController::clearRememberedIfOrphan(int64_t batch) {
  if (rememberedBatchId_ != batch) return;
  for (auto& [job, b] : batches_)
    if (b == batch) return;
  rememberedBatchId_.reset();
  rememberedOverrideConfirm_.reset();
}

void JobController::unregisterTransferConflictJob(int64_t id) {
  auto it = batches_.find(id);
  if (it == batches_.end()) return;
  int64_t batch = it->second;
  batches_.erase(it);
  clearRememberedIfOrphan(batch);
}

std::optional<int64_t> JobController::transferConflictBatchId(int64_t id) const {
  auto it = batches_.find(id);
  if (it == batches_.end()) return std::nullopt;
  return it->second;
}

// Holds one answer at a time, so a new one replaces that of another batch. For a job without a
// batch the remembered id becomes empty, and lookups then find nothing.
void JobController::rememberTransferConflictBatch(int64_t id, std::optional<bool> decision) {
  rememberedBatchId_ = transferConflictBatchId(id);
  rememberedOverrideConfirm_ = decision;
}

// nullopt can mean a remembered skip or no remembered answer; comparing the batch with
// rememberedBatchId tells them apart.
std::optional<bool> JobController::transferConflictRememberOverrideConfirm(std::optional<int64_t> batchId) const {
  if (!batchId || batchId != rememberedBatchId_) return std::nullopt;
  return rememberedOverrideConfirm_;
}

// Ends all jobs that share a batch with id, or just id when it has none. Work on rows and batches
// is finished before the first await, so events arriving in between see the final state.
QCoro::Task<> JobController::cancelTransferConflictBatch(int64_t id) {
  std::vector<int64_t> jobs;
  if (auto batch = transferConflictBatchId(id)) {
    for (auto& [job, b] : batches_)
      if (b == *batch) jobs.push_back(job);
  } else {
    jobs.push_back(id);
  }
  // The ids were copied into jobs first because this erases entries from the map they came from.
  for (int64_t job : jobs) unregisterTransferConflictJob(job);
  for (int64_t job : jobs) {
    int i = table_.indexOf(job);
    if (i < 0) continue;
    JobProgress& r = table_.mutableAt(static_cast<std::size_t>(i));
    // A finished job keeps its result text instead of turning into "Cancel".
    if (r.state == JobState::done) continue;
    r.state = JobState::done;
    r.err = "cancel";
    r.fileNumKnown = true;
    table_.notifyRow(static_cast<std::size_t>(i));
  }
  std::shared_ptr<bool> alive = alive_;
  for (int64_t job : jobs) {
    try {
      auto jid = asI32(job);
      if (!jid) throw ReadError("not a job id");
      SessionCall c = callOf(session_);
      co_await c.bind->sessionCancelJob(c.sessionId, *jid);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // A failed call is logged and the loop goes on, so one failure does not keep the remaining
      // jobs from being cancelled; log needs a living controller, hence the check.
      if (!*alive) co_return;
      log("Failed to cancel transfer job " + std::to_string(job) + " in conflict batch: " + e.what());
    }
    if (!*alive) co_return;
  }
}

}  // namespace korvane::file_model
