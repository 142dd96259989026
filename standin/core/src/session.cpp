// The synthetic peer session: "peer_info", then frames, one in flight per display; the
// acknowledgement releases the next. Frame buffers end at a guard page, so a read past
// the announced size faults, and in strict mode an acknowledged buffer is made
// inaccessible, so a read after the acknowledgement faults too.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "session.hpp"
#include "standin/pixelbuffer_texture.h"

namespace standin {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FrameBuf FrameBuf::make(std::size_t size) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t body = (size + page - 1) / page * page;
  FrameBuf b;
  b.region_size = body + page;
  void* p = mmap(nullptr, b.region_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {};
  b.region = static_cast<uint8_t*>(p);
  mprotect(b.region + body, page, PROT_NONE);
  b.data = b.region + body - size;  // the last byte sits right before the guard page
  b.size = size;
  count("frame_buffers_mapped");
  return b;
}

void FrameBuf::release() {
  if (region) munmap(region, region_size);
  *this = {};
}

namespace {

using Clock = SessionClock;

// The session clock: real time, or a manual clock that only the control op
// "advance_clock" moves; every advance raises the epoch, and each worker reports the
// epoch of its last complete pass, so a test knows when the workers saw the new time.
std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manual_ns{0};
std::atomic<uint64_t> g_epoch{0};

Clock::time_point clock_now() {
  if (g_manual.load()) return Clock::time_point(std::chrono::nanoseconds(g_manual_ns.load()));
  return Clock::now();
}

uint64_t checksum(const uint8_t* p, std::size_t n) {
  uint64_t h = 1469598103934665603ULL;
  const uint64_t* w = reinterpret_cast<const uint64_t*>(p);
  std::size_t words = n / 8;
  for (std::size_t i = 0; i < words; ++i) h = (h ^ w[i]) * 1099511628211ULL;
  for (std::size_t i = words * 8; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

std::mutex g_sessions_mutex;
std::map<std::string, std::shared_ptr<Session>> g_sessions;

std::shared_ptr<Session> find(const std::string& id) {
  std::lock_guard lock(g_sessions_mutex);
  auto it = g_sessions.find(id);
  return it == g_sessions.end() ? nullptr : it->second;
}

// The last pointer position as a white 5 x 5 square, so input comes back in the picture.
void draw_pointer(const Drawn& at, const Display& d, uint8_t* pixels) {
  int cx = at.pointer_x - d.x, cy = at.pointer_y - d.y;
  if (at.pointer_x < 0 || at.pointer_y < 0) return;
  for (int y = std::max(cy - 2, 0); y <= std::min(cy + 2, d.height - 1); ++y)
    for (int x = std::max(cx - 2, 0); x <= std::min(cx + 2, d.width - 1); ++x)
      std::memset(pixels + (static_cast<std::size_t>(y) * static_cast<std::size_t>(d.width) + static_cast<std::size_t>(x)) * 4, 255, 4);
}

// The number of the last input in the bottom-left pixel, once there was one; `red`,
// `blue` are the channels' offsets in the pixel.
void draw_input_seq(const Drawn& at, const Display& d, uint8_t* pixels, int red, int blue) {
  if (!at.input_seq || d.width <= 0 || d.height <= 0) return;
  uint8_t* p = pixels + static_cast<std::size_t>(d.height - 1) * static_cast<std::size_t>(d.width) * 4;
  p[blue] = static_cast<uint8_t>(at.input_seq);
  p[1] = static_cast<uint8_t>(at.input_seq >> 8);
  p[red] = static_cast<uint8_t>(at.input_seq >> 16);
}

// The gradient's pixels around a pointer square that was drawn, as they were before it.
void erase_pointer(const Drawn& at, const Display& d, uint8_t* pixels) {
  int cx = at.pointer_x - d.x, cy = at.pointer_y - d.y;
  if (at.pointer_x < 0 || at.pointer_y < 0) return;
  for (int y = std::max(cy - 2, 0); y <= std::min(cy + 2, d.height - 1); ++y)
    for (int x = std::max(cx - 2, 0); x <= std::min(cx + 2, d.width - 1); ++x) {
      uint8_t* p = pixels + (static_cast<std::size_t>(y) * static_cast<std::size_t>(d.width) + static_cast<std::size_t>(x)) * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = d.red;
      p[3] = 255;
    }
}

// Fast mode's frame number, in the colour bytes of the first two pixels (48 bits): their
// alpha stays opaque, as a captured screen is, so the UI takes its opaque path.
void stamp_frame_number(uint8_t* p, std::size_t size, uint64_t n) {
  for (std::size_t i = 0; i < 8 && i < size; ++i) {
    if (i % 4 == 3) continue;
    p[i] = static_cast<uint8_t>(n);
    n >>= 8;
  }
}

// Gradient with the frame number in one channel: blue = x, green = y, red = frame number
// plus 64 per display index, opaque; then the pointer and the last input's number. Fast
// mode keeps the buffer: it rewrites the frame number (the first two pixels), moves the
// pointer square when the pointer moved and writes the input's number.
void render(Session& s, Display& d) {
  if (s.camera) {  // the camera's own picture, at the size the camera sends
    const auto [w, h] = camera_frame_size(s, d, d.sent);
    if (!s.strict) d.current.release();  // strict mode retires at the ack
    d.current = FrameBuf::make(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    draw_camera(d, d.sent, w, h, d.current.data);
    d.sum = checksum(d.current.data, d.current.size);
    return;
  }
  std::size_t size = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 4;
  const Drawn now{s.pointer_x, s.pointer_y, s.input_seq};
  if (!s.strict && d.current.size == size) {
    if (now.pointer_x != d.drawn.pointer_x || now.pointer_y != d.drawn.pointer_y) {
      erase_pointer(d.drawn, d, d.current.data);
      draw_pointer(now, d, d.current.data);
    }
    stamp_frame_number(d.current.data, size, static_cast<uint64_t>(d.sent));
    d.drawn = now;
    draw_input_seq(d.drawn, d, d.current.data, 2, 0);
    return;
  }
  if (!s.strict) d.current.release();  // the size changed; strict mode retires at the ack
  d.current = FrameBuf::make(size);
  uint8_t* p = d.current.data;
  d.red = static_cast<uint8_t>(d.sent + d.index * 64);
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x, p += 4) {
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = d.red;
      p[3] = 255;
    }
  d.drawn = now;
  draw_pointer(d.drawn, d, d.current.data);
  draw_input_seq(d.drawn, d, d.current.data, 2, 0);
  d.sum = checksum(d.current.data, size);
}

// Notes a frame just made (number d.sent, before it counts as sent) for the frame log.
void log_frame(Session& s, const Display& d) {
  auto& frames = s.log.frames;
  if (frames.size() >= FrameLog::kMax) frames.pop_front();
  frames.push_back({d.index, d.sent, d.drawn.input_seq, steady_ns()});
}

// The same picture in RGBA, with frame number `frame` and what it drew besides.
void picture_rgba(const Display& d, int64_t frame, const Drawn& at, std::vector<uint8_t>& out) {
  out.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 4);
  uint8_t* p = out.data();
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x, p += 4) {
      p[0] = static_cast<uint8_t>(frame + d.index * 64);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x);
      p[3] = 255;
    }
  draw_pointer(at, d, out.data());
  draw_input_seq(at, d, out.data(), 0, 2);
}

// The picture for a pixel-buffer texture.
void render_rgba(const Session& s, Display& d) {
  d.rgba_width = d.width;
  d.rgba_height = d.height;
  d.drawn = Drawn{s.pointer_x, s.pointer_y, s.input_seq};
  if (s.camera) {
    d.rgba.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 4);
    draw_camera(d, d.sent, d.width, d.height, d.rgba.data(), true);
    return;
  }
  picture_rgba(d, d.sent, d.drawn, d.rgba);
}

json cursor_item(const json& c) {
  return json::array({3, c.value("id", ""), c.value("hotx", 0), c.value("hoty", 0), c.value("width", 0),
                      c.value("height", 0), c.value("colors", json())});
}

// Sends a cursor and keeps its shape for session_get_cursor_shape unless "kept" is false.
void send_cursor(Session& s, std::unique_lock<std::mutex>& lock, const json& c) {
  std::string id = c.value("id", "");
  if (c.value("kept", true))
    s.kept_cursors[id] = json::array({c.value("hotx", 0), c.value("hoty", 0), c.value("width", 0),
                                      c.value("height", 0), c.value("colors", json())});
  else
    s.kept_cursors.erase(id);
  json item = cursor_item(c);
  lock.unlock();
  post(s.port, json::array({0, item}));
  lock.lock();
}

// One scheduled item: "event" (a JSON event, object or text), "cursor", "cursor_id" (the
// peer's current cursor, by id), "forget_cursor" (the core stops keeping that cursor) or
// "item" (any session stream item as it is).
void run_event(Session& s, std::unique_lock<std::mutex>& lock, const json& e) {
  count("scheduled_events");
  if (e.contains("cursor")) return send_cursor(s, lock, e["cursor"]);
  if (e.contains("cursor_id")) {
    json event = {{"name", "cursor_id"}, {"id", e["cursor_id"]}};
    lock.unlock();
    post_event(s, event);
    lock.lock();
    return;
  }
  if (e.contains("forget_cursor")) {
    s.kept_cursors.erase(e["forget_cursor"].get<std::string>());
    return;
  }
  json message;
  if (e.contains("event")) {
    const json& ev = e["event"];
    message = json::array({0, json::array({0, ev.is_string() ? ev.get<std::string>() : ev.dump()})});
  } else if (e.contains("item")) {
    message = json::array({0, e["item"]});
  } else {
    return;
  }
  lock.unlock();
  post(s.port, message);
  lock.lock();
}

Clock::time_point event_time(Clock::time_point start, const json& e) {
  return start + std::chrono::milliseconds(e.value("at_ms", int64_t{0}));
}

void sort_by_time(json& events) {
  std::stable_sort(events.begin(), events.end(), [](const json& x, const json& y) {
    return x.value("at_ms", int64_t{0}) < y.value("at_ms", int64_t{0});
  });
}

// Delivers a frame into the registered pixel-buffer texture; false when there is none
// any more. Runs without the session lock: only the texture lock is held.
bool write_texture(Display& d) {
  std::lock_guard tex(d.texture_mutex);
  auto* t = reinterpret_cast<kv_pixelbuffer_texture*>(d.pixelbuffer_ptr.load());
  if (!t) return false;
  if (t->magic != KV_PIXELBUFFER_TEXTURE_MAGIC || !t->present) {
    count("texture_bad_struct");
    return false;
  }
  t->present(t->user, d.rgba.data(), d.rgba_width, d.rgba_height, d.rgba_width * 4);
  count("texture_frames");
  return true;
}

// Withdraws texture pointers (all, or those registered before stream number `before`),
// waiting for a write in progress, so the UI may free them afterwards. With the session's
// lock held (or its worker gone); a texture write never waits for that lock.
void drop_textures(Session& s, std::optional<uint64_t> before = std::nullopt) {
  for (auto& [i, d] : s.displays) {
    std::lock_guard tex(d->texture_mutex);
    if (d->pixelbuffer_ptr.load() && (!before || d->pixelbuffer_streams < *before)) {
      d->pixelbuffer_ptr = 0;
      count("textures_dropped");
    }
    if (d->gpu_ptr && (!before || d->gpu_streams < *before)) {
      d->gpu_ptr = 0;
      count("textures_dropped");
    }
    d->texture_announced = false;  // the next stream hears which texture it is
  }
}

// "peer_info" with the peer's whole display list (also when only some are streamed),
// then the cursors; at a (re)connection also the scenario's start-up events. False when
// the UI no longer listens.
bool send_startup(Session& s, std::unique_lock<std::mutex>& lock, bool connection) {
  json info = s.peer_info;
  json displays = json::array();
  for (auto& [i, d] : s.displays) {
    json e = {{"x", d->x}, {"y", d->y}, {"width", d->width}, {"height", d->height}};
    if (d->cursor_embedded) e["cursor_embedded"] = 1;
    if (d->original_width >= 0) e["original_width"] = d->original_width;
    if (d->original_height >= 0) e["original_height"] = d->original_height;
    displays.push_back(std::move(e));
  }
  info["name"] = "peer_info";
  if (!info.contains("displays")) info["displays"] = displays.dump();
  const int current = s.shown.empty() ? 0 : *s.shown.begin();
  if (!info.contains("current_display")) info["current_display"] = std::to_string(current);
  if (!info.contains("resolutions"))
    if (Display* d = display_of(s, static_cast<uint64_t>(current)); d && !d->resolutions.empty())
      info["resolutions"] = json({{"resolutions", d->resolutions}}).dump();
  lock.unlock();
  bool ok = post(s.port, json::array({0, json::array({0, info.dump()})}));
  lock.lock();
  if (!ok) return false;
  for (const auto& c : s.cursors) send_cursor(s, lock, c);
  if (connection)
    for (const auto& e : s.startup) run_event(s, lock, e.is_object() && (e.contains("event") || e.contains("cursor") || e.contains("item")) ? e : json({{"event", e}}));
  return true;
}

// `fresh`: a new session's first start; a taken-over session goes on where it was.
void run(std::shared_ptr<Session> s, bool fresh) {
  std::unique_lock lock(s->m);
  // A test outside the process holds the peer's answer back until it creates the file,
  // so what the UI shows while it connects stays on screen as long as the test needs.
  if (fresh && !s->connect_file.empty() && access(s->connect_file.c_str(), F_OK) != 0) {
    count("connects_held");
    while (!s->stop && access(s->connect_file.c_str(), F_OK) != 0)
      s->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return s->stop; });
  }
  if (fresh && !s->stop) {
    s->started = clock_now();
    // send_startup lets go of the lock while it posts, so a stop may come meanwhile:
    // only a failed start-up may set it, never clear it.
    if (!send_startup(*s, lock, true)) s->stop = true;
  }
  auto period = s->fps > 0 ? std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(1.0 / s->fps))
                           : Clock::duration::zero();
  while (!s->stop) {
    uint64_t epoch = g_epoch.load();
    s->wake = false;
    if (s->reconnect || s->resend_init) {
      bool connection = std::exchange(s->reconnect, false);
      s->resend_init = false;
      if (connection) {  // the scheduled items start again with the new connection
        s->started = clock_now();
        s->next_event = 0;
      }
      if (!send_startup(*s, lock, connection)) {
        s->stop = true;
        break;
      }
    }
    auto now = clock_now();
    auto next = now + std::chrono::seconds(1);
    while (s->next_event < s->events.size() && event_time(s->started, s->events[s->next_event]) <= now)
      run_event(*s, lock, s->events[s->next_event++]);
    if (s->next_event < s->events.size()) next = std::min(next, event_time(s->started, s->events[s->next_event]));
    for (auto& [i, d] : s->displays) {
      if (s->stop) break;
      if (!s->shown.count(i)) continue;
      if (s->frames > 0 && d->sent >= s->frames) continue;
      int64_t port = s->port;
      bool ok = true;
      bool texture = s->texture_mode && d->pixelbuffer_ptr.load() != 0;
      if (!texture && d->in_flight) continue;  // one frame in flight; the ack wakes us
      if (now < d->due) {
        next = std::min(next, d->due);
        continue;
      }
      if (texture) {
        render_rgba(*s, *d);
        log_frame(*s, *d);
        lock.unlock();
        bool written = write_texture(*d);
        lock.lock();
        if (!written) continue;  // withdrawn meanwhile: the next pass uses the frame path
        d->sent++;
        d->due = now + period;
        next = std::min(next, d->due);
        if (d->texture_announced) continue;
        d->texture_announced = true;
        lock.unlock();
        ok = post(port, json::array({0, json::array({2, i, false})}));
        lock.lock();
      } else {
        render(*s, *d);
        log_frame(*s, *d);
        d->in_flight = true;
        d->texture_announced = false;
        d->sent++;
        d->due = now + period;
        count("frames_posted");
        lock.unlock();
        ok = post(port, json::array({0, json::array({1, i})}));
        lock.lock();
      }
      if (!ok && port == s->port) {  // the UI closed the stream: stop producing
        s->stop = true;
        count("sessions_abandoned");
        drop_textures(*s);  // its textures may be freed now
      }
    }
    s->pass_epoch = epoch;
    s->pass_cv.notify_all();
    if (s->stop) break;
    auto woken = [&] { return s->stop || s->wake || g_epoch.load() != epoch; };
    if (g_manual.load())
      s->cv.wait(lock, woken);  // only an advance, an ack or a registration moves on
    else
      s->cv.wait_until(lock, next, woken);
  }
  s->exited = true;
  s->pass_cv.notify_all();
}

void stop_workers_at_exit_once();

void stop_session(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(s->m);
    s->stop = true;
  }
  s->cv.notify_all();
  if (s->worker.joinable()) s->worker.join();
  drop_textures(*s);
  for (auto& [i, d] : s->displays) {
    d->current.release();
    for (auto& r : d->retired) r.release();
  }
}

// The peer as the scenario's "session" describes it; without one, a peer with two
// displays that grants every permission, reports its connection ready and shows a cursor.
// Beside the keys of standin/control.hpp, a display may give "x" and "y" (else the
// displays stand side by side), "cursor_embedded", "original_width", "original_height"
// and "resolutions" ([{"width", "height"}]); "peer_info" goes over a Linux peer's
// version, username, hostname, platform, sas_enabled and features; scheduled events may
// be {"at_ms", "cursor_id": id}.
json session_config() {
  json cfg = scenario_get("session");
  if (cfg.is_object()) return cfg;
  json arrow = json::array();
  for (int i = 0; i < 4; ++i) arrow.insert(arrow.end(), {255, 255, 255, 255});
  return {{"displays", {{{"width", 640}, {"height", 360}}, {{"width", 320}, {"height", 240}}}},
          {"startup",
           {{{"name", "permission"}, {"keyboard", "true"}, {"clipboard", "true"}, {"audio", "true"},
             {"file", "true"}, {"restart", "true"}, {"recording", "true"}, {"block_input", "true"}},
            {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", ""}}}},
          {"cursors", {{{"id", "1"}, {"width", 2}, {"height", 2}, {"colors", {{"$u8", arrow}}}}}}};
}

std::atomic<int64_t> g_connections{0};

std::string new_token() {
  static std::atomic<uint64_t> n{0};
  uint64_t v = (n.fetch_add(1) + 1) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::shared_ptr<Session> make_session(const std::string& id, const std::string& peer) {
  auto s = std::make_shared<Session>();
  s->id = id;
  s->peer_id = peer;
  json cfg = session_config();
  s->strict = cfg.value("frame_mode", "strict") != "fast";
  s->fps = cfg.value("fps", 30.0);
  s->frames = cfg.value("frames", int64_t{0});
  // The scenario's peer information over a Linux peer of a recent version.
  s->peer_info = {{"version", "1.4.2"},      {"username", "standin"},  {"hostname", "standin-peer"},
                  {"platform", "Linux"},     {"sas_enabled", "false"}, {"features", R"({"privacy_mode":false})"},
                  {"platform_additions", ""}};
  json given = cfg.value("peer_info", json::object());
  for (auto& [k, v] : given.items()) s->peer_info[k] = v;
  s->cursors = cfg.value("cursors", json::array());
  s->startup = cfg.value("startup", json::array());
  s->connect_file = cfg.value("connect_file", "");
  s->events = cfg.value("events", json::array());
  if (!s->events.is_array()) s->events = json::array();
  sort_by_time(s->events);
  json list = cfg.value("displays", json::array({{{"width", 640}, {"height", 360}}}));
  s->all_displays = list;
  int x = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& e = list[i];
    auto d = std::make_unique<Display>();
    d->index = static_cast<int>(i);
    d->width = e.value("width", 0);
    d->height = e.value("height", 0);
    d->placed = e.contains("x");
    d->x = d->placed ? e["x"].get<int>() : x;
    d->y = e.value("y", 0);
    x = d->x + d->width;
    // true, or the number 1 as the peer information writes it
    d->cursor_embedded = e.contains("cursor_embedded") && (e["cursor_embedded"] == true || e["cursor_embedded"] == 1);
    d->original_width = e.value("original_width", -1);
    d->original_height = e.value("original_height", -1);
    d->resolutions = e.value("resolutions", json::array());
    s->shown.insert(d->index);
    s->displays.emplace(static_cast<int>(i), std::move(d));
  }
  return s;
}

// The valid indexes of a display list; empty when there are none.
std::set<int> valid_displays(Session& s, const json& list) {
  std::set<int> out;
  if (!list.is_array()) return out;
  for (auto& v : list)
    if (v.is_number_integer() && display_of(s, static_cast<uint64_t>(v.get<int64_t>()))) out.insert(v.get<int>());
  return out;
}

// Starts the worker of a session, or hands a running session to the stream of the
// window that took it over: its items go on arriving there, without a new start-up.
std::optional<json> start(const json& a, CallContext& ctx, bool withDisplays) {
  const std::string& id = a.at("sessionId").get_ref<const std::string&>();
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(g_sessions_mutex);
    auto& slot = g_sessions[id];
    if (!slot) slot = make_session(id, a.at("id").get<std::string>());
    s = slot;
  }
  std::unique_lock lock(s->m);
  // A window that takes the session over registered its textures before this start; the
  // older ones belong to the window it leaves, which may free them at any time now.
  if (s->streams) drop_textures(*s, s->streams);
  ++s->streams;
  if (s->worker.joinable() && !s->exited && !s->stop) {
    s->port = ctx.port;
    count("sessions_taken_over");
    lock.unlock();
    wake(*s);
    return std::nullopt;
  }
  bool taken_over = s->worker.joinable();  // its worker ended with the old stream
  if (taken_over) {
    lock.unlock();
    s->worker.join();
    lock.lock();
    s->stop = s->exited = false;
    for (auto& [i, d] : s->displays)
      if (d->in_flight) {  // the old window never read it
        if (s->strict) d->retired.push_back(d->current);
        else d->current.release();
        d->current = {};
        d->in_flight = false;
      }
    count("sessions_taken_over");
  }
  if (withDisplays) {
    std::set<int> wanted = valid_displays(*s, a.at("displays"));
    if (!wanted.empty()) s->shown = wanted;
  }
  if (!s->conn_token) s->conn_token = new_token();
  if (!s->connection) s->connection = ++g_connections;
  s->texture_mode = use_texture_render();
  s->port = ctx.port;
  stop_workers_at_exit_once();
  s->worker = std::thread(run, s, !taken_over);
  return std::nullopt;
}

std::optional<json> add(const json& a) {
  const std::string& id = a.at("sessionId").get_ref<const std::string&>();
  auto s = make_session(id, a.at("id").get<std::string>());
  s->add_args = a;
  if (a.value("isViewCamera", false)) make_camera(*s);
  if (a.at("connToken").is_string()) s->conn_token = a.at("connToken").get<std::string>();
  std::lock_guard lock(g_sessions_mutex);
  auto& slot = g_sessions[id];
  if (slot) return "session " + id + " exists";
  slot = s;
  // A terminal runs as administrator when "IS_TERMINAL_ADMIN" is "Y" while it is added.
  if (a.value("isTerminal", false)) {
    const char* admin = std::getenv("IS_TERMINAL_ADMIN");
    count(admin && std::string(admin) == "Y" ? "terminal_admin_sessions_added" : "terminal_sessions_added");
  }
  return std::string();
}

// A new window on displays of a connection another window holds.
std::optional<json> add_existed(const json& a) {
  const std::string& id = a.at("sessionId").get_ref<const std::string&>();
  const std::string& peer = a.at("id").get_ref<const std::string&>();
  std::shared_ptr<Session> owner;
  {
    std::lock_guard lock(g_sessions_mutex);
    if (g_sessions.count(id)) return "session " + id + " exists";
    for (auto& [sid, s] : g_sessions)
      if (s->peer_id == peer && s->port && s->owner.empty()) owner = s;
  }
  if (!owner) return "no connection to " + peer;
  const json& list = a.at("displays");
  if (!list.is_array() || list.empty()) return std::string("no displays");
  std::set<int> wanted;
  std::string token;
  int64_t connection = 0;
  {
    std::lock_guard lock(owner->m);
    for (auto& v : list) {
      if (!display_of(*owner, static_cast<uint64_t>(v.get<int64_t>())))
        return "display " + v.dump() + " out of range";
      wanted.insert(v.get<int>());
    }
    token = owner->conn_token.value_or("");
    connection = owner->connection;
  }
  auto s = make_session(id, peer);
  if (owner->camera) make_camera(*s);
  s->owner = owner->id;
  s->add_args = a;
  s->shown = wanted;
  s->conn_token = token;
  s->connection = connection;
  std::lock_guard lock(g_sessions_mutex);
  auto& slot = g_sessions[id];
  if (slot) return "session " + id + " exists";
  slot = s;
  return std::string();
}

// Global events of the scenario ("events": [{"at_ms", "app_type"?, "event" | "text"}]),
// due at their offset from the moment the scenario was loaded, on the session clock.
struct Timeline {
  json events;
  std::size_t next = 0;
  Clock::time_point started{};
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable pass_cv;
  bool stop = false;
  bool exited = false;
  uint64_t pass_epoch = 0;
  uint64_t additions = 0;  // timeline_add wakes the worker for an earlier event
  std::thread worker;
  // The last one in force goes at the process's exit: its worker ends first.
  ~Timeline() {
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // the worker dropped the last reference itself
      return;
    }
    {
      std::lock_guard lock(m);
      stop = true;
    }
    cv.notify_all();
    worker.join();
  }
};

std::mutex g_timeline_mutex;
std::shared_ptr<Timeline> g_timeline;

void run_timeline(std::shared_ptr<Timeline> t) {
  std::unique_lock lock(t->m);
  while (!t->stop) {
    uint64_t epoch = g_epoch.load();
    auto now = clock_now();
    while (t->next < t->events.size() && event_time(t->started, t->events[t->next]) <= now) {
      json e = t->events[t->next++];
      lock.unlock();
      json text = e.contains("cm_step") ? json(cm_step_event(e["cm_step"]))
                  : e.contains("event")  ? json(e["event"].is_string() ? e["event"].get<std::string>()
                                                                       : e["event"].dump())
                                         : e.value("text", json(""));
      // A connection-manager step the core keeps to itself sends nothing.
      if (!e.contains("cm_step") || !text.get_ref<const std::string&>().empty()) {
        int delivered = push_global(e.value("app_type", json(nullptr)), text.get<std::string>());
        count(delivered ? "global_events_delivered" : "global_events_undelivered");
      }
      lock.lock();
    }
    t->pass_epoch = epoch;
    t->pass_cv.notify_all();
    if (t->next >= t->events.size()) break;
    const uint64_t additions = t->additions;
    auto woken = [&] { return t->stop || g_epoch.load() != epoch || t->additions != additions; };
    if (g_manual.load())
      t->cv.wait(lock, woken);
    else
      t->cv.wait_until(lock, event_time(t->started, t->events[t->next]), woken);
  }
  t->exited = true;
  t->pass_cv.notify_all();
}

void stop_timeline(const std::shared_ptr<Timeline>& t) {
  if (!t) return;
  {
    std::lock_guard lock(t->m);
    t->stop = true;
  }
  t->cv.notify_all();
  if (t->worker.joinable()) t->worker.join();
}

// The workers count and post through the core's globals, which other files own: at the
// process's exit they are stopped before any global is destroyed. A handler registered at
// run time runs before the destructors of globals made at load time.
void stop_workers_at_exit() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(g_sessions_mutex);
    all.swap(g_sessions);
  }
  for (auto& [id, s] : all) stop_session(s);
  std::shared_ptr<Timeline> t;
  {
    std::lock_guard lock(g_timeline_mutex);
    t = std::exchange(g_timeline, nullptr);
  }
  stop_timeline(t);
}

void stop_workers_at_exit_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(stop_workers_at_exit); });
}

}  // namespace

Picture last_picture(const Session& s, const Display& d) {
  if (s.camera) return camera_picture(s, d);
  Picture p;
  p.width = d.width;
  p.height = d.height;
  // The frame as it was drawn: a pointer move or an input since then is not in it.
  picture_rgba(d, std::max<int64_t>(d.sent - 1, 0), d.drawn, p.rgba);
  return p;
}

Display* display_of(Session& s, uint64_t display) {
  if (display > static_cast<uint64_t>(INT32_MAX)) return nullptr;  // a negative value made unsigned
  auto it = s.displays.find(static_cast<int>(display));
  return it == s.displays.end() ? nullptr : it->second.get();
}

void wake(Session& s) {
  {
    std::lock_guard lock(s.m);
    s.wake = true;
  }
  s.cv.notify_all();
}

bool post_event(Session& s, const json& event) {
  return post(s.port, json::array({0, json::array({0, event.dump()})}));
}

std::shared_ptr<Session> session_of(const json& args) {
  auto s = find(args.at("sessionId").get<std::string>());
  if (!s) count("unknown_session_calls");
  return s;
}

const uint8_t* session_frame(const std::string& id, int32_t display) {
  auto s = find(id);
  if (!s) return nullptr;
  std::lock_guard lock(s->m);
  Display* d = display >= 0 ? display_of(*s, static_cast<uint64_t>(display)) : nullptr;
  return d && d->in_flight ? d->current.data : nullptr;
}

void sessions_reset() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(g_sessions_mutex);
    all.swap(g_sessions);
  }
  for (auto& [id, s] : all) stop_session(s);
  peers_reset();
  timeline_start(json());
  g_manual = false;
}

void timeline_start(const json& events) {
  std::shared_ptr<Timeline> t;
  if (events.is_array() && !events.empty()) {
    t = std::make_shared<Timeline>();
    t->events = events;
    sort_by_time(t->events);
    t->started = clock_now();
  }
  std::shared_ptr<Timeline> old;
  {
    std::lock_guard lock(g_timeline_mutex);
    old = std::exchange(g_timeline, t);
  }
  stop_timeline(old);
  if (!t) return;
  stop_workers_at_exit_once();
  t->worker = std::thread(run_timeline, t);
}

void timeline_add(json events) {
  if (!events.is_array() || events.empty()) return;
  std::lock_guard lock(g_timeline_mutex);
  if (std::shared_ptr<Timeline> t = g_timeline) {
    std::lock_guard tl(t->m);
    if (!t->exited && !t->stop) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_now() - t->started).count();
      for (json& e : events) e["at_ms"] = e.value("at_ms", int64_t{0}) + since;
      t->events.insert(t->events.end(), events.begin(), events.end());
      json later(t->events.begin() + static_cast<std::ptrdiff_t>(t->next), t->events.end());
      sort_by_time(later);
      std::copy(later.begin(), later.end(), t->events.begin() + static_cast<std::ptrdiff_t>(t->next));
      ++t->additions;
      t->cv.notify_all();
      return;
    }
  }
  // None running (all played, or none given): these start one of their own.
  auto t = std::make_shared<Timeline>();
  t->events = std::move(events);
  sort_by_time(t->events);
  t->started = clock_now();
  std::shared_ptr<Timeline> old = std::exchange(g_timeline, t);
  stop_timeline(old);  // it has ended: the join does not wait
  stop_workers_at_exit_once();
  t->worker = std::thread(run_timeline, t);
}

void clock_set_manual(bool manual) {
  if (manual && !g_manual.load())
    g_manual_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  g_manual = manual;
  ++g_epoch;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(g_sessions_mutex);
    for (auto& [id, s] : g_sessions) all.push_back(s);
  }
  for (auto& s : all) s->cv.notify_all();
  std::lock_guard lock(g_timeline_mutex);
  if (g_timeline) g_timeline->cv.notify_all();
}

int64_t clock_advance(int64_t ms) {
  g_manual_ns += ms * 1'000'000;
  uint64_t epoch = ++g_epoch;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(g_sessions_mutex);
    for (auto& [id, s] : g_sessions) all.push_back(s);
  }
  // Returns once every running worker has made a complete pass at the new time (bounded,
  // so a stuck worker cannot hang the caller).
  for (auto& s : all) {
    std::unique_lock lock(s->m);
    s->cv.notify_all();
    // A session added but never started has no worker to wait for.
    s->pass_cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return !s->worker.joinable() || s->exited || s->stop || s->pass_epoch >= epoch;
    });
  }
  std::shared_ptr<Timeline> t;
  {
    std::lock_guard lock(g_timeline_mutex);
    t = g_timeline;
  }
  if (t) {
    std::unique_lock lock(t->m);
    t->cv.notify_all();
    t->pass_cv.wait_for(lock, std::chrono::seconds(10),
                        [&] { return t->exited || t->stop || t->pass_epoch >= epoch; });
  }
  return g_manual_ns.load() / 1'000'000;
}

void install_session_behaviours() {
  install_view_behaviours();
  install_input_behaviours();
  register_behaviour("session_start", [](const json& a, CallContext& ctx) {
    return start(a, ctx, false);
  });
  register_behaviour("session_start_with_displays", [](const json& a, CallContext& ctx) {
    return start(a, ctx, true);
  });
  register_behaviour("session_add_sync", [](const json& a, CallContext&) { return add(a); });
  register_behaviour("session_add_existed_sync", [](const json& a, CallContext&) { return add_existed(a); });
  // Ends the session: "close" is its stream's last item.
  register_behaviour("session_close", [](const json& a, CallContext&) -> std::optional<json> {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(g_sessions_mutex);
      auto it = g_sessions.find(a.at("sessionId").get<std::string>());
      if (it != g_sessions.end()) {
        s = it->second;
        g_sessions.erase(it);
      }
    }
    if (!s) {
      count("unknown_session_calls");
      return json(nullptr);
    }
    stop_session(s);
    if (s->port) post(s->port, json::array({0, json::array({0, "close"})}));
    return json(nullptr);
  });
  // A new connection on the same stream: its start-up items arrive again.
  register_behaviour("session_reconnect", [](const json& a, CallContext&) -> std::optional<json> {
    auto s = session_of(a);
    if (!s) return json(nullptr);
    {
      std::lock_guard lock(s->m);
      s->connection = ++g_connections;
      s->reconnect = true;
      s->settings["force_relay"] = a.at("forceRelay");
      count("reconnects");
    }
    wake(*s);
    return json(nullptr);
  });
  auto for_display = [](bool init) {
    return [init](const json& a, CallContext&) -> std::optional<json> {
      auto s = session_of(a);
      if (!s) return json(nullptr);
      {
        std::lock_guard lock(s->m);
        Display* d = display_of(*s, a.at("display").get<uint64_t>());
        if (!d) {
          count("bad_display_calls");
          return json(nullptr);
        }
        if (init) {
          s->resend_init = true;
        } else {
          d->due = {};  // the next frame of it is due at once
          count("refreshes");
        }
      }
      wake(*s);
      return json(nullptr);
    };
  };
  register_behaviour("session_refresh", for_display(false));
  register_behaviour("session_request_new_display_init_msgs", for_display(true));
  register_behaviour("session_get_rgba_size", [](const json& a, CallContext&) -> std::optional<json> {
    auto s = find(a.at("sessionId").get<std::string>());
    if (!s) return 0;
    std::lock_guard lock(s->m);
    Display* d = display_of(*s, a.at("display").get<uint64_t>());
    return d && d->in_flight ? d->current.size : 0;
  });
  register_behaviour("session_next_rgba", [](const json& a, CallContext&) -> std::optional<json> {
    auto s = find(a.at("sessionId").get<std::string>());
    if (!s) return json(nullptr);
    int next_display = -1;
    {
      std::lock_guard lock(s->m);
      Display* d = display_of(*s, a.at("display").get<uint64_t>());
      if (!d || !d->in_flight) {
        count("acks_without_frame");
        return json(nullptr);
      }
      d->in_flight = false;
      count("frames_acked");
      // Unthrottled fast mode: the acknowledgement itself releases the next frame, so
      // no thread hand-off sits between the frames.
      if (!s->strict && s->fps <= 0 && (s->frames == 0 || d->sent < s->frames)) {
        render(*s, *d);
        log_frame(*s, *d);
        d->in_flight = true;
        d->sent++;
        count("frames_posted");
        next_display = d->index;
      }
      if (s->strict) {
        if (checksum(d->current.data, d->current.size) != d->sum) count("ack_checksum_mismatch");
        // Any later read of this frame by the UI faults.
        mprotect(d->current.region, d->current.region_size, PROT_NONE);
        d->retired.push_back(d->current);
        d->current = {};
        if (d->retired.size() > 4) {
          d->retired.front().release();
          d->retired.erase(d->retired.begin());
        }
      }
      s->wake = true;
    }
    if (next_display >= 0) post(s->port, json::array({0, json::array({1, next_display})}));
    s->cv.notify_all();
    return json(nullptr);
  });
  auto reg = [](bool gpu) {
    return [gpu](const json& a, CallContext&) -> std::optional<json> {
      auto s = find(a.at("sessionId").get<std::string>());
      if (!s) return json(nullptr);
      Display* d = nullptr;
      uint64_t streams = 0;
      {
        std::lock_guard lock(s->m);
        d = display_of(*s, a.at("display").get<uint64_t>());
        streams = s->streams;
      }
      if (!d) return json(nullptr);
      {
        // Waits for a texture write in progress, so the old pointer is unused afterwards.
        std::lock_guard tex(d->texture_mutex);
        uint64_t ptr = a.at("ptr").get<uint64_t>();
        if (gpu) {
          d->gpu_ptr = ptr;
          d->gpu_streams = streams;
        } else {
          d->pixelbuffer_ptr = ptr;
          d->pixelbuffer_streams = streams;
        }
      }
      wake(*s);
      return json(nullptr);
    };
  };
  register_behaviour("session_register_pixelbuffer_texture", reg(false));
  register_behaviour("session_register_gpu_texture", reg(true));
  register_behaviour("session_get_cursor_shape", [](const json& a, CallContext&) -> std::optional<json> {
    auto s = find(a.at("sessionId").get<std::string>());
    if (!s) return json(nullptr);
    std::lock_guard lock(s->m);
    auto it = s->kept_cursors.find(a.at("id").get<std::string>());
    return it == s->kept_cursors.end() ? json(nullptr) : it->second;
  });
}

namespace {

// Type checks of a scenario's values; each names the key it finds at fault.
struct ScenarioCheck {
  std::string error;
  static std::string join(const std::string& at, const char* name) { return at.empty() ? name : at + "." + name; }
  bool expect(const std::string& key, bool ok, const char* what) {
    if (!ok && error.empty()) error = "scenario: \"" + key + "\" must be " + what;
    return ok && error.empty();
  }
  void integer(const json& parent, const char* name, const std::string& at) {
    if (parent.contains(name)) expect(join(at, name), parent[name].is_number_integer(), "an integer");
  }
  void boolean(const json& parent, const char* name, const std::string& at) {
    if (parent.contains(name)) expect(join(at, name), parent[name].is_boolean(), "true or false");
  }
  bool array_of_objects(const json& v, const std::string& key) {
    if (!expect(key, v.is_array(), "a list")) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!expect(key + "[" + std::to_string(i) + "]", v[i].is_object(), "an object")) return false;
    return true;
  }
  void display(const json& d, const std::string& at) {
    for (const char* k : {"width", "height", "x", "y", "original_width", "original_height"}) integer(d, k, at);
    for (const char* k : {"width", "height"})
      if (d.contains(k) && d[k].is_number_integer())
        expect(at + "." + k, d[k].get<int64_t>() >= 0 && d[k].get<int64_t>() <= 16384, "from 0 to 16384");
    if (d.contains("cursor_embedded"))
      expect(at + ".cursor_embedded",
             d["cursor_embedded"].is_boolean() || d["cursor_embedded"].is_number_integer(), "true, false or a number");
    if (d.contains("resolutions") && array_of_objects(d["resolutions"], at + ".resolutions"))
      for (std::size_t i = 0; i < d["resolutions"].size(); ++i)
        for (const char* k : {"width", "height"})
          integer(d["resolutions"][i], k, at + ".resolutions[" + std::to_string(i) + "]");
  }
  void session(const json& c) {
    const std::string at = "session";
    if (c.is_null() || !expect(at, c.is_object(), "an object")) return;
    if (c.contains("displays") && array_of_objects(c["displays"], at + ".displays"))
      for (std::size_t i = 0; i < c["displays"].size(); ++i)
        display(c["displays"][i], at + ".displays[" + std::to_string(i) + "]");
    if (c.contains("camera") && expect(at + ".camera", c["camera"].is_object(), "an object")) {
      const json& cam = c["camera"];
      if (cam.contains("displays") && array_of_objects(cam["displays"], at + ".camera.displays"))
        for (std::size_t i = 0; i < cam["displays"].size(); ++i)
          display(cam["displays"][i], at + ".camera.displays[" + std::to_string(i) + "]");
      if (cam.contains("resize") && expect(at + ".camera.resize", cam["resize"].is_object(), "an object"))
        for (const char* k : {"after", "width", "height"}) integer(cam["resize"], k, at + ".camera.resize");
    }
    if (c.contains("fps")) expect(at + ".fps", c["fps"].is_number(), "a number");
    integer(c, "frames", at);
    if (c.contains("frame_mode")) expect(at + ".frame_mode", c["frame_mode"].is_string(), "a text");
    if (c.contains("connect_file")) expect(at + ".connect_file", c["connect_file"].is_string(), "a text");
    if (c.contains("peer_info")) expect(at + ".peer_info", c["peer_info"].is_object(), "an object");
    if (c.contains("cursors") && array_of_objects(c["cursors"], at + ".cursors"))
      for (std::size_t i = 0; i < c["cursors"].size(); ++i) {
        const json& k = c["cursors"][i];
        const std::string ck = at + ".cursors[" + std::to_string(i) + "]";
        if (k.contains("id")) expect(ck + ".id", k["id"].is_string(), "a text");
        for (const char* f : {"hotx", "hoty", "width", "height"}) integer(k, f, ck);
        boolean(k, "kept", ck);
      }
    if (c.contains("startup")) expect(at + ".startup", c["startup"].is_array(), "a list");
    if (c.contains("events") && array_of_objects(c["events"], at + ".events"))
      for (std::size_t i = 0; i < c["events"].size(); ++i) integer(c["events"][i], "at_ms", at + ".events[" + std::to_string(i) + "]");
    if (c.contains("keyboard_modes")) {
      const json& m = c["keyboard_modes"];
      bool ok = m.is_array() && std::all_of(m.begin(), m.end(), [](const json& v) { return v.is_string(); });
      expect(at + ".keyboard_modes", ok, "a list of texts");
    }
    for (const char* k : {"multi_ui", "screenshot_supported", "screenshot_empty_msg", "enable_trusted_devices"})
      boolean(c, k, at);
    if (c.contains("screenshot_msg")) expect(at + ".screenshot_msg", c["screenshot_msg"].is_string(), "a text");
    if (c.contains("quality_status"))
      expect(at + ".quality_status", c["quality_status"].is_object(), "an object");
    if (c.contains("alternative_codecs"))
      expect(at + ".alternative_codecs",
             c["alternative_codecs"].is_object() || c["alternative_codecs"].is_string(), "an object or a text");
  }
};

}  // namespace

std::string scenario_error(const json& scenario) {
  ScenarioCheck check;
  if (!check.expect("scenario", scenario.is_object(), "an object")) return check.error;
  if (scenario.contains("session")) check.session(scenario["session"]);
  // null stands for a key not given, as it always has.
  if (scenario.contains("calls") && !scenario["calls"].is_null())
    check.expect("calls", scenario["calls"].is_object(), "an object");
  if (scenario.contains("events") && !scenario["events"].is_null() && check.array_of_objects(scenario["events"], "events"))
    for (std::size_t i = 0; i < scenario["events"].size(); ++i)
      check.integer(scenario["events"][i], "at_ms", "events[" + std::to_string(i) + "]");
  check.boolean(scenario, "journal", "");
  return check.error;
}

int64_t session_port(const std::string& id) {
  auto s = find(id);
  return s ? s->port.load() : 0;
}

bool session_exists(const std::string& id) { return find(id) != nullptr; }

std::vector<std::shared_ptr<Session>> all_sessions() {
  std::lock_guard lock(g_sessions_mutex);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [id, s] : g_sessions) out.push_back(s);
  return out;
}

}  // namespace standin
