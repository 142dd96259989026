// Behaviours of the stand-in beyond default answers: options, global streams, texts.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <config/config.hpp>
#include <config/testing.hpp>

#include "dispatch.hpp"

namespace standin {
namespace {

// ---- options: one seam in front of the store ----
std::mutex g_options_mutex;
std::map<std::string, std::map<std::string, std::string>> g_options;

// ---- global streams ----
struct GlobalStream {
  std::string app_type;
  int64_t port;
};
std::mutex g_streams_mutex;
std::vector<GlobalStream> g_streams;
std::atomic<int32_t> g_texture_key{0};

bool matches(const json& appType, const std::string& s) {
  return appType.is_null() || (appType.is_string() && appType.get<std::string>() == s);
}

const std::string& arg(const json& args, const char* name) {
  return args.at(name).get_ref<const std::string&>();
}

}  // namespace

// Options: the shared record's options and the local record's options come from the
// real configuration store, as in the core; the user defaults are kept in memory.
std::string options_get(const std::string& layer, const std::string& key) {
  if (layer == "options") return config::Config::get_option(key);
  if (layer == "local") return config::LocalConfig::get_option(key);
  std::lock_guard lock(g_options_mutex);
  auto l = g_options.find(layer);
  if (l == g_options.end()) return "";
  auto it = l->second.find(key);
  return it == l->second.end() ? "" : it->second;
}

void options_set(const std::string& layer, const std::string& key, const std::string& value) {
  if (layer == "options") return config::Config::set_option(key, value);
  if (layer == "local") return config::LocalConfig::set_option(key, value);
  std::lock_guard lock(g_options_mutex);
  if (value.empty())
    g_options[layer].erase(key);
  else
    g_options[layer][key] = value;
}

json options_all(const std::string& layer) {
  json out = json::object();
  if (layer == "options") {
    auto all = config::Config::get_options();
    std::map<std::string, std::string> sorted(all.begin(), all.end());
    for (auto& [k, v] : sorted) out[k] = v;
    return out;
  }
  std::lock_guard lock(g_options_mutex);
  for (auto& [k, v] : g_options[layer]) out[k] = v;
  return out;
}

void options_reset() {
  config::test_support::reset_process_state();
  std::lock_guard lock(g_options_mutex);
  g_options.clear();
}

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

int close_global(const json& appType) {
  std::vector<int64_t> ports;
  {
    std::lock_guard lock(g_streams_mutex);
    for (auto it = g_streams.begin(); it != g_streams.end();) {
      if (matches(appType, it->app_type)) {
        ports.push_back(it->port);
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

void globals_reset() {
  std::lock_guard lock(g_streams_mutex);
  g_streams.clear();
  g_texture_key = 0;
}

void install_behaviours() {
  auto get = [](const char* layer) {
    return [layer](const json& a, CallContext&) -> std::optional<json> {
      return options_get(layer, arg(a, "key"));
    };
  };
  auto set = [](const char* layer) {
    return [layer](const json& a, CallContext&) -> std::optional<json> {
      options_set(layer, arg(a, "key"), arg(a, "value"));
      return json(nullptr);
    };
  };
  register_behaviour("main_get_option", get("options"));
  register_behaviour("main_get_option_sync", get("options"));
  register_behaviour("main_set_option", set("options"));
  register_behaviour("main_get_options", [](const json&, CallContext&) -> std::optional<json> {
    return options_all("options").dump();
  });
  register_behaviour("main_is_option_fixed", [](const json& a, CallContext&) -> std::optional<json> {
    const std::string& key = arg(a, "key");
    return config::OVERRIDE_OPTIONS.contains(key) || config::OVERRIDE_LOCAL_OPTIONS.contains(key) ||
           config::OVERRIDE_DISPLAY_OPTIONS.contains(key);
  });
  register_behaviour("main_get_buildin_option", [](const json& a, CallContext&) -> std::optional<json> {
    return config::BUILTIN_OPTIONS.get(arg(a, "key")).value_or("");
  });
  register_behaviour("main_get_local_option", get("local"));
  register_behaviour("main_set_local_option", set("local"));
  register_behaviour("main_get_user_default_option", get("user_default"));
  register_behaviour("main_set_user_default_option", set("user_default"));

  register_behaviour("start_global_event_stream",
                     [](const json& a, CallContext& ctx) -> std::optional<json> {
                       std::lock_guard lock(g_streams_mutex);
                       g_streams.push_back({arg(a, "appType"), ctx.port});
                       return std::nullopt;
                     });
  register_behaviour("translate", [](const json& a, CallContext&) -> std::optional<json> {
    return a.at("name");
  });
  register_behaviour("get_next_texture_key", [](const json&, CallContext&) -> std::optional<json> {
    return ++g_texture_key;
  });
  install_session_behaviours();
}

}  // namespace standin
