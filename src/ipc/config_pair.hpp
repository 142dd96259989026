// The configuration pair carried by SyncConfig: the hooks through which the
// message writer and decoder hand the records to their JSON form.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "config/records.hpp"

namespace text::json {
class Reader;
}  // namespace text::json

namespace ipc::de {
class BufferedValue;
}  // namespace ipc::de

namespace config {

struct ConfigPair {
  using Pair = std::pair<Config, Config2>;

  // Appends `"c":` and the payload: null when absent, else [Config, Config2].
  static void write_json(std::string& out, const std::optional<Pair>& pair);
  // Reads the buffered "c" value (not null). nullopt when it is not a pair.
  static std::optional<Pair> read_json_buffered(ipc::de::BufferedValue&& value);
  // Reads the "c" array (not null) straight from the text. Throws text::json::Failure.
  static Pair read_json_text(text::json::Reader& reader);
};

}  // namespace config
