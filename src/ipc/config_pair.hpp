// Reading the configuration pair carried by SyncConfig; the message writer
// writes it as any other payload.
#pragma once

#include <optional>
#include <utility>

#include "config/records.hpp"

namespace text::json {
class Reader;
}  // namespace text::json

namespace ipc::de {
class BufferedValue;
}  // namespace ipc::de

namespace ipc::config_pair {

using Pair = std::pair<config::Config, config::Config2>;

// Reads the buffered "c" value (not null). nullopt when it is not a pair.
std::optional<Pair> read_json_buffered(de::BufferedValue&& value);
// Reads the "c" array (not null) straight from the text. Throws text::json::Refusal.
Pair read_json_text(text::json::Reader& reader);

}  // namespace ipc::config_pair
