// The file-transfer calls against real folders: the peer's side is a folder the scenario
// names. Listings as lstat gives them (Python's os.lstat is the oracle), recursive and
// empty-folder listings, transfers in both directions compared by sha256sum, overwrite
// questions, deletion jobs, and refusals: peer paths outside the shared folder, names
// that are not one component, unknown jobs.
#include <sys/stat.h>
#include <unistd.h>

#include "session_events.hpp"

namespace {

using namespace standin_test;
using korvane::testing::read_file;
using korvane::testing::run_python;
using korvane::testing::write_file;

// Two sibling folders under the test's home stand for the peer (remote_) and this device (local_).
// A test fills them first, calls start() to open a session whose scenario shares remote_, and then
// drives the wire_session calls. It checks both the posted events and the disk, since an event
// alone would not show that a refused write left nothing behind.
class StandinFiles : public SessionEvents {
 protected:
  void SetUp() override {
    SessionEvents::SetUp();
    // canonical() resolves links in the home path, so the strings built from these members can be
    // compared with the paths the events report. It needs a path that exists, which is why it is
    // applied to the home and not to the folders created below.
    remote_ = fs::canonical(home_.path()) / "peer";
    local_ = fs::canonical(home_.path()) / "local";
    fs::create_directories(remote_);
    fs::create_directories(local_);
  }
  // The argument is a copy, so a test can pass extra scenario keys and they are merged here.
  // remote_root is overwritten in any case, while chunk is set to 4096 only when the test gave
  // none.
  void start(json files = json::object()) {
    files["remote_root"] = remote_.string();
    if (!files.contains("chunk")) files["chunk"] = 4096;
    start_session({{"files", files}});
  }
  // The event's value is JSON text inside JSON, so it is parsed once in the predicate and once
  // more for the result. An empty path matches whatever path the event has, for tests where the id
  // is enough or the path is itself under test. A null event is handed back unparsed, so callers
  // check for it instead of meeting a parse exception.
  json dir_event(int id, const std::string& path) {
    json e = wait_event("file_dir", [&](const json& ev) {
      json v = json::parse(ev["value"].get<std::string>());
      return v["id"] == id && (path.empty() || v["path"] == path);
    });
    return e.is_null() ? e : json::parse(e["value"].get<std::string>());
  }
  fs::path remote_, local_;
};

// The entries Python's os.lstat (and os.stat behind a link) gives for a folder.
json python_entries(const fs::path& dir, bool hidden) {
  // The time comes from the link itself (lstat), the type and size from what it points to (stat).
  // A link to a 5-byte file thus gives type 5 and size 5. A dangling link makes os.stat fail and
  // falls back to the lstat values. Names are sorted by code point, and because the arrays are
  // compared whole, the core's listing has to come in the same order.
  std::string script =
      "import os, sys, json, stat\n"
      "d = sys.stdin.readline().rstrip('\\n'); hidden = sys.stdin.readline().strip() == '1'\n"
      "out = []\n"
      "for n in sorted(os.listdir(d)):\n"
      "    if not hidden and n.startswith('.'): continue\n"
      "    p = os.path.join(d, n); l = os.lstat(p); link = stat.S_ISLNK(l.st_mode)\n"
      "    try: t = os.stat(p)\n"
      "    except OSError: t = l\n"
      "    isdir = stat.S_ISDIR(t.st_mode)\n"
      "    typ = (1 if link else 0) if isdir else (5 if link else 4)\n"
      "    out.append({'entry_type': typ, 'modified_time': int(l.st_mtime), 'name': n,\n"
      "                'size': 0 if isdir else t.st_size})\n"
      "print(json.dumps(out))\n";
  // The script reads the folder and the hidden flag as one line each, so a folder name with a line
  // break cannot be passed.
  return json::parse(run_python(script, dir.string() + "\n" + (hidden ? "1" : "0") + "\n"));
}

// The listing is taken without and then with hidden names, through the event stream and through
// the sync call, and both are held against the same oracle.
TEST_F(StandinFiles, ListingsMatchWhatStatGives) {
  write_file(remote_ / "a.txt", "hello");
  write_file(remote_ / ".hidden", "h");
  fs::create_directories(remote_ / "sub");
  fs::create_symlink("a.txt", remote_ / "link");
  fs::create_symlink("sub", remote_ / "dirlink");
  start();
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden);
    wire_session_read_remote_dir(1, sid(), text(remote_.string()), hidden);
    // A plain listing belongs to no job, and its event carries id 0.
    json obj = dir_event(0, remote_.string());
    ASSERT_TRUE(obj.is_object());
    EXPECT_EQ(obj["entries"], python_entries(remote_, hidden));
    // This side through the sync call: the same object.
    wire_session_read_local_dir_sync(2, sid(), text(remote_.string()), hidden);
    EXPECT_EQ(json::parse(answer(2)[1].get<std::string>())["entries"], python_entries(remote_, hidden));
    // Both rounds wait for id 0 and the same path, so the event of the first round has to go or it
    // could satisfy the wait of the second. The lock guards the shared message store while it is
    // changed.
    std::lock_guard lock(posted().m);
    posted().by_port[kStream].clear();
  }
  auto types = [](const json& entries) {
    std::map<std::string, int> t;
    for (auto& e : entries) t[e["name"]] = e["entry_type"];
    return t;
  };
  // The oracle's own types are pinned by hand, so a mistake in the script cannot pass just because
  // the core agrees with it: 0 is a folder, 1 a link to a folder, 4 a file, 5 a link to a file.
  EXPECT_EQ(types(python_entries(remote_, true)),
            (std::map<std::string, int>{{".hidden", 4}, {"a.txt", 4}, {"dirlink", 1}, {"link", 5}, {"sub", 0}}));
}

TEST_F(StandinFiles, EmptyPathListsThePeersRealHome) {
  fs::create_directories(remote_ / "home" / "me");
  write_file(remote_ / "home" / "me" / "notes", "x");
  // The configured home ends in "/.", while the path expected below does not: the answer has to
  // name the resolved folder.
  start({{"remote_home", (remote_ / "home" / "me" / "." ).string()}});
  wire_session_read_remote_dir(1, sid(), text(""), false);
  json obj = dir_event(0, "");
  ASSERT_TRUE(obj.is_object());
  EXPECT_EQ(obj["path"], (remote_ / "home" / "me").string());
  ASSERT_EQ(obj["entries"].size(), 1u);
  EXPECT_EQ(obj["entries"][0]["name"], "notes");
}

TEST_F(StandinFiles, PeerPathsOutsideTheSharedFolderAreRefused) {
  fs::create_directories(home_.path() / "private");
  write_file(home_.path() / "private" / "secret", "s");
  // This link lies inside the shared folder and leads out of it, so a check of the path text alone
  // would let it through.
  fs::create_symlink(home_.path() / "private", remote_ / "escape");
  start();
  // In order: a sibling folder, the parent through "..", the link that leads out, a relative path,
  // and a path with a NUL byte. The last needs its explicit length of 4, because a plain C string
  // would end at the NUL and give "/a".
  const std::vector<std::string> paths = {
      (home_.path() / "private").string(), (remote_ / "..").string(), (remote_ / "escape").string(),
      "relative/path", remote_.string() + std::string("/a\0b", 4)};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    // The refusals share id 0, so waiting for the id could not tell them apart. Counting before
    // and after shows that one call gives exactly one error, and that it is posted by the time the
    // call returns.
    std::size_t before = events("job_error").size();
    wire_session_read_remote_dir(1, sid(), text(paths[i]), true);
    ASSERT_EQ(events("job_error").size(), before + 1);
    EXPECT_EQ(events("job_error").back()["id"], "0");
  }
  EXPECT_TRUE(events("file_dir").empty());
  // Nor may a transfer read from or write to such a place.
  wire_session_send_files(1, sid(), 7, text((remote_ / "escape" / "secret").string()),
                          text((local_ / "secret").string()), 0, false, true, false);
  EXPECT_FALSE(wait_job("job_error", 7).is_null());
  write_file(local_ / "up", "u");
  wire_session_send_files(1, sid(), 8, text((local_ / "up").string()), text((remote_ / "escape" / "up").string()), 0,
                          false, false, false);
  EXPECT_FALSE(wait_job("job_error", 8).is_null());
  // The disk is checked as well as the events: neither direction may have left a file behind.
  EXPECT_FALSE(fs::exists(local_ / "secret"));
  EXPECT_FALSE(fs::exists(home_.path() / "private" / "up"));
}

TEST_F(StandinFiles, RecursiveListingsNameFilesRelativeToTheFolder) {
  write_file(remote_ / "top" / "a", "1");
  write_file(remote_ / "top" / "x" / "y" / "b", "22");
  write_file(remote_ / "top" / ".h" / "c", "333");
  // These folders hold no files, so the recursive listing has no entry for them; they matter to
  // the second half of the test.
  fs::create_directories(remote_ / "top" / "e1" / "e2");
  fs::create_directories(remote_ / "top" / "e3");
  start();
  wire_session_read_dir_to_remove_recursive(1, sid(), 31, text((remote_ / "top").string()), true, true);
  json obj = dir_event(31, "");
  ASSERT_TRUE(obj.is_object());
  std::vector<std::string> names;
  for (auto& e : obj["entries"]) names.push_back(e["name"]);
  // Names are relative to the listed folder and sorted as whole strings, so ".h/c" comes before
  // "a".
  EXPECT_EQ(names, (std::vector<std::string>{".h/c", "a", "x/y/b"}));
  EXPECT_EQ(obj["path"], (remote_ / "top").string());

  wire_session_read_remote_empty_dirs_recursive_sync(1, sid(), text((remote_ / "top").string()), false);
  json e = wait_event("empty_dirs");
  ASSERT_FALSE(e.is_null());
  json v = json::parse(e["value"].get<std::string>());
  EXPECT_EQ(v["path"], (remote_ / "top").string());
  std::vector<std::string> empties;
  for (auto& d : v["empty_dirs"]) empties.push_back(d["path"]);
  // Only the innermost empty folder is reported: e1 holds e2 and so is not empty itself. Unlike
  // the file names above, these paths are absolute.
  EXPECT_EQ(empties, (std::vector<std::string>{(remote_ / "top" / "e1" / "e2").string(),
                                               (remote_ / "top" / "e3").string()}));
  // This side's list through the sync call.
  wire_session_read_local_empty_dirs_recursive_sync(2, sid(), text((remote_ / "top").string()), false);
  // The sync call answers the bare array, while the event wraps the same array in an object
  // together with the path.
  EXPECT_EQ(json::parse(answer(2)[1].get<std::string>()), v["empty_dirs"]);
}

struct TransferCase {
  // The label becomes part of the test's name, so it may hold only letters, digits and
  // underscores, and must be unique within the list.
  const char* label;
  bool download;  // from the peer to this device
  bool folder;
};

class StandinTransfer : public StandinFiles, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(StandinTransfer, CopiesAreByteForByteWithProgress) {
  const TransferCase& c = GetParam();
  // Both directions run through the same body; only the source and target roots are swapped.
  fs::path from_root = c.download ? remote_ : local_, to_root = c.download ? local_ : remote_;
  // The sizes cover an empty file, one of exactly the 4096 that start() sets as chunk, and two
  // that are no multiple of it.
  std::vector<std::pair<std::string, std::size_t>> files =
      c.folder ? std::vector<std::pair<std::string, std::size_t>>{{"d/one", 10000}, {"d/sub/two", 4096}, {"d/z", 0}}
               : std::vector<std::pair<std::string, std::size_t>>{{"big.bin", 300000}};
  int64_t total = 0;
  for (auto& [name, size] : files) {
    // The name length is passed as the second argument, 5, 9 and 3 for the folder's files, so it
    // differs from file to file.
    write_file(from_root / name, pattern(size, static_cast<unsigned>(name.size())));
    total += static_cast<int64_t>(size);
  }
  // The empty folder must not be counted: num_entries stays 3 and total_size 10000 + 4096 + 0 =
  // 14096.
  if (c.folder) fs::create_directories(from_root / "d" / "empty");
  start();
  std::string item = c.folder ? "d" : "big.bin";
  wire_session_send_files(1, sid(), 5, text((from_root / item).string()), text((to_root / item).string()), 0, false,
                          c.download, c.folder);
  json done = wait_job("job_done", 5);
  ASSERT_FALSE(done.is_null()) << events().size();
  // The final file_num is the index of the last file, counted from 0: "2" for the folder and "0"
  // for the single file. In events such numbers are strings.
  EXPECT_EQ(done["file_num"], std::to_string(files.size() - 1));
  for (auto& [name, size] : files) EXPECT_EQ(sha256sum(to_root / name), sha256sum(from_root / name)) << name;
  auto progress = events("job_progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["finished_size"], std::to_string(total));
  EXPECT_EQ(progress.back()["id"], "5");
  int64_t last = 0;
  for (auto& p : progress) {  // finished sizes only grow
    int64_t f = std::stoll(p["finished_size"].get<std::string>());
    EXPECT_GE(f, last);
    last = f;
    // The speed is text too; stod throws if it does not begin with a number.
    EXPECT_NO_THROW(std::stod(p["speed"].get<std::string>()));
  }
  if (c.folder) {
    json info = json::parse(wait_event("update_folder_files")["info"].get<std::string>());
    // Inside the info text, unlike in the event around it, the id and the counts are plain JSON
    // numbers.
    EXPECT_EQ(info, json({{"id", 5}, {"num_entries", files.size()}, {"total_size", total}}));
    EXPECT_FALSE(dir_event(5, "").is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, StandinTransfer,
                         ::testing::Values(TransferCase{"download_file", true, false},
                                           TransferCase{"upload_file", false, false},
                                           TransferCase{"download_folder", true, true},
                                           TransferCase{"upload_folder", false, true}),
                         [](const auto& p) { return std::string(p.param.label); });

struct OverrideCase {
  const char* label;
  bool overwrite, remember;
  bool cancel;
  std::vector<std::string> want;  // contents of f0 and f1 afterwards
  // How many questions the whole job may ask: 2 when both files are asked about, 1 when the first
  // answer is remembered or the job is cancelled.
  int questions;
};

class StandinOverride : public StandinFiles, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(StandinOverride, ExistingFilesAreAskedAbout) {
  const OverrideCase& c = GetParam();
  write_file(remote_ / "d" / "f0", "new0");
  write_file(remote_ / "d" / "f1", "new1");
  write_file(local_ / "d" / "f0", "old0");
  // f1 holds "new1" whatever the answer, so it tests the is_identical flag, and f0 alone shows
  // whether the decision was obeyed.
  write_file(local_ / "d" / "f1", "new1");  // identical
  start();
  wire_session_send_files(1, sid(), 9, text((remote_ / "d").string()), text((local_ / "d").string()), 0, false, true,
                          true);
  json q = wait_event("override_file_confirm");
  ASSERT_FALSE(q.is_null());
  EXPECT_EQ(q["id"], "9");
  EXPECT_EQ(q["file_num"], "0");
  EXPECT_EQ(q["read_path"], (remote_ / "d" / "f0").string());
  EXPECT_EQ(q["is_identical"], "false");
  EXPECT_EQ(q["is_upload"], "false");
  if (c.cancel) {
    wire_session_cancel_job(1, sid(), 9);
  } else {
    // An answer for a question not asked changes nothing.
    wire_session_set_confirm_override_file(1, sid(), 9, 1, true, false, false);
    // With remember set, this answer also settles f1, so no second question is awaited.
    wire_session_set_confirm_override_file(1, sid(), 9, 0, c.overwrite, c.remember, false);
    if (!c.remember) {
      // The predicate is needed because the question about file 0 is also on the stream and has
      // the same event name.
      json q2 = wait_event("override_file_confirm", [](const json& e) { return e["file_num"] == "1"; });
      ASSERT_FALSE(q2.is_null());
      EXPECT_EQ(q2["is_identical"], "true");
      wire_session_set_confirm_override_file(1, sid(), 9, 1, c.overwrite, false, false);
    }
    ASSERT_FALSE(wait_job("job_done", 9).is_null());
  }
  EXPECT_EQ(read_file(local_ / "d" / "f0"), c.want[0]);
  EXPECT_EQ(read_file(local_ / "d" / "f1"), c.want[1]);
  // Counted after job_done where the job runs to its end, so a question asked late is included.
  EXPECT_EQ(static_cast<int>(events("override_file_confirm").size()), c.questions);
  if (c.cancel) {
    EXPECT_TRUE(events("job_done").empty());
  }
}

// The skip_all row shows that a remembered "no" holds for later files just as a remembered "yes"
// does.
INSTANTIATE_TEST_SUITE_P(
    Answers, StandinOverride,
    ::testing::Values(OverrideCase{"overwrite_each", true, false, false, {"new0", "new1"}, 2},
                      OverrideCase{"skip_each", false, false, false, {"old0", "new1"}, 2},
                      OverrideCase{"overwrite_all", true, true, false, {"new0", "new1"}, 1},
                      OverrideCase{"skip_all", false, true, false, {"old0", "new1"}, 1},
                      OverrideCase{"cancel", false, false, true, {"old0", "new1"}, 1}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(StandinFiles, DeletingAFolderFileByFileThenItsEmptyFolders) {
  write_file(remote_ / "t" / "a", "1");
  write_file(remote_ / "t" / "s" / "b", "2");
  fs::create_directories(remote_ / "t" / "s" / "empty");
  start();
  wire_session_read_dir_to_remove_recursive(1, sid(), 40, text((remote_ / "t").string()), true, true);
  json obj = dir_event(40, "");
  // The two entries are "a" and "s/b"; the folder named empty contributes none. The count also
  // fixes how many job_done events are expected at the end.
  ASSERT_EQ(obj["entries"].size(), 2u);
  // The folder still holds a file: it stays whole.
  wire_session_remove_all_empty_dirs(1, sid(), 41, text((remote_ / "t").string()), true);
  EXPECT_FALSE(wait_job("job_error", 41).is_null());
  // The refusal has to come before anything is deleted: even the subfolder that is already empty
  // must survive.
  EXPECT_TRUE(fs::exists(remote_ / "t" / "s" / "empty"));
  int i = 0;
  for (auto& e : obj["entries"]) {
    wire_session_remove_file(1, sid(), 42, text((remote_ / "t" / e["name"].get<std::string>()).string()), i, true);
    // Both deletions run under id 42, so file_num is what tells their events apart.
    json d = wait_event("job_done", [&](const json& ev) {
      return ev["id"] == "42" && ev["file_num"] == std::to_string(i);
    });
    EXPECT_FALSE(d.is_null());
    ++i;
  }
  wire_session_remove_all_empty_dirs(1, sid(), 42, text((remote_ / "t").string()), true);
  // Two file deletions and the folder removal make three. The folder removal is not waited for, so
  // its event must be there when the call returns.
  ASSERT_EQ(events("job_done").size(), 3u);
  // The named folder goes together with the empty ones inside it, but the shared folder above it
  // stays.
  EXPECT_FALSE(fs::exists(remote_ / "t"));
  EXPECT_TRUE(fs::exists(remote_));
}

TEST_F(StandinFiles, CreateAndRenameTakeOnlyNamesThatStayInTheirFolder) {
  write_file(remote_ / "f", "x");
  start();
  // The folder "new" does not exist yet, so missing parents have to be created too.
  wire_session_create_dir(1, sid(), 50, text((remote_ / "new" / "deep").string()), true);
  EXPECT_FALSE(wait_job("job_done", 50).is_null());
  EXPECT_TRUE(fs::is_directory(remote_ / "new" / "deep"));
  // A backslash is refused although Linux allows it in a file name. The last name has its length
  // given so that the NUL stays part of it.
  const std::vector<std::string> bad = {"", ".", "..", "../f2", "a/b", "/tmp/f2", "a\\b", std::string("a\0b", 3)};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    // The eight names use ids 60 to 67, one per attempt, so an earlier error cannot pass for a
    // later one.
    int id = 60 + static_cast<int>(i);
    wire_session_rename_file(1, sid(), id, text((remote_ / "f").string()), text(bad[i]), true);
    EXPECT_FALSE(wait_job("job_error", id).is_null());
  }
  EXPECT_TRUE(fs::exists(remote_ / "f"));
  wire_session_rename_file(1, sid(), 70, text((remote_ / "f").string()), text("g h"), true);
  EXPECT_FALSE(wait_job("job_done", 70).is_null());
  EXPECT_EQ(read_file(remote_ / "g h"), "x");
  // This is where "../f2" would have put the file, next to the shared folder.
  EXPECT_FALSE(fs::exists(remote_.parent_path() / "f2"));
}

TEST_F(StandinFiles, AHostileListingIsServedAsItStands) {
  // The folder on disk is empty, so these entries can come only from the scenario. They must
  // arrive unfiltered, in the same order and with the NUL byte kept; whoever reads a listing has
  // to judge the names.
  json entries = json::array();
  for (const std::string& n : std::vector<std::string>{"../x", "a/b", "/etc/passwd", "", std::string("n\0ul", 4), "..", "fine"})
    entries.push_back({{"entry_type", 4}, {"modified_time", 0}, {"name", n}, {"size", 1}});
  start({{"listings", {{remote_.string(), entries}}}});
  wire_session_read_remote_dir(1, sid(), text(remote_.string()), false);
  json obj = dir_event(0, remote_.string());
  ASSERT_TRUE(obj.is_object());
  EXPECT_EQ(obj["entries"], entries);
}

TEST_F(StandinFiles, AddedJobsWaitForResumeAndUnknownJobsAreRefused) {
  write_file(remote_ / "r", pattern(5000, 3));
  start();
  wire_session_add_job(1, sid(), 80, text((remote_ / "r").string()), text((local_ / "r").string()), 0, false, true);
  wire_session_read_remote_dir(1, sid(), text(remote_.string()), false);  // a later call is answered first
  ASSERT_FALSE(dir_event(0, remote_.string()).is_null());
  // The answered listing serves as a marker: a call made after add_job is already finished, and
  // the job has still not moved.
  EXPECT_TRUE(events("job_progress").empty());
  EXPECT_FALSE(fs::exists(local_ / "r"));
  wire_session_resume_job(1, sid(), 80, true);
  ASSERT_FALSE(wait_job("job_done", 80).is_null());
  EXPECT_EQ(sha256sum(local_ / "r"), sha256sum(remote_ / "r"));

  // The counter is compared with its value at this point, so earlier calls do not matter. Resume,
  // cancel and the override answer each name an unknown job, which makes 3.
  auto unknown = standin::counter(standin::counters(), "unknown_job_calls");
  wire_session_resume_job(1, sid(), 81, true);
  EXPECT_EQ(wait_job("job_error", 81)["err"], "Job not found");
  wire_session_cancel_job(1, sid(), 82);
  wire_session_set_confirm_override_file(1, sid(), 83, 0, true, true, false);
  EXPECT_EQ(standin::counter(standin::counters(), "unknown_job_calls") - unknown, 3);
  // Calls of a session that does not exist are ignored.
  wire_session_read_remote_dir(1, uuid(99), text(remote_.string()), false);
  wire_session_send_files(1, uuid(99), 84, text((remote_ / "r").string()), text((local_ / "r2").string()), 0, false,
                          true, false);
  EXPECT_FALSE(fs::exists(local_ / "r2"));
}

TEST_F(StandinFiles, ListingsWithoutASharedFolderFail) {
  // start() is bypassed on purpose: it would set remote_root, and this test needs a session
  // without one.
  start_session();
  wire_session_read_remote_dir(1, sid(), text(""), false);
  EXPECT_EQ(wait_job("job_error", 0)["err"], "The peer shares no folder");
  wire_session_read_local_dir_sync(2, sid(), text((local_ / "missing").string()), false);
  // Element 0 is nonzero when the call failed. On success the listing text is read from element 1,
  // as in the tests above.
  EXPECT_EQ(answer(2)[0], 1);
}

}  // namespace
