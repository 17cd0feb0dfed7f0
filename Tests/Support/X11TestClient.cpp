/*
 * Drives an X server over one xcb connection: it paints the root window, sets up RandR monitors
 * and screen sizes, records input sent to a window of its own, and queries windows, pointer and
 * held keys. Drawing and other one-way requests end in a round trip, so the server has processed
 * them when the method returns. Input takes another path: pump() drains the event queue into
 * events_, translating key presses through a keyboard map cached in Impl, and waitUntil() repeats
 * that until a condition holds. Recording needs openRecordingWindow() first, since that window is
 * what selects the input events.
 */
#include "Support/X11TestClient.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <cstring>
#include <thread>

namespace velmora::testing {

// Owns the connection. `screen` points into setup data that belongs to the connection, so it must
// not be used after the disconnect in the destructor.
struct X11TestClient::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  xcb_window_t window = 0;
  // Core keyboard map, refreshed on every MappingNotify so remapped keys read as they were typed.
  std::uint8_t minKeycode = 8;
  // Zero means no map has been loaded yet; textOf() then yields no text.
  std::uint8_t perKeycode = 0;
  std::vector<xcb_keysym_t> keysyms;
  int screenWidthNow = 0;  // as this client last set it
  int screenHeightNow = 0;

  ~Impl() {
    if (connection) xcb_disconnect(connection);
  }

  // The server handles one client's requests in order, so once the reply to this cheap query
  // arrives, everything sent before it has been processed. The reply itself is of no interest and
  // is freed at once; free accepts the null of a failed query.
  void sync() { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
};

std::unique_ptr<X11TestClient> X11TestClient::connect(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect reports failure through the connection's error state, not by null. Returning here
  // destroys `impl`, which disconnects; xcb asks for that even on a failed connection.
  if (!impl->connection || xcb_connection_has_error(impl->connection)) return nullptr;
  // Takes the first screen the server lists.
  impl->screen = xcb_setup_roots_iterator(xcb_get_setup(impl->connection)).data;
  impl->screenWidthNow = impl->screen->width_in_pixels;
  impl->screenHeightNow = impl->screen->height_in_pixels;
  impl->gc = xcb_generate_id(impl->connection);
  xcb_create_gc(impl->connection, impl->gc, impl->screen->root, 0, nullptr);
  // RandR expects a client to announce the version it speaks before using the extension; the
  // monitor requests below need 1.5 or later. The answer is not examined.
  std::free(xcb_randr_query_version_reply(impl->connection, xcb_randr_query_version(impl->connection, 1, 6), nullptr));
  auto client = std::unique_ptr<X11TestClient>(new X11TestClient(std::move(impl)));
  // Loaded up front so that the first recorded key press can already be translated, without
  // waiting for a MappingNotify.
  client->refreshKeyboardMap();
  return client;
}

X11TestClient::X11TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, not in the header, because destroying the unique_ptr needs the complete Impl
// type.
X11TestClient::~X11TestClient() = default;

// The size announced when the client connected. The setup data is not updated by resizeScreen(),
// which keeps its own record in screenWidthNow and screenHeightNow.
int X11TestClient::screenWidth() const { return impl_->screen->width_in_pixels; }
int X11TestClient::screenHeight() const { return impl_->screen->height_in_pixels; }

void X11TestClient::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  const std::uint32_t value = rgb;
  // The colour goes to the server unconverted as a pixel value, so 0xRRGGBB relies on a root
  // visual with that layout. Coordinates and sizes are narrowed to the protocol's 16 bits.
  xcb_change_gc(impl_->connection, impl_->gc, XCB_GC_FOREGROUND, &value);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(impl_->connection, impl_->screen->root, impl_->gc, 1, &rect);
  impl_->sync();
}

void X11TestClient::fillQuadrants(int x, int y, int width, int height, const std::uint32_t (&colours)[4]) {
  // Halves round down and the right and bottom parts take the remainder, so odd sizes leave no
  // gap: a width of 5 splits into 2 and 3.
  const int halfW = width / 2;
  const int halfH = height / 2;
  fill(x, y, halfW, halfH, colours[0]);
  fill(x + halfW, y, width - halfW, halfH, colours[1]);
  fill(x, y + halfH, halfW, height - halfH, colours[2]);
  fill(x + halfW, y + halfH, width - halfW, height - halfH, colours[3]);
}

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
  // The 0 is only_if_exists: an unknown name is created instead of reported as missing.
  // XCB_ATOM_NONE therefore means that the request failed.
  auto* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

bool X11TestClient::defineMonitor(const std::string& name, int x, int y, int width, int height, bool primary) {
  xcb_randr_monitor_info_t info{};
  info.name = internAtom(impl_->connection, name);
  info.primary = primary ? 1 : 0;
  info.automatic = 0;
  // No outputs are attached, so no output list follows the structure in the request.
  info.nOutput = 0;
  info.x = static_cast<std::int16_t>(x);
  info.y = static_cast<std::int16_t>(y);
  info.width = static_cast<std::uint16_t>(width);
  info.height = static_cast<std::uint16_t>(height);
  // A quarter of a millimetre per pixel, about 102 dpi: 1920 pixels give 480 mm.
  info.width_in_millimeters = static_cast<std::uint32_t>(width / 4);
  info.height_in_millimeters = static_cast<std::uint32_t>(height / 4);
  // Sent by hand: libxcb's generated SetMonitor leaves its trailing padding length uninitialised.
  struct {
    std::uint8_t major = 0;
    std::uint8_t minor = XCB_RANDR_SET_MONITOR;
    std::uint16_t length = 0;
    xcb_window_t window = 0;
  } header;
  header.window = impl_->screen->root;
  // xcb_send_request may use the two entries before the vector it is given, so the data starts at
  // parts[2] and `parts + 2` is passed. Header (8 bytes) and info (24 bytes) make 32, already a
  // multiple of 4, so no padding part is needed. xcb fills in the major opcode and the length.
  iovec parts[4] = {};
  parts[2] = {&header, sizeof header};
  parts[3] = {&info, sizeof info};
  xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  // Checked, so that a server error comes back through xcb_request_check below and not as an entry
  // in the event queue that pump() reads.
  const xcb_void_cookie_t cookie{xcb_send_request(impl_->connection, XCB_REQUEST_CHECKED, parts + 2, &request)};
  xcb_generic_error_t* error = xcb_request_check(impl_->connection, cookie);
  const bool ok = error == nullptr;
  std::free(error);
  return ok;
}

void X11TestClient::deleteMonitor(const std::string& name) {
  xcb_randr_delete_monitor(impl_->connection, impl_->screen->root, internAtom(impl_->connection, name));
  impl_->sync();
}

// Works on the first CRTC and the first output only. It finds or creates a mode of the wanted
// size, then changes CRTC and screen in an order that depends on the direction of the change. The
// remembered size is updated only after both steps succeed.
bool X11TestClient::resizeScreen(int width, int height) {
  auto* c = impl_->connection;
  const xcb_window_t root = impl_->screen->root;
  const auto check = [c](xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    std::free(error);
    return error == nullptr;
  };
  std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&std::free)> resources(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr),
      &std::free);
  if (!resources || resources->num_crtcs < 1 || resources->num_outputs < 1) return false;
  const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources.get())[0];
  xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];

  xcb_randr_mode_t mode = 0;
  const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.get()); ++i)
    if (modes[i].width == width && modes[i].height == height) mode = modes[i].id;
  if (!mode) {
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    xcb_randr_mode_info_t info{};
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    // Totals equal to the visible size mean no blanking, so the clock is simply pixels times 60
    // for a 60 Hz mode: 1920 x 1080 x 60 = 124416000.
    info.htotal = static_cast<std::uint16_t>(width);
    info.vtotal = static_cast<std::uint16_t>(height);
    info.dot_clock = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 60;
    info.name_len = static_cast<std::uint16_t>(name.size());
    std::unique_ptr<xcb_randr_create_mode_reply_t, decltype(&std::free)> created(
        xcb_randr_create_mode_reply(
            c, xcb_randr_create_mode(c, root, info, static_cast<std::uint32_t>(name.size()), name.data()), nullptr),
        &std::free);
    // A new mode belongs to no output; the CRTC can use it with this output only once it has been
    // added there.
    if (!created || !check(xcb_randr_add_output_mode_checked(c, output, created->mode))) return false;
    mode = created->mode;
  }

  // The output must fit the screen at every step: a larger screen comes first, a smaller one last.
  const bool growing = width > impl_->screenWidthNow || height > impl_->screenHeightNow;
  const auto setScreen = [&] {
    return check(xcb_randr_set_screen_size_checked(c, root, static_cast<std::uint16_t>(width),
                                                   static_cast<std::uint16_t>(height),
                                                   static_cast<std::uint32_t>(width / 4),
                                                   static_cast<std::uint32_t>(height / 4)));
  };
  if (growing && !setScreen()) return false;
  std::unique_ptr<xcb_randr_set_crtc_config_reply_t, decltype(&std::free)> configured(
      xcb_randr_set_crtc_config_reply(
          c,
          xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, mode,
                                    XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
          nullptr),
      &std::free);
  // A reply alone is not success: the server can answer and still decline, for instance over an
  // outdated timestamp, and says so in the status.
  if (!configured || configured->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
  if (!growing && !setScreen()) return false;
  impl_->screenWidthNow = width;
  impl_->screenHeightNow = height;
  impl_->sync();
  return true;
}

bool X11TestClient::openRecordingWindow(int x, int y, int width, int height) {
  auto* c = impl_->connection;
  impl_->window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  // The values must follow the order of the mask bits, lowest first: background,
  // override-redirect, event mask. Override-redirect keeps a window manager from framing or moving
  // the window; structure events are selected for the MapNotify awaited below.
  const std::uint32_t values[] = {
      impl_->screen->white_pixel, 1u,
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
          XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, impl_->window, impl_->screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    impl_->screen->root_visual, mask, values);
  xcb_map_window(c, impl_->window);
  xcb_flush(c);
  bool mapped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server refuses focus to a window that is not viewable, so mapping has to be confirmed
  // first. Events read in this loop are dropped, not recorded.
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
    std::free(event);
  }
  if (!mapped) return false;
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT, impl_->window, XCB_CURRENT_TIME));
  const bool focused = error == nullptr;
  std::free(error);
  return focused;
}

void X11TestClient::refreshKeyboardMap() {
  const xcb_setup_t* setup = xcb_get_setup(impl_->connection);
  impl_->minKeycode = setup->min_keycode;
  // Keycodes lie between 8 and 255, so the count is at most 248 and fits in 8 bits.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* reply = xcb_get_keyboard_mapping_reply(
      impl_->connection, xcb_get_keyboard_mapping(impl_->connection, setup->min_keycode, count), nullptr);
  // On failure the previous table stays in use.
  if (!reply) return;
  impl_->perKeycode = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  impl_->keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
}

std::string X11TestClient::textOf(std::uint8_t keycode, std::uint16_t state) const {
  if (keycode < impl_->minKeycode || impl_->perKeycode == 0) return {};
  // The table is flat, perKeycode entries per key, with the plain symbol first and the shifted one
  // second. With minKeycode 8 and 7 entries per key, keycode 38 starts at 30 x 7 = 210 and its
  // shifted symbol is at 211.
  const std::size_t base = static_cast<std::size_t>(keycode - impl_->minKeycode) * impl_->perKeycode;
  if (base + 1 >= impl_->keysyms.size()) return {};
  xcb_keysym_t sym = impl_->keysyms[base];
  // Shift is the only modifier considered. A key without a shifted symbol keeps its plain one.
  if ((state & XCB_MOD_MASK_SHIFT) && impl_->perKeycode > 1 && impl_->keysyms[base + 1] != 0)
    sym = impl_->keysyms[base + 1];
  char buffer[16] = {};
  const int length = xkb_keysym_to_utf8(sym, buffer, sizeof buffer);
  // The returned length counts the terminating NUL, so "a" gives 2 and one byte is kept. Zero (no
  // character) and -1 (buffer too small) both end as an empty string.
  return length > 1 ? std::string(buffer, static_cast<std::size_t>(length - 1)) : std::string();
}

void X11TestClient::pump() {
  auto* c = impl_->connection;
  // Polling does not send buffered requests, so they are flushed first.
  xcb_flush(c);
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    const std::uint8_t type = event->response_type & 0x7F;
    X11RecordedEvent recorded;
    bool keep = true;
    switch (type) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        // Press and release events share one layout, so the press type serves both; the same goes
        // for the buttons below.
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        recorded.kind = type == XCB_KEY_PRESS ? X11RecordedEvent::Kind::keyPress : X11RecordedEvent::Kind::keyRelease;
        recorded.detail = key->detail;
        recorded.x = key->root_x;
        recorded.y = key->root_y;
        recorded.state = key->state;
        if (type == XCB_KEY_PRESS) recorded.text = textOf(key->detail, key->state);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
        recorded.kind =
            type == XCB_BUTTON_PRESS ? X11RecordedEvent::Kind::buttonPress : X11RecordedEvent::Kind::buttonRelease;
        recorded.detail = button->detail;
        recorded.x = button->root_x;
        recorded.y = button->root_y;
        recorded.state = button->state;
        break;
      }
      case XCB_MOTION_NOTIFY: {
        auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        recorded.kind = X11RecordedEvent::Kind::motion;
        recorded.x = motion->root_x;
        recorded.y = motion->root_y;
        recorded.state = motion->state;
        break;
      }
      case XCB_MAPPING_NOTIFY:
        // Done in queue order: presses read before this notice were translated with the old map,
        // later ones use the new.
        refreshKeyboardMap();
        keep = false;
        break;
      default:
        keep = false;
    }
    if (keep) events_.push_back(std::move(recorded));
    std::free(event);
  }
}

bool X11TestClient::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    // Tested after each pump and before the deadline check, so the predicate runs at least once
    // even with a zero timeout, and input that arrived during the last sleep still counts.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string X11TestClient::typedText() const {
  std::string text;
  for (const auto& event : events_)
    if (event.kind == X11RecordedEvent::Kind::keyPress) text += event.text;
  return text;
}

void X11TestClient::warpPointer(int x, int y) {
  // With no source window the move is unconditional, and naming the root as destination makes x
  // and y absolute.
  xcb_warp_pointer(impl_->connection, XCB_NONE, impl_->screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                   static_cast<std::int16_t>(y));
  impl_->sync();
}

void X11TestClient::requestClose(std::uint32_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = internAtom(impl_->connection, "WM_PROTOCOLS");
  message.data.data32[0] = internAtom(impl_->connection, "WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the message to the client that created the
  // window. The sync below confirms only that the server handled it; the application may react
  // later, so tests have to wait for the effect.
  xcb_send_event(impl_->connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  impl_->sync();
}

bool X11TestClient::reparented(std::uint32_t window) {
  auto* tree = xcb_query_tree_reply(impl_->connection, xcb_query_tree(impl_->connection, window), nullptr);
  // A window that cannot be queried, such as one already destroyed, counts as not reparented.
  if (!tree) return false;
  const bool framed = tree->parent != impl_->screen->root;
  std::free(tree);
  return framed;
}

namespace {

// The window's ancestor among the root's children: its frame under a window manager, else itself.
xcb_window_t topOf(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
  // Climbs one parent per round trip and gives up after 16 levels. A parent of none means the
  // given window is a root itself, which has no ancestor to report.
  for (int depth = 0; depth < 16; ++depth) {
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    if (!tree) return XCB_WINDOW_NONE;
    const xcb_window_t parent = tree->parent;
    std::free(tree);
    if (parent == root) return window;
    if (parent == XCB_WINDOW_NONE) return XCB_WINDOW_NONE;
    window = parent;
  }
  return XCB_WINDOW_NONE;
}

}  // namespace

int X11TestClient::stackingIndex(std::uint32_t window) {
  xcb_connection_t* c = impl_->connection;
  const xcb_window_t top = topOf(c, impl_->screen->root, window);
  if (top == XCB_WINDOW_NONE) return -1;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, impl_->screen->root), nullptr);
  if (!tree) return -1;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  // Children are listed bottom to top, so the position is the stacking index. It stays -1 if the
  // window left the root between the two queries.
  int index = -1;
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
    if (children[i] == top) index = i;
  std::free(tree);
  return index;
}

std::optional<X11TestClient::Rect> X11TestClient::outerRect(std::uint32_t window) {
  xcb_connection_t* c = impl_->connection;
  const xcb_window_t top = topOf(c, impl_->screen->root, window);
  if (top == XCB_WINDOW_NONE) return std::nullopt;
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr);
  if (!geometry) return std::nullopt;
  // The border, if any, is part of what the user sees.
  const Rect rect{geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                  geometry->height + 2 * geometry->border_width};
  std::free(geometry);
  return rect;
}

X11TestClient::Pointer X11TestClient::pointer() {
  auto* reply = xcb_query_pointer_reply(impl_->connection,
                                        xcb_query_pointer(impl_->connection, impl_->screen->root), nullptr);
  // A failed query returns this default: position 0, 0 and nothing held.
  Pointer pointer;
  if (reply) {
    pointer = Pointer{reply->root_x, reply->root_y, reply->mask};
    std::free(reply);
  }
  return pointer;
}

int X11TestClient::keysDown() {
  auto* reply = xcb_query_keymap_reply(impl_->connection, xcb_query_keymap(impl_->connection), nullptr);
  int down = 0;
  if (reply) {
    // The key map is a bit vector with one bit per keycode, so the set bits are the keys held.
    for (std::uint8_t byte : reply->keys) down += __builtin_popcount(byte);
    std::free(reply);
  }
  return down;
}

int X11TestClient::buttonsDown() {
  const std::uint16_t mask = pointer().mask;
  // The pointer mask also carries modifiers such as Shift; keeping only the five button bits stops
  // those from being counted.
  return __builtin_popcount(mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 |
                                    XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5));
}

}  // namespace velmora::testing
