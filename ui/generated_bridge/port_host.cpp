#include "generated_bridge/port_host.hpp"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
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

struct ExternalRelease {
  void* peer;
  kv_release_fn callback;
  ~ExternalRelease() {
    if (callback) callback(peer);
  }
};

constexpr int kMaxDepth = 64;

Value copyAt(const kv_cobject* obj, int depth) {
  if (!obj) return Value{};
  switch (obj->type) {
    case kv_Null: return Value{};
    case kv_Bool: return Value{obj->value.as_bool};
    case kv_Int32: return Value{obj->value.as_int32};
    case kv_Int64: return Value{obj->value.as_int64};
    case kv_Double: return Value{obj->value.as_double};
    case kv_String:
      return Value{std::string(obj->value.as_string ? obj->value.as_string : "")};
    case kv_Array: {
      Array a;
      const auto& arr = obj->value.as_array;
      if (depth >= kMaxDepth || arr.length < 0) return Value{InvalidKind{obj->type}};
      a.reserve(static_cast<std::size_t>(arr.length));
      for (intptr_t i = 0; i < arr.length; ++i) a.push_back(copyAt(arr.values[i], depth + 1));
      return Value{std::move(a)};
    }
    case kv_TypedData: {
      const auto& t = obj->value.as_typed_data;
      if (t.length < 0 || (t.kind != kv_TypedUint8 && t.kind != kv_TypedInt32))
        return Value{InvalidKind{obj->type}};
      TypedList list;
      list.kind = t.kind == kv_TypedUint8 ? TypedList::Kind::Uint8 : TypedList::Kind::Int32;
      std::size_t n = static_cast<std::size_t>(t.length);
      if (list.kind == TypedList::Kind::Uint8) {
        auto buf = std::make_shared<std::vector<uint8_t>>(t.values, t.values + n);
        list.data = buf->data();
        list.keep = buf;
      } else {
        auto buf = std::make_shared<std::vector<int32_t>>(n);
        if (n) std::memcpy(buf->data(), t.values, n * sizeof(int32_t));
        list.data = buf->data();
        list.keep = buf;
      }
      list.length = n;
      return Value{std::move(list)};
    }
    case kv_ExternalTypedData: {
      const auto& t = obj->value.as_external_typed_data;
      auto release = std::make_shared<ExternalRelease>(ExternalRelease{t.peer, t.callback});
      if (t.length < 0 || (t.kind != kv_TypedUint8 && t.kind != kv_TypedInt32))
        return Value{InvalidKind{obj->type}};
      TypedList list;
      list.kind = t.kind == kv_TypedUint8 ? TypedList::Kind::Uint8 : TypedList::Kind::Int32;
      list.data = t.data;
      list.length = static_cast<std::size_t>(t.length);
      list.keep = release;
      list.external = true;
      return Value{std::move(list)};
    }
    default: return Value{InvalidKind{obj->type}};
  }
}

}  // namespace

Value copyMessage(const kv_cobject* obj) { return copyAt(obj, 0); }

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
  handler(std::move(pe->value_));
  return true;
}

}  // namespace korvane::bridge
