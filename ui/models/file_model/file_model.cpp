/*
 * Runs the two panes of a file-transfer session and the queue that settles overwrite conflicts. A
 * FileController opens directories through the shared FileFetcher, then filters, formats and sorts
 * the listing and publishes it in its observables. Session events enter through FileModel, which
 * passes listings and errors to the remote pane, the fetcher and the job controller. Overwrite
 * questions go through FileDialogEventLoop, which carries a decision from one event of a batch to
 * the next and has overrideFileConfirm ask or answer. The pane or model may be destroyed during a
 * suspension, so coroutines copy alive_ first and test it before using members again.
 */
#include "models/file_model/file_model.hpp"

#include <algorithm>

#include "common/tasks.hpp"
#include "models/file_model/session_call.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane::file_model {
namespace {

TimerService* timersOf(const std::weak_ptr<FileSession>& session) {
  auto s = session.lock();
  return s ? s->timers : nullptr;
}

// Without a session clock the loop gets a starter that never ticks and whose stop function does
// nothing, so the event loop can be built all the same.
PeriodicTimerStarter loopTimers(const std::weak_ptr<FileSession>& session) {
  TimerService* t = timersOf(session);
  if (t) return periodicTimers(*t);
  return [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); };
}

// co_await of a sleep on the session's clock; false when the session has no clock.
bool canSleep(const std::weak_ptr<FileSession>& session) { return timersOf(session) != nullptr; }

std::string optionalText(const std::optional<bool>& v) {
  if (!v) return "null";
  return *v ? "true" : "false";
}

std::string optionalText(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }

}  // namespace

// ---- FileController ----

FileController::FileController(bool local, FileFetcher& fetcher, JobController& jobs,
                               std::weak_ptr<FileSession> session, std::function<DirectoryData()> otherSide)
    : isLocal(local), fetcher_(fetcher), jobs_(jobs), session_(std::move(session)), otherSide_(std::move(otherSide)) {}

FileController::~FileController() {
  *alive_ = false;
  // A pane start waiting on the clock resumes, finds the pane gone and ends.
  auto sleeps = std::move(sleeps_);
  // A moved-from map is left in an unspecified state, so it is emptied explicitly before waiters
  // resume.
  sleeps_.clear();
  for (auto& [key, s] : sleeps) {
    s->timer.cancel();
    s->done.complete(Unit{});
  }
}

// Suspends for ms on the session's clock and returns at once without one, so callers that rely on
// the delay test canSleep first. The pending sleep is kept in sleeps_ so that the destructor can
// end it early; after the await no member is touched.
QCoro::Task<> FileController::sleep(int64_t ms) {
  TimerService* timers = timersOf(session_);
  if (!timers) co_return;
  auto s = std::make_shared<Sleep>();
  const uint64_t key = ++nextSleep_;
  sleeps_[key] = s;
  std::weak_ptr<bool> alive = alive_;
  s->timer = singleShot(*timers, ms, [this, alive, key] {
    if (alive.expired()) return;
    auto it = sleeps_.find(key);
    if (it == sleeps_.end()) return;
    // This copy keeps the Sleep alive past the erase, until its waiter has been completed.
    auto done = it->second;
    sleeps_.erase(it);
    done->done.complete(Unit{});
  });
  Completer<Unit> done = s->done;
  co_await done;
}

// The selection is created on first use; openDirectoryPath reconciles it just when it exists.
SelectedItems& FileController::selectedItems() {
  if (!selected_) selected_ = std::make_unique<SelectedItems>(isLocal);
  return *selected_;
}

std::optional<QUuid> FileController::getSessionID() const {
  auto s = session_.lock();
  if (!s) return std::nullopt;
  return s->sessionId;
}

// Removes entries whose names PathUtil rejects for the peer's platform, because format joins each
// name to the listing's path. Local listings are left as they are.
void FileController::dropInvalidNames(FileDirectory& dir) const {
  if (isLocal) return;
  const bool windows = isWindows();
  auto bad = [&](const Entry& e) {
    // A drive of a Windows peer's drive list is named "C:".
    if (windows && e.isDrive() && e.name.size() == 2 && e.name[1] == ':' && std::isalpha(static_cast<unsigned char>(e.name[0])))
      return false;
    return !PathUtil::validPeerName(e.name, windows);
  };
  dir.entries.erase(std::remove_if(dir.entries.begin(), dir.entries.end(), [&](const Entry& e) {
                      if (!bad(e)) return false;
                      // Dumping the name as JSON escapes control characters, and the replace
                      // handler keeps invalid UTF-8 from throwing inside the predicate.
                      log("Ignore entry with invalid name: " + json(e.name).dump(-1, ' ', false, json::error_handler_t::replace));
                      return true;
                    }),
                    dir.entries.end());
}

// Opens a path and publishes its listing; the newest call wins. False means the read failed, while
// true also covers a call that was superseded or whose pane is gone, so callers do not try another
// path for it. With isBack the history stays untouched.
QCoro::Task<bool> FileController::openDirectoryPath(std::string path, bool isBack) {
  std::shared_ptr<bool> alive = alive_;
  if (!isBack) {
    // The directory being left is recorded, not the target, and a repeat of the last entry is not
    // added. This happens before the read, so a failed open leaves the shown path in the history;
    // goBack skips it.
    const std::string& shown = directory.value().path;
    if (history.empty() || history.items().back() != shown) history.add(shown);
  }
  const bool showHidden = options.value().showHidden;
  const bool windows = options.value().isWindows;
  path = PathUtil::windowsOpenForm(std::move(path), windows);
  // Each open takes the next number. If open 4 is still reading when open 5 starts, 4 finds
  // openSequence at 5 on its return and drops its listing, however late it arrives.
  const int64_t sequence = ++openSequence;
  FileDirectory dir;
  try {
    // Named first: no temporary lives across the suspension.
    auto read = fetcher_.fetchDirectory(path, isLocal, showHidden);
    dir = co_await read;
  } catch (const Cancelled&) {
    // Cancellation must reach the awaiting caller and not be reported as a directory that failed
    // to open.
    throw;
  } catch (const std::exception& e) {
    if (!*alive) co_return true;
    if (openSequence != sequence) co_return true;
    log("Failed to openDirectory " + path + ": " + e.what());
    co_return false;
  }
  if (!*alive || openSequence != sequence) co_return true;
  if (dir.id < 1) dropInvalidNames(dir);
  dir.format(windows, sortBy.value(), sortAscending);
  // Done after format, since reconcile matches by the full paths that format fills in, and before
  // the new listing is published and dir is moved away.
  if (selected_) selected_->reconcile(dir.entries);
  directory.update([&](FileDirectory& d) { d = std::move(dir); });
  co_return true;
}

QCoro::Task<bool> FileController::openDirectory(std::string path) {
  if (path == ".") {
    auto t = refresh();
    co_return co_await t;
  }
  if (path == "..") {
    auto t = goToParent();
    co_return co_await t;
  }
  auto t = openDirectoryPath(std::move(path), false);
  co_return co_await t;
}

// Passes isBack as true so that reading the same directory again adds no history entry.
QCoro::Task<bool> FileController::refresh() {
  auto t = openDirectoryPath(directory.value().path, true);
  co_return co_await t;
}

QCoro::Task<bool> FileController::goToParent() {
  const std::string& shown = directory.value().path;
  std::string parent = PathUtil::dirname(shown, isWindows());
  // Where dirname returns the path unchanged, a Windows pane goes up to "/"; elsewhere the same
  // directory is opened again.
  if (parent == shown && isWindows()) parent = "/";
  auto t = openDirectoryPath(parent, false);
  co_return co_await t;
}

void FileController::goToParentDirectory() { detachAwait(goToParent(), nullptr, "goToParentDirectory"); }

// Takes entries off the end until one differs from the shown path. With "/a" shown and a history
// of "/b", "/a", it drops "/a", then removes and opens "/b". An empty entry is removed and ends
// the search without opening anything.
void FileController::goBack() {
  while (!history.empty()) {
    std::string last = history.items().back();
    history.removeAt(history.size() - 1);
    if (last.empty()) return;
    if (last == directory.value().path) continue;
    detachAwait(openDirectoryPath(last, true), nullptr, "goBack");
    return;
  }
}

void FileController::goToHomeDirectory() {
  if (isLocal) {
    detachAwait(openDirectoryPath(options.value().home, false), nullptr, "goToHomeDirectory");
    return;
  }
  // Clearing home lets initDirAndHome store it anew: the read of "" is answered with the peer's
  // real path, which is accepted as home while the option is empty.
  options.update([](DirectoryOptions& o) { o.home.clear(); });
  detachAwait(openDirectoryPath("", false), nullptr, "goToHomeDirectory");
}

void FileController::toggleShowHidden() {
  // Changed before the refresh, because openDirectoryPath reads the option when it runs.
  options.update([](DirectoryOptions& o) { o.showHidden = !o.showHidden; });
  detachAwait(refresh(), nullptr, "toggleShowHidden");
}

// The choice is stored for later listings, and the shown one is sorted in place without another
// read.
void FileController::changeSortStyle(SortBy sort, bool ascending) {
  sortBy.set(sort);
  sortAscending = ascending;
  directory.update([&](FileDirectory& d) { d.changeSortStyle(sort, ascending); });
}

void FileController::setHomePath(const std::string&) {
  options.update([](DirectoryOptions& o) { o.home.clear(); });
}

void FileController::initDirAndHome(const json& event) {
  try {
    auto value = eventText(event, "value");
    if (!value) throw MalformedRecord("no \"value\"");
    FileDirectory dir = FileDirectory::parse(*value);
    // Evaluated while the fetcher still holds the pending reads, as receiveFileDir calls this
    // before it completes them.
    const bool homeRule = fetcher_.isLikelyRemoteHomeResponse(dir.path);
    dir.format(isWindows(), sortBy.value(), sortAscending);
    if (dir.id > 0) {
      jobs_.updateReceiveDetails(dir);
      return;
    }
    if (options.value().home.empty() && homeRule) {
      options.update([&](DirectoryOptions& o) { o.home = dir.path; });
      log("init remote home: " + dir.path);
      // Zero means this pane has not begun an open, so the listing is shown directly. Otherwise
      // the open in progress publishes its own result, and a later one must not be overwritten
      // here.
      if (openSequence == 0) {
        dropInvalidNames(dir);
        directory.update([&](FileDirectory& d) { d = std::move(dir); });
      }
    }
  } catch (const std::exception& e) {
    log(std::string("initDirAndHome err=") + e.what());
  }
}

// Tries the shown path, the saved one and home, in that order and without repeats, until one
// opens. With nothing shown, "/srv" saved and home empty, the list is "/srv" and then "", which
// asks a peer for its home. A failure to read the saved path merely drops that candidate. True
// also means the pane is gone, so onReady does not retry.
QCoro::Task<bool> FileController::openCandidates() {
  std::shared_ptr<bool> alive = alive_;
  std::string saved;
  try {
    SessionCall c = callOf(session_);
    const std::string name = isLocal ? "local_dir" : "remote_dir";
    saved = co_await c.bind->sessionGetPeerOption(c.sessionId, name);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (!*alive) co_return true;
    log(std::string("Failed to read the saved directory: ") + e.what());
  }
  if (!*alive) co_return true;
  std::vector<std::string> candidates;
  auto push = [&](const std::string& p) {
    // Home is pushed even when empty, so the list has at least one candidate.
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
  };
  if (!directory.value().path.empty()) push(directory.value().path);
  if (!saved.empty()) push(saved);
  push(options.value().home);
  for (const auto& p : candidates) {
    // Opened as a back step, so that candidates leave no trace in the history.
    auto t = openDirectoryPath(p, true);
    bool ok = co_await t;
    if (!*alive) co_return true;
    if (ok) co_return true;
  }
  co_return false;
}

// Loads the pane's options, waits for the start delay and opens the first directory that works,
// with one retry after a second delay. An error while loading options is logged and does not stop
// the start.
QCoro::Task<> FileController::onReady() {
  std::shared_ptr<bool> alive = alive_;
  try {
    if (isLocal) {
      SessionCall c = callOf(session_);
      std::string home = co_await c.bind->mainGetHomeDir();
      if (!*alive) co_return;
      options.update([&](DirectoryOptions& o) { o.home = home; });
    }
    {
      SessionCall c = callOf(session_);
      const std::string name = isLocal ? "local_show_hidden" : "remote_show_hidden";
      std::string hidden = co_await c.bind->sessionGetPeerOption(c.sessionId, name);
      if (!*alive) co_return;
      // The stored option counts as on when it is not empty; close writes "Y" or an empty text.
      options.update([&](DirectoryOptions& o) { o.showHidden = !hidden.empty(); });
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    log(std::string("Failed to prepare the pane: ") + e.what());
  }
  {
    // Set before the first open, which needs the platform for path forms and for formatting. An
    // unknown peer platform counts as not Windows.
    auto s = session_.lock();
    bool windows = false;
    if (s) windows = isLocal ? s->localIsWindows : (s->peerPlatform && s->peerPlatform() == "Windows");
    options.update([&](DirectoryOptions& o) { o.isWindows = windows; });
  }
  // Without a clock the pane opens nothing by itself.
  if (!canSleep(session_)) co_return;
  auto start = sleep(kPaneStartDelayMs);
  co_await start;
  if (!*alive) co_return;
  auto first = openCandidates();
  if (co_await first) co_return;
  if (!*alive || !canSleep(session_)) co_return;
  auto retry = sleep(kPaneRetryDelayMs);
  co_await retry;
  if (!*alive) co_return;
  auto second = openCandidates();
  co_await second;
}

// Saves path and hidden-files choice under the option names that openCandidates and onReady read,
// then resets the pane. The values are copied first because the awaits leave time for them to
// change. A failed save is logged and the reset still happens.
QCoro::Task<> FileController::close() {
  std::shared_ptr<bool> alive = alive_;
  const std::string prefix = isLocal ? "local" : "remote";
  const std::string path = directory.value().path;
  const std::string hidden = options.value().showHidden ? "Y" : "";
  try {
    SessionCall c = callOf(session_);
    const std::string dirKey = prefix + "_dir", hiddenKey = prefix + "_show_hidden";
    co_await c.bind->sessionPeerOption(c.sessionId, dirKey, path);
    if (!*alive) co_return;
    // The session is looked up again, since it may have gone during the first save.
    SessionCall c2 = callOf(session_);
    co_await c2.bind->sessionPeerOption(c2.sessionId, hiddenKey, hidden);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    log(std::string("Failed to store the pane's directory: ") + e.what());
  }
  if (!*alive) co_return;
  directory.update([](FileDirectory& d) { d = FileDirectory{}; });
  options.update([](DirectoryOptions& o) { o = DirectoryOptions{}; });
}

// ---- the overwrite queue ----

std::optional<FileDialogEvent::Callback> FileDialogEvent::findCallback(FileDialogType type) {
  if (type != FileDialogType::overwrite) return std::nullopt;
  FileModel* m = model();
  if (!m) return std::nullopt;
  std::weak_ptr<bool> alive = alive_;
  // The decision is copied when the callback is made, so onPreConsume must have filled in the
  // event before this runs.
  std::optional<bool> decision = overrideConfirm;
  bool skipIt = skip;
  return Callback([m, alive, decision, skipIt](json data) -> QCoro::Task<> {
    if (alive.expired()) co_return;
    auto t = m->overrideFileConfirm(std::move(data), decision, skipIt);
    co_await t;
  });
}

// Decides whether an event inherits the previous answer. Within one batch the loop's decision
// stays; another batch clears it, so its first event asks again, unless the job controller
// remembers that batch. If batch 7 was answered for all and an event of batch 8 follows, both
// fields are reset before 8 is handled.
QCoro::Task<> FileDialogEventLoop::onPreConsume(Event& e) {
  // The cast is unchecked, so this loop may hold nothing but FileDialogEvent objects.
  auto& event = static_cast<FileDialogEvent&>(e);
  FileModel* model = event.model();
  std::optional<int64_t> id = eventInt(event.data(), "id");
  std::optional<int64_t> batch;
  bool remembered = false;
  if (model && id) {
    batch = model->jobController().transferConflictBatchId(*id);
    remembered = batch && batch == model->jobController().rememberedBatchId();
  }
  if (!(batch == currentBatchId || remembered)) {
    overrideConfirm.reset();
    skip = false;
  }
  currentBatchId = batch;
  if (remembered) {
    overrideConfirm = model->jobController().transferConflictRememberOverrideConfirm(batch);
    // A remembered batch without a value stands for skip: the dialog is then left out and the file
    // is answered with false.
    skip = !overrideConfirm.has_value();
  }
  event.overrideConfirm = overrideConfirm;
  event.skip = skip;
  logLine(session_, "FileDialogEventLoop: consuming<jobId: " + (id ? std::to_string(*id) : std::string("null")) +
                        " batchId: " + optionalText(batch) + " overrideConfirm: " + optionalText(overrideConfirm) +
                        ", skip: " + (skip ? "true" : "false") + ">");
  co_return;
}

QCoro::Task<> FileDialogEventLoop::onEventsClear() {
  currentBatchId.reset();
  overrideConfirm.reset();
  skip = false;
  co_return;
}

// ---- FileModel ----

FileModel::FileModel(std::weak_ptr<FileSession> parent, JobID* jobIds)
    : session_(std::move(parent)),
      fetcher_(session_),
      jobs_(session_, jobIds),
      evtLoop_(loopTimers(session_), session_) {
  // Each pane reaches the other through a lambda that looks it up when called, since remote_ does
  // not exist yet while local_ is built. The panes must therefore not call otherSide_ in their
  // constructors. They also keep references to fetcher_ and jobs_, which have to outlive them.
  local_ = std::make_unique<FileController>(true, fetcher_, jobs_, session_,
                                            [this] { return remote_->directoryData(); });
  remote_ = std::make_unique<FileController>(false, fetcher_, jobs_, session_,
                                             [this] { return local_->directoryData(); });
}

FileModel::~FileModel() {
  *alive_ = false;
  evtLoop_.close();
}

std::optional<QUuid> FileModel::getSessionID() const {
  auto s = session_.lock();
  if (!s) return std::nullopt;
  return s->sessionId;
}

bool FileModel::hasDialogManager() const {
  auto s = session_.lock();
  return s && s->showOverwriteDialog;
}

// Pending remote reads of the former connection are failed before the panes start, so that their
// paths are free for new requests. The remote pane starts after the local one has finished,
// including its delays and retry.
QCoro::Task<> FileModel::onReady() {
  std::shared_ptr<bool> alive = alive_;
  fetcher_.beginRemoteSession();
  evtLoop_.close();
  co_await evtLoop_.onReady();
  if (!*alive) co_return;
  auto localReady = local_->onReady();
  co_await localReady;
  if (!*alive) co_return;
  auto remoteReady = remote_->onReady();
  co_await remoteReady;
}

QCoro::Task<> FileModel::close() {
  std::shared_ptr<bool> alive = alive_;
  evtLoop_.close();
  if (auto s = session_.lock(); s && s->dismissAllDialogs) s->dismissAllDialogs();
  auto localClose = local_->close();
  co_await localClose;
  if (!*alive) co_return;
  auto remoteClose = remote_->close();
  co_await remoteClose;
}

void FileModel::receiveFileDir(const json& event) {
  auto isLocal = eventText(event, "is_local");
  // The pane goes first because its home rule looks at the pending reads. With just "/etc"
  // pending, the answer "/etc" is not taken for home; if the fetcher completed it first, nothing
  // would be pending, the rule would hold and an empty home would become "/etc".
  if (isLocal == "false") remote_->initDirAndHome(event);
  fetcher_.tryCompleteTask(eventText(event, "value"), isLocal);
}

void FileModel::receiveEmptyDirs(const json& event) {
  fetcher_.tryCompleteEmptyDirsTask(eventText(event, "value"), eventText(event, "is_local"));
}

QCoro::Task<> FileModel::refreshAll() {
  std::shared_ptr<bool> alive = alive_;
  auto localRefresh = local_->refresh();
  co_await localRefresh;
  if (!*alive) co_return;
  auto remoteRefresh = remote_->refresh();
  co_await remoteRefresh;
}

void FileModel::handleJobError(const json& event) {
  if (auto id = eventInt(event, "id")) {
    std::string err = eventText(event, "err").value_or("Unknown error");
    // Id 0 belongs to no job and so concerns a plain listing; another id may belong to a recursive
    // read. The job controller gets the event in either case.
    if (*id == 0) fetcher_.tryCompleteRemoteTaskWithError(err);
    else fetcher_.tryCompleteRecursiveTaskWithError(*id, err);
  }
  jobs_.jobError(event);
}

// An event whose job is no longer in a conflict batch is logged and dropped, so no dialog opens
// for it.
QCoro::Task<> FileModel::postOverrideFileConfirm(json event) {
  auto id = eventInt(event, "id");
  if (id && jobs_.hasTransferConflictJob(*id)) {
    evtLoop_.pushEvent(std::make_unique<FileDialogEvent>(std::move(event), this, alive_));
    co_return;
  }
  log("Ignore stale override confirm event: " + event.dump());
}

// Settles one conflict from an earlier decision or by asking. The choice has three states: true
// overwrites, none skips the file and false cancels the whole batch. Without a decision and
// without skip, the dialog is shown.
QCoro::Task<> FileModel::overrideFileConfirm(json event, std::optional<bool> decision, bool skip) {
  std::shared_ptr<bool> alive = alive_;
  const int64_t id = eventInt(event, "id").value_or(0);
  if (id == 0 || !jobs_.hasTransferConflictJob(id)) {
    log("Ignore override confirm for inactive job: " + event.dump());
    co_return;
  }
  // none after this: skip.
  std::optional<bool> chosen = decision;
  if (!decision && !skip) {
    auto title = QStringLiteral("Overwrite");
    {
      auto s = session_.lock();
      if (s && s->translate) title = s->translate(title);
    }
    std::string content = eventText(event, "read_path").value_or("");
    const bool identical = eventText(event, "is_identical") == "true";
    auto dialog = showFileConfirmDialog(title.toStdString(), std::move(content), true, identical);
    chosen = co_await dialog;
    if (!*alive) co_return;
  }
  // Checked again because the job may have ended while the dialog was open.
  if (!jobs_.hasTransferConflictJob(id)) {
    log("Ignore override confirm result for inactive job: " + event.dump());
    co_return;
  }
  if (chosen == false) {
    auto cancel = jobs_.cancelTransferConflictBatch(id);
    co_await cancel;
    if (!*alive) co_return;
  } else {
    if (rememberOverwriteForAll) {
      jobs_.rememberTransferConflictBatch(id, chosen);
      // Lets later events of this batch pass without a dialog. A ticked skip sets skip to true and
      // leaves overrideConfirm empty; a ticked overwrite sets skip to false, and the last line of
      // this method stores true as the decision.
      evtLoop_.skip = !chosen.has_value();
    }
    try {
      auto fileNum = eventInt(event, "file_num").value_or(0);
      SessionCall c = callOf(session_);
      const bool isUpload = eventText(event, "is_upload") == "true";
      // Clamped before narrowing so that an oversized number cannot wrap: 3000000000 becomes
      // 2147483647.
      const auto num = static_cast<int32_t>(std::clamp<int64_t>(fileNum, INT32_MIN, INT32_MAX));
      // Comparing with true sends false for a skipped file, whose choice has no value.
      co_await c.bind->sessionSetConfirmOverrideFile(c.sessionId, static_cast<int32_t>(id), num, chosen == true,
                                                     rememberOverwriteForAll, isUpload);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (!*alive) co_return;
      log(std::string("Failed to answer the override confirm: ") + e.what());
    }
    if (!*alive) co_return;
  }
  // Also reached after a cancel: a ticked cancel stores false, and further events of the batch are
  // then cancelled without asking.
  if (rememberOverwriteForAll) evtLoop_.overrideConfirm = chosen;
}

QCoro::Task<std::optional<bool>> FileModel::showFileConfirmDialog(std::string title, std::string content,
                                                                  bool showCheckBox, bool identical) {
  // Cleared for each dialog, so a tick from an earlier one does not carry over to this answer.
  rememberOverwriteForAll = false;
  std::function<QCoro::Task<std::optional<bool>>(OverwriteDialogRequest, std::function<void(bool)>)> show;
  {
    auto s = session_.lock();
    // The function is copied so that the session is not kept alive while the dialog is open.
    if (s) show = s->showOverwriteDialog;
  }
  // No dialog function, like a dialog that fails to show, gives none, which overrideFileConfirm
  // treats as skip and not as overwrite.
  if (!show) co_return std::nullopt;
  std::weak_ptr<bool> weak = alive_;
  OverwriteDialogRequest request{std::move(title), std::move(content), showCheckBox, identical};
  std::optional<bool> result;
  try {
    std::function<void(bool)> setRemember = [this, weak](bool on) {
      // The dialog may call this after the model is gone, hence the weak check before the member
      // is written.
      if (!weak.expired()) rememberOverwriteForAll = on;
    };
    auto shown = show(std::move(request), std::move(setRemember));
    result = co_await shown;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (!weak.expired()) log(std::string("Failed to show the overwrite dialog: ") + e.what());
    co_return std::nullopt;
  }
  co_return result;
}

}  // namespace korvane::file_model
