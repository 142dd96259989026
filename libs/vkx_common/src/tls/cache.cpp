#include "tls/cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "config/config.hpp"

namespace tls {

namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
struct Locked {
  std::shared_mutex mutex;
  std::unordered_map<std::string, V, KeyHash, std::equal_to<>> map;

  std::optional<V> get(std::string_view key) {
    std::shared_lock lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, V value) {
    std::unique_lock lock(mutex);
    map.insert_or_assign(key, value);
  }
  void clear() {
    std::unique_lock lock(mutex);
    map.clear();
  }
};

// Created on first use (thread-safe static initialisation), never destroyed.
Locked<TlsType>& backends() {
  static auto* m = new Locked<TlsType>;
  return *m;
}
Locked<bool>& accept_invalid() {
  static auto* m = new Locked<bool>;
  return *m;
}

bool is_plain(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

}  // namespace

std::string_view type_name(TlsType t) {
  switch (t) {
    case TlsType::Plain: return "Plain";
    case TlsType::SystemTls: return "SystemTls";
    case TlsType::StandaloneTls: return "StandaloneTls";
  }
  return "";
}

std::string_view cache_key_for(std::string_view url) {
  auto sep = url.find("://");
  if (sep != std::string_view::npos) url.remove_prefix(sep + 3);
  // The authority ends before any path, query or fragment, so an "@" there does
  // not make another host's key.
  auto end = url.find_first_of("/?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  auto at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

std::optional<TlsType> cached_backend_for(std::string_view url) {
  if (is_plain(url)) return TlsType::Plain;
  return backends().get(cache_key_for(url));
}

std::optional<bool> cached_accept_invalid_for(std::string_view url) {
  auto option = config::Config::get_option("allow-insecure-tls-fallback");
  return cached_accept_invalid_for(url, option);
}

std::optional<bool> cached_accept_invalid_for(std::string_view url, std::string_view option) {
  if (option != "Y") return false;
  if (is_plain(url)) return false;
  return accept_invalid().get(cache_key_for(url));
}

void remember_backend(std::string_view url, TlsType backend, bool invalid_ok) {
  if (is_plain(url)) return;
  std::string key(cache_key_for(url));
  backends().put(key, backend);
  accept_invalid().put(key, invalid_ok);
}

void clear_backend_cache() {
  backends().clear();
  accept_invalid().clear();
}

}  // namespace tls
