/*
 * Works out option values and the API server address for the rest of the daemon. The address comes
 * from explicit settings first, then from the rendezvous server, then from the build's public
 * server. Values read through cached_option come from one snapshot guarded by a mutex, so later
 * option changes stay unseen until forget_option_snapshot drops it. Restart requests are kept as
 * two atomic flags.
 */
#include "common/api_server.hpp"

#include "common/url_host.hpp"
#include "config/config.hpp"
#include "config/rendezvous.hpp"
#include "log/log.hpp"
#include "socket_client/address.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace common {
namespace {
// The default rendezvous port 21116 minus 2.
constexpr int kApiPort = 21114;
}  // namespace

std::string_view public_server_domain() { return KORVANE_PUBLIC_SERVER_DOMAIN; }
std::string_view public_api_server() { return KORVANE_PUBLIC_API_SERVER; }

bool is_maker_public_server(std::string_view text) {
  auto host = url_host(text);
  // A bare host, with or without a port, may give no host when read as a URL, so it is read again
  // behind a scheme.
  if (!host || host->empty()) host = url_host("http://" + std::string(text));
  if (!host || host->empty()) return false;
  std::string_view h = *host;
  if (h.back() == '.') h.remove_suffix(1);
  std::string_view domain = public_server_domain();
  if (h == domain) return true;
  // The character before the suffix must be a dot, with at least one more before it: for the
  // domain d.example, a.d.example passes and xd.example does not.
  return h.size() > domain.size() + 1 && h.substr(h.size() - domain.size()) == domain &&
         h[h.size() - domain.size() - 1] == '.';
}

}  // namespace common

namespace common {

std::string api_server_url(std::string api, std::string custom) {
  if (config::is_device_registration_off()) return "";
  std::string url;
  if (!api.empty()) {
    url = std::move(api);
  } else {
    std::string candidate = !custom.empty() ? std::move(custom) : config::SECOND_RENDEZVOUS_OVERRIDE.get();
    if (!candidate.empty()) {
      std::string shifted = socket_client::shift_port(candidate, -2);
      url = shifted == candidate ? "http://" + shifted + ":" + std::to_string(kApiPort) : "http://" + shifted;
    } else {
      url = public_api_server();
    }
  }
  if (!url.empty() && url.back() == '/') url.pop_back();
  constexpr std::string_view kPortSuffix = ":21114";
  if (url.size() > 5 && url.rfind("https", 0) == 0 && url.size() >= kPortSuffix.size() &&
      url.compare(url.size() - kPortSuffix.size(), kPortSuffix.size(), kPortSuffix) == 0 &&
      builtin_option("allow-https-21114") != "Y") {
    std::string out;
    std::size_t pos = 0;
    // Once the address ends in the suffix, each occurrence of it is cut, not just the last.
    for (std::size_t hit; (hit = url.find(kPortSuffix, pos)) != std::string::npos; pos = hit + kPortSuffix.size())
      out.append(url, pos, hit - pos);
    out.append(url, pos, std::string::npos);
    url = std::move(out);
  }
  return url;
}

std::string option_or_default(const std::string& key) {
  std::string v = config::LocalConfig::get_option(key);
  if (key == "lang" && (v == "pt" || v == "br")) return "pt-br";
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && v.empty())
    return is_maker_public_server(config::Config::get_rendezvous_server()) ? "" : "N";
  return v;
}

std::string option_or_default_owned(std::string key) { return option_or_default(key); }

std::string builtin_option(const std::string& key) { return config::BUILTIN_OPTIONS.get(key).value_or(""); }

bool has_custom_app_name() { return config::PRODUCT_NAME.get() != "Korvane"; }

}  // namespace common

namespace ui_interface {

namespace {
struct OptionSnapshot {
  std::mutex m;
  // Empty means not taken yet, which differs from a snapshot without options.
  std::optional<config::StringMap> options;
};
OptionSnapshot& option_snapshot() {
  static auto* s = new OptionSnapshot;  // kept for the process's life
  return *s;
}
}  // namespace

std::string cached_option(const std::string& key) {
  auto& s = option_snapshot();
  std::lock_guard lock(s.m);
  // Taken under the lock, so concurrent first callers share one snapshot.
  if (!s.options) s.options = config::Config::get_options();
  auto it = s.options->find(key);
  return it == s.options->end() ? "" : it->second;
}

namespace detail {
void forget_option_snapshot() {
  auto& s = option_snapshot();
  std::lock_guard lock(s.m);
  s.options.reset();
}
}  // namespace detail

}  // namespace ui_interface

namespace rendezvous_mediator {
namespace {
std::atomic<bool> restart_flags[2];
}

void request_restart() {
  restart_flags[0] = true;
  restart_flags[1] = true;
  KLOG_INFO("zidizezaro::rendezvous_mediator", "server restart");
}

// The mask keeps the index at 0 or 1, so 2 reads the first flag; reading does not clear it.
bool restart_requested(int which) { return restart_flags[which & 1].load(); }

}  // namespace rendezvous_mediator
