/*
 * Replaces a file by way of a temporary one in the same folder, because rename() swaps in one step
 * only within a file system. The temporary gets its mode, its bytes and a sync, and is closed
 * before the rename. From the mode step on, a failure goes through `fail`, which closes and
 * unlinks the temporary and reports the step with its errno.
 */
#include "platform/atomic_file.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

constexpr std::uint64_t kAttempts = 1000;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take fewer bytes than asked: if 60 of 100 go out, the next round sends the other
    // 40.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync_file(int fd) {
  // A full synchronisation: on macOS fsync reaches only the drive cache.
#ifdef F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

}  // namespace

std::optional<AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                      std::string_view bytes, mode_t mode,
                                                      const TempName& temp_name) {
  using Step = AtomicWriteError::Step;
  const std::filesystem::path folder = path.parent_path();
  // The error number comes in as an argument, so it is read before close and unlink can change
  // errno.
  auto fail = [](UniqueFd& file, const std::filesystem::path& temp, Step step, int err) {
    file.reset();
    ::unlink(temp.c_str());
    return AtomicWriteError{step, err};
  };
  // Exclusive and not through a link, the final mode from the start: the file may
  // hold secrets.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

  std::filesystem::path temp;
  UniqueFd file;
  if (!temp_name) {
    temp = folder / (path.filename().string() + ".tmp." + std::to_string(::getpid()));
    file.reset(::open(temp.c_str(), flags, mode));
    if (!file) return fail(file, temp, Step::Create, errno);
  } else {
    for (std::uint64_t attempt = 1; attempt <= kAttempts && !file; ++attempt) {
      temp = folder / temp_name(attempt);
      struct stat st{};
      // stat() follows links, so a dangling one gets past this test; the exclusive open then fails
      // with EEXIST and the next name is tried.
      if (::stat(temp.c_str(), &st) == 0) continue;
      file.reset(::open(temp.c_str(), flags, mode));
      if (!file && errno != EEXIST) return AtomicWriteError{Step::Create, errno};
    }
    if (!file) return AtomicWriteError{Step::Create, EEXIST};
  }
  // The umask may have removed bits of `mode`.
  if (::fchmod(file.get(), mode) != 0) return fail(file, temp, Step::SetMode, errno);
  if (!write_all(file.get(), bytes) || !sync_file(file.get())) return fail(file, temp, Step::Write, errno);
  if (int err = file.close(); err != 0) return fail(file, temp, Step::Write, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(file, temp, Step::Rename, errno);
  // Syncing the folder makes the rename itself last through a crash.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return std::nullopt;
}

}  // namespace platform
