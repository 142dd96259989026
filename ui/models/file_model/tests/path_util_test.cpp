// Path rules of both pane kinds against Debian's python3 posixpath, ntpath and pathlib
// (join, parent, components, relative paths), then the cases the panes fix themselves:
// the drive list of a Windows peer, roots, forbidden characters and peer names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <support/temp_home.hpp>

#include "models/file_model/path_util.hpp"

namespace korvane::file_model {
namespace {

using json = nlohmann::json;

// Checks PathUtil in two ways. The tables of joins, paths and base/path pairs go to Python in one
// JSON document through oracle(), and the answers come back in table order, so each index pairs an
// input with its expected value. The later tests hold literal expectations for rules that the
// panes set themselves: the form in which a drive opens, roots, names, and how a path on one side
// maps below a base on the other. The trailing bool of the PathUtil calls picks the rules, true
// for Windows and false for POSIX.
struct JoinCase {
  std::string a, b;
};

// An absolute second part replaces the first ("/a" + "/b" is "/b"), an empty one leaves a trailing
// slash ("/a" + "" is "/a/"), and "C:\x" is an ordinary name here, giving "/a/C:\x".
const std::vector<JoinCase> kPosixJoins = {
    {"/home/me", "a.txt"}, {"/home/me/", "a.txt"}, {"/", "etc"},       {"", "x"},          {"rel", "x"},
    {"/a", "/b"},          {"/a", ""},            {"/a//", "b"},      {"/a", "b/c"},      {"/a", "C:\\x"},
    {"/a b", "c d"},       {"/ü", "ñ"}};
// The drive decides most of these. "C:" + "x" stays drive-relative as "C:x", "C:\a" + "\b" keeps
// the drive and gives "C:\b", and "C:\a" + "D:b" drops the first part. "c:b" names the same drive
// in another case, so it is joined and takes the new spelling: "c:\a\b".
const std::vector<JoinCase> kWindowsJoins = {
    {"C:\\", "Users"},     {"C:\\Users", "me"},   {"C:\\Users\\", "me"}, {"C:", "x"},       {"C:\\a", "D:\\b"},
    {"C:\\a", "\\b"},      {"C:\\a", "c:b"},      {"C:\\a", "D:b"},      {"C:/a", "b"},     {"\\\\srv\\share", "x"},
    {"\\\\srv\\share\\", "x"}, {"", "x"},         {"C:\\a", ""},         {"a", "b"},        {"C:\\a", "/b"}};

// Exactly two leading slashes are a root of their own in POSIX, so "//a" splits into "//" and "a",
// while three collapse and "///a/b" starts with "/".
const std::vector<std::string> kPosixPaths = {"/", "/a", "/a/b", "/a/b/", "a", "a/b", "", "//a", "///a/b",
                                              "/a//b", "/a/./b", "/a/..", "./a", "/ü/ñ.txt"};
// Covers the different anchors: "C:\" is a root, "C:" and "C:a" are drive-relative, "\a" has a
// root but no drive, and "\\srv\share" is a root as a whole, which pathlib reports as
// "\\srv\share\".
const std::vector<std::string> kWindowsPaths = {
    "C:\\", "C:\\a", "C:\\a\\b", "C:\\a\\b\\", "C:", "C:a", "C:/a/b", "\\\\srv\\share", "\\\\srv\\share\\x",
    "\\\\srv\\share\\x\\y", "a\\b", "\\a", "C:\\a\\\\b", "C:\\a\\.\\b", "D:\\x y\\z"};

struct RelCase {
  std::string base, path;
};
// Both members of each pair are absolute. relpath would resolve a relative one against the working
// directory, and the expected value would then depend on where the test runs.
const std::vector<RelCase> kPosixRel = {{"/a", "/a/b"}, {"/a", "/a/b/c"}, {"/a/", "/a/b"}, {"/", "/x/y"}, {"/a", "/a"}};
const std::vector<RelCase> kWindowsRel = {{"C:\\a", "C:\\a\\b"}, {"C:\\a", "C:\\a\\b\\c"}, {"C:\\", "C:\\x\\y"},
                                          {"C:\\A", "c:\\a\\b"}, {"C:\\a", "C:/a/b"}, {"C:\\a", "C:\\a"}};

json oracle() {
  json in;
  // push_back turns the null value behind a new key into an array, and two plain strings become a
  // two-element array, which the script unpacks as "a, b".
  for (auto& c : kPosixJoins) in["pj"].push_back({c.a, c.b});
  for (auto& c : kWindowsJoins) in["wj"].push_back({c.a, c.b});
  in["pp"] = kPosixPaths;
  in["wp"] = kWindowsPaths;
  for (auto& c : kPosixRel) in["pr"].push_back({c.base, c.path});
  for (auto& c : kWindowsRel) in["wr"].push_back({c.base, c.path});
  // relpath answers "." when path and base are equal; rel() turns that into an empty list, since
  // relativeParts returns components and there are none. Other answers are split at the module's
  // own separator.
  const char* script =
      "import json, sys, posixpath, ntpath, pathlib\n"
      "i = json.loads(sys.stdin.read())\n"
      "def rel(m, b, p):\n"
      "    r = m.relpath(p, b)\n"
      "    return [] if r == '.' else r.split(m.sep)\n"
      "print(json.dumps({\n"
      "  'pj': [posixpath.join(a, b) for a, b in i['pj']],\n"
      "  'wj': [ntpath.join(a, b) for a, b in i['wj']],\n"
      "  'pd': [posixpath.dirname(p) for p in i['pp']],\n"
      "  'wd': [ntpath.dirname(p) for p in i['wp']],\n"
      "  'ps': [list(pathlib.PurePosixPath(p).parts) for p in i['pp']],\n"
      "  'ws': [list(pathlib.PureWindowsPath(p).parts) for p in i['wp']],\n"
      "  'pr': [rel(posixpath, b, p) for b, p in i['pr']],\n"
      "  'wr': [rel(ntpath, b, p) for b, p in i['wr']],\n"
      "}))\n";
  return json::parse(testing::run_python(script, in.dump()));
}

TEST(PathUtil, AgreesWithPythonsPathModules) {
  json o = oracle();
  for (std::size_t i = 0; i < kPosixJoins.size(); ++i)
    EXPECT_EQ(PathUtil::join(kPosixJoins[i].a, kPosixJoins[i].b, false), o["pj"][i].get<std::string>())
        << kPosixJoins[i].a << " + " << kPosixJoins[i].b;
  for (std::size_t i = 0; i < kWindowsJoins.size(); ++i)
    EXPECT_EQ(PathUtil::join(kWindowsJoins[i].a, kWindowsJoins[i].b, true), o["wj"][i].get<std::string>())
        << kWindowsJoins[i].a << " + " << kWindowsJoins[i].b;
  for (std::size_t i = 0; i < kPosixPaths.size(); ++i) {
    const std::string& p = kPosixPaths[i];
    // dirname cuts at the last separator, so a trailing one counts: "/a/b/" gives "/a/b", not
    // "/a". split ignores it and gives "/", "a", "b" for both spellings.
    EXPECT_EQ(PathUtil::dirname(p, false), o["pd"][i].get<std::string>()) << p;
    // pathlib keeps ".." and drops "." as the components do.
    EXPECT_EQ(PathUtil::split(p, false), o["ps"][i].get<std::vector<std::string>>()) << p;
  }
  for (std::size_t i = 0; i < kWindowsPaths.size(); ++i) {
    const std::string& p = kWindowsPaths[i];
    EXPECT_EQ(PathUtil::dirname(p, true), o["wd"][i].get<std::string>()) << p;
    EXPECT_EQ(PathUtil::split(p, true), o["ws"][i].get<std::vector<std::string>>()) << p;
  }
  for (std::size_t i = 0; i < kPosixRel.size(); ++i)
    EXPECT_EQ(PathUtil::relativeParts(kPosixRel[i].base, kPosixRel[i].path, false),
              o["pr"][i].get<std::vector<std::string>>())
        << kPosixRel[i].path;
  for (std::size_t i = 0; i < kWindowsRel.size(); ++i) {
    // Roots and names compare without case; the names keep the path's own case.
    EXPECT_EQ(PathUtil::relativeParts(kWindowsRel[i].base, kWindowsRel[i].path, true),
              o["wr"][i].get<std::vector<std::string>>())
        << kWindowsRel[i].path;
  }
}

TEST(PathUtil, TheCasesThePanesFix) {
  // Opening "/C:" on a Windows pane reads "C:\"; "/" (the drive list) stays; POSIX is left.
  EXPECT_EQ(PathUtil::windowsOpenForm("/C:", true), "C:\\");
  // A backslash already present is not doubled.
  EXPECT_EQ(PathUtil::windowsOpenForm("/C:\\", true), "C:\\");
  EXPECT_EQ(PathUtil::windowsOpenForm("/", true), "/");
  // On a POSIX peer "C:" is a legal directory name, so the path must not be rewritten.
  EXPECT_EQ(PathUtil::windowsOpenForm("/C:", false), "/C:");
  // A root is its own parent (the pane then lists the drives of a Windows peer).
  EXPECT_EQ(PathUtil::dirname("C:\\", true), "C:\\");
  EXPECT_EQ(PathUtil::dirname("/", false), "/");
  // Server and share form the root together, so going up must not stop at "\\srv".
  EXPECT_EQ(PathUtil::dirname("\\\\srv\\share\\", true), "\\\\srv\\share\\");

  // posix and windows are the expected results of validName. peer is a further condition for
  // validPeerName, which accepts a name when both hold.
  struct NameCase {
    std::string name;
    bool posix, windows, peer;
  };
  // ".." passes validName on both kinds but is refused as a peer name, while "..." is an ordinary
  // name. "a\b" is legal on POSIX and still refused from a peer. The name with a NUL needs its
  // explicit length 3, or the string would end after "a".
  const std::vector<NameCase> names = {
      {"a.txt", true, true, true},          {"", false, false, false},         {"a:b", true, false, true},
      {"a\\b", true, false, false},         {"a/b", false, false, false},      {std::string("a\0b", 3), false, true, false},
      {"..", true, true, false},            {".", true, true, false},          {"a<b", true, false, true},
      {"a>b", true, false, true},           {"a\"b", true, false, true},       {"a|b", true, false, true},
      {"a?b", true, false, true},           {"a*b", true, false, true},        {"...", true, true, true}};
  for (auto& c : names) {
    // Dumping as JSON shows the NUL as an escape, and the replace handler keeps a name that is not
    // valid UTF-8 from throwing.
    SCOPED_TRACE(json(c.name).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(PathUtil::validName(c.name, false), c.posix);
    EXPECT_EQ(PathUtil::validName(c.name, true), c.windows);
    EXPECT_EQ(PathUtil::validPeerName(c.name, false), c.posix && c.peer);
    EXPECT_EQ(PathUtil::validPeerName(c.name, true), c.windows && c.peer);
  }
}

TEST(PathUtil, OtherSidePathsStayUnderTheOtherBase) {
  // The components below the source base, here "a" and "b", are put under the target base with the
  // target's separator.
  EXPECT_EQ(PathUtil::getOtherSidePath("C:\\src", "C:\\src\\a\\b", true, "/home/me/dst", false), "/home/me/dst/a/b");
  EXPECT_EQ(PathUtil::getOtherSidePath("/src", "/src/a/b", false, "D:\\dst", true), "D:\\dst\\a\\b");
  // The base itself maps to the other base, with no separator added.
  EXPECT_EQ(PathUtil::getOtherSidePath("/src", "/src", false, "/dst", false), "/dst");
  // Outside the base, through "..", or a name the other side would split: refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/src", "/etc/passwd"}, {"/src", "/src/../etc"}, {"/src", "/src/a/../../x"}, {"/src", "/srcx/a"},
      {"/src", "/src/a\\..\\..\\x"}, {"/src", "relative"}};
  // "/srcx/a" shares the text "/src" but not the component, so a plain prefix comparison would let
  // it through. The backslash name is a single POSIX component, and it is refused even when the
  // target is POSIX too.
  for (auto& [base, path] : refused) {
    EXPECT_EQ(PathUtil::getOtherSidePath(base, path, false, "/dst", false), std::nullopt) << path;
    EXPECT_EQ(PathUtil::getOtherSidePath(base, path, false, "C:\\dst", true), std::nullopt) << path;
  }
  // The same folder name on another drive is outside the base.
  EXPECT_EQ(PathUtil::getOtherSidePath("C:\\src", "D:\\src\\a", true, "/dst", false), std::nullopt);
  // A Windows name with ":" cannot land on a Windows side, and is fine on POSIX.
  EXPECT_EQ(PathUtil::getOtherSidePath("/src", "/src/a:b", false, "C:\\dst", true), std::nullopt);
  EXPECT_EQ(PathUtil::getOtherSidePath("/src", "/src/a:b", false, "/dst", false), "/dst/a:b");
  EXPECT_EQ(PathUtil::joinUnder("/dst", "../x", false), std::nullopt);
  EXPECT_EQ(PathUtil::joinUnder("/dst", "/abs", false), std::nullopt);
  // "C:x" carries a drive, so a Windows join would not treat it as a plain name below the base.
  EXPECT_EQ(PathUtil::joinUnder("C:\\dst", "C:x", true), std::nullopt);
  EXPECT_EQ(PathUtil::joinUnder("C:\\dst", "x", true), "C:\\dst\\x");
}

}  // namespace
}  // namespace korvane::file_model
