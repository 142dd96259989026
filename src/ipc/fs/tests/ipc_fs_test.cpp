// Folder entries, pid-file hints and the folder identity check, on real files.
#include "ipc/fs/ipc_fs.hpp"
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

namespace fsys = std::filesystem;
using namespace std::string_literals;
using korvane::testing::read_file;
using korvane::testing::write_file;

// The fixture creates neither folder; each test makes what it needs. outside() sits beside dir(),
// so a link from one into the other shows whether the code under test follows links.
class IpcFsTest : public korvane::testing::HomeTest {
 protected:
  std::string dir() const { return (home_.path() / "d").string(); }
  std::string outside() const { return (home_.path() / "outside").string(); }
};

// Every row starts with an empty folder, lets make build the entry, then removes it through an
// open descriptor of the folder. The parent is passed as the plain label "D", which lets the
// expected messages be fixed text although the real path differs from run to run.
TEST_F(IpcFsTest, RemoveStaleEntry) {
  struct Row {
    std::string name;
    // Null for rows that need nothing on disk: the entry is absent, or its name cannot exist as a
    // single entry.
    std::function<void(const std::string& entry)> make;
    std::string error;  // "" = removed (or nothing there)
    bool gone = true;
  };
  // The s suffix on the nul row keeps the byte at position 2 and what follows; a plain literal
  // would end at "nu". The 300-character name passes the name checks but exceeds the 255-byte
  // limit of common Linux file systems, so the failure comes from stat. The error numbers 39 and
  // 36 are Linux values.
  const std::vector<Row> rows = {
      {"missing", nullptr, ""},
      {"file", [](const std::string& e) { write_file(e, "x"); }, ""},
      {"empty-dir", [](const std::string& e) { fsys::create_directory(e); }, ""},
      {"fifo", [](const std::string& e) { mkfifo(e.c_str(), 0600); }, ""},
      {"link-to-dir", [this](const std::string& e) { fsys::create_directory_symlink(outside(), e); }, ""},
      {"link-dangling", [](const std::string& e) { fsys::create_symlink("/nonexistent/x", e); }, ""},
      {"full-dir",
       [](const std::string& e) { write_file(e + "/inner", "x"); },
       "failed to remove preexisting ipc parent dir entry by fd: parent=D, entry=full-dir, err=Directory not "
       "empty (os error 39)",
       false},
      {"a/b", nullptr, "invalid ipc parent entry name (contains '/'): parent=D, entry=a/b", false},
      {"nu\0l"s, nullptr,
       "invalid ipc parent entry name: parent=D, entry=nu\0l, err=nul byte found in provided data at "
       "position: 2"s,
       false},
      {std::string(300, 'n'), nullptr,
       "failed to stat preexisting ipc parent dir entry by fd: parent=D, entry=" + std::string(300, 'n') +
           ", err=File name too long (os error 36)",
       false},
  };
  fsys::create_directories(outside());
  write_file(outside() + "/keep", "kept");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The full-dir row leaves its entry behind on purpose, so the folder is rebuilt for each row.
    fsys::remove_all(dir());
    fsys::create_directory(dir());
    const std::string entry = dir() + "/" + row.name;
    if (row.make) row.make(entry);
    auto fd = ipc::sockets::open_dir_nofollow(dir());
    ASSERT_EQ(fd.err, 0);
    auto r = ipc::sockets::remove_stale_entry(fd.fd.get(), "D", row.name);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      struct stat st {};
      // lstat looks at the entry itself. With stat, a dangling link that was left behind would
      // also fail and pass for removed.
      EXPECT_NE(lstat(entry.c_str(), &st), 0);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_EQ(read_file(outside() + "/keep"), "kept");  // link targets untouched
  }
}

// A hint is expected when the content is one unsigned 64-bit number, with blanks around it or a
// leading plus allowed. Anything else, including a path that is not a regular file, gives nullopt.
TEST_F(IpcFsTest, PidHint) {
  struct Row {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::optional<std::uint64_t> pid;
  };
  // The closure keeps its own copy of the text because the row calls it long after text() has
  // returned.
  const auto text = [](std::string t) { return [t](const std::string& p) { write_file(p, t); }; };
  // The max row is 2^64 - 1 and the overflow row is one more. "\xff" "12" is split so that the hex
  // escape does not swallow the digits. In the 64-byte row the number starts after 64 blanks;
  // trimming the whole file would yield 42, so nullopt shows that the read stops earlier. The fifo
  // row has no writer, so a blocking open would hang the test here.
  const std::vector<Row> rows = {
      {"plain", text("1234"), 1234},
      {"spaced", text("  1234 \n"), 1234},
      {"plus", text("+77"), 77},
      {"zero", text("0"), 0},
      {"max", text("18446744073709551615"), 18446744073709551615ull},
      {"overflow", text("18446744073709551616"), std::nullopt},
      {"negative", text("-5"), std::nullopt},
      {"junk", text("12ab"), std::nullopt},
      {"two-numbers", text("1 2"), std::nullopt},
      {"empty", text(""), std::nullopt},
      {"blank", text(" \n"), std::nullopt},
      {"invalid-utf8", text("\xff" "12"), std::nullopt},
      {"beyond-64-bytes", text(std::string(64, ' ') + "42"), std::nullopt},
      {"missing", nullptr, std::nullopt},
      {"dir", [](const std::string& p) { fsys::create_directory(p); }, std::nullopt},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, std::nullopt},
      {"link", [this](const std::string& p) {
         // The target holds a valid number, so nullopt can only come from refusing the link.
         write_file(outside() + "/target", "99");
         fsys::create_symlink(outside() + "/target", p);
       },
       std::nullopt},
  };
  fsys::create_directories(dir());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Row names differ, so the files do not collide and need no cleanup between rows.
    const std::string path = dir() + "/" + row.name + ".pid";
    if (row.make) row.make(path);
    EXPECT_EQ(ipc::sockets::read_pid_hint(path), row.pid);
  }
}

TEST_F(IpcFsTest, PidFileHoldsDigitsOnly) {
  const std::string path = (home_.path() / "x.pid").string();
  // The old text is longer than the pid: overwriting without dropping the tail would leave
  // "4242content that is longer".
  write_file(path, "old content that is longer");
  // The mode given to open applies only when a file is created, so starting from an existing 0644
  // file checks that the mode is tightened explicitly.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(ipc::sockets::write_pid_file(path, 4242).ok());
  EXPECT_EQ(read_file(path), "4242");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be clear
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ipc::sockets::write_pid_file(std::string("a\0b", 3), 1).error(),
            "invalid pid file path 'a\0b': nul byte found in provided data at position: 1"s);
}

TEST_F(IpcFsTest, ProcessNames) {
  // The kernel ends comm with a newline, which the expected value cuts off.
  EXPECT_EQ(ipc::sockets::process_name(static_cast<std::uint64_t>(getpid())),
            read_file("/proc/self/comm").substr(0, read_file("/proc/self/comm").size() - 1));
  EXPECT_EQ(ipc::sockets::process_name(0), std::nullopt);
  // 2^40 does not fit a 32-bit pid; cut down to 32 bits it would turn into 0.
  EXPECT_EQ(ipc::sockets::process_name(1ull << 40), std::nullopt);
}

// The folder must still be the one held open, not whatever now has its name.
TEST_F(IpcFsTest, ReplacedFolderIsRefused) {
  auto prepared = ipc::sockets::prepare_parent_dir("_service", dir());
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_TRUE(ipc::sockets::check_parent_identity("_service", dir(), *prepared).ok());

  // Renaming keeps the directory's identity, so the held folder lives on under ".moved" while a
  // different one takes over its path.
  fsys::rename(dir(), dir() + ".moved");
  fsys::create_directory(dir());
  auto replaced = ipc::sockets::check_parent_identity("_service", dir(), *prepared);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "ipc parent dir was replaced while preparing: postfix=_service, parent=" + dir());

  fsys::remove(dir());
  // The link leads back to the original folder, so a check that followed it would find a matching
  // identity; the link itself must be refused.
  fsys::create_directory_symlink(dir() + ".moved", dir());
  EXPECT_FALSE(ipc::sockets::check_parent_identity("_service", dir(), *prepared).ok());
}

}  // namespace
