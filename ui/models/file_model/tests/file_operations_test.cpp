// The operations of a pane on real folders through the stand-in core: sending with its
// conflict batch and empty folders, the version gate, names that would leave the target
// folder, folder creation, the rename rules, and deletion with its questions, counters,
// remembered answer, declines, empty folders, drives and result time-outs.
#include "file_session_fixture.hpp"
#include "models/file_model/path_util.hpp"

namespace korvane::testing {
namespace {

using file_model::Entry;
using file_model::FileController;
using file_model::JobState;
using file_model::JobType;
using file_model::RemoveDialogRequest;
using file_model::SelectedItems;

// Tests write files into two temporary folders, call start to open a session with the panes on
// them, run pane methods and then compare three records: the journal of core calls, the job table
// and the disk. The files come first because entry looks names up in the listing a pane already
// holds. Remove questions do not block the test: the hook set in start parks the answer in
// removeAnswers_ and suspends, and answerRemove completes the oldest one from the test body.
// removeDialogs_ and rememberedAtOpen_ grow in the order of opening, so index 1 is the second
// question.
class FileOperationsTest : public FileSessionTest {
 protected:
  // Starts the session with a peer of `version`, both panes in their folders.
  void start(std::string version = "1.4.2", std::string platform = "Linux", json files = json::object(),
             json calls = json::object()) {
    // open creates session_, so the hooks below can only be set after it. The arguments change
    // places here: start takes the platform before files and calls, open takes it after them.
    open(files, calls, platform);
    session_->peerVersion = [version] { return version; };
    session_->showRemoveDialog = [this](RemoveDialogRequest r, bool remembered,
                                        std::function<void(bool)> setRemember) -> QCoro::Task<std::optional<bool>> {
      removeDialogs_.push_back(r);
      rememberedAtOpen_.push_back(remembered);
      // The queued copy and the one awaited here stand for the same answer, so completing the copy
      // in answerRemove resumes this coroutine. setRemember is parked with it because the test
      // decides later whether to tick the box.
      file_model::Completer<std::optional<bool>> answer;
      removeAnswers_.push_back({answer, setRemember});
      co_return co_await answer;
    };
    session_->showLoading = [this](const QString& text) {
      loadings_.push_back(text.toStdString());
      return QString("loading");
    };
    // The star opens the optional inside the outcome, so the check is on the bool that
    // openDirectory returned, not just on the task having ended. A failed ASSERT leaves start
    // only; the calling test still goes on.
    ASSERT_TRUE(*drive(model_->localController().openDirectory(local_.string()))->value);
    // With a Windows peer the remote pane stays unopened: remote_ is a path of the machine running
    // the test, so such a test opens a Windows path from a canned listing itself.
    if (platform != "Windows") {
      ASSERT_TRUE(*drive(model_->remoteController().openDirectory(remote_.string()))->value);
    }
  }
  // Answers the oldest open remove dialog.
  void answerRemove(std::optional<bool> ok, bool remember = false) {
    // Waiting here lets a test call this right after starting a deletion, before the question has
    // opened. It also works for several answers in a row, each call waiting for the next question.
    ASSERT_TRUE(settle([&] { return !removeAnswers_.empty(); }));
    auto [answer, setRemember] = removeAnswers_.front();
    // The entry leaves the queue before it is completed, because the resumed deletion may push its
    // next question into the same queue. The tick is handed over first as well, so it is in place
    // when the deletion goes on.
    removeAnswers_.pop_front();
    if (remember) setRemember(true);
    answer.complete(ok);
  }
  Entry entry(FileController& pane, const std::string& name) {
    // Searches the listing the pane holds, not the disk, so a file made after the last read is not
    // found. A missing name fails the test without stopping it and yields a default entry.
    for (const Entry& e : pane.directory.value().entries)
      if (e.name == name) return e;
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
  std::vector<RemoveDialogRequest> removeDialogs_;
  std::vector<bool> rememberedAtOpen_;
  std::deque<std::pair<file_model::Completer<std::optional<bool>>, std::function<void(bool)>>> removeAnswers_;
  std::vector<std::string> loadings_;
};

TEST_F(FileOperationsTest, SendingMakesOneBatchOfRowsAndTheEmptyFoldersOnTheOtherSide) {
  write_file(local_ / "a.txt", "alpha");
  // Larger than the chunk value of 4096 that open sets by default: 4096 + 4096 + 1808 = 10000.
  write_file(local_ / "b.bin", std::string(10000, 'b'));
  fs::create_directories(local_ / "tree" / "empty");
  write_file(local_ / "tree" / ".hidden", "h");
  write_file(local_ / "tree" / "in.txt", "inside");
  start();
  FileController& local = model_->localController();
  FileController& remote = model_->remoteController();
  // The receiving pane shows hidden files; the sending one does not.
  remote.toggleShowHidden();
  ASSERT_TRUE(settle([&] { return remote.options.value().showHidden; }));
  SelectedItems& sel = local.selectedItems();
  sel.add(entry(local, "a.txt"));
  sel.add(entry(local, "tree"));
  sel.add(entry(local, "b.bin"));
  DebugLog::Capture cap(log_);
  // startVoid does not turn the event loop, unlike driveVoid. The three rows checked next must
  // therefore have been added before sendFiles first suspends.
  auto sent = startVoid(local.sendFiles(sel, local.getOtherSideDirectoryData()));
  // The rows and their batch are there at once (a finished job leaves its batch).
  auto& rows = model_->jobController().jobTable();
  ASSERT_EQ(rows.size(), 3u);
  auto batch = model_->jobController().transferConflictBatchId(rows.at(0).id);
  ASSERT_TRUE(batch);
  // One send action gives one batch id, shared by its rows. A remembered overwrite decision is
  // looked up by that id, so a row with another id would ask again.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(model_->jobController().transferConflictBatchId(rows.at(i).id), batch);
  ASSERT_TRUE(settle([&] { return sent->done; })) << sent->error;
  auto sends = callsOf("session_send_files");
  ASSERT_EQ(sends.size(), 3u);
  const std::vector<std::string> order{"a.txt", "tree", "b.bin"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json& a = sends[i]["args"];
    EXPECT_EQ(a["actId"], rows.at(i).id);
    EXPECT_EQ(a["path"], (local_ / order[i]).string());
    EXPECT_EQ(a["to"], (remote_ / order[i]).string());
    EXPECT_EQ(a["fileNum"], 0);
    // The sending pane hides hidden files and the receiving pane shows them, so true here proves
    // that the option is taken from the receiving side. The arrival of tree/.hidden confirms it on
    // disk.
    EXPECT_EQ(a["includeHidden"], true);
    EXPECT_EQ(a["isRemote"], false);
    EXPECT_EQ(a["isDir"], order[i] == "tree");
    EXPECT_EQ(rows.at(i).type, JobType::transfer);
  }
  EXPECT_TRUE(cap.contains("path: " + (local_ / "a.txt").string() + ", toPath: " + remote_.string() +
                           ", to: " + (remote_ / "a.txt").string()));
  auto dirs = callsOf("session_create_dir");
  // Only the empty folder needs a request of its own. The folder tree holds files and gets no
  // separate create call.
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]["args"]["path"], (remote_ / "tree" / "empty").string());
  EXPECT_EQ(dirs[0]["args"]["isRemote"], true);
  // Four ends are awaited: the three sends and the creation of the empty folder, which is a job
  // without a row.
  ASSERT_TRUE(settle([&] { return count("job_done") >= 4; }, 1100, 20000));
  EXPECT_EQ(read_file(remote_ / "a.txt"), "alpha");
  EXPECT_EQ(read_file(remote_ / "b.bin"), std::string(10000, 'b'));
  EXPECT_EQ(read_file(remote_ / "tree" / "in.txt"), "inside");
  EXPECT_EQ(read_file(remote_ / "tree" / ".hidden"), "h");
  EXPECT_TRUE(fs::is_directory(remote_ / "tree" / "empty"));
}

// emptyFolders tells whether a peer of this version is expected to be asked for its empty folders.
// The files are sent in either case.
struct GateCase {
  const char* version;
  bool emptyFolders;
};

class SendGate : public FileOperationsTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(SendGate, EmptyFoldersFromThePeerNeedVersion133) {
  fs::create_directories(remote_ / "tree" / "empty");
  write_file(remote_ / "tree" / "f", "f");
  start(GetParam().version);
  FileController& remote = model_->remoteController();
  SelectedItems& sel = remote.selectedItems();
  sel.add(entry(remote, "tree"));
  auto sent = startVoid(remote.sendFiles(sel, remote.getOtherSideDirectoryData()));
  // The horizon is raised to 2100 so that settle may also fire timers due between 1100 and 2100 ms
  // ahead, which it would otherwise leave standing.
  ASSERT_TRUE(settle([&] { return sent->done; }, 2100)) << sent->error;
  EXPECT_EQ(calls("session_send_files"), 1);
  EXPECT_EQ(calls("session_read_remote_empty_dirs_recursive_sync"), GetParam().emptyFolders ? 1 : 0);
  auto dirs = callsOf("session_create_dir");
  ASSERT_EQ(dirs.size(), GetParam().emptyFolders ? 1u : 0u);
  if (GetParam().emptyFolders) {
    // The direction is reversed here: the folder is read from the peer and created on this side,
    // hence the local path and isRemote false.
    EXPECT_EQ(dirs[0]["args"]["path"], (local_ / "tree" / "empty").string());
    EXPECT_EQ(dirs[0]["args"]["isRemote"], false);
  }
}

// 1.3.2 and 1.3.3 sit on both sides of the limit. 1.10.0 shows that the parts are compared as
// numbers: 10 is above 3, while as text "1.10.0" would sort before "1.3.3". A version that cannot
// be read counts as too old.
INSTANTIATE_TEST_SUITE_P(Versions, SendGate,
                         ::testing::Values(GateCase{"1.3.2", false}, GateCase{"garbage", false},
                                           GateCase{"1.3.3", true}, GateCase{"1.10.0", true}));

TEST_F(FileOperationsTest, ASendOfTheOtherPanesSelectionOrOfUnsafeNamesDoesNothing) {
  write_file(local_ / "a.txt", "a");
  start();
  FileController& local = model_->localController();
  FileController& remote = model_->remoteController();
  SelectedItems& other = remote.selectedItems();
  // The entry itself is a good one from the local pane. Only the selection object belongs to the
  // other side, and that alone must stop the send.
  other.add(entry(local, "a.txt"));
  ASSERT_TRUE(driveVoid(local.sendFiles(other, local.getOtherSideDirectoryData()))->done);
  EXPECT_EQ(calls("session_send_files"), 0);
  // Names a peer could forge never become a target outside the chosen folder.
  SelectedItems forged(false);
  // Covers parent steps, both separators and the two dot names. The backslash is refused although
  // the peer is Linux, where it is an ordinary character in a name.
  for (const char* name : {"../evil", "a/b", "..", ".", "x\\y"}) {
    Entry e;
    e.name = name;
    e.path = (remote_ / "x").string();
    forged.selectAll({e});
    // A new capture for each name makes every name produce its own log line; a shared one would be
    // satisfied by the first.
    DebugLog::Capture cap(log_);
    ASSERT_TRUE(driveVoid(remote.sendFiles(forged, remote.getOtherSideDirectoryData()))->done);
    EXPECT_TRUE(cap.contains("Skip sending an entry with an invalid name: ")) << name;
  }
  EXPECT_EQ(calls("session_send_files"), 0);
  EXPECT_EQ(model_->jobController().jobTable().size(), 0u);
}

TEST_F(FileOperationsTest, AFailedEmptyFolderReadEndsOnlyThatStep) {
  // Two folders are needed to see that the first failed read also ends the reading for the second.
  // With one folder, stopping and going on would look the same.
  for (const char* d : {"t1", "t2"}) {
    fs::create_directories(remote_ / d / "empty");
    write_file(remote_ / d / "f", d);
  }
  // The peer never answers the empty-folder reads: the first one times out.
  start("1.4.2", "Linux", json::object(), {{"session_read_remote_empty_dirs_recursive_sync", {{"value", nullptr}}}});
  FileController& remote = model_->remoteController();
  SelectedItems& sel = remote.selectedItems();
  sel.add(entry(remote, "t1"));
  sel.add(entry(remote, "t2"));
  DebugLog::Capture cap(log_);
  auto sent = startVoid(remote.sendFiles(sel, remote.getOtherSideDirectoryData()));
  ASSERT_TRUE(settle([&] { return sent->done; }, 2100, 20000)) << sent->error;
  EXPECT_EQ(calls("session_send_files"), 2);
  // One read for two folders: after the time-out t2 is not asked about, so a silent peer costs one
  // wait and not one per folder. Both file sends have still gone out.
  EXPECT_EQ(calls("session_read_remote_empty_dirs_recursive_sync"), 1);
  EXPECT_EQ(calls("session_create_dir"), 0);
  EXPECT_TRUE(cap.contains("Failed to read empty dirs: "));
  ASSERT_TRUE(settle([&] { return fs::exists(local_ / "t2" / "f"); }, 1100, 20000));
  EXPECT_EQ(read_file(local_ / "t1" / "f"), "t1");
}

TEST_F(FileOperationsTest, CreateFolderAndRenameOnRealFolders) {
  write_file(local_ / "a.txt", "a");
  write_file(local_ / "b.txt", "b");
  fs::create_directories(local_ / "dir");
  write_file(remote_ / "r.txt", "r");
  start();
  FileController& local = model_->localController();
  ASSERT_TRUE(driveVoid(local.createDir((local_ / "made").string()))->done);
  // The end of the task does not prove that the core has made the folder, so the disk is polled
  // for it.
  ASSERT_TRUE(settle([&] { return fs::is_directory(local_ / "made"); }));
  EXPECT_EQ(callsOf("session_create_dir").back()["args"]["isRemote"], false);

  using RC = FileController::RenameCheck;
  Entry b = entry(local, "b.txt");
  Entry dir = entry(local, "dir");
  // An empty or unchanged name just closes the dialog. "B.txt" is sent although capitals are
  // ignored, because the only entry it matches is the one being renamed; "A.TXT" matches another
  // entry and is refused. The same bad name gives a different result for a file and for a folder.
  struct Case {
    const Entry* e;
    const char* name;
    RC expect;
  } cases[] = {
      {&b, "", RC::close},
      {&b, "b.txt", RC::close},
      {&b, "a.txt", RC::alreadyExists},
      // The local pane follows macOS names: another capital is the same file.
      {&b, "A.TXT", RC::alreadyExists},
      {&b, "B.txt", RC::send},
      {&b, "x/y", RC::invalidFileName},
      {&b, "..", RC::invalidFileName},
      {&b, ".", RC::invalidFileName},
      {&dir, "x/y", RC::invalidFolderName},
      {&dir, "d2", RC::send},
  };
  for (const Case& c : cases) EXPECT_EQ(local.checkRename(*c.e, c.name), c.expect) << c.name;

  // The dialog: a taken name keeps it open, a new one renames the real file.
  std::vector<std::optional<std::string>> answers;
  // submit returns a message to keep the dialog open, or nullopt when the dialog may close. The
  // hook refers to the local answers, which works because driveVoid waits for the rename to end
  // and the hook is replaced afterwards.
  session_->showRenameDialog = [&](file_model::RenameDialogRequest r,
                                   std::function<QCoro::Task<std::optional<std::string>>(std::string)> submit)
      -> QCoro::Task<> {
    EXPECT_EQ(r.name, "b.txt");
    auto first = submit("a.txt");
    answers.push_back(co_await first);
    auto second = submit("c.txt");
    answers.push_back(co_await second);
  };
  ASSERT_TRUE(driveVoid(local.renameAction(b, true))->done);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::optional<std::string>("Already exists"));
  EXPECT_EQ(answers[1], std::nullopt);
  // Two names were submitted but one request was made: "a.txt" was turned down by the check and
  // did not reach the core.
  EXPECT_EQ(callsOf("session_rename_file").size(), 1u);
  EXPECT_EQ(callsOf("session_rename_file")[0]["args"]["newName"], "c.txt");
  ASSERT_TRUE(settle([&] { return fs::exists(local_ / "c.txt"); }));
  EXPECT_FALSE(fs::exists(local_ / "b.txt"));
  // Without a dialog nothing happens.
  session_->showRenameDialog = nullptr;
  ASSERT_TRUE(driveVoid(local.renameAction(entry(local, "a.txt"), true))->done);
  EXPECT_EQ(callsOf("session_rename_file").size(), 1u);
}

TEST_F(FileOperationsTest, WindowsPaneNamesIgnoreCapitalsAndRefuseItsCharacters) {
  json listing = {{"id", 0}, {"path", "C:\\work"},
                  {"entries", {{{"entry_type", 4}, {"modified_time", 1}, {"name", "a.txt"}, {"size", 1}},
                               {{"entry_type", 4}, {"modified_time", 1}, {"name", "b.txt"}, {"size", 1}}}}};
  start("1.4.2", "Windows", {{"listings", {{"C:\\work", listing}}}});
  FileController& remote = model_->remoteController();
  ASSERT_TRUE(driveVoid(remote.onReady())->done);
  ASSERT_TRUE(*drive(remote.openDirectory("C:\\work"))->value);
  using RC = FileController::RenameCheck;
  Entry b = entry(remote, "b.txt");
  EXPECT_EQ(remote.checkRename(b, "A.txt"), RC::alreadyExists);
  EXPECT_EQ(remote.checkRename(b, "B.TXT"), RC::send);
  // A colon and a backslash cannot be part of a Windows file name, so the peer's platform decides
  // here, not the platform the test runs on.
  EXPECT_EQ(remote.checkRename(b, "c:d"), RC::invalidFileName);
  EXPECT_EQ(remote.checkRename(b, "c\\d"), RC::invalidFileName);
}

TEST_F(FileOperationsTest, ADirectoryOfThreeAsksWithCountersAndRemembersOk) {
  fs::create_directories(local_ / "d" / "sub");
  for (const char* f : {"1", "2"}) write_file(local_ / "d" / f, f);
  write_file(local_ / "d" / "sub" / "3", "3");
  start();
  FileController& local = model_->localController();
  SelectedItems& sel = local.selectedItems();
  sel.add(entry(local, "d"));
  auto done = startVoid(local.removeAction(sel));
  answerRemove(true, true);
  ASSERT_TRUE(settle([&] { return done->done; }, 1100, 20000)) << done->error;
  ASSERT_EQ(removeDialogs_.size(), 1u);
  // The total covers the whole tree: d/1, d/2 and d/sub/3 make three, although d itself holds only
  // two files.
  EXPECT_EQ(removeDialogs_[0].title, "Not an empty directory (1/3)");
  EXPECT_TRUE(removeDialogs_[0].showCheckBox);
  // rfind with position 0 tests only for this beginning. What follows the blank line is left open.
  EXPECT_EQ(removeDialogs_[0].content.rfind("Are you sure you want to delete the file of this directory?\n\n", 0), 0u);
  EXPECT_EQ(loadings_, std::vector<std::string>{"Waiting"});
  EXPECT_EQ(calls("session_remove_file"), 3);
  // The ticked OK covers the other two files without a dialog. One call then removes the emptied
  // folders, sub and d together.
  EXPECT_EQ(calls("session_remove_all_empty_dirs"), 1);
  EXPECT_FALSE(fs::exists(local_ / "d"));
  auto& rows = model_->jobController().jobTable();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(0).type, JobType::deleteDir);
}

TEST_F(FileOperationsTest, DecliningTheFirstFileMarksTheRowAndAsksForTheNext) {
  fs::create_directories(local_ / "d");
  for (const char* f : {"1", "2", "3"}) write_file(local_ / "d" / f, f);
  write_file(local_ / "single", "s");
  start();
  FileController& local = model_->localController();
  SelectedItems& sel = local.selectedItems();
  sel.add(entry(local, "d"));
  sel.add(entry(local, "single"));
  auto done = startVoid(local.removeAction(sel));
  answerRemove(false);
  // Waiting for the second question without answering it freezes the deletion here, so the row can
  // be seen as the declined first file left it, before later results change it.
  ASSERT_TRUE(settle([&] { return removeAnswers_.size() == 1; }));
  auto& rows = model_->jobController().jobTable();
  EXPECT_EQ(rows.at(0).state, JobState::error);
  EXPECT_EQ(rows.at(0).err, "cancel");
  answerRemove(true);
  answerRemove(true);
  // The single file: no counter, no check box, nothing but its path.
  answerRemove(true);
  ASSERT_TRUE(settle([&] { return done->done; }, 1100, 20000)) << done->error;
  ASSERT_EQ(removeDialogs_.size(), 4u);
  EXPECT_EQ(removeDialogs_[1].title, "Not an empty directory (2/3)");
  EXPECT_EQ(removeDialogs_[2].title, "Not an empty directory (3/3)");
  EXPECT_EQ(removeDialogs_[3].title, "Are you sure you want to delete this file?");
  EXPECT_FALSE(removeDialogs_[3].showCheckBox);
  EXPECT_EQ(removeDialogs_[3].content, (local_ / "single").string());
  // Files 2 and 3 of the folder and the single file make three requests. The declined file 1 makes
  // none.
  EXPECT_EQ(calls("session_remove_file"), 3);
  EXPECT_TRUE(fs::exists(local_ / "d" / "1"));
  EXPECT_FALSE(fs::exists(local_ / "d" / "2"));
  EXPECT_FALSE(fs::exists(local_ / "single"));
  // The last file of the folder went, so its empty folders went too: "1" is still there.
  EXPECT_TRUE(fs::exists(local_ / "d"));
}

TEST_F(FileOperationsTest, EmptyFoldersDrivesAndTheOtherPane) {
  fs::create_directories(local_ / "e1");
  fs::create_directories(local_ / "e2");
  start();
  FileController& local = model_->localController();
  SelectedItems& sel = local.selectedItems();
  Entry drive;
  drive.entryType = 3;
  drive.name = "C:";
  drive.path = "C:";
  // The drive comes first to show that it is passed over without a question or a row: the first
  // answer below already goes to e1 and the second to e2.
  sel.selectAll({drive, entry(local, "e1"), entry(local, "e2")});
  auto done = startVoid(local.removeAction(sel));
  answerRemove(true);
  answerRemove(false);
  ASSERT_TRUE(settle([&] { return done->done; }, 1100, 20000)) << done->error;
  ASSERT_EQ(removeDialogs_.size(), 2u);
  EXPECT_EQ(removeDialogs_[0].title, "Are you sure you want to delete this empty directory?");
  EXPECT_EQ(removeDialogs_[0].content, "e1");
  EXPECT_FALSE(removeDialogs_[0].showCheckBox);
  EXPECT_FALSE(fs::exists(local_ / "e1"));
  EXPECT_TRUE(fs::exists(local_ / "e2"));
  auto& rows = model_->jobController().jobTable();
  ASSERT_EQ(rows.size(), 2u);  // none for the drive
  EXPECT_EQ(rows.at(1).state, JobState::done);
  // The other pane's selection: logged, nothing asked.
  DebugLog::Capture cap(log_);
  // sel belongs to the local pane, so the remote pane must refuse it before it looks at the
  // entries.
  ASSERT_TRUE(driveVoid(model_->remoteController().removeAction(sel))->done);
  EXPECT_TRUE(cap.contains("Failed to removeFile, wrong files"));
  EXPECT_EQ(removeDialogs_.size(), 2u);
}

TEST_F(FileOperationsTest, AResultThatNeverComesIsLoggedAndTheNextFileAskedAgain) {
  fs::create_directories(local_ / "d");
  for (const char* f : {"1", "2"}) write_file(local_ / "d" / f, f);
  // The core takes the requests and never reports their results.
  start("1.4.2", "Linux", json::object(), {{"session_remove_file", {{"value", nullptr}}}});
  FileController& local = model_->localController();
  SelectedItems& sel = local.selectedItems();
  sel.add(entry(local, "d"));
  DebugLog::Capture cap(log_);
  auto done = startVoid(local.removeAction(sel));
  answerRemove(true, true);
  // The wait for a result lasts 5000 ms, beyond settle's default horizon of 1100. With 6000 the
  // time-out may fire, and the second question follows it.
  ASSERT_TRUE(settle([&] { return removeAnswers_.size() == 1; }, 6000, 20000));
  EXPECT_TRUE(cap.contains("remove error: Time out"));
  // The remembered OK is not applied after a failure, so a second question opens for file 2 of 2.
  EXPECT_EQ(removeDialogs_[1].title, "Not an empty directory (2/2)");
  // The check box stays as it was ticked.
  EXPECT_TRUE(rememberedAtOpen_[1]);
  answerRemove(false);
  ASSERT_TRUE(settle([&] { return done->done; }, 1100, 20000));
  EXPECT_TRUE(fs::exists(local_ / "d" / "1"));
}

}  // namespace
}  // namespace korvane::testing
