// The shareable server-settings text (plain JSON or reversed Base64, loosely): a text
// that decodes gives a record whose own text form decodes to the same trimmed record.
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "main/server_config_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvane::ServerConfig;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  auto c = ServerConfig::decode(text);
  if (!c) return 0;
  auto again = ServerConfig::decode(c->encode());
  if (!again || *again != ServerConfig::make(c->idServer, c->relayServer, c->apiServer, c->key)) std::abort();
  return 0;
}
