// The server's login options and the stored user information as the App reads them: the
// body as text (malformed UTF-8 replaced), the list of options with the identity
// providers it names, each provider's map, and the stored "user_info" object with the
// members the App takes from it. A read gives records, a malformed-text error naming only
// the byte where it broke, or a JSON type error; any other exception (the parser's own
// message quotes the text it read) escapes and ends the run.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_text.hpp"
#include "desktop/widgets/login/oidc_state.hpp"
#include "models/http_service.hpp"
#include "models/user_model.hpp"

namespace {

using Json = nlohmann::ordered_json;

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const korvane::MalformedJson& e) {
    if (std::string(e.what()).rfind("malformed ", 0) != 0) std::abort();
  } catch (const nlohmann::json::type_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvane::http::HttpResponse reply;
  reply.statusCode = 200;
  reply.body = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::string text = korvane::http::decode_http_response(reply).toStdString();
  guarded([&] {
    for (const Json& map : korvane::loginOptionsFromText(text)) {
      guarded([&] {
        korvane::ConfigOP op = korvane::ConfigOP::fromJson(map);
        if (op.icon && op.icon->isNull()) std::abort();
      });
    }
  });
  guarded([&] {
    Json info = korvane::localUserInfoFromText(text);
    if (!info.is_object()) std::abort();
    for (const char* key : {"name", "display_name", "avatar", "note"}) {
      auto it = info.find(key);
      if (it != info.end() && it->is_string()) (void)it->get<std::string>();
    }
  });
  return 0;
}
