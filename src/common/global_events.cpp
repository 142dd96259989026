/*
 * Maps channel names to callbacks behind a reader-writer lock, which registration takes
 * exclusively and pushes take shared.
 */
#include "common/global_events.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace vantile {

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, EventSink, std::less<>> sinks;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: pushes may come late in exit
  return *r;
}

}  // namespace

void set_event_sink(const std::string& channel, EventSink sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (sink) r.sinks.insert_or_assign(channel, std::move(sink));
  else r.sinks.erase(channel);
}

bool push_global_event(const std::string& channel, const std::string& text) {
  auto& r = registry();
  // The sink runs under this lock, so it must not call set_event_sink, which would wait for its
  // own push to end.
  std::shared_lock lock(r.mutex);
  auto it = r.sinks.find(channel);
  return it != r.sinks.end() && it->second(text);
}

}  // namespace vantile
