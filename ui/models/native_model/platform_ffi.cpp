/*
 * Connects the UI to the native library through the generated bridge. init() looks up the frame
 * reader, builds the binding, opens the global event stream and then runs the startup calls in
 * order. Stream items are decoded and offered to the handlers registered under the event's name;
 * what they don't take goes to the single event callback. Calls that go through ffiBind() throw
 * std::logic_error until init() has built the binding, while getRgba uses its own looked-up
 * function pointer.
 */
#include "models/native_model/platform_ffi.hpp"

#include <log/log.hpp>

#include <stdexcept>

#include "common/tasks.hpp"
#include "generated_bridge/ui_instance.hpp"

namespace korvane {

namespace {
std::string utf8(const QString& s) { return s.toStdString(); }
}  // namespace

PlatformFFI::PlatformFFI(UiInstance& instance) : instance_(instance) {}

bridge::KorvaneImpl& PlatformFFI::ffiBind() {
  if (!ffiBind_) throw std::logic_error("Field '_ffiBind' has not been initialized.");
  return *ffiBind_;
}

// A std::exception from the setup steps is logged and not rethrown, so awaiting this can end
// normally with no binding built.
QCoro::Task<> PlatformFFI::init(QString appType) {
  appType_ = appType;
  KLOG_INFO(kBridgeLog, "initializing FFI {}", utf8(appType));
  try {
    getRgba_ = reinterpret_cast<FrameReadFn>(
        bridge::KorvaneWire(instance_.lookup()).lookup("session_get_rgba"));
    // Has its own try so that a failed directory lookup leaves an empty path and startup goes on,
    // rather than ending in the outer catch.
    try {
      documentsDir_ = instance_.services().documentsDir();
    } catch (const std::exception& e) {
      KLOG_ERROR(kBridgeLog, "Failed to get documents directory: {}", e.what());
      documentsDir_ = "";
    }
    // Build the binding.
    auto wire = std::make_shared<bridge::KorvaneWire>(instance_.lookup());
    auto platform = std::make_shared<bridge::KorvanePlatform>(wire, instance_.ports(),
                                                              &instance_.builtPlatformTypes());
    auto* store = reinterpret_cast<void (*)(kv_post_cobject_fn)>(
        wire->support(bridge::SupportSymbol::kStoreUiPostCobject));
    // Stored before the first call through the binding, so the library already has the post
    // function by then.
    store(&bridge::postCObject);
    ffiBind_ = std::make_unique<bridge::KorvaneImpl>(platform);
    auto& bind = *ffiBind_;

    if (isMain()) detachAwait(bind.mainStartIpcUrlServer(), nullptr, "mainStartIpcUrlServer");  // not awaited
    // Listening starts ahead of the awaited calls below, so the stream is already open for events
    // raised while they run.
    startListenEvent(bind);

    QString name = instance_.services().computerName();
    QString guid = instance_.services().systemGuid();
    KLOG_INFO(kBridgeLog, "_appType:{},info1-id:{},info2-name:{},dir:{}", utf8(appType),
              utf8(guid), utf8(name), utf8(documentsDir_));
    if (instance_.desktopType() == DesktopType::cm) co_await bind.cmInit();
    co_await bind.mainDeviceId(utf8(guid));
    co_await bind.mainDeviceName(utf8(name));
    co_await bind.mainSetHomeDir();
    co_await bind.mainInit(utf8(documentsDir_));
  } catch (const std::exception& e) {
    KLOG_ERROR(kBridgeLog, "initialize failed: {}", e.what());
  }
  // Outside the try, so the version is set even when the setup above failed.
  version_ = getVersion();
}

QString PlatformFFI::getVersion() { return instance_.services().version(); }

QString PlatformFFI::translate(const QString& name, const QString& locale) {
  return QString::fromStdString(ffiBind().translate(utf8(name), utf8(locale)));
}

QCoro::Task<bool> PlatformFFI::invokeMethod(const QString&) { co_return false; }

void PlatformFFI::startListenEvent(bridge::KorvaneImpl& bind) {
  // Relies on init() having set appType_ first. In window 3, "remote" becomes "remote,3"; other
  // types are passed unchanged.
  QString appType = *appType_;
  if (appType == "remote") appType += "," + QString::number(instance_.windowId());
  globalStream_.emplace(bind.startGlobalEventStream(utf8(appType)));
  // One task per item, started in arrival order; the listener does not wait for it.
  globalStream_->listen(
      [this](std::string item) { detach(handleGlobalItem(std::move(item)), nullptr, "global event"); });
}

// Takes the text by value because the task may outlive the listener call that started it.
// Exceptions from handlers and the callback are caught here as well as decoding errors, so they
// end this one event only.
QCoro::Task<> PlatformFFI::handleGlobalItem(std::string text) {
  try {
    Event event = bridge::decodeGlobalEvent(text);
    bool handled = co_await tryHandle(event);
    if (!handled && eventCallback_) co_await eventCallback_(event);
  } catch (const std::exception& e) {
    KLOG_ERROR(kBridgeLog, "json.decode fail(): {}", e.what());
  }
}

// False sends the event on to the callback: no string "name", no entry for it, or an entry whose
// handlers were all unregistered.
QCoro::Task<bool> PlatformFFI::tryHandle(const Event& event) {
  auto name = event.find("name");
  if (name == event.end() || !name->is_string()) co_return false;
  auto entry = handlers_.find(name->get<std::string>());
  if (entry == handlers_.end() || entry->second.empty()) co_return false;
  // A copy: handlers may change the table while they wait.
  auto handlers = entry->second;
  // Handlers run one after another in list order, and a throwing one skips the rest. One
  // unregistered during a wait still gets this event, since the copy holds it.
  for (auto& [tag, handler] : handlers) co_await handler(event);
  co_return true;
}

bool PlatformFFI::registerEventHandler(const std::string& name, const std::string& tag,
                                       Handler handler, bool replace) {
  KLOG_INFO(kBridgeLog, "registerEventHandler {} {}", name, tag);
  auto entry = handlers_.find(name);
  if (entry == handlers_.end()) {
    handlers_[name].emplace_back(tag, std::move(handler));
    return true;
  }
  // A tag occurs once per name. Replacing keeps the old handler's place in the calling order;
  // without `replace` the old one stays and the caller gets false.
  for (auto& [t, h] : entry->second) {
    if (t != tag) continue;
    if (!replace) return false;
    h = std::move(handler);
    return true;
  }
  entry->second.emplace_back(tag, std::move(handler));
  return true;
}

void PlatformFFI::unregisterEventHandler(const std::string& name, const std::string& tag) {
  KLOG_INFO(kBridgeLog, "unregisterEventHandler {} {}", name, tag);
  auto entry = handlers_.find(name);
  if (entry == handlers_.end()) return;
  auto& v = entry->second;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->first == tag) {
      // The erase invalidates the iterator, so the loop must stop here; no second match can exist
      // anyway.
      v.erase(it);
      break;
    }
}

QCoro::Task<> PlatformFFI::setEventCallback(Handler callback, const void* owner) {
  eventCallback_ = std::move(callback);
  // Setting an empty callback drops the owner too, so an owner is held only alongside a callback.
  eventCallbackOwner_ = eventCallback_ ? owner : nullptr;
  co_return;
}

void PlatformFFI::withdrawEventCallback(const void* owner) {
  // Only the owner of the current callback can withdraw it: if A sets one and B then replaces it,
  // a late withdrawal by A leaves B's in place. A callback set with a null owner can't be
  // withdrawn here.
  if (!owner || owner != eventCallbackOwner_) return;
  eventCallback_ = nullptr;
  eventCallbackOwner_ = nullptr;
}

uint64_t PlatformFFI::getRgbaSize(const QUuid& session, int display) {
  return ffiBind().sessionGetRgbaSize(session, static_cast<uint64_t>(display));
}

const uint8_t* PlatformFFI::getRgba(const QUuid& session, int display, uint64_t size) {
  if (!getRgba_) return nullptr;
  // The id's 36-character text, NUL-terminated, in memory of its own for the call.
  std::unique_ptr<char[]> text;
  {
    QByteArray t = session.toString(QUuid::WithoutBraces).toUtf8();
    text.reset(new char[static_cast<std::size_t>(t.size()) + 1]);
    // The extra byte copies the NUL that QByteArray keeps after its data: 36 characters make 37
    // bytes.
    std::memcpy(text.get(), t.constData(), static_cast<std::size_t>(t.size()) + 1);
  }
  const uint8_t* p = getRgba_(text.get(), display);
  (void)size;
  return p;
}

void PlatformFFI::nextRgba(const QUuid& session, int display) {
  ffiBind().sessionNextRgba(session, static_cast<uint64_t>(display));
}

void PlatformFFI::registerPixelbufferTexture(const QUuid& session, int display, uint64_t ptr) {
  ffiBind().sessionRegisterPixelbufferTexture(session, static_cast<uint64_t>(display), ptr);
}

void PlatformFFI::registerGpuTexture(const QUuid& session, int display, uint64_t ptr) {
  ffiBind().sessionRegisterGpuTexture(session, static_cast<uint64_t>(display), ptr);
}

}  // namespace korvane
