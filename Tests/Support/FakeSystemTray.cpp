/*
 * Stands in for a desktop panel on an X display, over an XCB connection of its own. start() takes
 * the tray selection with an unmapped window and then broadcasts that it did, so an instance
 * exists only once ownership is confirmed. Icons answer with client messages, which stay queued on
 * the connection until pump() moves their window ids into docked_. A test then passes such an id
 * to embed(), polls shown(), and uses click() to send pointer input through the X server.
 */
#include "Support/FakeSystemTray.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

namespace velmora::testing {

namespace {

constexpr std::uint32_t kRequestDock = 0;

// A round trip to the server. The 0 means "create it if missing", so asking for a name no client
// has used yet still yields an atom; a missing reply yields XCB_ATOM_NONE. XCB replies are
// malloc'd and belong to the caller, hence the free.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return value;
}

}  // namespace

struct FakeSystemTray::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t opcode = XCB_ATOM_NONE;
  // Disconnecting also makes the server destroy the windows created here and drop the selection,
  // so no other teardown is needed.
  ~Impl() {
    if (connection) xcb_disconnect(connection);
  }
};

FakeSystemTray::FakeSystemTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeSystemTray::~FakeSystemTray() = default;

std::unique_ptr<FakeSystemTray> FakeSystemTray::start(const std::string& display, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, so the error has to be asked for; the early
  // return still releases that object through ~Impl.
  if (xcb_connection_has_error(impl->connection)) {
    if (error) *error = "cannot connect to " + display;
    return nullptr;
  }
  xcb_connection_t* c = impl->connection;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  impl->window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, impl->window, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S0");
  impl->opcode = atom(c, "_NET_SYSTEM_TRAY_OPCODE");
  xcb_set_selection_owner(c, impl->window, selection, XCB_CURRENT_TIME);
  // Taking the selection has no reply of its own, so the owner is read back. The round trip also
  // pushes the queued requests to the server.
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool owned = owner && owner->owner == impl->window;
  std::free(owner);
  if (!owned) {
    if (error) *error = "another tray holds the selection";
    return nullptr;
  }
  // The announcement clients watch the root window for.
  xcb_client_message_event_t manager{};
  manager.response_type = XCB_CLIENT_MESSAGE;
  manager.format = 32;
  manager.window = screen->root;
  manager.type = atom(c, "MANAGER");
  manager.data.data32[0] = XCB_CURRENT_TIME;
  manager.data.data32[1] = selection;
  manager.data.data32[2] = impl->window;
  // Goes to the clients that selected StructureNotify on the root window. No reply is awaited
  // after it, so without the flush it could sit in the output buffer.
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
  xcb_flush(c);
  return std::unique_ptr<FakeSystemTray>(new FakeSystemTray(std::move(impl)));
}

void FakeSystemTray::pump() {
  while (auto* event = xcb_poll_for_event(impl_->connection)) {
    // SendEvent sets the top bit of the type, so a client message (33) arrives as 161; 161 & 0x7f
    // is 33 again.
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == impl_->opcode && message->data.data32[1] == kRequestDock)
        docked_.push_back(message->data.data32[2]);
    }
    std::free(event);
  }
}

bool FakeSystemTray::embed(std::uint32_t window, int x, int y, int size) {
  xcb_connection_t* c = impl_->connection;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t slot = xcb_generate_id(c);
  // The values must follow the order of the mask bits: the background pixel, then
  // override-redirect, which keeps a window manager from placing or decorating the slot.
  const std::uint32_t slotValues[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, slot, screen->root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, slotValues);
  xcb_map_window(c, slot);
  // Only the reparenting is checked. An error from the later resize or map arrives as an ordinary
  // event, which pump() frees and ignores.
  xcb_void_cookie_t reparent = xcb_reparent_window_checked(c, window, slot, 0, 0);
  const std::uint32_t sides[] = {static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size)};
  xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, sides);
  xcb_map_window(c, window);
  xcb_generic_error_t* error = xcb_request_check(c, reparent);
  std::free(error);
  return error == nullptr;
}

bool FakeSystemTray::shown(std::uint32_t window) {
  xcb_connection_t* c = impl_->connection;
  // Viewable means the window and all its ancestors are mapped, so the slot counts too. A window
  // that is gone gives no reply and reads as not shown.
  auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attributes);
  return viewable;
}

void FakeSystemTray::click(int x, int y, std::uint8_t button) {
  xcb_connection_t* c = impl_->connection;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The button events carry no position, so the pointer has to move first; detail 0 makes the
  // coordinates absolute.
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
}

}  // namespace velmora::testing
