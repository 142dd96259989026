// The connection manager's outside input: client records as the core writes them and the
// events that carry them. A record reads or is refused, and an accepted one writes back
// as the same record; any sequence of events keeps the clients and their tabs in step,
// one client per connection id.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "models/chat_model/chat_model.hpp"
#include "models/server_model/server_model.hpp"

namespace {

using Json = nlohmann::ordered_json;

void checkRecord(const Json& j) {
  auto c = korvane::Client::fromJson(j);
  if (!c) return;
  const Json out = c->toJson();
  if (out.size() != 21) std::abort();
  auto back = korvane::Client::fromJson(out);
  if (!back || back->toJson() != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The whole input as one record; then lines as events of one model.
  Json whole = Json::parse(text, nullptr, false);
  if (!whole.is_discarded()) checkRecord(whole);

  korvane::ChatModel* chat = nullptr;
  korvane::ModelParent parent;
  parent.chatModel = [&chat] { return chat; };
  korvane::ServerModel server(parent, {});
  korvane::ChatModel chatModel(parent, {});
  chat = &chatModel;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    Json evt = Json::parse(line.substr(1), nullptr, false);
    if (evt.is_discarded()) evt = Json{{"client", line.substr(1)}, {"id", line.substr(1)}};
    if (evt.is_object() && evt.contains("client") && evt["client"].is_object()) {
      checkRecord(evt["client"]);
      evt["client"] = evt["client"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    switch (line[0] % 4) {
      case 0: server.addConnection(evt); break;
      case 1: server.onClientRemove(evt); break;
      case 2: server.updateVoiceCallState(evt); break;
      default: server.setShowElevation(evt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == "true"); break;
    }
    const auto& clients = server.clients();
    const auto& tabs = server.tabs();
    if (clients.size() != tabs.size()) std::abort();
    std::set<int32_t> ids;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!ids.insert(clients[i].id).second) std::abort();
      if (tabs[i].key != QString::number(clients[i].id)) std::abort();
    }
  }
  return 0;
}
