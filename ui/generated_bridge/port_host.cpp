#include "generated_bridge/port_host.hpp"

#include <QCoreApplication>
#include <QEvent>

#include <log/log.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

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
  Value v = copyMessage(message);
  std::lock_guard lock(g_mutex);
  auto it = g_owner.find(port);
  if (it == g_owner.end()) return false;
  // Under the lock: the owner unregisters its ports under it before it goes away.
  QCoreApplication::postEvent(it->second, new PortEvent(port, std::move(v)));
  return true;
}

PortHost::PortHost(QObject* parent) : QObject(parent) {}

PortHost::~PortHost() {
  std::lock_guard lock(g_mutex);
  for (auto& [port, entry] : handlers_) g_owner.erase(port);
}

int64_t PortHost::open(Handler handler, bool oneShot, std::string name) {
  int64_t port = g_next_port.fetch_add(1);
  handlers_.emplace(port, Entry{std::move(handler), oneShot, std::move(name)});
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
