// Links of the product's scheme: any text is a URI or not; a URI's option list reads as a
// request or not; the logged forms of the link and of its options show no password,
// switch UUID or token.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

#include "main/deep_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  auto uri = parseUri(text);
  if (!uri) return 0;
  // The logged form read back: every secret parameter is empty or redacted.
  const QString logged = redactLink(text);
  if (redactLink(logged) != logged) std::abort();
  if (auto shown = parseUri(logged)) {
    for (const auto& [name, value] : shown->queryItems()) {
      const QString lower = name.toLower();
      if ((lower == "password" || lower == "switch_uuid" || lower == "conntoken") && !value.isEmpty() &&
          value != "<redacted>")
        std::abort();
    }
  }
  auto args = urlLinkToCmdArgs(*uri);
  if (!args) return 0;
  auto request = parseConnectionOptions(*args);
  const QStringList shown = redactOptionList(*args);
  if (shown.size() != args->size()) std::abort();
  for (qsizetype i = 0; i + 1 < shown.size(); ++i)
    if ((shown[i] == "--password" || shown[i] == "--switch_uuid") && shown[i + 1] != "<redacted>") std::abort();
  (void)request;
  return 0;
}
