// The synthetic peer session's state, shared by its lifecycle and frames (session.cpp),
// its view settings (session_view.cpp) and its input (session_input.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.hpp"

namespace standin {

using SessionClock = std::chrono::steady_clock;

struct FrameBuf {
  uint8_t* region = nullptr;
  std::size_t region_size = 0;
  uint8_t* data = nullptr;
  std::size_t size = 0;

  static FrameBuf make(std::size_t size);
  void release();
};

// What a frame drew besides the gradient: the pointer and the last input's number.
struct Drawn {
  int pointer_x = -1, pointer_y = -1;
  uint64_t input_seq = 0;
};

struct Display {
  int index = 0;
  int x = 0, y = 0;  // origin in the peer's coordinate space (side by side unless placed)
  bool placed = false;  // the scenario gave the origin
  int width = 0, height = 0;
  bool cursor_embedded = false;
  int original_width = -1, original_height = -1;  // -1: the current size
  json resolutions = json::array();  // [{"width", "height"}] the display offers
  FrameBuf current;
  bool in_flight = false;
  uint64_t sum = 0;
  int64_t sent = 0;
  SessionClock::time_point due{};
  std::vector<FrameBuf> retired;
  // Held around every texture write and every registration, so a registration returns
  // only once no write with the old pointer is running.
  std::mutex texture_mutex;
  std::atomic<uint64_t> pixelbuffer_ptr{0};
  uint64_t gpu_ptr = 0;
  // Streams the session had opened when each pointer was registered: one registered
  // before the current stream began belongs to a window the session has left.
  uint64_t pixelbuffer_streams = 0, gpu_streams = 0;
  bool texture_announced = false;  // EventToUI_Texture sent since the last frame notice
  std::vector<uint8_t> rgba;       // the texture picture, worker only
  int rgba_width = 0, rgba_height = 0;  // its size, which a resolution change does not touch
  Drawn drawn;  // as of the last frame, so that its screenshot is that frame
  uint8_t red = 0;  // the red channel of the buffer's gradient, which fast mode keeps
};

// When an input call came, and when a frame was made with the number of the last input it
// drew, on the steady clock's real time (never the manual one): the latency benchmark's
// hops. Bounded, oldest dropped first.
struct FrameLog {
  static constexpr std::size_t kMax = 8192;
  std::deque<std::pair<uint64_t, int64_t>> inputs;                // seq, ns
  struct Frame {
    int display;
    int64_t number;
    uint64_t input_seq;
    int64_t ns;
  };
  std::deque<Frame> frames;
};
int64_t steady_ns();

// A display's picture in RGBA, rows top to bottom.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// A camera that switches to another size after some frames, without new peer information.
struct CameraStream {
  int64_t resize_after = -1;  // frames of each camera at the announced size; -1: always
  int width = 0, height = 0;
};

struct Session {
  std::string id;
  std::string peer_id;
  std::string owner;   // session id of the connection an attached window shares
  json add_args;       // the arguments of its add call
  std::atomic<int64_t> port{0};  // 0 until started
  uint64_t streams = 0;          // session_start calls that gave it a stream
  bool strict = true;
  bool texture_mode = false;  // local option "use-texture-render" at the start
  double fps = 30;
  int64_t frames = 0;  // per display, 0 = no limit
  json peer_info;
  json cursors;
  json startup;         // events sent after "peer_info" at every (re)connection
  std::string connect_file;  // when set, the first start-up waits until this file exists
  json all_displays;
  json events;  // scheduled items, sorted by "at_ms"
  std::size_t next_event = 0;
  SessionClock::time_point started{};
  std::map<std::string, json> kept_cursors;  // id -> CursorShape answer
  std::map<int, std::unique_ptr<Display>> displays;
  std::set<int> shown;  // displays that get frames
  std::optional<std::string> conn_token;
  int64_t connection = 0;  // connection number, new at every (re)connection
  bool reconnect = false;  // the worker sends the start-up items again
  bool resend_init = false;
  // Settings the UI reads back, by name; per-peer options live with the peer.
  json settings = json::object();
  // A view-camera session: its displays are the peer's cameras (session_camera.cpp).
  std::optional<CameraStream> camera;
  json input = json::array();  // input journal, in call order
  // Input calls so far; each frame made after one carries the number of the last in its
  // bottom-left pixel (blue, green, red: bits 0-7, 8-15, 16-23), so the UI can tell
  // which input a frame drew.
  uint64_t input_seq = 0;
  int pointer_x = -1, pointer_y = -1;  // last pointer position, peer coordinates
  FrameLog log;
  std::optional<Picture> screenshot;    // taken, not yet saved, copied or dropped
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable pass_cv;
  bool stop = false;
  bool wake = false;
  bool exited = false;
  uint64_t pass_epoch = 0;
  std::thread worker;
};

// The scenario's "session" value at `key`, or `fallback`.
inline json session_value(const char* key, json fallback) {
  json cfg = scenario_get("session");
  return cfg.is_object() && cfg.contains(key) ? cfg[key] : fallback;
}

// The session named by the call's "sessionId"; nullptr (and the counter
// "unknown_session_calls") when there is none: such calls are ignored.
std::shared_ptr<Session> session_of(const json& args);
// Posts a JSON event on the session's stream (without its lock held).
bool post_event(Session& s, const json& event);
// Wakes the session's worker.
void wake(Session& s);
// Display by index; nullptr when the peer has none such.
Display* display_of(Session& s, uint64_t display);

// Per-peer text options (session_peer_option, main_set_peer_option and the dedicated
// session setters) and the UI's per-peer texts (session_set_vantile_option), kept in a
// record file per peer in the store's folder, so they outlive a restart.
std::optional<std::string> peer_option(const std::string& peer, const std::string& name);
void set_peer_option(const std::string& peer, const std::string& name, const std::string& value);
std::optional<std::string> peer_vantile_option(const std::string& peer, const std::string& name);
void set_peer_vantile_option(const std::string& peer, const std::string& name, const std::string& value);

// A session setting named by its display-option key ("view_style", "trackpad-speed", ...):
// the session's own value, else the peer's stored option, else the default for new
// sessions (main_set_user_default_option); an empty text counts as unset, and a number
// that does not parse as unset. Null when unset everywhere. Called with the session's lock.
enum class SettingKind { Text, Number };
json display_setting(Session& s, const std::string& key, SettingKind kind);
// Sets the session's value and stores it with the peer. Called with the session's lock.
void set_display_setting(Session& s, const std::string& key, const json& value);
// Behaviours over display_setting: the getter answers it; the setter takes the argument
// `arg` when it is one of `allowed` (any when empty) and ignores anything else.
Behaviour setting_getter(const char* key, SettingKind kind = SettingKind::Text);
Behaviour setting_setter(const char* key, const char* arg, std::vector<json> allowed = {});

// The display's last picture (the one of its last frame, with the pointer where it is
// now). Called with the session's lock.
Picture last_picture(const Session& s, const Display& d);
// The picture as a PNG file at `path`; the empty text, or the system's error text.
std::string write_png(const std::string& path, const Picture& p);

// Every session that was added or started and not closed.
std::vector<std::shared_ptr<Session>> all_sessions();

// Makes `s` a view-camera session: the scenario's "session"."camera" {"displays":
// [{"width", "height"}], "resize": {"after", "width", "height"}} (one 320 x 240 camera
// without it) replaces its displays.
void make_camera(Session& s);
// Width and height of a camera's frame number `frame`.
std::pair<int, int> camera_frame_size(const Session& s, const Display& d, int64_t frame);
// A camera's picture of frame `frame` at width x height, BGRA (or RGBA).
void draw_camera(const Display& d, int64_t frame, int width, int height, uint8_t* pixels, bool rgba = false);
// The camera's last frame as a picture (the screenshot of a camera session).
Picture camera_picture(const Session& s, const Display& d);

void install_view_behaviours();
void install_input_behaviours();
void peers_reset();

}  // namespace standin
