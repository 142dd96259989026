/*
 * Takes paths apart and joins them for Windows and POSIX by text alone, without touching the disk,
 * so paths of a remote machine can be handled under its own rules. The isWindows argument names
 * the system the path belongs to, not the one running the code. splitDrive and parts do the
 * parsing; relativeParts builds on them to express a path relative to a base, and getOtherSidePath
 * rebuilds that remainder under the other side's base.
 */
#include "models/file_model/path_util.hpp"

#include <algorithm>
#include <cctype>

#include "models/file_model/peer_names.hpp"

namespace korvane::file_model {
namespace {

bool isSep(char c, bool isWindows) { return c == '/' || (isWindows && c == '\\'); }

// The cast matters because tolower is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The drive of a Windows path ("C:" or "\\server\share") and the rest.
std::pair<std::string_view, std::string_view> splitDrive(std::string_view p) {
  if (p.size() >= 2) {
    // Exactly two leading separators start a share, so "\\server\share\dir" splits into
    // "\\server\share" and "\dir". Without a separator after the share name, the whole text is the
    // drive.
    if (isSep(p[0], true) && isSep(p[1], true) && !(p.size() > 2 && isSep(p[2], true))) {
      auto findSep = [&](std::size_t from) -> std::size_t {
        for (std::size_t i = from; i < p.size(); ++i)
          if (isSep(p[i], true)) return i;
        return std::string_view::npos;
      };
      std::size_t index = findSep(2);
      if (index == std::string_view::npos) return {p, {}};
      std::size_t index2 = findSep(index + 1);
      if (index2 == std::string_view::npos) return {p, {}};
      return {p.substr(0, index2), p.substr(index2)};
    }
    if (p[1] == ':') return {p.substr(0, 2), p.substr(2)};
  }
  return {{}, p};
}

// A rooted b replaces the path of a but keeps its drive if b has none: "C:\a" and "\b" give
// "C:\b". A different drive in b replaces everything.
std::string windowsJoin(std::string_view a, std::string_view b) {
  auto [rd, rp] = splitDrive(a);
  std::string drive(rd), path(rp);
  auto [pd, pp] = splitDrive(b);
  if (!pp.empty() && isSep(pp[0], true)) {
    if (!pd.empty() || drive.empty()) drive = std::string(pd);
    path = std::string(pp);
  } else if (!pd.empty() && pd != drive) {
    if (!equalNoCase(pd, drive)) {
      drive = std::string(pd);
      path = std::string(pp);
    } else {
      // The drives differ only in case, so the paths are joined with the spelling of b: "C:\a" and
      // "c:b" give "c:\a\b".
      drive = std::string(pd);
      if (!path.empty() && !isSep(path.back(), true)) path += '\\';
      path += pp;
    }
  } else {
    if (!path.empty() && !isSep(path.back(), true)) path += '\\';
    path += pp;
  }
  // A share needs a separator before its first name, while "C:" with "x" stays "C:x", a path
  // relative to that drive's current folder.
  if (!path.empty() && !isSep(path[0], true) && !drive.empty() && drive.back() != ':')
    return drive + "\\" + path;
  return drive + path;
}

// An absolute b replaces a, and an empty b leaves a trailing slash: "a" and "" give "a/".
std::string posixJoin(std::string_view a, std::string_view b) {
  if (!b.empty() && b[0] == '/') return std::string(b);
  std::string out(a);
  if (out.empty() || out.back() == '/') return out + std::string(b);
  return out + "/" + std::string(b);
}

// The first part (root and drive) and the names of a path; "." and empty names dropped.
struct Parts {
  std::string anchor;
  std::vector<std::string> names;
};

// ".." is kept as a name, so callers that must not climb out of a folder have to look for it.
Parts parts(std::string_view path, bool isWindows) {
  Parts out;
  std::string_view rest = path;
  if (isWindows) {
    auto [d, r] = splitDrive(path);
    std::string drive(d);
    // With one kind of separator in the anchor, "//server/share" and "\\server\share" compare
    // equal.
    std::replace(drive.begin(), drive.end(), '/', '\\');
    bool root = !r.empty() && isSep(r[0], true);
    // A share always has its root.
    if (drive.size() > 2 && drive[0] == '\\') root = true;
    out.anchor = drive + (root ? "\\" : "");
    rest = r;
  } else {
    std::size_t n = 0;
    while (n < path.size() && path[n] == '/') ++n;
    // POSIX lets exactly two leading slashes have a meaning of their own, so they stay distinct;
    // three or more count as one.
    if (n == 2) out.anchor = "//";
    else if (n > 0) out.anchor = "/";
    rest = path.substr(n);
  }
  std::size_t start = 0;
  // The loop runs one step past the end so that the last name, which has no separator after it, is
  // added too.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || isSep(rest[i], isWindows)) {
      std::string_view name = rest.substr(start, i - start);
      if (!name.empty() && name != ".") out.names.emplace_back(name);
      start = i + 1;
    }
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b, bool isWindows) {
  return isWindows ? equalNoCase(a, b) : a == b;
}

}  // namespace

std::string PathUtil::join(std::string_view a, std::string_view b, bool isWindows) {
  return isWindows ? windowsJoin(a, b) : posixJoin(a, b);
}

std::string PathUtil::dirname(std::string_view path, bool isWindows) {
  if (isWindows) {
    auto [d, p] = splitDrive(path);
    std::size_t i = p.size();
    while (i > 0 && !isSep(p[i - 1], true)) --i;
    std::string_view head = p.substr(0, i);
    std::size_t end = head.size();
    while (end > 0 && isSep(head[end - 1], true)) --end;
    std::string_view stripped = head.substr(0, end);
    // When only separators remain they are the root and must stay: "C:\a\b" gives "C:\a", but
    // "C:\a" gives "C:\".
    return std::string(d) + std::string(stripped.empty() ? head : stripped);
  }
  std::size_t i = path.rfind('/');
  std::string head(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
  // A head made only of slashes is the root and is kept, so "/a" gives "/" while "/a//b" gives
  // "/a".
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::vector<std::string> PathUtil::split(std::string_view path, bool isWindows) {
  Parts p = parts(path, isWindows);
  std::vector<std::string> out;
  if (!p.anchor.empty()) out.push_back(p.anchor);
  for (auto& n : p.names) out.push_back(n);
  return out;
}

bool PathUtil::validName(std::string_view name, bool isWindows) {
  if (name.empty()) return false;
  if (isWindows) return name.find_first_of("<>:\"/\\|?*") == std::string_view::npos;
  // The explicit length of 2 puts the NUL character into the set; without it the literal would end
  // at the slash.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool PathUtil::validPeerName(std::string_view name, bool isWindows) {
  return validName(name, isWindows) && isSinglePathComponent(name);
}

// Compares whole names, so base "/a/b" accepts "/a/b/c" with {"c"} but refuses "/a/bc". Equal
// paths give an empty list, which differs from nullopt. Any ".." refuses the path, because a
// textual comparison cannot tell where it leads.
std::optional<std::vector<std::string>> PathUtil::relativeParts(std::string_view base, std::string_view path,
                                                                bool isWindows) {
  Parts b = parts(base, isWindows), p = parts(path, isWindows);
  if (!sameName(b.anchor, p.anchor, isWindows) || p.names.size() < b.names.size()) return std::nullopt;
  for (const auto& n : b.names)
    if (n == "..") return std::nullopt;
  for (std::size_t i = 0; i < b.names.size(); ++i)
    if (!sameName(b.names[i], p.names[i], isWindows)) return std::nullopt;
  std::vector<std::string> rest(p.names.begin() + static_cast<std::ptrdiff_t>(b.names.size()), p.names.end());
  for (const auto& n : rest)
    if (n == "..") return std::nullopt;
  return rest;
}

std::optional<std::string> PathUtil::getOtherSidePath(std::string_view base, std::string_view path, bool isWindows,
                                                      std::string_view otherBase, bool otherIsWindows) {
  auto rel = relativeParts(base, path, isWindows);
  if (!rel) return std::nullopt;
  std::string out(otherBase);
  for (const auto& n : *rel) {
    // Names are checked under the destination's rules, since "x\y" is one name on POSIX but two on
    // Windows.
    if (!validPeerName(n, otherIsWindows)) return std::nullopt;
    out = join(out, n, otherIsWindows);
  }
  return out;
}

// The check has to precede join, which would let a rooted name or one with a drive replace the
// folder.
std::optional<std::string> PathUtil::joinUnder(std::string_view folder, std::string_view name, bool isWindows) {
  if (!validPeerName(name, isWindows)) return std::nullopt;
  return join(folder, name, isWindows);
}

// Turns "/C:" into "C:\" and "/C:/x" into "C:/x\". The size test leaves at least one character
// after the erase, so back() is valid.
std::string PathUtil::windowsOpenForm(std::string path, bool isWindows) {
  if (isWindows && path.size() > 1 && path[0] == '/') {
    path.erase(0, 1);
    if (path.back() != '\\') path += '\\';
  }
  return path;
}

}  // namespace korvane::file_model
