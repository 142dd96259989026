// A view-camera session: the peer's cameras stand in its display list, each with a picture
// of its own (blue = y, green = x, red = 192 + (frame number + 16 x camera index) mod 64,
// opaque), so a pixel tells a camera frame from a desktop frame and one frame from the
// next. A camera may switch to another size mid-stream without telling the UI: its frames
// then no longer match the size the peer information announced.
#include <algorithm>
#include <tuple>

#include "session.hpp"

namespace standin {

namespace {

int integer_of(const json& o, const char* key, int fallback) {
  return o.is_object() && o.contains(key) && o[key].is_number_integer() ? o[key].get<int>() : fallback;
}

}  // namespace

void make_camera(Session& s) {
  json cfg = session_value("camera", json::object());
  if (!cfg.is_object()) cfg = json::object();
  json list = cfg.value("displays", json::array({{{"width", 320}, {"height", 240}}}));
  if (!list.is_array()) list = json::array();
  CameraStream c;
  if (cfg.contains("resize") && cfg["resize"].is_object()) {
    const json& r = cfg["resize"];
    c.resize_after = integer_of(r, "after", -1);
    c.width = integer_of(r, "width", 0);
    c.height = integer_of(r, "height", 0);
  }
  s.camera = c;
  s.displays.clear();
  s.shown.clear();
  s.all_displays = list;
  int x = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto d = std::make_unique<Display>();
    d->index = static_cast<int>(i);
    d->width = integer_of(list[i], "width", 0);
    d->height = integer_of(list[i], "height", 0);
    d->x = x;
    x += d->width;
    s.shown.insert(d->index);
    s.displays.emplace(d->index, std::move(d));
  }
}

std::pair<int, int> camera_frame_size(const Session& s, const Display& d, int64_t frame) {
  if (s.camera && s.camera->resize_after >= 0 && frame >= s.camera->resize_after)
    return {s.camera->width, s.camera->height};
  return {d.width, d.height};
}

void draw_camera(const Display& d, int64_t frame, int width, int height, uint8_t* pixels, bool rgba) {
  const auto red = static_cast<uint8_t>(192 + ((frame + 16 * d.index) % 64 + 64) % 64);
  uint8_t* p = pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x, p += 4) {
      p[rgba ? 2 : 0] = static_cast<uint8_t>(y);
      p[1] = static_cast<uint8_t>(x);
      p[rgba ? 0 : 2] = red;
      p[3] = 255;
    }
}

Picture camera_picture(const Session& s, const Display& d) {
  Picture p;
  const int64_t frame = std::max<int64_t>(d.sent - 1, 0);
  std::tie(p.width, p.height) = camera_frame_size(s, d, frame);
  p.rgba.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
  draw_camera(d, frame, p.width, p.height, p.rgba.data(), true);
  return p;
}

}  // namespace standin
