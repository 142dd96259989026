// Replacing a whole file so that readers see the old or the new content, never a part:
// a fresh temporary file beside it (O_CREAT|O_EXCL|O_NOFOLLOW, the final mode from the
// start), written and fsynced, renamed over the file, then the folder fsynced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct AtomicWriteError {
  enum class Step { Create, SetMode, Write, Rename };
  Step step;
  int error;  // errno
};

// The temporary file's name in the folder for the given attempt (1, 2, ...). Names
// already taken are skipped; creation gives up after 1000 attempts.
using TempName = std::function<std::string(std::uint64_t attempt)>;

// Writes `bytes` to `path` (whose folder must exist) with permissions `mode`. Without
// `temp_name` the temporary file is "<file name>.tmp.<pid>", tried once: a leftover of
// that name fails the write (EEXIST) and is removed, so the next write succeeds. On any
// failure the temporary file is removed and `path` is left as it was. A failure of the
// final folder fsync is not reported: the new content is in place either way.
[[nodiscard]] std::optional<AtomicWriteError> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes, mode_t mode,
    const TempName& temp_name = {});

}  // namespace platform
