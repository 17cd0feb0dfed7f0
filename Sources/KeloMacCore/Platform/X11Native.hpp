#pragma once

// Internal to the platform layer's X11 sources: the xcb handles behind X11Connection.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

struct X11Connection::Native {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  bool sharedMemory = false;
  bool randr = false;
  bool xfixes = false;
  bool xtest = false;
  bool damage = false;
  std::uint8_t damageEventBase = 0;

  ~Native() {
    if (connection) xcb_disconnect(connection);
  }
};

// Owns one xcb reply or error and frees it with free().
struct X11Free {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using X11Reply = std::unique_ptr<T, X11Free>;

// A round trip that proves every earlier request has been handled.
inline bool x11Sync(xcb_connection_t* connection) {
  X11Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  return reply != nullptr;
}

}  // namespace velmora
