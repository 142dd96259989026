#include "vkxs_http/sync/sync.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "common/api_post.hpp"
#include "common/api_server.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace vkxs_http::sync {

namespace {

constexpr const char* kTarget = "zidizezaro::vkxs_http::sync";

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base64(digest, sizeof digest);
}

std::string unix_seconds_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? "0" : std::to_string(ms / 1000);
}

// The device's secret key, wiped when the task ends on any path.
struct SecretKeyCopy {
  std::vector<std::uint8_t> bytes;
  ~SecretKeyCopy() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

std::mutex server_flag_mutex;
bool SERVER_FLAG = false;

}  // namespace

std::string switch_code_verifier(const std::string& code) {
  std::string inner(kSwitchCodeVerifierLabel);
  inner.push_back('\0');
  inner += sha256_base64(code);
  return sha256_base64(inner);
}

SwitchGrantReply read_switch_grant_reply(const std::string& text) {
  SwitchGrantReply out;
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // a number beyond double's range is out_of_range
    out.parse_error = e.what();
    return out;
  }
  auto accepted = reply.is_object() ? reply.find("accepted") : reply.end();
  if (!reply.is_object() || accepted == reply.end() || !accepted->is_boolean()) {
    out.kind = SwitchGrantReply::Kind::Missing;
    return out;
  }
  if (accepted->get<bool>()) {
    out.kind = SwitchGrantReply::Kind::Accepted;
    return out;
  }
  auto server_time = reply.find("server_time");
  // An integer of the signed 64-bit range; fractions, texts and larger values do not count.
  const bool usable = server_time != reply.end() && server_time->is_number_integer() &&
                      (!server_time->is_number_unsigned() ||
                       server_time->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  if (!usable) {
    out.kind = SwitchGrantReply::Kind::Rejected;
    return out;
  }
  out.kind = SwitchGrantReply::Kind::RetryAt;
  out.server_time = server_time->get<std::int64_t>();
  return out;
}

net::Task<void> register_switch_grant(std::string code) {
  const std::string api = common::api_server_url(ui_interface::cached_option("api-server"),
                                                 ui_interface::cached_option("custom-rendezvous-server"));
  if (api.empty() || common::is_maker_public_server(api)) co_return;
  const std::string verifier = switch_code_verifier(code);
  std::string timestamp = unix_seconds_now();
  const std::string id = config::Config::get_id();
  SecretKeyCopy secret{config::Config::get_key_pair().first};
  if (secret.bytes.size() != crypto_sign_SECRETKEYBYTES) {
    KLOG_ERROR(kTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = api + "/api/switch-grant";

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string message(kSwitchGrantSignatureLabel);
    for (const std::string* part : {&id, &verifier, static_cast<const std::string*>(&timestamp)}) {
      message.push_back('\0');
      message += *part;
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret.bytes.data());
    nlohmann::ordered_json request;
    request["id"] = id;
    request["signature"] = base64(signature, sizeof signature);
    request["switch_code_verifier"] = verifier;
    request["timestamp"] = timestamp;
    std::string body = request.dump();
    std::string header;
    auto text = co_await common::post_json(url, std::move(body), std::move(header));
    if (!text) {
      KLOG_ERROR(kTarget, "Failed to register switch grant: {}", text.error());
      co_return;
    }
    const SwitchGrantReply reply = read_switch_grant_reply(*text);
    if (reply.kind == SwitchGrantReply::Kind::Invalid) {
      KLOG_ERROR(kTarget, "Failed to register switch grant: invalid response: {}", reply.parse_error);
      co_return;
    }
    if (reply.kind == SwitchGrantReply::Kind::Missing) {
      KLOG_ERROR(kTarget, "Failed to register switch grant: missing accepted response");
      co_return;
    }
    if (reply.kind == SwitchGrantReply::Kind::Accepted) co_return;
    if (reply.kind == SwitchGrantReply::Kind::Rejected) {
      KLOG_ERROR(kTarget, "Failed to register switch grant: rejected by server");
      co_return;
    }
    if (attempt == 1) {
      KLOG_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    KLOG_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
    timestamp = std::to_string(reply.server_time);
  }
}

bool server_flag() {
  std::lock_guard lock(server_flag_mutex);
  return SERVER_FLAG;
}

}  // namespace vkxs_http::sync
