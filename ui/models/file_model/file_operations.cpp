// The operations of a pane: sending the selection to the other pane's folder, creating a
// folder, renaming an entry and deleting the selection after asking for each file.
#include <QString>

#include <algorithm>

#include "common/tasks.hpp"
#include "models/file_model/file_model.hpp"
#include "models/file_model/session_call.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane::file_model {
namespace {

// Compares whole names, through QString when case is ignored so that letters outside ASCII fold
// too: "Ä.txt" and "ä.txt" then count as one name.
bool sameName(const std::string& a, const std::string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Falls back to the untranslated phrase when the session is gone or has no translate hook, so a
// dialog still gets readable text.
std::string tr(const std::shared_ptr<FileSession>& s, const char* text) {
  if (!s || !s->translate) return text;
  return s->translate(QString::fromUtf8(text)).toStdString();
}

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

}  // namespace

// Compares the core's numbers rather than the version strings; equal versions give a difference of
// 0 and count as new enough. Without a session or core the answer is false, so callers take the
// path for an older peer.
bool FileController::peerVersionAtLeast(const std::string& version) const {
  auto s = session_.lock();
  if (!s || !s->core) return false;
  const std::string peer = s->peerVersion ? s->peerVersion() : std::string();
  auto& bind = s->core->ffiBind();
  return bind.versionToNumber(peer) - bind.versionToNumber(version) >= 0;
}

// Works in three passes: filter the names, start one transfer per accepted entry, then recreate
// the empty folders of each sent folder. A selection taken from the other side is ignored. `items`
// is read before the first co_await and not after it, so the caller's selection may change while
// this waits.
QCoro::Task<> FileController::sendFiles(SelectedItems& items, DirectoryData target) {
  if (items.isLocal() != isLocal) co_return;
  // The selection may change while the empty folders are read.
  const std::vector<Entry> entries = items.items();
  // Sharing ownership of the flag keeps it readable even after the pane is gone. Check it after
  // each co_await before touching members such as fetcher_ or session_.
  std::shared_ptr<bool> alive = alive_;
  const std::string to = target.directory.path;
  const bool toWindows = target.options.isWindows;
  const bool includeHidden = target.options.showHidden;
  const bool isRemote = !isLocal;
  // Only names of one component go into the target folder: a peer's listing cannot place
  // a file beside or above the folder chosen.
  std::vector<std::pair<Entry, std::string>> sends;
  for (const Entry& e : entries) {
    // The joined path follows the target's rules, while the name check follows the rules of the
    // pane the entry comes from. Both must accept the name, since the two sides can be different
    // platforms.
    auto joined = PathUtil::joinUnder(to, e.name, toWindows);
    if (!joined || !PathUtil::validPeerName(e.name, isWindows())) {
      log("Skip sending an entry with an invalid name: " +
          json(e.name).dump(-1, ' ', false, json::error_handler_t::replace));
      continue;
    }
    sends.emplace_back(e, *joined);
  }
  std::vector<int32_t> ids;
  // One id is added per accepted entry in the same order, so ids[i] belongs to sends[i]. The batch
  // is registered before the first request goes out, so an overwrite question for an early entry
  // already finds its batch.
  for (const auto& [e, joined] : sends) ids.push_back(jobs_.addTransferJob(e, isRemote));
  jobs_.registerTransferConflictBatch(ids);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const auto& [e, joined] = sends[i];
    // The try is inside the loop, so a failure to start one entry is logged and the next is still
    // tried. The calls are detached: the transfers run side by side and this loop does not wait
    // for them.
    try {
      SessionCall c = callOf(session_);
      auto s = session_.lock();
      detachAwait(c.bind->sessionSendFiles(c.sessionId, ids[i], e.path, joined, 0, includeHidden, isRemote,
                                           e.isDirectory()),
                  s ? s->log : nullptr, "session_send_files");
    } catch (const std::exception& ex) {
      log(std::string("Failed to send files: ") + ex.what());
    }
    log("path: " + e.path + ", toPath: " + to + ", to: " + joined);
  }
  // For a remote pane the empty folders are read from the peer, which needs a new enough version;
  // the transfers already started are not affected. A local pane reads its own disk and skips the
  // check.
  if (isRemote && !peerVersionAtLeast("1.3.3")) co_return;
  const bool windows = isWindows();
  for (const auto& [e, joined] : sends) {
    if (!e.isDirectory()) continue;
    // The folder the entry lies in: the shown folder for the pane's own selection, the
    // dropped item's own folder for a drop from elsewhere.
    const std::string base = PathUtil::dirname(e.path, windows);
    std::vector<FileDirectory> empties;
    try {
      auto read = fetcher_.readEmptyDirs(e.path, isLocal, includeHidden);
      empties = co_await read;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& ex) {
      if (*alive) log(std::string("Failed to read empty dirs: ") + ex.what());
      // Ends the whole pass, so the folders after this one get no empty-folder read either; their
      // file transfers carry on.
      co_return;
    }
    if (!*alive) co_return;
    for (const FileDirectory& d : empties) {
      // Reported folders must lie below the folder sent, and map into the target folder.
      auto below = PathUtil::relativeParts(e.path, d.path, windows);
      // A path can begin with the sent folder and still leave it: "/a/docs/../x" starts with
      // "/a/docs" but names "/a/x". Hence the separate look for "..".
      bool dotted = below && std::any_of(below->begin(), below->end(), [](const std::string& p) { return p == ".."; });
      auto other = PathUtil::getOtherSidePath(base, d.path, windows, to, toWindows);
      if (!below || dotted || !other) {
        log("Skip an empty directory outside the sent folder: " +
            json(d.path).dump(-1, ' ', false, json::error_handler_t::replace));
        continue;
      }
      // The new folder belongs on the other side, so isLocal is passed as isRemote: a local pane
      // creates it on the peer, a remote pane on this device.
      auto made = createDirWithRemote(*other, isLocal);
      co_await made;
      if (!*alive) co_return;
    }
  }
}

// Creates the folder on this pane's own side, in contrast to sendFiles, which passes the opposite
// flag.
QCoro::Task<> FileController::createDir(std::string path) {
  auto made = createDirWithRemote(std::move(path), !isLocal);
  co_await made;
}

// Failures other than cancellation are logged and not reported to the caller, so sendFiles goes on
// to its next empty folder after one that could not be made.
QCoro::Task<> FileController::createDirWithRemote(std::string path, bool isRemote) {
  const int32_t id = jobs_.nextJobId();
  try {
    SessionCall c = callOf(session_);
    co_await c.bind->sessionCreateDir(c.sessionId, id, path, isRemote);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    logLine(session_, std::string("Failed to create dir: ") + e.what());
  }
}

// Decides against the listing now shown, without asking the core. The order matters: an unchanged
// or empty name closes the dialog first, then a clash is reported, and the validity of the name
// comes last.
FileController::RenameCheck FileController::checkRename(const Entry& entry, const std::string& name) const {
  if (name.empty() || name == entry.name) return RenameCheck::close;
  auto s = session_.lock();
  // A remote pane that is not Windows compares names exactly. For the local pane the session's
  // flag can also turn case off; with the session gone it counts as false.
  const bool ignoreCase = isWindows() || (isLocal && s && s->localNamesIgnoreCase);
  for (const Entry& e : directory.value().entries) {
    // A change of capitals only is a rename of the entry itself.
    if (e.path == entry.path && e.name == entry.name) continue;
    if (sameName(e.name, name, ignoreCase)) return RenameCheck::alreadyExists;
  }
  // A slash, "." or ".." would turn the name into a path to somewhere else, and a NUL could cut it
  // short in C strings, so these are refused whatever validName says.
  if (!PathUtil::validName(name, isWindows()) || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return entry.isDirectory() ? RenameCheck::invalidFolderName : RenameCheck::invalidFileName;
  return RenameCheck::send;
}

// Hands the dialog a submit callback that may run several times: an error phrase keeps the dialog
// open for another try, none closes it. The coroutine ends when the dialog does.
QCoro::Task<> FileController::renameAction(Entry entry, bool local) {
  auto s = session_.lock();
  if (!s || !s->showRenameDialog) co_return;
  std::weak_ptr<bool> alive = alive_;
  // A coroutine lambda reads its captures from the closure object, not from its own frame. Whoever
  // holds this callback must keep it until the task it returned has finished.
  auto submit = [this, alive, entry, local](std::string name) -> QCoro::Task<std::optional<std::string>> {
    if (alive.expired()) co_return std::nullopt;
    switch (checkRename(entry, name)) {
      case RenameCheck::close: co_return std::nullopt;
      case RenameCheck::alreadyExists: co_return std::string("Already exists");
      case RenameCheck::invalidFileName: co_return std::string("Invalid file name");
      case RenameCheck::invalidFolderName: co_return std::string("Invalid folder name");
      case RenameCheck::send: break;
    }
    const int32_t id = jobs_.nextJobId();
    // Copied into the coroutine's frame because the pane may be gone when the rename call returns;
    // the log line below must not go through `this`.
    std::weak_ptr<FileSession> session = session_;
    try {
      SessionCall c = callOf(session);
      co_await c.bind->sessionRenameFile(c.sessionId, id, entry.path, name, !local);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      logLine(session, std::string("Failed to rename: ") + e.what());
    }
    co_return std::nullopt;
  };
  auto shown = s->showRenameDialog(RenameDialogRequest{entry.name}, std::move(submit));
  // Drops the strong reference before the wait, so an open dialog does not by itself keep the
  // session alive.
  s.reset();
  co_await shown;
}

// Gives none when there is no session or no dialog hook. removeEntry compares the answer with
// true, so none, a closed dialog and Cancel all leave the file undeleted.
QCoro::Task<std::optional<bool>> FileController::showRemoveDialog(std::string title, std::string content,
                                                                  bool showCheckBox) {
  auto s = session_.lock();
  if (!s || !s->showRemoveDialog) co_return std::nullopt;
  std::weak_ptr<bool> alive = alive_;
  auto shown = s->showRemoveDialog(RemoveDialogRequest{std::move(title), std::move(content), showCheckBox},
                                   rememberRemoveForAll, [this, alive](bool on) {
                                     // The dialog can report a change after the pane has gone, so
                                     // the flag is written only while the pane lives.
                                     if (!alive.expired()) rememberRemoveForAll = on;
                                   });
  s.reset();
  co_return co_await shown;
}

// Lets exceptions through to the caller. The outcome of the deletion comes separately, through the
// job result listener that deleteOne waits on.
QCoro::Task<> FileController::sendRemoveFile(std::string path, int32_t fileNum, int32_t jobId) {
  SessionCall c = callOf(session_);
  co_await c.bind->sessionRemoveFile(c.sessionId, jobId, path, fileNum, !isLocal);
}

QCoro::Task<> FileController::sendRemoveEmptyDir(std::string path, int32_t jobId) {
  std::vector<std::string> kept;
  for (const std::string& h : history.items())
    if (h.find(path) == std::string::npos) kept.push_back(h);
  if (kept.size() != history.size()) history.assign(std::move(kept));
  SessionCall c = callOf(session_);
  co_await c.bind->sessionRemoveAllEmptyDirs(c.sessionId, jobId, path, !isLocal);
}

// Handles the entries strictly one after another, so one dialog is open at a time, and refreshes
// once at the end, even if every deletion was declined.
QCoro::Task<> FileController::removeAction(SelectedItems& items) {
  // Reset per action, not per entry. A box checked in one folder is therefore still checked when
  // the next folder's first dialog opens, but that dialog is shown and its own answer counts.
  rememberRemoveForAll = false;
  if (items.isLocal() != isLocal) {
    log("Failed to removeFile, wrong files");
    co_return;
  }
  const std::vector<Entry> entries = items.items();
  const bool selectionIsLocal = items.isLocal();
  std::shared_ptr<bool> alive = alive_;
  for (const Entry& e : entries) {
    auto one = removeEntry(e, selectionIsLocal);
    co_await one;
    if (!*alive) co_return;
  }
  auto refreshed = refresh();
  co_await refreshed;
}

// Turns the entry into a list of files: itself, or everything a recursive read finds in the
// folder. Each file is then confirmed and deleted in turn. Drives are skipped.
QCoro::Task<> FileController::removeEntry(Entry entry, bool selectionIsLocal) {
  if (entry.isDrive()) co_return;
  std::shared_ptr<bool> alive = alive_;
  const int32_t readId = jobs_.nextJobId();
  const bool isRemote = !isLocal;
  std::string title;
  std::vector<Entry> files;
  if (entry.isFile()) {
    title = tr(session_.lock(), "Are you sure you want to delete this file?");
    files.push_back(entry);
  } else {
    title = tr(session_.lock(), "Not an empty directory");
    QString waiting;
    if (auto s = session_.lock(); s && s->showLoading) waiting = s->showLoading("Waiting");
    FileDirectory listing;
    try {
      auto read = fetcher_.fetchDirectoryRecursiveToRemove(readId, entry.path, selectionIsLocal);
      listing = co_await read;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& ex) {
      if (!*alive) co_return;
      auto s = session_.lock();
      if (s && s->dismissAllDialogs) s->dismissAllDialogs();
      // The presence of showRemoveDialog stands for a session with a dialog manager; without one
      // the error goes to the log. removeAction then carries on with the next entry.
      if (s && s->msgBox && s->showRemoveDialog)
        s->msgBox("custom-error-nook-nocancel-hasclose", "Error", ex.what());
      else
        log(std::string("removeAction error msgbox failed: ") + ex.what());
      co_return;
    }
    if (!*alive) co_return;
    if (listing.path.empty()) listing.path = entry.path;
    listing.format(isWindows());
    if (auto s = session_.lock(); s && s->dismissAllDialogs) s->dismissAllDialogs();
    files = listing.entries;
    if (files.empty()) {
      // The row exists before the question is asked, so that a refusal has a row to mark as done.
      const int32_t row = jobs_.addDeleteDirJob(entry, isRemote, 0);
      auto asked = showRemoveDialog(tr(session_.lock(), "Are you sure you want to delete this empty directory?"),
                                    entry.name, false);
      std::optional<bool> ok = co_await asked;
      if (!*alive) co_return;
      if (ok == true) {
        try {
          auto removed = sendRemoveEmptyDir(entry.path, row);
          co_await removed;
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& ex) {
          if (*alive) log(std::string("remove error: ") + ex.what());
        }
      } else {
        jobs_.updateJobStatus(row, std::nullopt, JobState::done);
      }
      co_return;
    }
  }
  const int64_t n = static_cast<int64_t>(files.size());
  const int32_t job = entry.isFile() ? jobs_.addDeleteFileJob(entry, isRemote) : jobs_.addDeleteDirJob(entry, isRemote, n);
  // file_num counts from zero and is compared as text: with three files the last result carries
  // "2".
  const std::string lastNum = std::to_string(n - 1);
  // Deletes file j and waits for its result; the empty folders go after the last file.
  auto deleteOne = [this, alive, &entry, &files, job, lastNum](int64_t j) -> QCoro::Task<> {
    // Waiting starts before the request is sent, so a result that arrives while the send is still
    // pending is not missed.
    auto wait = jobs_.jobResultListener().start(job);
    try {
      auto sent = sendRemoveFile(files[static_cast<std::size_t>(j)].path, static_cast<int32_t>(j), job);
      co_await sent;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& ex) {
      // The result wait ends with its time-out.
      log(std::string("Failed to remove file: ") + ex.what());
    }
    json result = co_await wait;
    if (!*alive) co_return;
    // If the last file is declined, deleteOne does not run for it and no empty folders are
    // removed.
    if (entry.isDirectory() && eventText(result, "file_num") == lastNum) {
      auto removed = sendRemoveEmptyDir(entry.path, job);
      co_await removed;
    }
  };
  for (int64_t i = 0; i < n; ++i) {
    std::string content = entry.isDirectory()
                              ? tr(session_.lock(), "Are you sure you want to delete the file of this directory?") + "\n"
                              : std::string();
    content += "\n\n" + files[static_cast<std::size_t>(i)].path;
    // For a single file the content is just the path after two line breaks; trimming removes them.
    content = trimmed(content);
    std::string t = title;
    // The index is shown from one: with n = 3 and i = 1 the title ends in " (2/3)".
    if (n >= 2) t += " (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")";
    std::optional<bool> ok;
    {
      auto asked = showRemoveDialog(t, content, entry.isDirectory());
      ok = co_await asked;
    }
    if (!*alive) co_return;
    try {
      if (ok == true) {
        auto one = deleteOne(i);
        co_await one;
        if (!*alive) co_return;
      } else {
        jobs_.updateJobStatus(job, i, JobState::error);
      }
      // Looked at after the current file is handled, so the answer just given covers that file and
      // the rest. Agreement deletes the remaining files without asking; refusal closes the job as
      // done with n.
      if (rememberRemoveForAll) {
        if (ok == true) {
          for (int64_t j = i + 1; j < n; ++j) {
            // An error leaves the rest to be asked again, from the next file on.
            i = j;
            auto one = deleteOne(j);
            co_await one;
            if (!*alive) co_return;
          }
        } else {
          jobs_.updateJobStatus(job, n, JobState::done);
        }
        co_return;
      }
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& ex) {
      if (!*alive) co_return;
      log(std::string("remove error: ") + ex.what());
    }
  }
}

}  // namespace korvane::file_model
