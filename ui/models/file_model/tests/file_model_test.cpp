// The panes of a file-transfer session on real temporary folders through the stand-in
// core: listings of both sides, navigation and history, the peer's home, shared and
// waiting remote reads, time-outs on the virtual clock, a new connection cancelling
// reads, empty-folder and deletion listings, the pane's start and the folders kept for
// the next session with the peer, and hostile peer listings.
#include <set>

#include "file_session_fixture.hpp"
#include "models/file_model/path_util.hpp"

namespace korvane::testing {
namespace {

using file_model::Entry;
using file_model::FileDirectory;
using file_model::PathUtil;
using file_model::SortBy;

// Listing order is kept, so a comparison with the expected names also checks the sort.
std::vector<std::string> names(const FileDirectory& d) {
  std::vector<std::string> out;
  for (auto& e : d.entries) out.push_back(e.name);
  return out;
}

// Adds nothing to the session fixture; it gives these tests a suite name of their own.
class FileModelTest : public FileSessionTest {};

// Covers one local pane from its first open through a sort change, the hidden-file toggle and a
// failed open, using the same folder so that each step starts from the state the last one left.
TEST_F(FileModelTest, LocalPaneListsTheRealFolderSortedWithPaths) {
  write_file(local_ / "b.txt", "12345");
  // 300 bytes against the 5 of b.txt make the orders differ: a.bin is first by name, b.txt is
  // first by size descending.
  write_file(local_ / "a.bin", std::string(300, 'x'));
  write_file(local_ / ".hidden", "h");
  fs::create_directories(local_ / "sub");
  open();
  auto& pane = model_->localController();
  int notices = 0;
  QObject ctx;
  pane.directory.listen(&ctx, [&] { ++notices; });
  auto r = drive(pane.openDirectory(local_.string()));
  ASSERT_TRUE(r->done);
  EXPECT_TRUE(r->value.value_or(false)) << r->error;
  const FileDirectory& d = pane.directory.value();
  EXPECT_EQ(d.path, local_.string());
  EXPECT_EQ(names(d), (std::vector<std::string>{"sub", "a.bin", "b.txt"}));
  EXPECT_EQ(d.entries[1].path, (local_ / "a.bin").string());
  EXPECT_EQ(d.entries[1].size, 300);
  EXPECT_GE(notices, 1);
  // Size, descending: directories reversed, then the smallest file first.
  pane.changeSortStyle(SortBy::size, false);
  // Checked with no wait in between: changing the sort reorders the listing already held, without
  // a new read.
  EXPECT_EQ(names(pane.directory.value()), (std::vector<std::string>{"sub", "b.txt", "a.bin"}));
  // The order holds for the next open; hidden files after the toggle.
  pane.toggleShowHidden();
  // The toggle needs a new read, which finishes later; the count of four marks its arrival, since
  // the old listing had three entries.
  ASSERT_TRUE(settle([&] { return pane.directory.value().entries.size() == 4; }));
  // The sort style set above is still in force: after the directory come .hidden with 1 byte,
  // b.txt with 5 and a.bin with 300.
  EXPECT_EQ(names(pane.directory.value()), (std::vector<std::string>{"sub", ".hidden", "b.txt", "a.bin"}));
  // A folder that is not there: false, logged, the listing stays.
  DebugLog::Capture cap(log_);
  auto bad = drive(pane.openDirectory((local_ / "missing").string()));
  // value_or(true) makes the check fail if the task ended without a value, so the pane has to
  // report false itself and not let the read's error escape.
  EXPECT_FALSE(bad->value.value_or(true));
  EXPECT_TRUE(cap.contains("Failed to openDirectory " + (local_ / "missing").string() + ": "));
  EXPECT_EQ(pane.directory.value().path, local_.string());
}

// Starts both opens before either can finish. The first one still reports true although its folder
// is not what the pane shows in the end.
TEST_F(FileModelTest, TheLaterOfTwoQuickOpensIsShownAndBothReportTrue) {
  fs::create_directories(local_ / "A");
  fs::create_directories(local_ / "B");
  write_file(local_ / "B" / "b", "b");
  open();
  auto& pane = model_->localController();
  auto a = startTask(pane.openDirectory((local_ / "A").string()));
  auto b = startTask(pane.openDirectory((local_ / "B").string()));
  ASSERT_TRUE(settle([&] { return a->done && b->done; }));
  EXPECT_TRUE(*a->value);
  EXPECT_TRUE(*b->value);
  EXPECT_EQ(pane.directory.value().path, (local_ / "B").string());
  // B holds one file and A none, so the names confirm that the content belongs to B and not just
  // the path.
  EXPECT_EQ(names(pane.directory.value()), std::vector<std::string>{"b"});
}

// History holds the folders that were left, the latest at the end; goBack takes entries off that
// end.
TEST_F(FileModelTest, HistoryAndGoingBack) {
  for (auto n : {"A", "B"}) fs::create_directories(local_ / n);
  open();
  auto& pane = model_->localController();
  const std::string A = (local_ / "A").string(), B = (local_ / "B").string();
  for (const std::string& p : {A, B, A, A}) ASSERT_TRUE(*drive(pane.openDirectory(p))->value);
  // An open records the folder shown before it: "" before the first A, A before B, B before the
  // second A, and A before the last one. Opening the shown folder again by its path is thus
  // recorded, unlike the "." at the end of this test.
  EXPECT_EQ(pane.history.items(), (std::vector<std::string>{"", A, B, A}));
  // Entries equal to the shown folder are skipped; going back records nothing.
  pane.goBack();
  ASSERT_TRUE(settle([&] { return pane.directory.value().path == B; }));
  // With A shown, the trailing A is skipped and B is opened, so two entries are gone after a
  // single step back.
  EXPECT_EQ(pane.history.items(), (std::vector<std::string>{"", A}));
  pane.goBack();
  ASSERT_TRUE(settle([&] { return pane.directory.value().path == A; }));
  EXPECT_EQ(pane.history.items(), std::vector<std::string>{""});
  // An empty entry ends the step without opening anything.
  int reads = calls("session_read_local_dir_sync");
  pane.goBack();
  pump();
  EXPECT_TRUE(pane.history.empty());
  EXPECT_EQ(calls("session_read_local_dir_sync"), reads);
  pane.goBack();  // nothing left
  EXPECT_EQ(pane.directory.value().path, A);
  // ".." and ".": the parent records history, the refresh does not.
  ASSERT_TRUE(*drive(pane.openDirectory(".."))->value);
  EXPECT_EQ(pane.directory.value().path, local_.string());
  // The single entry is A, the folder that was left for its parent.
  EXPECT_EQ(pane.history.items(), std::vector<std::string>{A});
  ASSERT_TRUE(*drive(pane.openDirectory("."))->value);
  EXPECT_EQ(pane.history.items(), std::vector<std::string>{A});
}

// The core answers from two prepared listings, for "/" and "C:\", so the Windows rules of the
// remote pane can be checked on any host.
TEST_F(FileModelTest, WindowsPeerDrivesAndRoots) {
  json drives = {{"id", 0}, {"path", "/"}, {"entries", {{{"entry_type", 3}, {"modified_time", 0}, {"name", "C:"}, {"size", 0}},
                                                         {{"entry_type", 3}, {"modified_time", 0}, {"name", "D:"}, {"size", 0}}}}};
  json croot = {{"id", 0}, {"path", "C:\\"}, {"entries", {{{"entry_type", 0}, {"modified_time", 1}, {"name", "Users"}, {"size", 0}},
                                                           {{"entry_type", 4}, {"modified_time", 1}, {"name", "a:b"}, {"size", 1}}}}};
  open({{"listings", {{"/", drives}, {"C:\\", croot}}}}, {}, "Windows");
  auto& pane = model_->remoteController();
  ASSERT_TRUE(driveVoid(pane.onReady())->done);
  // The steps below depend on this flag: it selects the rewriting of "/C:", the "\" in the
  // entries' paths and the characters a name may not hold.
  EXPECT_TRUE(pane.options.value().isWindows);
  DebugLog::Capture cap(log_);
  ASSERT_TRUE(*drive(pane.openDirectory("/C:"))->value);
  // The request carries the rewritten form "C:\", which is also the key of the prepared listing;
  // "/C:" has no listing there.
  EXPECT_EQ(callsOf("session_read_remote_dir").back()["args"]["path"], "C:\\");
  // "a:b" cannot be a Windows name: the peer's entry is dropped.
  EXPECT_EQ(names(pane.directory.value()), std::vector<std::string>{"Users"});
  EXPECT_EQ(pane.directory.value().entries[0].path, "C:\\Users");
  EXPECT_TRUE(cap.contains("Ignore entry with invalid name: \"a:b\""));
  // The parent of a drive's root is the drive list.
  ASSERT_TRUE(*drive(pane.openDirectory(".."))->value);
  EXPECT_EQ(callsOf("session_read_remote_dir").back()["args"]["path"], "/");
  EXPECT_EQ(names(pane.directory.value()), (std::vector<std::string>{"C:", "D:"}));
  // Both drives have the modified time 0, and a sort on equal keys must not drop one of them.
  pane.changeSortStyle(SortBy::modified, false);
  EXPECT_EQ(pane.directory.value().entries.size(), 2u);
}

// The remote pane learns its home from the peer: an empty path is sent, and the path in the answer
// is the home.
TEST_F(FileModelTest, ThePeersHomeComesThroughTheEmptyPath) {
  fs::create_directories(remote_ / "home" / "me");
  write_file(remote_ / "home" / "me" / "notes", "n");
  open({{"remote_home", (remote_ / "home" / "me").string()}});
  auto& pane = model_->remoteController();
  DebugLog::Capture cap(log_);
  // An answer while nothing is pending and no home is known: it is the home, shown while
  // the pane has opened nothing.
  detachAwait(core_->ffiBind().sessionReadRemoteDir(sid_, "", false));
  ASSERT_TRUE(settle([&] { return !pane.homePath().empty(); }));
  EXPECT_EQ(pane.homePath(), (remote_ / "home" / "me").string());
  EXPECT_EQ(names(pane.directory.value()), std::vector<std::string>{"notes"});
  EXPECT_TRUE(cap.contains("init remote home: " + (remote_ / "home" / "me").string()));
  // Going home empties it and asks for the empty path; the answer (the real path)
  // completes that read.
  ASSERT_TRUE(*drive(pane.openDirectory(remote_.string()))->value);
  pane.goToHomeDirectory();
  ASSERT_TRUE(settle([&] { return pane.directory.value().path == (remote_ / "home" / "me").string(); }));
  EXPECT_EQ(callsOf("session_read_remote_dir").back()["args"]["path"], "");
  EXPECT_EQ(pane.homePath(), (remote_ / "home" / "me").string());
  // The read was registered under the empty path while the answer names the real folder. If the
  // two were matched by path alone, the read would still be pending here.
  EXPECT_EQ(model_->fileFetcher().pendingRemoteReads(), 0u);
  pane.setHomePath("/anything");
  // The remote pane does not keep the text it is given; its home is empty again, as it is before
  // an answer supplies it.
  EXPECT_EQ(pane.homePath(), "");
}

// Two reads of a path with the same hidden choice share one request, while a third with the other
// choice has to wait, because one answer cannot serve both.
TEST_F(FileModelTest, RemoteReadsShareOneRequestAndTheOtherHiddenChoiceWaits) {
  write_file(remote_ / "a", "a");
  write_file(remote_ / ".h", "h");
  open();
  auto& f = model_->fileFetcher();
  const std::string p = remote_.string();
  // With routing off, the answers collect in held_ until release(), which keeps the first read
  // pending while the others are started and counted.
  routing_ = false;
  auto r1 = startTask(f.fetchDirectory(p, false, false));
  auto r2 = startTask(f.fetchDirectory(p, false, false));
  auto r3 = startTask(f.fetchDirectory(p, false, true));
  ASSERT_TRUE(settle([&] { return !held_.empty(); }));
  // Lets queued work run before the count, so that a second request sent too early would be seen.
  pump();
  EXPECT_EQ(calls("session_read_remote_dir"), 1);
  EXPECT_TRUE(f.hasPendingRemoteRead(p));
  release();
  ASSERT_TRUE(settle([&] { return r1->done && r2->done && r3->done; }));
  // The waiting read sends its own request once the first is answered: two requests for three
  // reads.
  EXPECT_EQ(calls("session_read_remote_dir"), 2);
  auto reads = callsOf("session_read_remote_dir");
  EXPECT_EQ(reads[0]["args"]["includeHidden"], false);
  EXPECT_EQ(reads[1]["args"]["includeHidden"], true);
  EXPECT_EQ(r1->value->entries.size(), 1u);
  EXPECT_EQ(r2->value->entries.size(), 1u);
  // Two entries, "a" and ".h", show that the third read got its own answer and not the shared one,
  // which has "a" alone.
  EXPECT_EQ(r3->value->entries.size(), 2u);
}

// The core's reply to the remote read is fixed to a null value, so no listing ever arrives and
// reads end by the clock, or by a new connection.
TEST_F(FileModelTest, TimeOutsNewConnectionsAndLateAnswers) {
  open({}, {{"session_read_remote_dir", {{"value", nullptr}}}});
  auto& f = model_->fileFetcher();
  auto& pane = model_->remoteController();
  // With a home already known, the late answer below cannot be taken for the peer's home.
  pane.options.update([](auto& o) { o.home = "/known"; });
  DebugLog::Capture cap(log_);
  auto open1 = startTask(pane.openDirectory("/x"));
  ASSERT_TRUE(settle([&] { return calls("session_read_remote_dir") == 1; }));
  // The request has gone out and queued work has run before the virtual clock moves, so that the
  // read's timer is in place when the time is counted.
  pump();
  // The limit is 30000 ms: at 29999 the read is still open, and one more millisecond ends it.
  timers_.advance(29999);
  EXPECT_FALSE(open1->done);
  timers_.advance(1);
  ASSERT_TRUE(settle([&] { return open1->done; }));
  EXPECT_FALSE(*open1->value);
  EXPECT_TRUE(cap.contains("Failed to openDirectory /x: Failed to read dir, timeout"));
  // A late answer finds nothing pending and the home is known: dropped.
  model_->receiveFileDir({{"name", "file_dir"}, {"value", R"({"id":0,"path":"/x","entries":[]})"}, {"is_local", "false"}});
  EXPECT_EQ(pane.directory.value().path, "");
  EXPECT_EQ(pane.homePath(), "/known");

  // A new connection cancels the pending read and the one waiting for it.
  auto a = startTask(f.fetchDirectory("/y", false, false));
  // The same path with the other hidden choice, so this read waits behind the first and sends
  // nothing yet.
  auto b = startTask(f.fetchDirectory("/y", false, true));
  ASSERT_TRUE(settle([&] { return calls("session_read_remote_dir") == 2; }));
  pump();
  f.beginRemoteSession();
  ASSERT_TRUE(settle([&] { return a->done && b->done; }));
  EXPECT_EQ(a->error, "Remote directory read cancelled because the session changed");
  EXPECT_EQ(b->error, "Remote directory read cancelled because the session changed");
  pump();
  // The count is still 2 after pumping: ending the first read must not release the waiting one
  // into a request of its own on the new connection.
  EXPECT_EQ(calls("session_read_remote_dir"), 2);
  EXPECT_EQ(f.remoteSessionGeneration(), 1);
  EXPECT_EQ(f.pendingRemoteReads(), 0u);
  // Cancelled reads must take their timers with them; a timer left behind could fire into the new
  // session.
  EXPECT_EQ(timers_.activeCount(), 0u);
}

// An error with id 0 does not say which read it belongs to. It can be assigned here because
// exactly one read is pending.
TEST_F(FileModelTest, AJobErrorWithIdZeroFailsTheOnlyPendingRead) {
  open();
  auto& pane = model_->remoteController();
  DebugLog::Capture cap(log_);
  // The peer refuses a path outside its shared folder with "job_error" id 0.
  auto r = drive(pane.openDirectory("/etc"));
  ASSERT_TRUE(r->done);
  EXPECT_FALSE(*r->value);
  EXPECT_TRUE(cap.contains("Failed to openDirectory /etc: Access denied: /etc"));
  // The read was removed when it failed, so a second error finds nothing to complete and the call
  // returns false.
  EXPECT_FALSE(model_->fileFetcher().tryCompleteRemoteTaskWithError("x"));
  EXPECT_TRUE(cap.contains("jobError "));
}

// t holds the empty e1, and f, which has the empty e2 and a file. A folder counts as empty when
// nothing at all is in it, so t and f must not be listed.
TEST_F(FileModelTest, EmptyFolderAndDeletionListings) {
  fs::create_directories(remote_ / "t" / "e1");
  fs::create_directories(remote_ / "t" / "f" / "e2");
  write_file(remote_ / "t" / "f" / "x", "xy");
  write_file(remote_ / "t" / "y", "abc");
  fs::create_directories(local_ / "l" / "e3");
  open();
  auto& f = model_->fileFetcher();
  // Gathers the paths into a set, so the order in which the folders are reported does not matter.
  auto paths = [](const std::vector<FileDirectory>& v) {
    std::set<std::string> s;
    for (auto& d : v) s.insert(d.path);
    return s;
  };
  auto remote = drive(f.readEmptyDirs((remote_ / "t").string(), false, false));
  ASSERT_TRUE(remote->value) << remote->error;
  EXPECT_EQ(paths(*remote->value), (std::set<std::string>{(remote_ / "t" / "e1").string(), (remote_ / "t" / "f" / "e2").string()}));
  auto local = drive(f.readEmptyDirs((local_ / "l").string(), true, false));
  ASSERT_TRUE(local->value) << local->error;
  EXPECT_EQ(paths(*local->value), std::set<std::string>{(local_ / "l" / "e3").string()});

  auto del = drive(f.fetchDirectoryRecursiveToRemove(77, (remote_ / "t").string(), false));
  ASSERT_TRUE(del->value) << del->error;
  // The listing comes back under the job id of the request, 77, which is what ties an answer to
  // its read.
  EXPECT_EQ(del->value->id, 77);
  std::set<std::string> files;
  for (auto& e : del->value->entries) files.insert(e.name);
  // The names are relative to the folder being deleted: the file x inside f appears as "f/x", not
  // as "x" or a full path.
  EXPECT_EQ(files, (std::set<std::string>{"f/x", "y"}));
  // Hidden files are asked for as well; any left out of the list would stay behind and keep their
  // folder from being empty.
  EXPECT_EQ(callsOf("session_read_dir_to_remove_recursive").back()["args"]["showHidden"], true);
  // A job error for the job fails its read.
  auto gone = drive(f.fetchDirectoryRecursiveToRemove(78, (remote_ / "nope").string(), false));
  ASSERT_TRUE(gone->done);
  EXPECT_EQ(gone->error, "Not a directory: " + (remote_ / "nope").string());
}

// Two kinds of read with different keys: empty-folder reads are told apart by path, deletion reads
// by job id.
TEST_F(FileModelTest, EmptyFolderAndDeletionReadsTimeOutAndRefuseASecondRead) {
  open({}, {{"session_read_remote_empty_dirs_recursive_sync", {{"value", nullptr}}},
            {"session_read_dir_to_remove_recursive", {{"value", nullptr}}}});
  auto& f = model_->fileFetcher();
  auto e1 = startTask(f.readEmptyDirs("/p", false, false));
  auto e2 = startTask(f.readEmptyDirs("/p", false, false));
  auto d1 = startTask(f.fetchDirectoryRecursiveToRemove(5, "/p", false));
  // The path differs from the one before but the id 5 is the same, and that is enough for a
  // refusal.
  auto d2 = startTask(f.fetchDirectoryRecursiveToRemove(5, "/q", false));
  // Only the second read of each pair ends here; the refusal leaves the first one pending, and it
  // runs on to its time-out.
  ASSERT_TRUE(settle([&] { return e2->done && d2->done; }));
  EXPECT_EQ(e2->error, "Failed to registerReadEmptyDirsTask, already have same read job");
  EXPECT_EQ(d2->error, "Failed to registerRemoveTask, already have same ReadRecursive job");
  pump();
  timers_.advance(1999);
  EXPECT_FALSE(e1->done || d1->done);
  // Both limits are 2000 ms, much shorter than the 30000 ms of a plain remote read.
  timers_.advance(1);
  ASSERT_TRUE(settle([&] { return e1->done && d1->done; }));
  EXPECT_EQ(e1->error, "Failed to read empty dirs, timeout");
  EXPECT_EQ(d1->error, "Failed to read dir, timeout");
  EXPECT_EQ(f.pendingEmptyDirsReads() + f.pendingRecursiveReads(), 0u);
  // Malformed answers are logged and complete nothing.
  DebugLog::Capture cap(log_);
  auto e3 = startTask(f.readEmptyDirs("/p", false, false));
  pump();
  // The path matches the pending read, but the inner record has no path and no entries, so the
  // reply fails as a whole and must not complete it.
  model_->receiveEmptyDirs({{"value", R"({"path":"/p","empty_dirs":[{"id":0}]})"}, {"is_local", "false"}});
  model_->receiveEmptyDirs({{"value", "{"}, {"is_local", "false"}});
  model_->receiveEmptyDirs({{"is_local", "false"}});
  // Three messages give two log lines: the one with no "value" is passed over silently.
  EXPECT_EQ(cap.matching("tryCompleteJob err: ").size(), 2u);
  EXPECT_FALSE(e3->done);
  // A correct reply still finds the read waiting, which shows that the bad ones did not use it up.
  model_->receiveEmptyDirs({{"value", R"({"path":"/p","empty_dirs":[]})"}, {"is_local", "false"}});
  ASSERT_TRUE(settle([&] { return e3->done; }));
  EXPECT_TRUE(e3->value->empty());
}

// Runs two sessions with the same peer: the first leaves its folders and hidden choices behind at
// close(), the second starts from them.
TEST_F(FileModelTest, PanesStartFromTheFoldersKeptAtTheLastClose) {
  fs::create_directories(local_ / "work");
  fs::create_directories(remote_ / "shared");
  fs::create_directories(remote_ / "home");
  open({{"remote_home", (remote_ / "home").string()}});
  ASSERT_TRUE(driveVoid(model_->onReady())->done);
  auto& local = model_->localController();
  auto& remote = model_->remoteController();
  EXPECT_FALSE(local.homePath().empty());
  EXPECT_EQ(local.directory.value().path, local.homePath());
  EXPECT_EQ(remote.directory.value().path, (remote_ / "home").string());
  EXPECT_TRUE(model_->evtLoop().polling());
  ASSERT_TRUE(*drive(local.openDirectory((local_ / "work").string()))->value);
  ASSERT_TRUE(*drive(remote.openDirectory((remote_ / "shared").string()))->value);
  remote.toggleShowHidden();
  // close() has to store the panes before clearing them. Afterwards the listing's path is empty
  // and the options are the defaults, so the opposite order would keep blank folders and lose the
  // "Y".
  ASSERT_TRUE(driveVoid(model_->close())->done);
  EXPECT_FALSE(model_->evtLoop().polling());
  EXPECT_EQ(dismissals_, 1);
  EXPECT_EQ(local.directory.value().path, "");
  EXPECT_EQ(remote.options.value(), file_model::DirectoryOptions{});
  auto stored = callsOf("session_peer_option");
  ASSERT_EQ(stored.size(), 4u);
  std::vector<std::pair<std::string, std::string>> kv;
  for (auto& c : stored) kv.push_back({c["args"]["name"], c["args"]["value"]});
  // A hidden choice is stored as "Y" when on and as an empty text when off; the local values come
  // before the remote ones.
  EXPECT_EQ(kv, (std::vector<std::pair<std::string, std::string>>{{"local_dir", (local_ / "work").string()},
                                                                  {"local_show_hidden", ""},
                                                                  {"remote_dir", (remote_ / "shared").string()},
                                                                  {"remote_show_hidden", "Y"}}));
  // The next session with the peer starts there.
  model_.reset();
  stream_->cancel();
  open({{"remote_home", (remote_ / "home").string()}});
  ASSERT_TRUE(driveVoid(model_->onReady())->done);
  EXPECT_EQ(model_->localController().directory.value().path, (local_ / "work").string());
  // The peer still offers the same home, so showing "shared" proves that the kept folder takes
  // precedence over the home.
  EXPECT_EQ(model_->remoteController().directory.value().path, (remote_ / "shared").string());
  EXPECT_TRUE(model_->remoteController().options.value().showHidden);
  EXPECT_FALSE(model_->localController().options.value().showHidden);
}

// The home directory is set to a folder that does not exist yet, so the first round of candidates
// must fail.
TEST_F(FileModelTest, APaneTriesItsCandidatesAgainAfterASecond) {
  open({}, {{"main_get_home_dir", {{"value", (local_ / "later").string()}}}});
  auto& pane = model_->localController();
  DebugLog::Capture cap(log_);
  auto ready = startVoid(pane.onReady());
  // The folder may be created only after this failure is logged and while onReady is still
  // waiting; created sooner, the first round would succeed and no retry would be tested.
  ASSERT_TRUE(settle([&] { return cap.contains("Failed to openDirectory " + (local_ / "later").string()); }, 150));
  EXPECT_FALSE(ready->done);
  // The folder appears during the wait; the second round opens it.
  fs::create_directories(local_ / "later");
  ASSERT_TRUE(settle([&] { return ready->done; }));
  EXPECT_EQ(pane.directory.value().path, (local_ / "later").string());
  // Exactly one failure is logged: the second round succeeded at once.
  EXPECT_EQ(cap.matching("Failed to openDirectory").size(), 1u);
}

// Sends names that would lead elsewhere if joined, through both ways a listing reaches the pane:
// as the answer to an open, and as the peer's home.
TEST_F(FileModelTest, AHostilePeerListingNeverNamesAPlaceOutsideTheFolder) {
  json entries = json::array();
  // Eight names are refused and "ok.txt" is kept. The length 4 is needed because a plain literal
  // would stop at the NUL and arrive as the valid name "n". "x\y" is refused although this pane
  // uses POSIX rules.
  for (const std::string& n : std::vector<std::string>{"../../etc/passwd", "a/b", "x\\y", "..", ".", "", "/abs",
                                                       std::string("n\0ul", 4), "ok.txt"})
    entries.push_back({{"entry_type", 4}, {"modified_time", 1}, {"name", n}, {"size", 1}});
  open({{"listings", {{"/peer/dir", {{"id", 0}, {"path", "/peer/dir"}, {"entries", entries}}}}}});
  auto& pane = model_->remoteController();
  DebugLog::Capture cap(log_);
  ASSERT_TRUE(*drive(pane.openDirectory("/peer/dir"))->value);
  EXPECT_EQ(names(pane.directory.value()), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(cap.matching("Ignore entry with invalid name: ").size(), 8u);
  for (auto& e : pane.directory.value().entries) {
    auto target = PathUtil::joinUnder(local_.string(), e.name, false);
    ASSERT_TRUE(target);
    // The parent of the joined path is the local folder itself, so the name added exactly one
    // level.
    EXPECT_EQ(fs::path(*target).parent_path(), local_);
  }
  // The same listing as the peer's home, before any open.
  model_ = std::make_unique<FileModel>(session_, &ids_);
  model_->receiveFileDir({{"value", json({{"id", 0}, {"path", "/peer/dir"}, {"entries", entries}}).dump()}, {"is_local", "false"}});
  EXPECT_EQ(names(model_->remoteController().directory.value()), std::vector<std::string>{"ok.txt"});
  // Malformed listings are logged and change nothing.
  for (std::string v : {"{", R"({"id":0,"path":"/p"})", R"({"id":"0","path":"/p","entries":[]})", "[]"}) {
    model_->receiveFileDir({{"value", v}, {"is_local", "false"}});
  }
  EXPECT_EQ(cap.matching("initDirAndHome err=").size(), 4u);
  // A bad listing is logged twice, once by the attempt to use it as the home and once by the
  // attempt to complete a read, which makes four of each for four inputs.
  EXPECT_EQ(cap.matching("tryCompleteJob err: ").size(), 4u);
  EXPECT_EQ(model_->remoteController().directory.value().path, "/peer/dir");
}

}  // namespace
}  // namespace korvane::testing
