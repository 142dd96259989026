// A "terminal_response" event as the core might send it, any JSON: the model reads it,
// logs what it cannot use, and neither crashes nor buffers beyond its bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "models/terminal_model/terminal_model.hpp"

namespace {

QCoro::Task<> done() { co_return; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Json = nlohmann::ordered_json;
  Json event = Json::parse(data, data + size, nullptr, false);
  if (event.is_discarded()) return 0;
  korvane::VirtualTimerService timers;
  korvane::DebugLog log;
  korvane::TerminalModelEnv env;
  env.timers = &timers;
  env.log = &log;
  env.calls.open = [](QUuid, int32_t, uint32_t, uint32_t) { return done(); };
  env.calls.sendInput = [](QUuid, int32_t, std::string) { return done(); };
  env.calls.resize = [](QUuid, int32_t, uint32_t, uint32_t) { return done(); };
  env.calls.close = [](QUuid, int32_t) { return done(); };
  env.isRegistered = [](int32_t id) { return id == 1; };
  env.callOwnWindow = [](const std::string&, const std::string& arg) {
    if (Json::parse(arg, nullptr, false).is_discarded()) std::abort();
  };
  korvane::TerminalModel model("peer", QUuid(), 1, env);
  // As sent, then as if it named this terminal and each of the four types.
  model.handleTerminalResponse(event);
  if (event.is_object()) {
    event["terminal_id"] = 1;
    for (const char* type : {"opened", "data", "error", "closed", "data"}) {
      event["type"] = type;
      model.handleTerminalResponse(event);
      if (model.bufferedChars() > korvane::TerminalModel::kMaxBufferedChars) std::abort();
    }
    model.terminal().resize(80, 24, 8, 16);
    timers.runDue();
    model.handleTerminalResponse(event);
  }
  model.dispose();
  return 0;
}
