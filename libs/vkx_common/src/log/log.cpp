#include "log/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace klog {
namespace {

// Records are dropped until the file logger starts.
class NullSink final : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return false; }
  int max_level() const override { return 0; }
  void write(const Record&) override {}
};

std::shared_mutex& sink_lock() {
  static std::shared_mutex m;
  return m;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s = std::make_shared<NullSink>();
  return s;
}

// Mirrors sink_slot()->max_level(); written under the exclusive lock.
std::atomic<int> g_max_level{0};

std::shared_ptr<Sink> current() {
  std::shared_lock lock(sink_lock());
  return sink_slot();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<NullSink>();
  std::unique_lock lock(sink_lock());
  std::swap(sink_slot(), sink);
  g_max_level.store(sink_slot()->max_level(), std::memory_order_relaxed);
  return sink;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  return current()->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view file, int line,
          std::string_view message) {
  // Files are named from the top of the tree. A compile in the build folder through the
  // compiler cache can still hand the name over as "../libs/…", the same file.
  while (file.starts_with("../")) file.remove_prefix(3);
  current()->write(Record{level, target, file, line, message});
}

void flush() { current()->flush(); }

}  // namespace klog
