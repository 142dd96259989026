// Feeds the input to a running synthetic session: as a mouse and a pointer message, as
// key names and typed text, and its first bytes as display indexes (any 64-bit value,
// negative ones made unsigned) and as a display list. Nothing may crash; every record
// is the core's to free.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <standin/control.hpp>

#include "korvane_bridge.h"

namespace {

bool discard(int64_t, kv_cobject*) { return true; }

wire_uint_8_list* bytes(const uint8_t* p, std::size_t n) {
  auto* l = new_uint_8_list_0(static_cast<int32_t>(n));
  if (n) std::memcpy(l->ptr, p, n);
  return l;
}
wire_uint_8_list* text(const std::string& s) {
  return bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
wire_uint_8_list* session() {
  static const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return bytes(id, 16);
}

std::string g_home;

void setup() {
  // The stand-in reads the local configuration: a home of its own, removed at exit.
  char dir[] = "/tmp/fuzz_standin_XXXXXX";
  if (mkdtemp(dir)) {
    g_home = dir;
    setenv("HOME", dir, 1);
    std::atexit([] { std::filesystem::remove_all(g_home); });
  }
  store_ui_post_cobject(&discard);
  standin::scenario({{"journal", false},
                     {"session", {{"displays", {{{"width", 4}, {"height", 4}}, {{"width", 2}, {"height", 2}}}},
                                  {"fps", 0}}}});
  standin::manual_clock();
  free_WireSyncReturn(wire_session_add_sync(session(), text("peer"), false, false, false, false, false, text(""),
                                            false, text(""), false, nullptr));
  wire_session_start(1, session(), text("peer"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  uint64_t index = 0;
  std::memcpy(&index, data, size < 8 ? size : 8);
  wire_session_send_mouse(2, session(), bytes(data, size));
  wire_session_send_pointer(2, session(), bytes(data, size));
  wire_session_input_key(2, session(), bytes(data, size), true, false, false, false, false, false);
  wire_session_input_string(2, session(), bytes(data, size));
  wire_session_refresh(2, session(), static_cast<uintptr_t>(index));
  wire_session_set_size(2, session(), static_cast<uintptr_t>(index), static_cast<uintptr_t>(index >> 8), 4);
  wire_session_change_resolution(2, session(), static_cast<int32_t>(index), static_cast<int32_t>(index >> 16) % 64,
                                 static_cast<int32_t>(index >> 32) % 64);
  auto* list = new_int_32_list_0(static_cast<int32_t>(size / 4));
  if (size >= 4) std::memcpy(list->ptr, data, size / 4 * 4);
  wire_session_switch_display(2, true, session(), list);
  free_WireSyncReturn(wire_session_get_rgba_size(session(), static_cast<uintptr_t>(index)));
  free_WireSyncReturn(wire_session_next_rgba(session(), static_cast<uintptr_t>(index)));
  free_WireSyncReturn(wire_session_next_rgba(session(), 0));
  return 0;
}
