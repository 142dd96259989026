// The address-book and accessible-device replies as the App reads them. The first byte
// sets the status and whether the reply says gzip; the rest is the body, inflated when
// it says so (within the body limit), then read as a page of peers, a list of tags,
// profiles, groups, users and peers, and an action's answer. Every read gives records,
// an AbError or a JSON exception.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_text.hpp"
#include "models/ab_model.hpp"
#include "models/http_service.hpp"
#include "models/vkxs/vkxs.hpp"

namespace {

using korvane::AbJson;

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const korvane::AbError&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const korvane::MalformedJson&) {
  }
}

// A list's first elements: reads that fail throw, and a long list of failing reads would
// spend the run on exceptions.
constexpr int kElements = 32;

void readPeer(const AbJson& e) {
  auto p = korvane::Peer::fromJson(e);
  // The book's own form of a peer reads back as the same peer.
  auto back = korvane::Peer::fromJson(AbJson::parse(p.toJson().dump()));
  if (back.id != p.id || back.alias != p.alias || back.tags != p.tags) std::abort();
  (void)p.toCustomJson(true).dump();
  (void)p.toGroupCacheJson().dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const int kStatus[] = {200, 200, 200, 400, 401, 404, 500, 0};
  korvane::http::HttpResponse r;
  r.statusCode = kStatus[data[0] & 7];
  if (data[0] & 8) r.headers.insert("Content-Encoding", "gzip");
  r.body = QByteArray(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  try {
    korvane::gunzipIfNeeded(r);
  } catch (const korvane::AbError&) {
    return 0;
  }
  if (r.body.size() > korvane::http::kMaxResponseBody) std::abort();
  const korvane::AbReply reply{r.statusCode, korvane::http::decode_http_response(r)};
  (void)korvane::jsonDecodeActionResp(reply);
  guarded([&] {
    AbJson page = korvane::jsonDecodeRespMap(reply.body, reply.statusCode);
    if (!page.is_object()) std::abort();
    for (const char* key : {"data", "peers"})
      if (auto d = page.find(key); d != page.end() && d->is_array())
        for (int i = 0; i < kElements && i < static_cast<int>(d->size()); ++i) guarded([&] { readPeer((*d)[i]); });
  });
  guarded([&] {
    AbJson list = korvane::jsonDecodeRespList(reply.body, reply.statusCode);
    if (!list.is_array()) std::abort();
    for (int i = 0; i < kElements && i < static_cast<int>(list.size()); ++i) {
      const AbJson& e = list[i];
      guarded([&] { (void)korvane::AbTag::fromJson(e); });
      guarded([&] { (void)korvane::AbProfile::fromJson(e); });
      guarded([&] { (void)korvane::DeviceGroupPayload::fromJson(e).toGroupCacheJson().dump(); });
      guarded([&] { (void)korvane::UserPayload::fromJson(e).toGroupCacheJson().dump(); });
      guarded([&] { (void)korvane::PeerPayload::fromJson(e).toPeer().toJson().dump(); });
    }
  });
  return 0;
}
