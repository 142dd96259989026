// Plays the window manager's part in the close smoke test: waits until a top-level window
// with the given title is mapped on the X display and sends it the close request
// (WM_PROTOCOLS / WM_DELETE_WINDOW), as a window manager does when its close button is
// pressed.
//
//   send_close_request TITLE SECONDS [PID]   exit 0 once the display has taken the request;
//                                            1 when no such window appeared within SECONDS,
//                                            or process PID ended before it did
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1024), nullptr), &std::free);
  if (!r) return {};
  int n = xcb_get_property_value_length(r.get());
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), n > 0 ? n : 0);
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_window_attributes_reply_t> r(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: send_close_request TITLE SECONDS [PID]\n");
    return 2;
  }
  std::string title = argv[1];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  const pid_t watched = argc == 4 ? static_cast<pid_t>(std::atoi(argv[3])) : 0;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "send_close_request: cannot connect to the X display\n");
    return 2;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), deleteWindow = atom(c, "WM_DELETE_WINDOW");
  xcb_atom_t netName = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  while (std::chrono::steady_clock::now() < deadline) {
    if (watched > 0 && kill(watched, 0) != 0) {
      std::fprintf(stderr, "send_close_request: process %d ended before a window \"%s\" appeared\n",
                   static_cast<int>(watched), title.c_str());
      xcb_disconnect(c);
      return 1;
    }
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
    if (tree) {
      xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k) {
        xcb_window_t w = children[k];
        if (!viewable(c, w)) continue;
        if (property(c, w, netName, utf8) != title && property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) != title)
          continue;
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = w;
        e.type = protocols;
        e.data.data32[0] = deleteWindow;
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        // A round trip before the disconnect: a loaded display server can notice the
        // closed connection first and drop the request still unread in it.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::fprintf(stderr, "send_close_request: sent to window 0x%x \"%s\"\n", w, title.c_str());
        xcb_disconnect(c);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "send_close_request: no window \"%s\" appeared\n", title.c_str());
  xcb_disconnect(c);
  return 1;
}
