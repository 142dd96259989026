// Crash safety of the bundle swap. The update script hardens the new copy before it is
// moved in and swaps it with the installed bundle in one atomic exchange, so the install
// path never stands empty. A script that dies part way (killed, power lost) can still
// leave a backup, a vacated failed bundle or an unhardened bundle behind: the recovery
// runs at daemon start and before every installation and puts a runnable bundle in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::macos {

// Swaps two paths atomically: both exist before and after, with their places exchanged.
// Linux: renameat2(RENAME_EXCHANGE); macOS: renamex_np(RENAME_SWAP). Error text or none.
std::optional<std::string> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// A folder (not a link) with Contents/MacOS and the regular files Contents/MacOS/<product>,
// Contents/MacOS/service and Contents/Info.plist: what the script checks before the swap.
bool bundle_complete(const std::filesystem::path& bundle, std::string_view product);
// Every entry owned by root:wheel and writable by its owner only; the bundle folder,
// Contents, Contents/MacOS and the two executables with mode 755.
bool bundle_hardened(const std::filesystem::path& bundle, std::string_view product);
// Makes it so (links are not followed); the first error's text.
std::optional<std::string> harden_bundle(const std::filesystem::path& bundle, std::string_view product);

enum class Recovery {
  Nothing,   // no trace of an interrupted update
  Finished,  // the installed bundle stays; traces removed or hardening completed
  Restored,  // the backup was moved back; the definitions and agents were restarted
  Stuck,     // no complete bundle to stand on: both kept, updates stop
};

struct RecoveryResult {
  Recovery outcome = Recovery::Nothing;
  std::string text;  // what was found and done; the refusal text when Stuck
};

// Looks at "/Applications/<product>.app", its ".bak" and ".failed-update" (under the root
// prefix) and repairs what an interrupted update left:
// - installed bundle missing or incomplete, backup complete: the backup moves back, the
//   restored program rewrites the definitions, the agents are started again, the failure
//   marker is touched;
// - installed complete but unhardened: rolled back when a complete backup exists, else
//   hardened in place;
// - installed complete and hardened with a backup or vacated bundle beside it: the swap
//   happened but was never committed; the installed bundle (which runs) stays, the traces
//   go, and the failure marker is touched;
// - installed and backup both incomplete: both kept, Stuck (never deletes a copy that
//   may be the last one).
RecoveryResult recover_interrupted_update(std::string_view product);
// The same for the product name in force, logging what it did.
RecoveryResult recover_interrupted_update();

}  // namespace platform::macos
