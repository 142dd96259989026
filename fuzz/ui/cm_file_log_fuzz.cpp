// The connection manager's transfer-log events: each line of the input is one event of a
// model whose first two connections have logs. Whatever the events, a row's done size never
// passes its total, the logs of other connections stay absent and the unread counters
// never go below zero.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/chat_model/chat_model.hpp"
#include "models/cm_file_model/cm_file_model.hpp"
#include "models/server_model/server_model.hpp"

namespace {

using Json = nlohmann::ordered_json;

Json client(int id) {
  Json j = {{"id", id}, {"authorized", true}, {"is_file_transfer", true}, {"is_view_camera", false},
            {"port_forward", ""}, {"name", "n"}, {"peer_id", "p" + std::to_string(id)}};
  for (const char* k : {"keyboard", "clipboard", "audio", "file", "restart", "recording", "block_input",
                        "disconnected", "from_switch", "in_voice_call", "incoming_voice_call"})
    j[k] = false;
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvane::ServerModel* server = nullptr;
  korvane::ChatModel* chat = nullptr;
  korvane::ModelParent parent;
  parent.serverModel = [&server] { return server; };
  parent.chatModel = [&chat] { return chat; };
  korvane::ServerModel serverModel(parent, {});
  korvane::ChatModel chatModel(parent, {});
  server = &serverModel;
  chat = &chatModel;
  for (int id : {1, 2}) serverModel.addConnection({{"client", client(id).dump()}});
  korvane::CmFileModel model(parent, {});
  model.updateCurrentClientId(1);
  model.updateCurrentClientId(2);
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    Json evt = Json::parse(line, nullptr, false);
    if (evt.is_discarded()) evt = Json{{"transfer", line}};
    model.onFileTransferLog(evt);
  }
  for (int id : {1, 2}) {
    auto log = model.logOf(id);
    if (!log) std::abort();
    for (const korvane::CmFileLog& r : log->rows)
      if (r.finishedSize > r.totalSize) std::abort();
    if (serverModel.clientById(id)->unreadChatMessageCount->value() < 0) std::abort();
  }
  for (int id : {0, 3, -1})
    if (model.logOf(id)) std::abort();
  return 0;
}
