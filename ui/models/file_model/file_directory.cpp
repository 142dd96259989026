/*
 * Reads directory listings from JSON, puts their entries in display order and keeps the set of
 * selected entries. The field readers throw MalformedRecord on a missing field, a wrong type or a
 * number out of range, so a caller gets a full record or none. The JSON supplies names but no
 * entry paths: format builds those from the directory's path. SelectedItems matches by path when a
 * listing is reloaded, so format has to run before reconcile.
 */
#include "models/file_model/file_directory.hpp"

#include <QString>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/json_text.hpp"
#include "models/file_model/path_util.hpp"

namespace korvane::file_model {
namespace {

const json& field(const json& j, const char* key) {
  if (!j.is_object()) throw MalformedRecord(std::string("not an object where \"") + key + "\" was expected");
  auto it = j.find(key);
  if (it == j.end()) throw MalformedRecord(std::string("missing \"") + key + "\"");
  return *it;
}

int64_t integer(const json& j, const char* key) {
  const json& v = field(j, key);
  if (v.is_number_unsigned()) {
    // Checked before the cast, which would turn a larger value negative.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw MalformedRecord(std::string("\"") + key + "\" out of range");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (!v.is_number_integer()) throw MalformedRecord(std::string("\"") + key + "\" is not an integer");
  return v.get<int64_t>();
}

std::string text(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_string()) throw MalformedRecord(std::string("\"") + key + "\" is not a text");
  return v.get<std::string>();
}

const json& array(const json& j, const char* key) {
  const json& v = field(j, key);
  if (!v.is_array()) throw MalformedRecord(std::string("\"") + key + "\" is not an array");
  return v;
}

// The lower-case form compared code unit by code unit.
std::u16string lowerKey(const std::string& s) {
  QString l = QString::fromStdString(s).toLower();
  return std::u16string(reinterpret_cast<const char16_t*>(l.utf16()), static_cast<std::size_t>(l.size()));
}

std::u16string extensionKey(const std::string& name) {
  // "a.tar.GZ" gives "gz". A name without a dot is its own key, and one ending in a dot gives an
  // empty key, which sorts first.
  std::u16string l = lowerKey(name);
  auto dot = l.rfind(u'.');
  return dot == std::u16string::npos ? l : l.substr(dot + 1);
}

// Works out each key once instead of at every comparison, sorts the keys together with their
// indexes, then moves the entries into place. The comparison looks at the key alone, so entries
// with equal keys keep the order they came in.
template <typename Key>
void sortByKey(std::vector<Entry>& v, Key key) {
  std::vector<std::pair<decltype(key(v.front())), std::size_t>> keys;
  if (v.empty()) return;
  keys.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) keys.emplace_back(key(v[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(v.size());
  for (auto& k : keys) out.push_back(std::move(v[k.second]));
  v = std::move(out);
}

}  // namespace

std::string sortByDisplay(SortBy s) {
  switch (s) {
    case SortBy::name: return "Name";
    case SortBy::type: return "Type";
    case SortBy::modified: return "Modified";
    case SortBy::size: return "Size";
  }
  return "Name";
}

Entry Entry::fromJson(const json& j) {
  Entry e;
  int64_t type = integer(j, "entry_type");
  // The range is checked while the value still has 64 bits, since narrowing would hide the excess.
  if (type < std::numeric_limits<int>::min() || type > std::numeric_limits<int>::max())
    throw MalformedRecord("\"entry_type\" out of range");
  e.entryType = static_cast<int>(type);
  e.modifiedTime = integer(j, "modified_time");
  e.name = text(j, "name");
  e.size = integer(j, "size");
  return e;
}

FileDirectory FileDirectory::fromJson(const json& j) {
  FileDirectory d;
  d.id = integer(j, "id");
  d.path = text(j, "path");
  const json& entries = array(j, "entries");
  d.entries.reserve(entries.size());
  for (const auto& e : entries) d.entries.push_back(Entry::fromJson(e));
  return d;
}

FileDirectory FileDirectory::parse(std::string_view t) { return fromJson(parseOutside(t, "directory")); }

// Without a sort choice the entries get their paths but stay in the order received.
void FileDirectory::format(bool isWindows, std::optional<SortBy> sortBy, bool ascending) {
  for (auto& e : entries) e.path = PathUtil::join(path, e.name, isWindows);
  if (sortBy) changeSortStyle(*sortBy, ascending);
}

void FileDirectory::changeSortStyle(SortBy sortBy, bool ascending) {
  entries = sortList(std::move(entries), sortBy, ascending);
}

EmptyDirsReply EmptyDirsReply::fromJson(const json& j) {
  EmptyDirsReply r;
  r.path = text(j, "path");
  r.emptyDirs = directoriesFromJson(array(j, "empty_dirs"));
  return r;
}

std::vector<FileDirectory> directoriesFromJson(const json& j) {
  if (!j.is_array()) throw MalformedRecord("not an array of directories");
  std::vector<FileDirectory> out;
  out.reserve(j.size());
  for (const auto& d : j) out.push_back(FileDirectory::fromJson(d));
  return out;
}

std::vector<Entry> sortList(std::vector<Entry> entries, SortBy sortBy, bool ascending) {
  // By time, folders and files are mixed in one list. Ascending negates the time, so 10 and 20
  // become -10 and -20 and the newer entry comes first.
  if (sortBy == SortBy::modified) {
    sortByKey(entries, [ascending](const Entry& e) { return ascending ? -e.modifiedTime : e.modifiedTime; });
    return entries;
  }
  std::vector<Entry> dirs, files;
  // Entry types up to 3 form the group that stays in front in the three remaining orders.
  for (auto& e : entries) (e.entryType <= 3 ? dirs : files).push_back(std::move(e));
  // This group goes by name even when the files are sorted by type or size.
  sortByKey(dirs, [](const Entry& e) { return lowerKey(e.name); });
  switch (sortBy) {
    case SortBy::name: sortByKey(files, [](const Entry& e) { return lowerKey(e.name); }); break;
    case SortBy::type: sortByKey(files, [](const Entry& e) { return extensionKey(e.name); }); break;
    // Sizes 5 and 9 get the keys -5 and -9, so 9 comes first. The smallest 64-bit value has no
    // positive counterpart and is used as it is, because negating it would overflow.
    case SortBy::size:
      // Largest first; negated sizes keep the sort stable.
      sortByKey(files, [](const Entry& e) { return e.size == std::numeric_limits<int64_t>::min() ? e.size : -e.size; });
      break;
    // Already returned above; the case is here so that the switch names every value.
    case SortBy::modified: break;
  }
  // The groups are reversed separately so that the first one stays in front. Entries with equal
  // keys change places too.
  if (!ascending) {
    std::reverse(dirs.begin(), dirs.end());
    std::reverse(files.begin(), files.end());
  }
  dirs.reserve(dirs.size() + files.size());
  for (auto& f : files) dirs.push_back(std::move(f));
  return dirs;
}

// Drives and entries already selected are ignored without a notice to listeners.
void SelectedItems::add(const Entry& e) {
  if (e.isDrive()) return;
  if (std::find(items_.begin(), items_.end(), e) != items_.end()) return;
  items_.push_back(e);
  notifyListeners();
}

void SelectedItems::remove(const Entry& e) {
  auto it = std::find(items_.begin(), items_.end(), e);
  if (it == items_.end()) return;
  items_.erase(it);
  notifyListeners();
}

// Replaces the selection with the list as given. Unlike add it does not filter out drives, so
// valid still has to be asked.
void SelectedItems::selectAll(const std::vector<Entry>& entries) {
  items_ = entries;
  notifyListeners();
}

void SelectedItems::clear() {
  items_.clear();
  notifyListeners();
}

// Carries the selection over to a newly read listing. An item stays if its path is still there
// with the same type, so a file replaced by a folder of the same name drops out. What is kept is
// the new entry, with its current size and time, in the order of selection.
void SelectedItems::reconcile(const std::vector<Entry>& entries) {
  if (items_.empty()) return;
  std::unordered_map<std::string, const Entry*> byPath;
  byPath.reserve(entries.size());
  // The map points into entries and is used within this call alone. If a path occurs twice, the
  // first entry counts.
  for (const auto& e : entries) byPath.emplace(e.path, &e);
  std::vector<Entry> kept;
  for (const auto& s : items_) {
    auto it = byPath.find(s.path);
    if (it != byPath.end() && it->second->entryType == s.entryType) kept.push_back(*it->second);
  }
  items_ = std::move(kept);
  notifyListeners();
}

// False for an empty selection and for one made up of drives alone.
bool SelectedItems::valid() const {
  return std::any_of(items_.begin(), items_.end(), [](const Entry& e) { return !e.isDrive(); });
}

}  // namespace korvane::file_model
