// Account sync with the private API server: the registration of switch grants.
#pragma once

#include <cstdint>
#include <string>

#include "net_common/asio.hpp"

namespace vkxs_http::sync {

// Fixed texts shared with the API server.
inline constexpr char kSwitchCodeVerifierLabel[] = "KRVN-SWITCH-VERIFIER1";
inline constexpr char kSwitchGrantSignatureLabel[] = "KRVN-GRANT-1";
static_assert(sizeof kSwitchCodeVerifierLabel == 22 && sizeof kSwitchGrantSignatureLabel == 13);

// B64(SHA-256(label, 0, B64(SHA-256(code)))): what the API server learns of a code.
std::string switch_code_verifier(const std::string& code);

// The API server's answer to a grant registration: {"accepted": bool} and, with false,
// "server_time" when the timestamp was the reason (an integer of the signed 64-bit range).
struct SwitchGrantReply {
  enum class Kind { Accepted, RetryAt, Rejected, Missing, Invalid } kind = Kind::Invalid;
  std::int64_t server_time = 0;  // RetryAt
  std::string parse_error;       // Invalid: the JSON parser's text
};
SwitchGrantReply read_switch_grant_reply(const std::string& text);

// Registers a grant for `code`, signed with the device key; the outcome is logged.
// One retry, with the server's time, when the server rejects the timestamp.
net::Task<void> register_switch_grant(std::string code);

// Set by no operation of the daemon.
bool server_flag();

}  // namespace vkxs_http::sync
