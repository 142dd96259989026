// Cursor shapes of any size and byte count, and any scales, through the cursor model: a
// shape is used only when width x height x 4 equals its byte count, no raster is read
// beyond its bytes, and every scale keeps the rasters within their limits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/timer_service.hpp"
#include "models/session_model/cursor_model.hpp"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  int64_t side() {
    // Mostly small sides, sometimes hostile ones.
    uint8_t kind = byte();
    if (kind < 200) return kind % 40;
    int64_t v = 0;
    for (int i = 0; i < 8; ++i) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | byte());
    return v;
  }
  double scale() {
    // Mostly ordinary scales, sometimes any double (the largest rasters cost the most).
    uint8_t kind = byte();
    if (kind < 240) return 0.25 + kind / 64.0;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  VirtualTimerService timers;
  CursorModel model({}, timers);
  Reader r{data, size};
  for (int round = 0; round < 3 && r.n; ++round) {
    std::string id = std::to_string(r.byte() % 5);
    model.setId(id);
    int64_t w = r.side(), h = r.side();
    size_t count = std::min<size_t>(r.byte() * 16u, r.n);
    std::vector<uint8_t> bytes(r.p, r.p + count);
    r.p += count;
    r.n -= count;
    bool used = model.updateCursorData(id, 1, 1, w, h, bytes);
    if (used && (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 != bytes.size()))
      std::abort();
    if (auto d = model.currentData()) {
      std::string key = model.nativeKey(*d, r.scale());
      if (key.empty() || d->scaledWidth > kMaxCursorRasterSide || d->scaledHeight > kMaxCursorRasterSide) std::abort();
    }
  }
  return 0;
}
