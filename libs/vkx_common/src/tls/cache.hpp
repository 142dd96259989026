// Per host, which TLS implementation last made a working connection and whether
// certificate checks were off for it. In memory only; every thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tls {

enum class TlsType : std::uint8_t { Plain = 0, SystemTls = 1, StandaloneTls = 2 };
std::string_view type_name(TlsType t);  // "Plain", "SystemTls", "StandaloneTls"

// The host key of a URL, a slice of it: the authority (up to the first "/", "?" or
// "#" after the scheme) without its user-info (up to its last "@").
std::string_view cache_key_for(std::string_view url);

// Plain for "ws://" and "http://" URLs; else the remembered choice, if any.
std::optional<TlsType> cached_backend_for(std::string_view url);
// False unless the option "allow-insecure-tls-fallback" is exactly "Y"; then false
// for plain URLs and the remembered flag, if any.
std::optional<bool> cached_accept_invalid_for(std::string_view url);
// As cached_accept_invalid_for with the option's value given.
std::optional<bool> cached_accept_invalid_for(std::string_view url, std::string_view option);
// Called after a successful connection only; plain URLs are not remembered.
void remember_backend(std::string_view url, TlsType backend, bool accept_invalid);
void clear_backend_cache();

}  // namespace tls
