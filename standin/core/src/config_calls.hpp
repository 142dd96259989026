// The stand-in core's configuration, peer and HTTP calls: options_calls.cpp,
// peers_calls.cpp and http_calls.cpp.
#pragma once

#include <optional>
#include <string>

#include "dispatch.hpp"

namespace standin {

// Every call of the three files; each keeps state that the reset forgets.
void install_config_calls();
void config_calls_reset();
void install_peer_calls();
void peers_calls_reset();
void install_http_calls();
// Cancels every request and download and waits (bounded) for their threads.
void http_reset();

// The common channel's download keys: "download-new-version", "cancel-downloader",
// "remove-downloader", "extract-update-dmg", "update-me"; false for any other key.
bool download_command(const std::string& key, const std::string& value);
// The state behind "download-data-" + id.
std::string download_state(const std::string& id);

// The account server's base address: "api-server", else derived from the rendezvous
// server; "" when there is none.
std::string api_server();

}  // namespace standin
