// The controlled-side and chat models of one aggregate on an instance context with a
// virtual clock, bound to the stand-in core, with the real tab controller and the window
// operations recorded.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/widgets/cm_window_env.hpp"
#include "instance_context_fixture.hpp"
#include "main/tab_controller.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/server_model/server_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {

// Builds a complete record with the 21 keys, so a test names only what matters to it. `extra` goes
// in last and therefore wins over the arguments as well: clientJson(5, "a", true,
// {{"privacy_mode", true}}) changes one value and keeps the other 20.
inline json clientJson(int id, const std::string& peer, bool authorized = true, json extra = json::object()) {
  json j = {{"id", id},           {"authorized", authorized}, {"is_file_transfer", false},
            {"is_view_camera", false}, {"is_terminal", false},   {"port_forward", ""},
            {"name", "Name " + peer}, {"avatar", ""},           {"peer_id", peer},
            {"keyboard", true},     {"clipboard", true},        {"audio", true},
            {"file", true},         {"restart", true},          {"recording", false},
            {"block_input", false}, {"privacy_mode", false},    {"disconnected", false},
            {"from_switch", false}, {"in_voice_call", false},   {"incoming_voice_call", false}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// The record travels as dumped text inside the event, not as a nested object, so a handler has to
// parse a second time.
inline json addConnectionEvent(const json& client) {
  return {{"name", "add_connection"}, {"client", client.dump()}};
}

// What the window was asked to do.
struct WindowCalls {
  int showCm = 0;
  int hideCm = 0;
  int close = 0;
  int minimize = 0;
  std::vector<std::optional<int>> onTop;
  std::vector<std::pair<int, int>> resizes;
  std::vector<QString> dismissed;
  int listenerInstalls = 0;
  // An input rather than a record: the isMinimized hook answers with it.
  bool minimized = false;
};

struct CmHarness {
  CmHarness(InstanceContext& context, VirtualTimerService& virtualClock, bool cm, std::string peerId = "")
      : ctx(context), clock(virtualClock), tabs(context, DesktopTabType::cm),
        ffi(std::make_shared<FFI>(context.platformFFI(), QUuid(), peerId)) {
    ModelParent parent;
    // The models get a bare pointer. It stays valid because `ffi` is a member that is destroyed
    // after both models.
    parent.ffi = ffi.get();
    parent.peerId = [peerId] { return peerId; };
    parent.sessionId = [f = ffi.get()] { return f->sessionId(); };
    parent.peerUserName = [this]() -> std::optional<QString> { return peerUserName; };
    // Reads the unique_ptr at the time of the call, so it gives null until the model below has
    // been constructed and again once it has been reset.
    parent.serverModel = [this] { return server.get(); };
    parent.chatModel = [this] { return chat.get(); };
    parent.dismissDialog = [this](const QString& tag) { calls.dismissed.push_back(tag); };
    parent.installEventListener = [this] { ++calls.listenerInstalls; };
    ModelServices services{&ctx.bind(), &clock, &ctx.log()};
    // Supplies the hooks bound to the real tab controller. The assignments below must follow it,
    // since they replace single hooks in this copy before both models receive it.
    CmWindowEnv env = cmWindowEnv(ctx, &tabs);
    env.isCm = cm;
    env.hideCm = [this] { return hideCm; };
    env.showCmWindow = [this]() -> QCoro::Task<> {
      // QCoro tasks start running at the call, so the count rises even when the caller drops the
      // task without awaiting it.
      ++calls.showCm;
      co_return;
    };
    env.hideCmWindow = [this]() -> QCoro::Task<> {
      ++calls.hideCm;
      co_return;
    };
    env.windowOnTop = [this](std::optional<int> id) -> QCoro::Task<> {
      calls.onTop.push_back(id);
      co_return;
    };
    env.windowId = [] { return 7; };
    env.closeWindow = [this] { ++calls.close; };
    env.minimizeWindow = [this] { ++calls.minimize; };
    env.isMinimized = [this]() -> QCoro::Task<bool> { co_return calls.minimized; };
    env.alignedResize = [this](int w, int h) -> QCoro::Task<> {
      calls.resizes.emplace_back(w, h);
      co_return;
    };
    chat = std::make_unique<ChatModel>(parent, services, env);
    server = std::make_unique<ServerModel>(parent, services, env);
    chat->cmRole = cm;
  }
  // The hooks capture `this`, so both models go while the recorder, the controller and `ffi` still
  // exist. The server goes first and can still reach the chat meanwhile.
  ~CmHarness() {
    server.reset();
    chat.reset();
  }
  // Keys of the controller's tabs, in order.
  std::vector<QString> tabKeys() const {
    std::vector<QString> out;
    for (auto& t : tabs.value().tabs) out.push_back(t.key);
    return out;
  }
  std::vector<int> clientIds() const {
    std::vector<int> out;
    for (auto& c : server->clients()) out.push_back(c.id);
    return out;
  }

  InstanceContext& ctx;
  VirtualTimerService& clock;
  DesktopTabController tabs;
  std::shared_ptr<FFI> ffi;
  WindowCalls calls;
  // Read by the hook on every call, so a test can flip it in mid-run.
  bool hideCm = false;
  std::optional<QString> peerUserName;
  std::unique_ptr<ChatModel> chat;
  std::unique_ptr<ServerModel> server;
};

}  // namespace korvane::testing
