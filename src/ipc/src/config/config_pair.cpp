// Reading of the configuration pair. The record reading rules are added with the
// configuration records' own JSON form; until then a present pair is refused.
#include "config/config_pair.hpp"

#include "ipc/de/buffered_value.hpp"
#include "ipc/de/reader.hpp"

namespace config {

std::optional<ConfigPair::Pair> ConfigPair::read_json_buffered(ipc::de::BufferedValue&&) {
  return std::nullopt;
}

ConfigPair::Pair ConfigPair::read_json_text(ipc::de::Reader&) {
  ipc::de::fail(ipc::de::Fault::Unsupported);
}

}  // namespace config
