#include "generated_bridge/port_host.hpp"

#include <QCoreApplication>
#include <QEvent>

#include <log/log.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace korvane::bridge {

namespace {

// Process-wide: which instance owns which port. The only shared state of the UI side.
std::mutex g_mutex;
std::unordered_map<int64_t, PortHost*> g_owner;
std::atomic<int64_t> g_next_port{1};

const QEvent::Type kPortEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PortEvent : public QEvent {
 public:
  PortEvent(int64_t port, Value value)
      : QEvent(kPortEventType), port_(port), value_(std::move(value)) {}
  int64_t port_;
  Value value_;
};

}  // namespace

bool postCObject(int64_t port, kv_cobject* message) {
  // Under the lock: the owner unregisters its ports under it before it goes away. The
  // message is copied only once the port is known to be open, since a refused message,
  // with its external lists, stays the core's.
  std::lock_guard lock(g_mutex);
  auto it = g_owner.find(port);
  if (it == g_owner.end()) return false;
  QCoreApplication::postEvent(it->second, new PortEvent(port, copyMessage(message)));
  return true;
}

PortHost::PortHost(QObject* parent) : QObject(parent) {}

PortHost::~PortHost() { shutdown(); }

void PortHost::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  {
    std::lock_guard lock(g_mutex);
    for (auto& [port, entry] : handlers_) g_owner.erase(port);
  }
  // Answers already queued for these ports are dropped with their events.
  auto entries = std::exchange(handlers_, {});
  for (auto& [port, entry] : entries) {
    if (!entry.onShutdown) continue;
    try {
      entry.onShutdown();
    } catch (const std::exception& ex) {
      KLOG_ERROR("app::bridge", "port {} shutdown failed: {}", port, ex.what());
    }
  }
}

int64_t PortHost::open(Handler handler, bool oneShot, std::string name,
                       std::function<void()> onShutdown) {
  int64_t port = g_next_port.fetch_add(1);
  if (shutDown_) return port;
  handlers_.emplace(port, Entry{std::move(handler), oneShot, std::move(name), std::move(onShutdown)});
  std::lock_guard lock(g_mutex);
  g_owner.emplace(port, this);
  return port;
}

void PortHost::close(int64_t port) {
  handlers_.erase(port);
  std::lock_guard lock(g_mutex);
  g_owner.erase(port);
}

bool PortHost::isOpen(int64_t port) const { return handlers_.count(port) != 0; }

bool PortHost::event(QEvent* e) {
  if (e->type() != kPortEventType) return QObject::event(e);
  auto* pe = static_cast<PortEvent*>(e);
  auto it = handlers_.find(pe->port_);
  if (it == handlers_.end()) return true;  // closed since the post
  Handler handler = it->second.oneShot ? std::move(it->second.handler) : it->second.handler;
  if (it->second.oneShot) close(pe->port_);
  try {
    handler(std::move(pe->value_));
  } catch (const std::exception& ex) {
    // Handlers report their own failures; nothing may escape into the event loop.
    KLOG_ERROR("app::bridge", "port {} handler failed: {}", pe->port_, ex.what());
  }
  return true;
}

}  // namespace korvane::bridge
