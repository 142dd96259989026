// Directory listings of a file-transfer pane: entries, their JSON form, sorting and the
// pane's selection. The JSON forms are strict: a missing or mistyped key fails the record.
#pragma once

#include <nlohmann/json.hpp>

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/observable.hpp"

namespace korvane::file_model {

using json = nlohmann::ordered_json;

// A record of a listing that does not have the required form.
class MalformedRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SortBy { name, type, modified, size };
// "Name", "Type", "Modified", "Size".
std::string sortByDisplay(SortBy s);

struct Entry {
  // 0, 1, 2: kinds of directory; 3: a drive; 4 and above: kinds of file.
  int entryType = 4;
  int64_t modifiedTime = 0;
  std::string name;
  // The full path, filled in by the pane.
  std::string path;
  int64_t size = 0;

  bool isDirectory() const { return entryType < 3; }
  bool isDrive() const { return entryType == 3; }
  bool isFile() const { return entryType > 3; }
  QDateTime lastModified() const { return QDateTime::fromSecsSinceEpoch(modifiedTime); }

  static Entry fromJson(const json& j);
  bool operator==(const Entry&) const = default;
};

struct FileDirectory {
  // 0 for a plain listing, a job id for a listing made for a job.
  int64_t id = 0;
  std::string path;
  std::vector<Entry> entries;

  static FileDirectory fromJson(const json& j);
  // fromJson of a JSON text; the parse error names only the byte where it broke.
  static FileDirectory parse(std::string_view text);
  // Fills every entry's path (the listing's path joined with its name) and, with a key,
  // sorts.
  void format(bool isWindows, std::optional<SortBy> sortBy = std::nullopt, bool ascending = true);
  void changeSortStyle(SortBy sortBy, bool ascending = true);
  bool operator==(const FileDirectory&) const = default;
};

// The reply to an empty-directory read: the folder searched and one listing per empty
// directory below it.
struct EmptyDirsReply {
  std::string path;
  std::vector<FileDirectory> emptyDirs;
  static EmptyDirsReply fromJson(const json& j);
};

// A JSON array of directory objects.
std::vector<FileDirectory> directoriesFromJson(const json& j);

// Directories and drives first (files after them), as the pane lists them.
std::vector<Entry> sortList(std::vector<Entry> entries, SortBy sortBy, bool ascending);

struct DirectoryOptions {
  std::string home;
  bool showHidden = false;
  bool isWindows = false;
  bool operator==(const DirectoryOptions&) const = default;
};

struct DirectoryData {
  FileDirectory directory;
  DirectoryOptions options;
};

class SelectedItems : public Notifier {
 public:
  explicit SelectedItems(bool isLocal) : isLocal_(isLocal) {}
  bool isLocal() const { return isLocal_; }
  const std::vector<Entry>& items() const { return items_; }

  // Appends unless the entry is a drive or already selected.
  void add(const Entry& e);
  void remove(const Entry& e);
  // Everything given, drives included.
  void selectAll(const std::vector<Entry>& entries);
  void clear();
  // After a new listing: keeps, in order, the selected entries whose path is listed with
  // the same type, as the new listing's records.
  void reconcile(const std::vector<Entry>& entries);
  // Not empty and at least one entry is not a drive.
  bool valid() const;

 private:
  bool isLocal_;
  std::vector<Entry> items_;
};

}  // namespace korvane::file_model
