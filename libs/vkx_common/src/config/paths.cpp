/*
 * Derives the folders and files of the store, the logs and the IPC sockets from two changeable
 * names, the home folder and the user id. The names are read again on each call, so a path
 * obtained before a name change keeps the old name. Functions that find no home folder return an
 * empty path, which callers have to check.
 */
#include "config/config.hpp"
#include "config/stock_product.hpp"
#include "platform/root.hpp"
#include "text/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace config {
namespace {

struct NameSlot {
  std::shared_mutex lock;
  std::string value;
};

// The order is that of the slots: index 0 is BUNDLE_ORG, index 1 is PRODUCT_NAME.
constexpr std::array<std::string_view, 2> kInitialNames{"com.pellund", STOCK_PRODUCT_NAME};

std::array<NameSlot, 2>& name_slots() {
  static std::array<NameSlot, 2> slots{NameSlot{{}, std::string(kInitialNames[0])},
                                       NameSlot{{}, std::string(kInitialNames[1])}};
  return slots;
}

std::string dashed(std::string text) {
  for (char& c : text)
    if (c == ' ') c = '-';
  return text;
}

// Continues after the inserted text, so a `to` that contains `from` is not replaced again. `from`
// must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

std::string LockedName::get() const {
  auto& slot = name_slots()[static_cast<std::size_t>(slot_)];
  std::shared_lock lock(slot.lock);
  return slot.value;
}

void LockedName::set(std::string value) const {
  auto& slot = name_slots()[static_cast<std::size_t>(slot_)];
  std::unique_lock lock(slot.lock);
  slot.value = std::move(value);
}

namespace detail {
void reset_names() {
  BUNDLE_ORG.set(std::string(kInitialNames[0]));
  PRODUCT_NAME.set(std::string(kInitialNames[1]));
}
}  // namespace detail

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset; the fallback is the account entry of the real user id.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, and 16384 bytes are used instead.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when there is no entry, so `found` has to be checked. pw_dir points
  // into `buf`, and the returned path copies it.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path config_dir(const std::filesystem::path& relative) {
  std::string org = BUNDLE_ORG.get();
  std::string product = PRODUCT_NAME.get();
  auto home = home_dir();
  if (!home) return {};
  std::string bundle;
  // Joins the non-empty parts with a dot: "org.sample" and "My App" give "org.sample.My-App", and
  // an empty org gives just "My-App".
  for (const std::string& part : {dashed(org), dashed(product)}) {
    if (part.empty()) continue;
    if (!bundle.empty()) bundle += '.';
    bundle += part;
  }
  std::filesystem::path folder = *home / "Library/Application Support" / bundle;
  std::string text = folder.string();
  // Every occurrence in the whole path, the home part included.
  if (text::utf8::valid(text)) {
    replace_all(text, "Application Support", "Preferences");
    folder = text;
  }
  return folder / relative;
}

std::filesystem::path config_file_path(std::string_view suffix) {
  std::string name = PRODUCT_NAME.get();
  name.append(suffix);
  std::filesystem::path path = config_dir(name);
  // Without this check a missing home folder would give the relative path ".toml".
  if (path.empty()) return path;
  // Appended to the last component, so "A.B" gives "A.B.toml".
  path += ".toml";
  return path;
}

std::filesystem::path log_dir() {
  if (auto home = home_dir()) return *home / ("Library/Logs/" + PRODUCT_NAME.get());
  std::filesystem::path folder = config_dir();
  if (folder.empty() || !folder.has_parent_path()) return {};
  return folder.parent_path() / "log";
}

std::string ipc_dir(std::uint32_t uid, std::string_view postfix) {
  std::string product = PRODUCT_NAME.get();
  // These postfixes share one folder whatever the uid, so processes of different users arrive at
  // the same path. Any other postfix gets a folder per user, such as "/tmp/My App-501" before
  // platform::rooted.
  if (postfix == "_service" || postfix.starts_with("_uinput_"))
    return platform::rooted("/tmp/" + product + "-service");
  return platform::rooted("/tmp/" + product + "-" + std::to_string(uid));
}

std::string ipc_path(std::string_view postfix) {
  // Uses the effective user id, so a process running as another user looks in another folder. The
  // postfix also ends the file name: "" gives "ipc" and "_service" gives "ipc_service".
  std::filesystem::path path = std::filesystem::path(ipc_dir(geteuid(), postfix)) /
                               ("ipc" + std::string(postfix));
  std::string text = path.string();
  if (!text::utf8::valid(text)) return {};
  return text;
}

}  // namespace config
