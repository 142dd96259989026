// The file-transfer calls: listings of both sides, transfer jobs with progress and
// overwrite questions, folder creation, rename and deletion. This device's files are its
// real files; the peer's files are the folder the scenario names ("files":
// {"remote_root", "remote_home"?, "listings"?, "chunk"?}). A peer serves only what it
// shares, so a peer path that leads outside that folder (also through a link) is
// refused. "listings" maps a peer path to the directory object (or the entry list) the
// peer sends for it as it stands, so the UI can be fed a hostile listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "features.hpp"

namespace standin {
namespace {

namespace fs = std::filesystem;

// Carries out the App's file calls on real folders and reports most results as session events.
// Paths enter through side_path, which picks the rules of the peer's or of this device's side.
// Transfers wait in g_jobs under session and job id; start_job gives one its own thread, where
// run_job lists the source, asks through overwrite and copies through copy_file. Other calls reach
// that thread through fields guarded by the job's mutex. A thrown Failure ends the work: with text
// it becomes an error report, without text it means a cancelled job and nothing is posted.
struct Failure {
  std::string text;
};

// Error 2, for example, gives "No such file or directory (os error 2)" on Linux. Pass errno before
// any other call can change it.
std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Ids, file numbers and sizes travel in the events as decimal text, so 7 is sent as "7".
std::string text_of(int64_t v) { return std::to_string(v); }

// The peer's shared folder, resolved; a failure when the scenario names none.
fs::path remote_root() {
  json r = scenario_at("files", "remote_root", json());
  if (!r.is_string() || r.get<std::string>().empty()) throw Failure{"The peer shares no folder"};
  std::error_code ec;
  // canonical fails for a path that does not exist and resolves links in one that does. The check
  // in inside needs this, because it compares names and knows nothing of links.
  fs::path p = fs::canonical(r.get<std::string>(), ec);
  if (ec) throw Failure{"The peer's shared folder is missing: " + ec.message()};
  return p;
}

// Compares whole components, not characters: with root /srv/share, /srv/share/a is inside and
// /srv/shared is not, though the text begins the same. The root itself counts as inside. Both
// paths must be resolved beforehand, or a ".." or a link would pass as a plain name.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

// A path on the peer's side: absolute, inside the shared folder once links are
// resolved; the empty text is the peer's home.
fs::path remote_path(const std::string& text) {
  fs::path root = remote_root();
  if (text.empty()) {
    json home = scenario_at("files", "remote_home", json());
    if (!home.is_string()) return root;
    // The home goes through the same checks as a path sent by the App, so a home outside the
    // shared folder is refused.
    return remote_path(home.get<std::string>());
  }
  fs::path p(text);
  // System calls stop reading a path at the first NUL, so a text containing one would name a
  // different file from the one checked here.
  if (!p.is_absolute() || text.find('\0') != std::string::npos) throw Failure{"Invalid path: " + text};
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest, so a file or folder still
  // to be created can be checked too. Callers must use the returned path, not the text.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec || !inside(root, resolved)) throw Failure{"Access denied: " + text};
  return resolved;
}

// Normalizes by text alone: /home/a/../b becomes /home/b without a look at the disk. Links stay as
// they are, and no folder limits this side.
fs::path local_path(const std::string& text) {
  fs::path p(text);
  if (!p.is_absolute() || text.find('\0') != std::string::npos) throw Failure{"Invalid path: " + text};
  return p.lexically_normal();
}

fs::path side_path(const std::string& text, bool remote) { return remote ? remote_path(text) : local_path(text); }

// A name that stays in its folder: one component, no separator, not "." or "..", no NUL.
bool single_component(const std::string& name) {
  // The length 3 is needed to keep the NUL in the set; without it the constructor would stop there
  // and search for the two slashes alone.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool hidden_name(const std::string& name) { return !name.empty() && name[0] == '.'; }

// The entry object of one path as lstat (and, for a link, stat) gives it.
std::optional<json> entry_of(const fs::path& p, const std::string& name) {
  // A name can vanish between the listing and this call. Callers leave such an entry out instead
  // of failing the whole listing.
  struct stat l {};
  if (::lstat(p.c_str(), &l) != 0) return std::nullopt;
  struct stat t = l;
  bool link = S_ISLNK(l.st_mode);
  if (link && ::stat(p.c_str(), &t) != 0) t = l;  // a dangling link is a file
  // 0 is a folder, 1 a link to a folder, 4 a file and 5 a link to a file. What is not a folder
  // counts as a file, and a dangling link gives 5.
  int type = S_ISDIR(t.st_mode) ? (link ? 1 : 0) : (link ? 5 : 4);
  // For a link the time is the link's own, while the size is that of its target.
  return json{{"entry_type", type},
              {"modified_time", static_cast<int64_t>(l.st_mtime)},
              {"name", name},
              {"size", S_ISDIR(t.st_mode) ? 0 : static_cast<int64_t>(t.st_size)}};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Failure{os_error(ec.value())};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Failure{os_error(ec.value())};
    names.push_back(it->path().filename().string());
  }
  // The system returns names in no fixed order. Sorting gives a file the same index each time an
  // unchanged folder is listed, which file numbers rely on. The order is by bytes, so "10" comes
  // before "9".
  std::sort(names.begin(), names.end());
  return names;
}

json directory_object(int64_t id, const fs::path& dir, bool hidden) {
  json entries = json::array();
  for (auto& n : names_in(dir)) {
    if (!hidden && hidden_name(n)) continue;
    if (auto e = entry_of(dir / n, n)) entries.push_back(*e);
  }
  return {{"id", id}, {"path", dir.string()}, {"entries", entries}};
}

// Uses lstat, so a link to a folder is not a folder here. That keeps the recursive walks from
// leaving the tree or running in circles.
bool real_dir(const fs::path& p) {
  struct stat l {};
  return ::lstat(p.c_str(), &l) == 0 && S_ISDIR(l.st_mode);
}

// Every file below `dir` (links not followed), named relative to it, in a stable order.
void files_below(const fs::path& dir, const fs::path& rel, bool hidden, json& out) {
  for (auto& n : names_in(dir)) {
    if (!hidden && hidden_name(n)) continue;
    fs::path p = dir / n;
    if (real_dir(p)) {
      // A subfolder's files take its place in the order: a.txt, b/x and c.txt get the indexes 0, 1
      // and 2. Folders themselves get no entry.
      files_below(p, rel / n, hidden, out);
    } else if (auto e = entry_of(p, (rel / n).string())) {
      out.push_back(*e);
    }
  }
}

// Reports the folders that hold nothing, not their parents: for a/b with b empty, only a/b is
// added. A folder holding just hidden names counts as empty when hidden is false.
void empty_dirs_below(const fs::path& dir, bool hidden, json& out) {
  for (auto& n : names_in(dir)) {
    if (!hidden && hidden_name(n)) continue;
    fs::path p = dir / n;
    if (!real_dir(p)) continue;
    bool empty = true;
    for (auto& inner : names_in(p))
      if (hidden || !hidden_name(inner)) empty = false;
    if (empty) out.push_back({{"id", 0}, {"path", p.string()}, {"entries", json::array()}});
    else empty_dirs_below(p, hidden, out);
  }
}

// The starting folder itself is not in the result, even when it is empty.
json empty_dirs(const fs::path& dir, bool hidden) {
  if (!real_dir(dir)) throw Failure{"Not a directory: " + dir.string()};
  json out = json::array();
  empty_dirs_below(dir, hidden, out);
  return out;
}

// True for an empty folder. A single file or link at any depth makes it false.
bool only_folders(const fs::path& dir) {
  for (auto& n : names_in(dir))
    if (!real_dir(dir / n) || !only_folders(dir / n)) return false;
  return true;
}

void remove_folders(const fs::path& dir) {
  // The inner folders go first, because rmdir accepts only an empty folder. It also means that a
  // file that appears meanwhile causes an error and is not deleted.
  for (auto& n : names_in(dir)) remove_folders(dir / n);
  if (::rmdir(dir.c_str()) != 0) throw Failure{os_error(errno)};
}

// The folder and the empty folders below it; a file anywhere below keeps them all.
void remove_empty_tree(const fs::path& dir) {
  // The whole tree is checked before the first rmdir, so a refused request has removed nothing.
  if (!only_folders(dir)) throw Failure{"Directory not empty: " + dir.string()};
  remove_folders(dir);
}

// Returns a reference into the call's arguments, valid while they live. A missing key or another
// type throws the JSON library's exception, which is not a Failure.
const std::string& str(const json& a, const char* k) { return a.at(k).get_ref<const std::string&>(); }
int32_t i32(const json& a, const char* k) { return a.at(k).get<int32_t>(); }
bool flag(const json& a, const char* k) { return a.at(k).get<bool>(); }

void job_error(Session& s, int64_t id, const std::string& err, int64_t file_num) {
  count("file_job_errors");
  post_named(s, "job_error", {{"id", text_of(id)}, {"err", err}, {"file_num", text_of(file_num)}});
}

// Also closes the single-step actions, such as creating a folder or renaming, which have no Job
// behind them.
void job_done(Session& s, int64_t id, int64_t file_num) {
  post_named(s, "job_done", {{"id", text_of(id)}, {"file_num", text_of(file_num)}});
}

// ---- transfer jobs ----

struct Job {
  // Shared ownership keeps the session alive while the worker still posts events to it.
  std::shared_ptr<Session> s;
  int32_t id = 0;
  std::string path, to;
  int32_t file_num = 0;
  bool hidden = false, remote = false;
  // Guards the flags and the question fields below. The fields above are filled in by new_job
  // before a worker exists and are then only read.
  std::mutex m;
  std::condition_variable cv;
  bool started = false, cancelled = false, finished = false;
  // The answer to the open overwrite question, and one to keep for the rest.
  int32_t asked = -1;
  // An empty optional means no answer yet, which has to stay distinct from the answer "do not
  // overwrite".
  std::optional<bool> answer, remembered;
  // Must be joined before the Job is destroyed, since destroying a joinable std::thread ends the
  // program.
  std::thread worker;
};

// Guards the map, not the jobs in it. It is released before a job's own mutex is taken or its
// worker joined, so a slow copy does not block lookups.
std::mutex g_jobs_mutex;
// The session is part of the key, so two sessions can use the same job id. A finished job stays
// until its id is reused, its session ends or everything is reset.
std::map<std::pair<std::string, int32_t>, std::shared_ptr<Job>> g_jobs;

std::shared_ptr<Job> find_job(const std::string& session, int32_t id) {
  std::lock_guard lock(g_jobs_mutex);
  auto it = g_jobs.find({session, id});
  // The caller gets its own share of the job, which stays valid if another thread takes it out of
  // the map.
  if (it != g_jobs.end()) return it->second;
  count("unknown_job_calls");
  return nullptr;
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Files of different size are told apart without reading them. If both sizes fail, both calls
  // return the same value, and ec then makes the answer false.
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(65536), y(65536);
  while (same) {
    ssize_t n = ::read(fa, x.data(), x.size());
    // Asks the second file for exactly as many bytes as the first one gave, so that the two
    // buffers line up. A shorter read counts as a difference.
    ssize_t m = n > 0 ? ::read(fb, y.data(), static_cast<std::size_t>(n)) : 0;
    if (n <= 0) break;
    same = m == n && std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Asks whether to overwrite `dst`; false = skip. Throws on cancel.
bool overwrite(Job& j, int32_t file_num, const fs::path& src, const fs::path& dst) {
  std::unique_lock lock(j.m);
  // Once an answer is kept for the rest of the job, no further question is posted.
  if (j.remembered) return *j.remembered;
  // The question is opened before the event goes out; otherwise a quick reply would be counted as
  // stale. The lock is dropped after that, because comparing the files can take long and
  // confirm_override and cancel_job need it.
  j.asked = file_num;
  // The previous file's answer must be cleared, or the wait below would end at once with it.
  j.answer.reset();
  lock.unlock();
  post_named(*j.s, "override_file_confirm",
             {{"id", text_of(j.id)}, {"file_num", text_of(file_num)}, {"read_path", src.string()},
              {"is_identical", same_content(src, dst) ? "true" : "false"},
              {"is_upload", j.remote ? "false" : "true"}});
  count("override_questions");
  lock.lock();
  // The condition is tested before sleeping, so a reply that came while the event was being posted
  // is not lost. There is no time limit: an answer or a cancel ends the wait.
  j.cv.wait(lock, [&] { return j.cancelled || j.answer.has_value(); });
  j.asked = -1;
  if (j.cancelled) throw Failure{};
  return *j.answer;
}

// One Progress serves the whole job, so finished grows across files: after files of 100 and 50
// bytes it is 150. Skipped files add nothing, while the time spent waiting for answers lowers the
// speed.
struct Progress {
  SessionClock::time_point start = SessionClock::now();
  int64_t finished = 0;
};

void copy_file(Job& j, int32_t file_num, const fs::path& src, const fs::path& dst, Progress& pr) {
  // The source is opened first, so an unreadable one leaves no new folders on the other side.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Failure{os_error(errno)};
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  // The destination's last component is never followed, so a link there is not written through.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // close may change errno, so the reason is saved first.
    int e = errno;
    ::close(in);
    throw Failure{os_error(e)};
  }
  std::size_t chunk = scenario_at("files", "chunk", 262144).get<std::size_t>();
  // At least one byte, because a read into an empty buffer returns 0 and would look like the end
  // of the file.
  std::vector<char> buf(std::max<std::size_t>(chunk, 1));
  std::string err;
  bool cancelled = false;
  for (;;) {
    {
      // Cancelling is noticed between chunks, so a smaller chunk makes the job react sooner. The
      // lock is not held while reading or writing.
      std::lock_guard lock(j.m);
      cancelled = j.cancelled;
    }
    if (cancelled) break;
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = os_error(errno);
    if (n <= 0) break;
    // write may take less than it is given: of 100 bytes it may take 60, then off is 60 and the
    // next round offers the other 40.
    for (ssize_t off = 0; off < n && err.empty();) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = os_error(errno);
      else off += w;
    }
    if (!err.empty()) break;
    pr.finished += n;
    // An average since the job began, in bytes per second: 1000000 bytes after 2 seconds give
    // 500000. The check for zero avoids a division by zero on the first chunk.
    double secs = std::chrono::duration<double>(SessionClock::now() - pr.start).count();
    post_named(*j.s, "job_progress",
               {{"id", text_of(j.id)}, {"file_num", text_of(file_num)},
                {"speed", std::to_string(secs > 0 ? static_cast<double>(pr.finished) / secs : 0.0)},
                {"finished_size", text_of(pr.finished)}});
  }
  ::close(in);
  // Some file systems report a failed write only at close. An earlier error is kept, as it is
  // nearer to the cause.
  if (::close(out) != 0 && err.empty()) err = os_error(errno);
  if (cancelled || !err.empty()) ::unlink(dst.c_str());  // no half file stays behind
  if (cancelled) throw Failure{};
  if (!err.empty()) throw Failure{err};
  count("files_copied");
}

void run_job(std::shared_ptr<Job> j) {
  // Follows the file being worked on, so that an error names it. Until the loop starts it is the
  // number the call asked for.
  int32_t file_num = j->file_num;
  try {
    fs::path src = side_path(j->path, j->remote);
    // The destination is on the opposite side: with remote true, path is the peer's and to is this
    // device's.
    fs::path dst = side_path(j->to, !j->remote);
    json files = json::array();
    bool dir = real_dir(src);
    if (dir) {
      files_below(src, "", j->hidden, files);
      int64_t total = 0;
      for (auto& e : files) total += e["size"].get<int64_t>();
      json listing = {{"id", j->id}, {"path", src.string()}, {"entries", files}};
      // The list goes out before the first file is touched, and file numbers in later events are
      // indexes into it. is_local names the side that was read.
      post_named(*j->s, "file_dir", {{"value", listing.dump()}, {"is_local", j->remote ? "false" : "true"}});
      post_named(*j->s, "update_folder_files",
                 {{"info", json({{"id", j->id}, {"num_entries", files.size()}, {"total_size", total}}).dump()}});
    } else {
      struct stat st {};
      if (::stat(src.c_str(), &st) != 0) throw Failure{os_error(errno)};
      // The empty name stands for the source itself, so the loop uses src and dst as given and
      // does not append a trailing separator.
      files.push_back({{"name", ""}});
      // A job of one file is counted as one, as a folder's are.
      post_named(*j->s, "update_folder_files",
                 {{"info", json({{"id", j->id}, {"num_entries", 1}, {"total_size", static_cast<int64_t>(st.st_size)}}).dump()}});
    }
    Progress pr;
    // Starts at the requested file: with 5 files and number 3, those at 3 and 4 are copied. A
    // negative number is raised to 0, since as an unsigned index it would be huge.
    for (std::size_t i = static_cast<std::size_t>(std::max(file_num, 0)); i < files.size(); ++i) {
      file_num = static_cast<int32_t>(i);
      std::string rel = files[i]["name"].get<std::string>();
      fs::path from = rel.empty() ? src : src / rel;
      fs::path to = rel.empty() ? dst : dst / rel;
      if (!j->remote) to = remote_path(to.string());  // the peer's side again, after the join
      struct stat st {};
      // lstat also finds a dangling link, so that name counts as taken as well. A "no" skips this
      // file and the job goes on.
      if (::lstat(to.c_str(), &st) == 0 && !overwrite(*j, file_num, from, to)) continue;
      copy_file(*j, file_num, from, to, pr);
    }
    // Folders are otherwise made by copy_file on the way to a file, so a source without files
    // needs its folder created here.
    if (dir && files.empty()) {
      std::error_code ec;
      fs::create_directories(dst, ec);
    }
    // Gives the index of the last file, so 3 files report 2. Skipped files count too.
    job_done(*j->s, j->id, files.empty() ? 0 : static_cast<int64_t>(files.size()) - 1);
  } catch (const Failure& f) {
    if (!f.text.empty()) job_error(*j->s, j->id, f.text, file_num);
  }
  std::lock_guard lock(j->m);
  j->finished = true;
}

void start_job(const std::shared_ptr<Job>& j) {
  // Checking, marking and creating the thread happen under one lock, so two calls cannot start the
  // same job twice.
  std::lock_guard lock(j->m);
  if (j->started) return;
  j->started = true;
  j->worker = std::thread(run_job, j);
}

std::shared_ptr<Job> new_job(const std::shared_ptr<Session>& s, const json& a) {
  auto j = std::make_shared<Job>();
  j->s = s;
  // The arguments are read before the map is touched, so a call with a missing one leaves an
  // earlier job under this id alone.
  j->id = i32(a, "actId");
  j->path = str(a, "path");
  j->to = str(a, "to");
  j->file_num = i32(a, "fileNum");
  j->hidden = flag(a, "includeHidden");
  j->remote = flag(a, "isRemote");
  std::shared_ptr<Job> old;
  {
    std::lock_guard lock(g_jobs_mutex);
    auto& slot = g_jobs[{s->id, j->id}];
    old = std::exchange(slot, j);
  }
  if (old) {  // the id is taken again: the earlier job ends first
    {
      std::lock_guard lock(old->m);
      old->cancelled = true;
    }
    old->cv.notify_all();
    // After the join the old worker can post nothing more under this id. A job that was added but
    // not started has no thread to join.
    if (old->worker.joinable()) old->worker.join();
  }
  return j;
}

// ---- behaviours ----

using Body = std::optional<json> (*)(const std::shared_ptr<Session>&, const json&);

// Runs `body` for a known session; a failure becomes "job_error" for the call's job.
Behaviour with_session(Body body) {
  return [body](const json& a, CallContext&) -> std::optional<json> {
    // For an unknown session the call returns null and posts nothing, as there is no stream to
    // post to.
    auto s = session_of(a);
    if (!s) return json(nullptr);
    try {
      return body(s, a);
    } catch (const Failure& f) {
      // Some calls carry no job id or file number. The keys must be tested first, because [] on a
      // const object requires the key to exist; 0 is used in their place.
      int64_t id = a.contains("actId") ? a["actId"].get<int64_t>() : 0;
      int64_t num = a.contains("fileNum") ? a["fileNum"].get<int64_t>() : 0;
      job_error(*s, id, f.text, num);
      return json(nullptr);
    }
  };
}

std::optional<json> read_remote_dir(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  const std::string& path = str(a, "path");
  json listings = scenario_at("files", "listings", json::object());
  json obj;
  // The prepared listing is looked up by the exact text before any path check, so it is served
  // even for a path that does not exist. includeHidden has no effect on it.
  if (listings.is_object() && listings.contains(path)) {
    const json& l = listings[path];
    obj = l.is_array() ? json({{"id", 0}, {"path", path}, {"entries", l}}) : l;
    count("served_listings");
  } else {
    obj = directory_object(0, remote_path(path), flag(a, "includeHidden"));
  }
  post_named(s, "file_dir", {{"value", obj.dump()}, {"is_local", "false"}});
  return json(nullptr);
}

std::optional<json> read_remote_empty_dirs(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  const std::string& path = str(a, "path");
  json value = {{"path", path}, {"empty_dirs", empty_dirs(remote_path(path), flag(a, "includeHidden"))}};
  post_named(s, "empty_dirs", {{"value", value.dump()}, {"is_local", "false"}});
  return json(nullptr);
}

// Deletes nothing: it lists the files at every depth with names relative to the folder. The
// removal itself is done by remove_file and remove_all_empty_dirs.
std::optional<json> read_dir_to_remove(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  bool remote = flag(a, "isRemote");
  fs::path dir = side_path(str(a, "path"), remote);
  if (!real_dir(dir)) throw Failure{"Not a directory: " + dir.string()};
  json files = json::array();
  files_below(dir, "", flag(a, "showHidden"), files);
  json obj = {{"id", i32(a, "actId")}, {"path", dir.string()}, {"entries", files}};
  post_named(s, "file_dir", {{"value", obj.dump()}, {"is_local", remote ? "false" : "true"}});
  return json(nullptr);
}

std::optional<json> create_dir(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  fs::path p = side_path(str(a, "path"), flag(a, "isRemote"));
  std::error_code ec;
  // Missing parents are created too, and a folder that already exists is no error, so repeating
  // the call still ends in job_done.
  fs::create_directories(p, ec);
  if (ec) throw Failure{os_error(ec.value())};
  job_done(s, i32(a, "actId"), 0);
  return json(nullptr);
}

std::optional<json> rename_file(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  bool remote = flag(a, "isRemote");
  fs::path p = side_path(str(a, "path"), remote);
  const std::string& name = str(a, "newName");
  if (!single_component(name)) throw Failure{"Invalid file name: " + name};
  fs::path to = p.parent_path() / name;
  struct stat st {};
  // rename would replace an existing file without asking. The check also refuses a new name equal
  // to the old one.
  if (::lstat(to.c_str(), &st) == 0) throw Failure{"File exists: " + to.string()};
  if (::rename(p.c_str(), to.c_str()) != 0) throw Failure{os_error(errno)};
  job_done(s, i32(a, "actId"), 0);
  return json(nullptr);
}

std::optional<json> remove_file(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  fs::path p = side_path(str(a, "path"), flag(a, "isRemote"));
  if (real_dir(p)) throw Failure{"Is a directory: " + p.string()};
  if (::unlink(p.c_str()) != 0) throw Failure{os_error(errno)};
  job_done(s, i32(a, "actId"), i32(a, "fileNum"));
  return json(nullptr);
}

std::optional<json> remove_all_empty_dirs(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  fs::path p = side_path(str(a, "path"), flag(a, "isRemote"));
  if (!real_dir(p)) throw Failure{"Not a directory: " + p.string()};
  remove_empty_tree(p);
  job_done(s, i32(a, "actId"), 0);
  return json(nullptr);
}

std::optional<json> send_files(const std::shared_ptr<Session>& s, const json& a) {
  start_job(new_job(s, a));
  return json(nullptr);
}

std::optional<json> add_job(const std::shared_ptr<Session>& s, const json& a) {
  // The map keeps the job, so the returned pointer can be dropped. It does nothing until
  // resume_job starts it.
  new_job(s, a);
  count("jobs_added");
  return json(nullptr);
}

std::optional<json> resume_job(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  auto j = find_job(s.id, i32(a, "actId"));
  if (!j) throw Failure{"Job not found"};
  // Has no effect on a job that was started before, whether it still runs or has ended.
  start_job(j);
  return json(nullptr);
}

std::optional<json> cancel_job(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  if (auto j = find_job(s.id, i32(a, "actId"))) {
    {
      std::lock_guard lock(j->m);
      j->cancelled = true;
    }
    // Wakes a worker that waits for an answer; one that is copying sees the flag at its next
    // chunk. The call does not wait for the worker to stop.
    j->cv.notify_all();
    count("jobs_cancelled");
  }
  return json(nullptr);
}

std::optional<json> confirm_override(const std::shared_ptr<Session>& sp, const json& a) {
  Session& s = *sp;
  auto j = find_job(s.id, i32(a, "actId"));
  if (!j) return json(nullptr);
  {
    std::lock_guard lock(j->m);
    // asked is -1 while no question is open. A late answer for file 2 while file 3 is being asked
    // about is dropped, so it cannot decide for the wrong file.
    if (j->asked < 0 || j->asked != i32(a, "fileNum")) {  // no such question open
      count("stale_override_answers");
      return json(nullptr);
    }
    j->answer = flag(a, "needOverride");
    // Keeps a "no" as well as a "yes", for the later files of this job alone.
    if (flag(a, "remember")) j->remembered = j->answer;
  }
  j->cv.notify_all();
  return json(nullptr);
}

}  // namespace

namespace {

// Call it without g_jobs_mutex and with jobs already taken out of g_jobs. On return none of their
// workers runs any more.
void end_jobs(const std::map<std::pair<std::string, int32_t>, std::shared_ptr<Job>>& jobs) {
  for (auto& [k, j] : jobs) {
    {
      std::lock_guard lock(j->m);
      j->cancelled = true;
    }
    j->cv.notify_all();
    if (j->worker.joinable()) j->worker.join();
  }
}

}  // namespace

void files_end_session(const std::string& session) {
  std::map<std::pair<std::string, int32_t>, std::shared_ptr<Job>> ending;
  {
    std::lock_guard lock(g_jobs_mutex);
    for (auto it = g_jobs.begin(); it != g_jobs.end();) {
      if (it->first.first == session) {
        ending.insert(*it);
        // erase returns the next position; the old iterator must not be advanced after it.
        it = g_jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  end_jobs(ending);
}

void files_reset() {
  std::map<std::pair<std::string, int32_t>, std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(g_jobs_mutex);
    // Empties the shared map in one step, so the joins can follow after the lock is released.
    all.swap(g_jobs);
  }
  end_jobs(all);
}

void install_file_behaviours() {
  register_behaviour("session_read_local_dir_sync", [](const json& a, CallContext&) -> std::optional<json> {
    try {
      // The listing is returned directly as JSON text, without an event or a session. An error
      // therefore goes back as a failed call, not as job_error.
      return directory_object(0, local_path(str(a, "path")), flag(a, "showHidden")).dump();
    } catch (const Failure& f) {
      throw CallFailure{"io", f.text, nullptr};
    }
  });
  register_behaviour("session_read_local_empty_dirs_recursive_sync",
                     [](const json& a, CallContext&) -> std::optional<json> {
                       try {
                         return empty_dirs(local_path(str(a, "path")), flag(a, "includeHidden")).dump();
                       } catch (const Failure& f) {
                         throw CallFailure{"io", f.text, nullptr};
                       }
                     });
  register_behaviour("session_read_remote_dir", with_session(read_remote_dir));
  // Despite the name, the call itself returns null; the folders arrive in the "empty_dirs" event.
  register_behaviour("session_read_remote_empty_dirs_recursive_sync", with_session(read_remote_empty_dirs));
  register_behaviour("session_read_dir_to_remove_recursive", with_session(read_dir_to_remove));
  register_behaviour("session_send_files", with_session(send_files));
  register_behaviour("session_add_job", with_session(add_job));
  register_behaviour("session_resume_job", with_session(resume_job));
  register_behaviour("session_cancel_job", with_session(cancel_job));
  register_behaviour("session_set_confirm_override_file", with_session(confirm_override));
  register_behaviour("session_create_dir", with_session(create_dir));
  register_behaviour("session_rename_file", with_session(rename_file));
  register_behaviour("session_remove_file", with_session(remove_file));
  register_behaviour("session_remove_all_empty_dirs", with_session(remove_all_empty_dirs));
}

}  // namespace standin
