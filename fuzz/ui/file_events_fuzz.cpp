// The file-transfer events as a peer and the core deliver them. The first byte picks the
// reader, the rest is its text: a directory record, a "file_dir" event of the remote pane
// (POSIX or Windows rules), an "empty_dirs" reply, a "load_last_job" offer, an
// "update_folder_files" record, or a path pair for the other side's path. Nothing may
// crash, and no name a peer listed may lead out of the listed folder.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/tasks.hpp"
#include "models/file_model/file_model.hpp"

namespace {

using namespace korvane::file_model;

// Every shown entry is one valid component joined onto the shown folder.
void checkShown(FileController& pane) {
  const FileDirectory& d = pane.directory.value();
  const bool windows = pane.options.value().isWindows;
  for (const auto& e : d.entries) {
    if (!(windows && e.isDrive()) && !PathUtil::validPeerName(e.name, windows)) std::abort();
    if (e.path != PathUtil::join(d.path, e.name, windows)) std::abort();
  }
}

void fileDir(const std::string& value, bool windows) {
  auto session = std::make_shared<FileSession>();
  session->peerPlatform = [windows] { return windows ? std::string("Windows") : std::string("Linux"); };
  FileModel model(session);
  model.remoteController().options.update([windows](DirectoryOptions& o) { o.isWindows = windows; });
  json event = {{"name", "file_dir"}, {"value", value}, {"is_local", "false"}};
  model.receiveFileDir(event);
  checkShown(model.remoteController());
  // A second answer while the home is known changes nothing shown.
  FileDirectory before = model.remoteController().directory.value();
  model.receiveFileDir(event);
  if (!(model.remoteController().directory.value() == before)) std::abort();
}

void otherSide(const std::string& text, bool windows) {
  auto cut = text.find('\n');
  std::string base = text.substr(0, cut);
  std::string path = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  const std::string other = windows ? "/home/me/dst" : "C:\\dst";
  auto out = PathUtil::getOtherSidePath(base, path, windows, other, !windows);
  if (!out) return;
  auto rel = PathUtil::relativeParts(other, *out, !windows);
  if (!rel) std::abort();
  for (const auto& n : *rel)
    if (!PathUtil::validPeerName(n, !windows)) std::abort();
  auto joined = PathUtil::joinUnder(base, path, windows);
  if (joined && PathUtil::relativeParts(base, *joined, windows).value_or(std::vector<std::string>{}).size() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t op = data[0] % 7;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (op) {
    case 0:
      try {
        FileDirectory d = FileDirectory::parse(text);
        d.format(false, SortBy::size, false);
        d.changeSortStyle(SortBy::type, true);
        FileDirectory again = FileDirectory::parse(text);
        if (again.entries.size() != d.entries.size()) std::abort();
      } catch (const std::exception&) {
      }
      break;
    case 1: fileDir(text, false); break;
    case 2: fileDir(text, true); break;
    case 3: {
      FileModel model(std::make_shared<FileSession>());
      model.receiveEmptyDirs({{"name", "empty_dirs"}, {"value", text}, {"is_local", "false"}});
      break;
    }
    case 4: {
      auto session = std::make_shared<FileSession>();
      JobController jobs(session);
      korvane::detach(jobs.loadLastJob({{"name", "load_last_job"}, {"value", text}}));
      for (const auto& r : jobs.jobTable().rows())
        if (r.state != JobState::paused || r.id < 0) std::abort();
      break;
    }
    case 5: {
      JobController jobs{std::weak_ptr<FileSession>()};
      JobProgress row;
      row.id = 1;
      jobs.jobTable().append(row);
      jobs.updateFolderFiles({{"name", "update_folder_files"}, {"info", text}});
      (void)jobs.jobTable().mutableAt(0).getStatus();
      break;
    }
    case 6:
      otherSide(text, (size & 1) != 0);
      break;
  }
  return 0;
}
