// Receive ports of a UI instance and the post function the core calls from any thread.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "generated_bridge/bridge_types.hpp"
#include "generated_bridge/wire_messages.hpp"
#include "korvane_bridge.h"

namespace korvane::bridge {

// Owns the ports of one UI instance. Messages posted to a port are delivered on the
// thread of this object (the instance's event loop), in the order they were posted.
class PortHost : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(Value)>;
  explicit PortHost(QObject* parent = nullptr);
  ~PortHost() override;

  // Opens a port; `oneShot` ports close after their first message. `onShutdown` runs if
  // the port is still open when the instance shuts down. After shutdown a port number is
  // still handed out, but nothing is registered under it: the core's posts to it fail.
  int64_t open(Handler handler, bool oneShot, std::string name = {},
               std::function<void()> onShutdown = {});
  void close(int64_t port);
  bool isOpen(int64_t port) const;
  std::size_t openCount() const { return handlers_.size(); }

  // Closes every port and then runs their shutdown actions. The instance calls it first
  // in its teardown; the destructor calls it too. Idempotent.
  void shutdown();
  bool isShutDown() const { return shutDown_; }

 protected:
  bool event(QEvent* e) override;

 private:
  struct Entry {
    Handler handler;
    bool oneShot;
    std::string name;
    std::function<void()> onShutdown;
  };
  std::unordered_map<int64_t, Entry> handlers_;
  bool shutDown_ = false;
};

// The post function handed to the core through store_ui_post_cobject.
bool postCObject(int64_t port, kv_cobject* message);

}  // namespace korvane::bridge
