// The account server's sign-in reply and the stored user information as the App reads
// them: the body as text (malformed UTF-8 replaced), JSON, then the reply's and the
// user's records. A read gives a record or a JSON exception, and the stored form of a
// user reads back as the same user.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/http_service.hpp"
#include "models/user_model.hpp"
#include "models/vkxs/vkxs.hpp"

namespace {

using Json = nlohmann::ordered_json;

void checkUser(const korvane::UserPayload& u) {
  // What the App stores as "user_info" and reads at the next start.
  const std::string stored = u.toJson().dump();
  auto back = korvane::UserPayload::fromJson(Json::parse(stored));
  if (back.name != u.name || back.displayName != u.displayName || back.avatar != u.avatar || back.note != u.note ||
      back.isAdmin != u.isAdmin || back.status != u.status)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvane::http::HttpResponse reply;
  reply.statusCode = 200;
  reply.body = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::string text = korvane::http::decode_http_response(reply).toStdString();
  Json obj = Json::parse(text, nullptr, false);
  if (obj.is_discarded()) return 0;
  try {
    auto r = korvane::LoginResponse::fromJson(obj);
    if (r.user) checkUser(*r.user);
  } catch (const nlohmann::json::exception&) {
  }
  try {
    checkUser(korvane::UserPayload::fromJson(obj));
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
