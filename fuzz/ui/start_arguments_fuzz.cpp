// The start arguments of an App instance ("multi_window" <id> <json>, "--cm", links and
// connection options), the input's NUL bytes separating them: a session window always
// has an object argument with its id and a session kind; every list reads as options or
// not and is logged with as many entries.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

#include "generated_bridge/ui_instance.hpp"
#include "main/deep_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  QStringList args;
  const char* p = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i)
    if (i == size || p[i] == '\0') {
      args.push_back(QString::fromUtf8(p + start, static_cast<qsizetype>(i - start)));
      start = i + 1;
    }
  StartArguments s = parseStartArguments(args);
  if (s.kind == StartKind::session) {
    if (!s.hasWindowId || !s.windowType || !s.argument.is_object() || s.argument.value("windowId", -1) != s.windowId)
      std::abort();
  }
  if (s.kind == StartKind::idle && s.idleReason.isEmpty()) std::abort();
  (void)parseConnectionOptions(args);
  if (redactOptionList(args).size() != args.size()) std::abort();
  return 0;
}
