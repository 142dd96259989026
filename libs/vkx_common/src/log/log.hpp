// The process-wide log facade. Every module logs through KLOG_* with a target
// ("vkx_common::config", ...); the sink decides where lines go and which are on.
// The file logger installs itself as the sink at start-up; until then records are
// dropped.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace klog {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // The most verbose level this sink can ever accept (0 = none). The facade rejects
  // records above it without a lock, so a disabled statement costs a load and a compare.
  virtual int max_level() const { return static_cast<int>(Level::Trace); }
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Replaces the process sink; returns the previous one. nullptr drops records again.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view file, int line,
          std::string_view message);
void flush();

}  // namespace klog

#define KLOG_AT(lvl, target, ...)                                                  \
  do {                                                                             \
    if (::klog::enabled(lvl, target))                                              \
      ::klog::emit(lvl, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));   \
  } while (0)

#define KLOG_ERROR(target, ...) KLOG_AT(::klog::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG_AT(::klog::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG_AT(::klog::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG_AT(::klog::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG_AT(::klog::Level::Trace, target, __VA_ARGS__)
