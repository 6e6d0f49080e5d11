// A test program with one top-level X window: `x_test_window <title> [--no-pid]
// [--unmapped] [--log-keys]`. Prints the window id in decimal on standard output once the
// window exists, then runs until standard input closes. With --no-pid it leaves _NET_WM_PID
// unset, as many X programs do. With --log-keys the window takes the input focus once it is
// mapped (there may be no window manager to give it), prints its id only then, and prints
// "press <keycode>" for each key press it receives; should the focus leave it, it prints
// "focus lost" and takes the focus back.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string title = argv[1];
  bool set_pid = true, mapped = true, log_keys = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-pid") == 0) set_pid = false;
    if (std::strcmp(argv[i], "--unmapped") == 0) mapped = false;
    if (std::strcmp(argv[i], "--log-keys") == 0) log_keys = true;
  }
  if (log_keys && !mapped) return 2;
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t events = log_keys ? XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                         XCB_EVENT_MASK_FOCUS_CHANGE
                                   : 0;
  const uint32_t values[] = {screen->white_pixel, events};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 120, 80, 1,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"),
                      8, static_cast<uint32_t>(title.size()), title.data());
  if (set_pid) {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
  }
  if (mapped) xcb_map_window(c, w);
  xcb_flush(c);
  if (log_keys) {
    // The focus can only go to a viewable window: wait for the map first.
    for (;;) {
      xcb_generic_event_t* e = xcb_wait_for_event(c);
      if (!e) return 1;
      const bool shown = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(e);
      if (shown) break;
    }
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip
  }
  std::printf("%u\n", w);
  std::fflush(stdout);

  pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) break;
    if (fds[0].revents) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      const uint8_t type = e->response_type & 0x7f;
      if (log_keys && type == XCB_KEY_PRESS) {
        std::printf("press %u\n", reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
        std::fflush(stdout);
      } else if (log_keys && type == XCB_FOCUS_OUT &&
                 reinterpret_cast<xcb_focus_out_event_t*>(e)->mode == XCB_NOTIFY_MODE_NORMAL) {
        std::printf("focus lost\n");
        std::fflush(stdout);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
        xcb_flush(c);
      }
      std::free(e);
    }
    if (xcb_connection_has_error(c)) break;
  }
  xcb_disconnect(c);
  return 0;
}
