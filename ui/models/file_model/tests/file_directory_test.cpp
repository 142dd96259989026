// Listings as records: the strict JSON forms (a missing or mistyped key fails the whole
// record), paths filled in by format, the four sort keys in both directions, and the
// pane's selection across a new listing.
#include <gtest/gtest.h>

#include <QDateTime>

#include "models/file_model/file_directory.hpp"

namespace korvane::file_model {
namespace {

// Both numbers become JSON integers, so a record built here has the right types until a test
// replaces a key.
json entryJson(int type, int64_t mtime, const std::string& name, int64_t size) {
  return {{"entry_type", type}, {"modified_time", mtime}, {"name", name}, {"size", size}};
}

// Decodes one good record, then spoils a fresh copy of it in one place per case, so that a throw
// can be traced to that one change.
TEST(FileDirectoryJson, EveryKeyIsRequiredWithItsType) {
  // The braces after "entries" hold two objects rather than string-first pairs, so the JSON
  // library builds an array from them and not an object.
  json good = {{"id", 0}, {"path", "/d"}, {"entries", {entryJson(4, 10, "a", 5), entryJson(0, 11, "b", 0)}}};
  FileDirectory d = FileDirectory::fromJson(good);
  EXPECT_EQ(d.id, 0);
  EXPECT_EQ(d.path, "/d");
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0].name, "a");
  EXPECT_EQ(d.entries[0].size, 5);
  EXPECT_EQ(d.entries[1].entryType, 0);
  // The modified_time of 11 is read as seconds since the epoch, not milliseconds.
  EXPECT_EQ(d.entries[1].lastModified(), QDateTime::fromSecsSinceEpoch(11));

  struct Bad {
    const char* what;
    std::function<void(json&)> spoil;
  };
  // Some values are wrong only by type or range: 4.0 equals 4 but is stored as a real,
  // 18446744073709551615 is 2^64 - 1 and exceeds a signed 64-bit size, and 1 << 40 fits 64 bits
  // but not an int. The changes touch both entries[0] and entries[1], so a decoder that checked
  // the first entry alone would fail here.
  const std::vector<Bad> bad = {
      {"no id", [](json& j) { j.erase("id"); }},
      {"text id", [](json& j) { j["id"] = "0"; }},
      {"real id", [](json& j) { j["id"] = 1.5; }},
      {"no path", [](json& j) { j.erase("path"); }},
      {"number path", [](json& j) { j["path"] = 3; }},
      {"no entries", [](json& j) { j.erase("entries"); }},
      {"object entries", [](json& j) { j["entries"] = json::object(); }},
      {"entry not an object", [](json& j) { j["entries"][0] = "a"; }},
      {"entry without name", [](json& j) { j["entries"][1].erase("name"); }},
      {"entry name null", [](json& j) { j["entries"][1]["name"] = nullptr; }},
      {"entry without size", [](json& j) { j["entries"][0].erase("size"); }},
      {"entry size text", [](json& j) { j["entries"][0]["size"] = "5"; }},
      {"entry size beyond 64 bits", [](json& j) { j["entries"][0]["size"] = 18446744073709551615ull; }},
      {"entry type real", [](json& j) { j["entries"][0]["entry_type"] = 4.0; }},
      {"entry type beyond int", [](json& j) { j["entries"][0]["entry_type"] = int64_t(1) << 40; }},
      {"entry without modified_time", [](json& j) { j["entries"][0].erase("modified_time"); }},
      {"entry modified_time bool", [](json& j) { j["entries"][0]["modified_time"] = true; }},
      {"not an object", [](json& j) { j = json::array(); }},
  };
  for (auto& b : bad) {
    json j = good;
    b.spoil(j);
    EXPECT_THROW(FileDirectory::fromJson(j), MalformedRecord) << b.what;
  }
  // Truncated text has to throw too, but the check accepts any std::exception and not
  // MalformedRecord in particular.
  EXPECT_THROW(FileDirectory::parse("{\"id\":0,"), std::exception);
  EXPECT_EQ(FileDirectory::parse(good.dump()), d);
}

// The same strictness one level up: a reply needs its path and an array of directory objects, and
// one bad element fails the whole reply.
TEST(FileDirectoryJson, EmptyDirectoryRepliesAndArrays) {
  json dir = {{"id", 0}, {"path", "/d/e"}, {"entries", json::array()}};
  auto r = EmptyDirsReply::fromJson({{"path", "/d"}, {"empty_dirs", {dir, dir}}});
  EXPECT_EQ(r.path, "/d");
  ASSERT_EQ(r.emptyDirs.size(), 2u);
  EXPECT_EQ(r.emptyDirs[1].path, "/d/e");
  EXPECT_THROW(EmptyDirsReply::fromJson({{"empty_dirs", json::array()}}), MalformedRecord);
  // An array of the right shape whose single element is a number, not a directory record.
  EXPECT_THROW(EmptyDirsReply::fromJson({{"path", "/d"}, {"empty_dirs", {1}}}), MalformedRecord);
  EXPECT_THROW(EmptyDirsReply::fromJson({{"path", "/d"}, {"empty_dirs", "x"}}), MalformedRecord);
  EXPECT_EQ(directoriesFromJson(json::array({dir})).size(), 1u);
  // A bare directory object is refused; it is not taken as a list of one.
  EXPECT_THROW(directoriesFromJson(dir), MalformedRecord);
}

// The path of an entry is the directory's path joined with the entry's name, with the separator
// chosen by the flag given to format.
TEST(FileDirectoryFormat, FillsPathsUnderThePanesRules) {
  FileDirectory d{0, "C:\\Users", {Entry{4, 0, "a.txt", "", 1}, Entry{0, 0, "Docs", "", 0}}};
  d.format(true);
  // Without a sort key the order stays as given: the file a.txt still precedes the directory Docs,
  // which a sort by name would put first.
  EXPECT_EQ(d.entries[0].path, "C:\\Users\\a.txt");
  EXPECT_EQ(d.entries[1].path, "C:\\Users\\Docs");
  FileDirectory p{0, "/", {Entry{4, 0, "etc", "", 0}}};
  p.format(false, SortBy::name);
  // The root already ends in a separator, so the result is "/etc" and not "//etc".
  EXPECT_EQ(p.entries[0].path, "/etc");
}

// Keeps the order of the entries, so comparing the result checks the sort as well as the content.
std::vector<std::string> names(const std::vector<Entry>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e.name);
  return out;
}

// Runs one mixed list through the four keys both ways, then a list of drives alone, whose sizes
// and times are all equal.
TEST(FileDirectorySort, FourKeysInBothDirections) {
  // Directories (0, 1, 2), a drive (3) and files (4, 5) with distinct keys.
  const std::vector<Entry> entries = {
      {4, 300, "b.TXT", "", 10},  {0, 100, "Zeta", "", 0}, {5, 500, "a.md", "", 30}, {3, 50, "C:", "", 0},
      {1, 400, "alpha", "", 0},   {4, 200, "C.zip", "", 20}, {4, 600, "noext", "", 5}};
  struct Case {
    SortBy by;
    bool ascending;
    std::vector<std::string> expected;
  };
  // Under name, type and size the directories and the drive stay ahead of the files, and
  // descending reverses each group on its own; modified is the one key that mixes them. Names
  // compare without regard to case: "alpha" comes before "C:" and "Zeta", while plain byte order
  // would put it last. For type and size the directories are ordered by name, so "Zeta", "C:",
  // "alpha" is their descending order there too.
  const std::vector<Case> cases = {
      {SortBy::name, true, {"alpha", "C:", "Zeta", "a.md", "b.TXT", "C.zip", "noext"}},
      {SortBy::name, false, {"Zeta", "C:", "alpha", "noext", "C.zip", "b.TXT", "a.md"}},
      // Files by extension: "md", "noext", "txt", "zip".
      {SortBy::type, true, {"alpha", "C:", "Zeta", "a.md", "noext", "b.TXT", "C.zip"}},
      {SortBy::type, false, {"Zeta", "C:", "alpha", "C.zip", "b.TXT", "noext", "a.md"}},
      // Ascending: largest file first; descending: smallest first.
      {SortBy::size, true, {"alpha", "C:", "Zeta", "a.md", "C.zip", "b.TXT", "noext"}},
      {SortBy::size, false, {"Zeta", "C:", "alpha", "noext", "b.TXT", "C.zip", "a.md"}},
      // Newest first when ascending, directories mixed with files.
      {SortBy::modified, true, {"noext", "a.md", "alpha", "b.TXT", "C.zip", "Zeta", "C:"}},
      {SortBy::modified, false, {"C:", "Zeta", "C.zip", "b.TXT", "alpha", "a.md", "noext"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(sortByDisplay(c.by) + (c.ascending ? " ascending" : " descending"));
    EXPECT_EQ(names(sortList(entries, c.by, c.ascending)), c.expected);
  }
  // A drive list keeps every drive under every key.
  const std::vector<Entry> drives = {{3, 0, "D:", "", 0}, {3, 0, "C:", "", 0}, {3, 0, "E:", "", 0}};
  for (SortBy by : {SortBy::name, SortBy::type, SortBy::modified, SortBy::size})
    for (bool asc : {true, false}) EXPECT_EQ(sortList(drives, by, asc).size(), 3u);
  // All sizes are 0, so the order has to come from the names: D, C, E becomes C, D, E.
  EXPECT_EQ(names(sortList(drives, SortBy::size, true)), (std::vector<std::string>{"C:", "D:", "E:"}));
  EXPECT_EQ(sortByDisplay(SortBy::modified), "Modified");
  EXPECT_EQ(sortByDisplay(SortBy::name), "Name");
}

// Follows one selection through refused drives, a double add, a new listing and a removal, with a
// listener counting the change notices.
TEST(SelectedItems, AddRemoveValidAndReconcile) {
  SelectedItems s(true);
  int notices = 0;
  QObject ctx;
  s.listen(&ctx, [&] { ++notices; });
  Entry drive{3, 0, "C:", "C:\\", 0};
  // a, b and c differ in path; b is a directory (type 0), the other two are files.
  Entry a{4, 1, "a", "/d/a", 1}, b{0, 1, "b", "/d/b", 0}, c{4, 1, "c", "/d/c", 2};
  s.add(drive);
  EXPECT_TRUE(s.items().empty());
  EXPECT_FALSE(s.valid());
  // Selecting a drive through selectAll must not give a valid selection either; the clear() that
  // follows gives the counts below an empty start.
  s.selectAll({drive});
  EXPECT_FALSE(s.valid());
  s.clear();
  s.add(a);
  s.add(a);
  s.add(b);
  s.add(c);
  // Four adds leave three items, because the second add of a is ignored.
  EXPECT_EQ(s.items().size(), 3u);
  EXPECT_TRUE(s.valid());
  // b became a file, c is gone, a changed size: a's new record stays, in the old order.
  Entry a2{4, 9, "a", "/d/a", 100}, b2{4, 1, "b", "/d/b", 3};
  // Of the three selected items, b is dropped since its type went from 0 to 4, and c since its
  // path is not in the new listing. Only a is left, matched although its time and size changed.
  s.reconcile({b2, a2});
  ASSERT_EQ(s.items().size(), 1u);
  // Equality with a2 shows that the stored record was replaced, not merely kept: the old a had
  // size 1, the new one has 100.
  EXPECT_EQ(s.items()[0], a2);
  s.remove(a2);
  EXPECT_TRUE(s.items().empty());
  int before = notices;
  s.reconcile({a2});  // nothing selected: nothing happens
  EXPECT_EQ(notices, before);
  EXPECT_TRUE(s.isLocal());
}

}  // namespace
}  // namespace korvane::file_model
