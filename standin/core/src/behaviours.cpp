// Behaviours of the stand-in beyond default answers: global streams, texts.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "config_calls.hpp"
#include "dispatch.hpp"

namespace standin {
namespace {

// ---- global streams ----
struct GlobalStream {
  std::string app_type;
  int64_t port;
};
std::mutex g_streams_mutex;
std::vector<GlobalStream> g_streams;
std::atomic<int32_t> g_texture_key{0};

// A null app type selects every stream, a string only exact matches, and any other JSON type none.
bool matches(const json& appType, const std::string& s) {
  return appType.is_null() || (appType.is_string() && appType.get<std::string>() == s);
}

// The reference points into `args`, so it must not outlive it; a missing or non-string argument
// throws.
const std::string& arg(const json& args, const char* name) {
  return args.at(name).get_ref<const std::string&>();
}

}  // namespace

// Ports are copied under the lock and posted to after its release, so a stream may be closed in
// between; the result counts only the posts that succeeded.
int push_global(const json& appType, const std::string& text) {
  std::vector<int64_t> ports;
  {
    std::lock_guard lock(g_streams_mutex);
    for (auto& s : g_streams)
      if (matches(appType, s.app_type)) ports.push_back(s.port);
  }
  int delivered = 0;
  for (int64_t p : ports) delivered += post(p, json::array({0, text})) ? 1 : 0;
  return delivered;
}

// Streams leave the list before their ports get the closing `[2]`, so a later push no longer finds
// them. The result counts streams removed, whatever `post` returned.
int close_global(const json& appType) {
  std::vector<int64_t> ports;
  {
    std::lock_guard lock(g_streams_mutex);
    for (auto it = g_streams.begin(); it != g_streams.end();) {
      if (matches(appType, it->app_type)) {
        ports.push_back(it->port);
        // `erase` yields the next element, so only the other branch advances.
        it = g_streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t p : ports) post(p, json::array({2}));
  return static_cast<int>(ports.size());
}

json global_streams() {
  std::lock_guard lock(g_streams_mutex);
  json out = json::array();
  for (auto& s : g_streams) out.push_back({{"app_type", s.app_type}, {"port", s.port}});
  return out;
}

// Drops the streams without posting `[2]` to their ports, unlike `close_global`.
void globals_reset() {
  std::lock_guard lock(g_streams_mutex);
  g_streams.clear();
  g_texture_key = 0;
}

void install_behaviours() {
  install_option_behaviours();

  register_behaviour("start_global_event_stream",
                     [](const json& a, CallContext& ctx) -> std::optional<json> {
                       std::lock_guard lock(g_streams_mutex);
                       // Nothing checks for duplicates: two streams of one app type both receive
                       // each matching text.
                       g_streams.push_back({arg(a, "appType"), ctx.port});
                       return std::nullopt;
                     });
  register_behaviour("get_next_texture_key", [](const json&, CallContext&) -> std::optional<json> {
    // Increments first, so the first key after a reset is 1.
    return ++g_texture_key;
  });
  install_system_behaviours();
  install_session_behaviours();
  install_config_calls();
  install_peer_calls();
  install_feature_behaviours();
}

}  // namespace standin
