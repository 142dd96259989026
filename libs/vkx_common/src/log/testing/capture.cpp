/*
 * Keeps log records in memory by installing a sink that accepts every level and target, and puts
 * the previous sink back on destruction. A mutex guards the lines because several threads may log
 * at once.
 */
#include "log/capture.hpp"

#include <mutex>

namespace klog {

struct ScopedCapture::Impl final : Sink {
  mutable std::mutex m;
  std::vector<Line> lines;
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& r) override {
    std::lock_guard lock(m);
    // Record holds views, so the texts are copied to outlive the write call.
    lines.push_back(Line{r.level, std::string(r.target), std::string(r.message), std::string(r.file), r.line});
  }
};

ScopedCapture::ScopedCapture() : impl_(std::make_shared<Impl>()) { previous_ = set_sink(impl_); }

ScopedCapture::~ScopedCapture() { set_sink(previous_); }

std::vector<ScopedCapture::Line> ScopedCapture::lines() const {
  std::lock_guard lock(impl_->m);
  return impl_->lines;
}

std::vector<ScopedCapture::Line> ScopedCapture::matching(std::string_view needle) const {
  std::vector<Line> out;
  for (auto& l : lines())
    if (l.message.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lock(impl_->m);
  impl_->lines.clear();
}

}  // namespace klog
