#include "Support/WindowManagerProcess.hpp"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Support/ChildProcess.hpp"

namespace velmora::testing {

namespace {

// True once a window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK).
bool managed(xcb_connection_t* c, xcb_window_t root, xcb_atom_t check) {
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool present = reply && xcb_get_property_value_length(reply) == 4;
  std::free(reply);
  return present;
}

}  // namespace

WindowManagerProcess::WindowManagerProcess(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
WindowManagerProcess::~WindowManagerProcess() = default;

std::unique_ptr<WindowManagerProcess> WindowManagerProcess::start(const std::string& display, std::string* error) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    if (error) *error = "cannot connect to " + display;
    return nullptr;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char* name = "_NET_SUPPORTING_WM_CHECK";
  auto* atomReply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t check = atomReply ? atomReply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(atomReply);
  // Told of every property change on the root window, so the wait below is for events.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);

  ChildProcess::Options options;
  options.arguments = {"openbox", "--sm-disable"};
  options.environment = {"DISPLAY=" + display};
  auto process = ChildProcess::start(options, error);
  if (!process) {
    xcb_disconnect(c);
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ready = managed(c, screen->root, check);
  while (!ready) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // The round trip above may have read the change's notice into xcb's queue, where the socket
    // no longer shows it: look again at once rather than wait on the socket.
    bool queued = false;
    while (auto* event = xcb_poll_for_queued_event(c)) {
      queued = true;
      std::free(event);
    }
    if (!queued) {
      pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    while (auto* event = xcb_poll_for_event(c)) std::free(event);
    ready = managed(c, screen->root, check);
  }
  if (ready) {
    const auto framingDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The announcement comes before the manager takes windows: wait until it frames one.
    const xcb_window_t probe = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 40, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &events);
    bool framed = false;
    // A map that comes while the manager still starts may go unseen: map again until it frames.
    while (!framed && std::chrono::steady_clock::now() < framingDeadline) {
      xcb_unmap_window(c, probe);
      xcb_map_window(c, probe);
      xcb_flush(c);
      const auto round =
          std::min(framingDeadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      while (!framed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(round - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left));
        while (auto* event = xcb_poll_for_event(c)) {
          if ((event->response_type & 0x7f) == XCB_REPARENT_NOTIFY) framed = true;
          std::free(event);
        }
      }
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    ready = framed;
  }
  xcb_disconnect(c);
  if (!ready) {
    if (error) *error = "openbox did not take " + display + " in time";
    return nullptr;
  }
  return std::unique_ptr<WindowManagerProcess>(new WindowManagerProcess(std::move(process)));
}

}  // namespace velmora::testing
