// The answer to a switch-grant registration: every text reads as one of the outcomes,
// never throws, and a retry carries the server's time as written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "vkxs_http/sync/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vkxs_http::sync::SwitchGrantReply;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const SwitchGrantReply r = vkxs_http::sync::read_switch_grant_reply(in);
  if ((r.kind == SwitchGrantReply::Kind::Invalid) == r.parse_error.empty()) std::abort();
  if (r.kind == SwitchGrantReply::Kind::RetryAt) {
    auto j = nlohmann::json::parse(in);
    if (j.at("accepted") != false || j.at("server_time").get<std::int64_t>() != r.server_time) std::abort();
  }
  return 0;
}
