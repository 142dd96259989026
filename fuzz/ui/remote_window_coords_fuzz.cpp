// The geometry records remote windows hand each other: any JSON text reads as a record
// or fails with a parse error or a JSON exception, and a record's own JSON reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/session_model/remote_window_coords.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  auto j = nlohmann::ordered_json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size,
                                         nullptr, false);
  if (j.is_discarded()) return 0;
  std::vector<RemoteWindowCoords> list;
  const auto one = [&](const nlohmann::ordered_json& e) {
    try {
      list.push_back(RemoteWindowCoords::fromJson(e));
    } catch (const CoordsParseError&) {
    } catch (const nlohmann::json::exception&) {
    }
  };
  if (j.is_array())
    for (const auto& e : j) one(e);
  else
    one(j);
  for (const auto& c : list) {
    auto back = RemoteWindowCoords::fromJson(c.toJson());
    if (back.canvas.scrollStyle != c.canvas.scrollStyle) std::abort();
    (void)findRemoteCoords(c.windowRect.left, c.windowRect.top, list);
  }
  return 0;
}
