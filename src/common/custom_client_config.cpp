#include "common/custom_client_config.hpp"

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/host.hpp"
#include "platform/unique_fd.hpp"
#include "text/utf8.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace common {
namespace {

constexpr std::string_view kTarget = "zidizezaro::common";

struct KeySetting {
  std::mutex m;
  std::string value;
};

KeySetting& key_setting() {
  static KeySetting k;
  return k;
}

// Strict standard Base64: the ORIGINAL alphabet with padding, nothing ignored,
// the whole text consumed.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The verified JSON object of a document, or none after logging why not.
std::optional<nlohmann::ordered_json> open_document(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  auto signed_message = base64_decode(text);
  if (!signed_message) {
    KLOG_ERROR(kTarget, "Failed to decode custom client config");
    return std::nullopt;
  }
  auto key = base64_decode(custom_client_public_key());
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    KLOG_ERROR(kTarget, "Failed to parse public key of custom client");
    return std::nullopt;
  }
  std::vector<unsigned char> message(signed_message->size());
  unsigned long long message_len = 0;
  if (signed_message->size() < crypto_sign_BYTES ||
      crypto_sign_open(message.data(), &message_len, signed_message->data(), signed_message->size(),
                       key->data()) != 0) {
    KLOG_ERROR(kTarget, "Failed to dec custom client config");
    return std::nullopt;
  }
  message.resize(message_len);
  // One object, white space around it; a repeated member keeps its last value. A byte
  // order mark is not white space (the parser would skip it).
  static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
  bool bom = message.size() >= 3 && std::equal(kBom, kBom + 3, message.begin());
  auto doc = nlohmann::ordered_json::parse(message.begin(), message.end(), nullptr, false);
  if (bom || doc.is_discarded() || !doc.is_object()) {
    KLOG_ERROR(kTarget, "Failed to parse custom client config");
    return std::nullopt;
  }
  return doc;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The group with its members in ascending byte order of their names, the order in
// which they are routed (the later of "view-only" and "view_only" wins).
nlohmann::ordered_json sorted_group(const nlohmann::ordered_json& group) {
  if (!group.is_object()) return group;
  std::vector<const std::string*> names;
  for (const auto& [name, value] : group.items()) names.push_back(&name);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const std::string* name : names) out[*name] = group.at(*name);
  return out;
}

// Nothing here can fail: a verified document is applied whole.
void apply_document(nlohmann::ordered_json doc) {
  auto take = [&](const char* name) -> std::optional<nlohmann::ordered_json> {
    auto it = doc.find(name);
    if (it == doc.end()) return std::nullopt;
    auto value = std::move(*it);
    doc.erase(it);
    return value;
  };
  if (auto name = take("app-name"); name && name->is_string())
    config::PRODUCT_NAME.set(name->get<std::string>());
  if (auto group = take("default-settings")) config::apply_settings_section(sorted_group(*group), false);
  if (auto group = take("override-settings")) config::apply_settings_section(sorted_group(*group), true);
  config::apply_preset_settings(doc);
}

}  // namespace

std::string custom_client_public_key() {
  std::lock_guard lock(key_setting().m);
  return key_setting().value.empty() ? std::string(KORVANE_CUSTOM_CLIENT_KEY) : key_setting().value;
}

void set_custom_client_public_key(std::string base64) {
  std::lock_guard lock(key_setting().m);
  key_setting().value = std::move(base64);
}

void apply_custom_client_config(std::string_view text) {
  if (auto doc = open_document(text)) apply_document(std::move(*doc));
}

void read_custom_client_config() {
  auto exe = platform::host().executable_path();
  if (!exe) return;
  auto folder = exe->parent_path();
  if (folder.empty()) return;
  // Not canonicalised: the file system resolves the "..".
  auto path = folder / "../Resources" / "custom.txt";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  auto content = read_whole(path);
  if (!content || !text::utf8::valid(*content)) {
    KLOG_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  apply_custom_client_config(text::utf8::trim_space(*content));
}

}  // namespace common
