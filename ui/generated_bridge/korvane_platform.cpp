/*
 * Connects UI calls to the core's C symbols: it finds functions by name, copies arguments into
 * lists allocated by the core, and turns a synchronous answer into a Value or an exception.
 * Symbols are looked up on first use and kept in slots, so later calls skip the search.
 */
#include "generated_bridge/korvane_platform.hpp"

#include <QtEndian>

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "generated_bridge/korvane_impl.hpp"

namespace korvane::bridge {

namespace {
// Indexed by the numeric value of SupportSymbol, so the order must follow that enum and the count
// must match the five slots made in the constructor.
const char* const kSupportNames[] = {"new_uint_8_list_0", "new_int_32_list_0", "new_StringList_0",
                                     "free_WireSyncReturn", "store_ui_post_cobject"};

// The core's allocators take an int32_t length; a larger count throws here instead of being
// narrowed to a wrong one.
int32_t checkedLength(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error(fmt::format("list of {} elements is too long for the core", n));
  return static_cast<int32_t>(n);
}
}  // namespace

LookupFn processImageLookup() {
  return [](const char* name) -> void* { return dlsym(RTLD_DEFAULT, name); };
}

KorvaneWire::KorvaneWire(LookupFn lookup)
    : lookup_(std::move(lookup)), calls_(kCallCount, nullptr), support_(5, nullptr) {}

void* KorvaneWire::lookup(const char* name) {
  void* p = lookup_ ? lookup_(name) : nullptr;
  if (!p) throw LookupError(fmt::format("Failed to lookup symbol '{}'", name));
  return p;
}

// The slot is filled only after a successful lookup. A missing symbol throws and leaves it null,
// so the next call searches again.
void* KorvaneWire::resolve(void*& slot, const char* name) {
  if (!slot) slot = lookup(name);
  return slot;
}

void* KorvaneWire::call(int index) { return resolve(calls_.at(index), callSymbolNames()[index]); }

void* KorvaneWire::support(SupportSymbol s) {
  auto i = static_cast<std::size_t>(s);
  return resolve(support_.at(i), kSupportNames[i]);
}

CoreCallError syncAbort(const std::exception& e) {
  return CoreCallError("EXECUTE_SYNC_ABORT", e.what(), Value{std::string("")});
}

KorvanePlatform::KorvanePlatform(std::shared_ptr<KorvaneWire> wire, PortHost* ports,
                                 std::vector<std::string>* builtTypes)
    : wire_(std::move(wire)), ports_(ports) {
  const std::string type = "KorvanePlatform";
  // With a list given, a second build against the same list throws; a null list skips the test.
  if (builtTypes) {
    if (std::find(builtTypes->begin(), builtTypes->end(), type) != builtTypes->end())
      throw std::logic_error(fmt::format("{} has already been built in this instance", type));
    builtTypes->push_back(type);
  }
}

void* KorvanePlatform::resolveCall(int index, std::initializer_list<SupportSymbol> support) {
  void* fn = wire_->call(index);
  // Resolved up front, so a missing helper throws LookupError before the caller receives the
  // function pointer.
  for (SupportSymbol s : support) wire_->support(s);
  return fn;
}

wire_uint_8_list* KorvanePlatform::api2wire_uint_8_list(const uint8_t* data, std::size_t n) {
  auto* alloc = reinterpret_cast<wire_uint_8_list* (*)(int32_t)>(
      wire_->support(SupportSymbol::kNewUint8List));
  wire_uint_8_list* list = alloc(checkedLength(n));
  // An empty input may come with a null data pointer, which memcpy must not be given.
  if (n) std::memcpy(list->ptr, data, n);
  return list;
}

wire_uint_8_list* KorvanePlatform::api2wire_String(const std::string& s) {
  return api2wire_uint_8_list(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A null pointer stands for an absent string, while an empty string still gets a list of length
// zero.
wire_uint_8_list* KorvanePlatform::api2wire_opt_String(const std::optional<std::string>& s) {
  return s ? api2wire_String(*s) : nullptr;
}

wire_uint_8_list* KorvanePlatform::api2wire_Uuid(const QUuid& id) {
  // The RFC 4122 bytes (big-endian fields), written in place: ids go with every input event.
  uint8_t b[16];
  // Fixes the byte order on every host: data1 0x00112233 is stored as 00 11 22 33. The last eight
  // bytes are already single bytes and are copied as they are.
  qToBigEndian(id.data1, b);
  qToBigEndian(id.data2, b + 4);
  qToBigEndian(id.data3, b + 6);
  std::memcpy(b + 8, id.data4, 8);
  return api2wire_uint_8_list(b, sizeof b);
}

wire_StringList* KorvanePlatform::api2wire_StringList(const std::vector<std::string>& items) {
  auto* alloc = reinterpret_cast<wire_StringList* (*)(int32_t)>(
      wire_->support(SupportSymbol::kNewStringList));
  wire_StringList* list = alloc(checkedLength(items.size()));
  // Each string becomes a byte list of its own, and the outer list holds the pointers.
  for (std::size_t i = 0; i < items.size(); ++i) list->ptr[i] = api2wire_String(items[i]);
  return list;
}

wire_int_32_list* KorvanePlatform::api2wire_int_32_list(const std::vector<int32_t>& items) {
  auto* alloc = reinterpret_cast<wire_int_32_list* (*)(int32_t)>(
      wire_->support(SupportSymbol::kNewInt32List));
  wire_int_32_list* list = alloc(checkedLength(items.size()));
  if (!items.empty()) std::memcpy(list->ptr, items.data(), items.size() * sizeof(int32_t));
  return list;
}

Value KorvanePlatform::runSync(const std::function<WireSyncReturn()>& call) {
  // Resolved before the call, so that no answer can exist without the function that releases it.
  auto* freeFn = reinterpret_cast<void (*)(WireSyncReturn)>(
      wire_->support(SupportSymbol::kFreeWireSyncReturn));
  WireSyncReturn ret = call();
  // Releases the answer on every way out, including the throws below.
  struct Guard {
    void (*fn)(WireSyncReturn);
    WireSyncReturn r;
    ~Guard() { fn(r); }
  } guard{freeFn, ret};
  Value v = copyMessage(ret);
  // The answer is a pair of value and success flag: [5, true] returns 5, and ["bad", false] throws
  // a CoreCallError with the message "bad".
  const Array& a = v.asArray();
  if (a.size() != 2) throw TypeError(fmt::format("unexpected sync answer {}", v.debugText()));
  bool ok = a[1].asBool();
  if (!ok) throw CoreCallError("EXECUTE_SYNC", a[0].isNull() ? "" : a[0].debugText());
  return a[0];
}

}  // namespace korvane::bridge
