#include "common/tls_choices.hpp"

#include <algorithm>
#include <mutex>

#include "log/log.hpp"
#include "url/url.hpp"
#include "vkxs_http/log_throttle.hpp"

namespace common {

namespace {

constexpr std::string_view kTarget = "zidizezaro::common";

// Writes a line of a throttled site: nothing while the throttle holds it back, else
// the message, with the count of calls it stands for when there were several.
template <class... Args>
void warn_maybe_throttled(vkxs_http::LogThrottle* throttle, fmt::format_string<Args...> format, Args&&... args) {
  std::string suffix;
  if (throttle) {
    auto n = throttle->check();
    if (!n) return;
    suffix = vkxs_http::repeat_suffix(*n);
  }
  KLOG_WARN(kTarget, "{}{}", fmt::format(format, std::forward<Args>(args)...), suffix);
}

std::vector<std::pair<std::string, std::string>> header_list(const std::string& header) {
  std::vector<std::pair<std::string, std::string>> out;
  auto at = header.find(": ");
  if (!header.empty() && at != std::string::npos && header.find(": ", at + 2) == std::string::npos)
    out.emplace_back(header.substr(0, at), header.substr(at + 2));
  out.emplace_back("Content-Type", "application/json");
  return out;
}

struct LimitsSlot {
  std::mutex m;
  PostLimits limits;
};

LimitsSlot& limits_slot() {
  static auto* slot = new LimitsSlot;  // kept for the process's life
  return *slot;
}

}  // namespace

PostLimits post_limits() {
  auto& slot = limits_slot();
  std::lock_guard lock(slot.m);
  return slot.limits;
}

void set_post_limits(PostLimits limits) {
  auto& slot = limits_slot();
  std::lock_guard lock(slot.m);
  slot.limits = limits;
}

bool is_heartbeat_url(const std::string& url) {
  auto parsed = url::parse(url);
  return parsed && parsed->path.ends_with("/api/heartbeat");
}

net::Task<http_client::Result> post_trying_tls_choices(std::string url, std::string tls_url, std::string body,
                                                       std::string header, std::optional<tls::TlsType> tls,
                                                       std::optional<bool> accept_invalid,
                                                       std::optional<bool> first_accept_invalid) {
  static vkxs_http::LogThrottle danger_throttle, system_throttle;
  const bool heartbeat = is_heartbeat_url(url);
  auto plan = http_client::plan_attempts(tls, !tls.has_value(), accept_invalid, first_accept_invalid);
  const PostLimits limits = post_limits();
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  for (std::size_t i = 0;; ++i) {
    const auto& a = plan[i];
    auto client = http_client::build_client(a.tls, a.accept_invalid);
    http_client::Request request{http_client::Method::Post, url, header_list(header), body};
    // At least 1 ms: a time limit of 0 would mean none.
    request.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
    request.max_body = limits.max_body;
    auto r = co_await client.send(std::move(request));
    if (r) {
      tls::remember_backend(tls_url, a.tls, a.accept_invalid);
      co_return r;
    }
    // A time-out had the whole time left: libcurl's timer may fire a little before the
    // deadline, and a choice begun in those last milliseconds could only time out too.
    if (!r.error().is_request() || r.error().timed_out() || i + 1 == plan.size() ||
        std::chrono::steady_clock::now() >= deadline)
      co_return r;
    const auto& next = plan[i + 1];
    if (next.accept_invalid && !a.accept_invalid)
      warn_maybe_throttled(heartbeat ? &danger_throttle : nullptr,
                           "HTTP request failed: {}, try again, danger accept invalid cert", r.error().text());
    else
      warn_maybe_throttled(heartbeat ? &system_throttle : nullptr, "HTTP request failed: {}, try again with {}",
                           r.error().text(), http_client::profile_label(next.tls));
  }
}

}  // namespace common
