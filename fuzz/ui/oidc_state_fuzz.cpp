// The core's state of an identity-provider sign-in, as the dialog polls it: any text
// gives a state, none, a malformed-text error or a JSON type error (which the poll
// reports), nothing else; the parser's own exceptions quote the text and must not escape.
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "common/json_text.hpp"
#include "desktop/widgets/login/oidc_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    auto st = korvane::parseOidcAuthState(text);
    if (st && st->authBody && !st->authBody->is_object()) std::abort();
  } catch (const nlohmann::json::type_error&) {
  } catch (const korvane::MalformedJson&) {
  }
  return 0;
}
