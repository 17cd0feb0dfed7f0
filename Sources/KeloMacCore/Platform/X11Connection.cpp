/*
 * Opens a client connection to an X server, finds out which extensions it speaks, and answers
 * questions about its screen and monitors. The open step runs in a fixed order: SIGPIPE is dealt
 * with, the socket is connected, the screen is picked, and the extension versions are exchanged.
 * The results are kept in the shared Native state, which the accessors read without asking the
 * server again. Monitor and pixel queries do wait for the server, and a missing reply there can
 * mean either a refused request or a broken connection.
 */
#include "KeloMacCore/Platform/X11Connection.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <sys/socket.h>

#include <csignal>

#include <algorithm>
#include <mutex>
#include <optional>

#include "KeloMacCore/Platform/X11Native.hpp"

namespace velmora {

std::string_view toString(X11Error error) {
  switch (error) {
    case X11Error::unavailable: return "unavailable";
    case X11Error::extensionMissing: return "extension_missing";
    case X11Error::requestFailed: return "request_failed";
    case X11Error::invalidGeometry: return "invalid_geometry";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // warn about unhandled enumerators can point here when one is added.
  return "unknown";
}

namespace {

// xcb caches this answer for each connection and keeps ownership of it, so it must not be freed or
// put in an X11Reply. The first query for an extension may wait for the server.
bool present(xcb_connection_t* c, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
  return data && data->present;
}

// Extensions answer nothing useful until the client has announced the version it speaks.
void negotiate(X11Connection::Native& n) {
  auto* c = n.connection;
  if (present(c, &xcb_shm_id)) {
    X11Reply<xcb_shm_query_version_reply_t> reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    n.sharedMemory = reply != nullptr;
  }
  if (present(c, &xcb_randr_id)) {
    X11Reply<xcb_randr_query_version_reply_t> reply(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // The monitor requests arrived with RandR 1.5, so an answer of 1.4 leaves the flag false,
    // while 1.5 and 2.0 both set it.
    n.randr = reply && (reply->major_version > 1 || (reply->major_version == 1 && reply->minor_version >= 5));
  }
  if (present(c, &xcb_xfixes_id)) {
    X11Reply<xcb_xfixes_query_version_reply_t> reply(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    n.xfixes = reply && reply->major_version >= 2;
  }
  if (present(c, &xcb_test_id)) {
    X11Reply<xcb_test_get_version_reply_t> reply(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    n.xtest = reply != nullptr;
  }
  if (present(c, &xcb_damage_id)) {
    X11Reply<xcb_damage_query_version_reply_t> reply(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    n.damage = reply != nullptr;
    // The server assigns event numbers when it runs, so Damage events can be recognised only
    // relative to this base.
    if (n.damage) n.damageEventBase = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  }
}

// Costs one round trip. The name in the reply has no terminating zero, so its length must be
// passed along. Without a reply the result is an empty string.
std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
  X11Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace

namespace {

// xcb writes without MSG_NOSIGNAL, so a server that has gone would raise SIGPIPE and end the whole
// process; ignored, it becomes a connection error that ends only the session using it. A handler
// the application installed itself is left alone.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The signal disposition belongs to the whole process and is examined once, at the first open.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

}  // namespace

std::expected<std::shared_ptr<X11Connection>, X11Error> X11Connection::open(const std::string& display) {
  ignoreBrokenPipes();
  auto native = std::make_unique<Native>();
  int screenNumber = 0;
  {
    // xcb_connect reads the authority file name through libXau, which keeps it in a static buffer:
    // two threads opening displays at once write that buffer together.
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    native->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  }
  // xcb_connect reports failure through an error state on the object it returns, so a null check
  // alone would miss it.
  if (!native->connection || xcb_connection_has_error(native->connection)) return std::unexpected(X11Error::unavailable);
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(native->connection));
  // The screen number comes from the display name: ":0.1" gives 1, so the loop steps once. If the
  // server has fewer screens, the iterator runs out and the open fails instead of settling on
  // another screen.
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem || !roots.data) return std::unexpected(X11Error::unavailable);
  // Points into the setup data owned by the connection, so it is valid only as long as the
  // connection is.
  native->screen = roots.data;
  negotiate(*native);
  // A connection lost during negotiation yields null replies that look just like missing
  // extensions, hence the second check.
  if (xcb_connection_has_error(native->connection)) return std::unexpected(X11Error::unavailable);
  return std::shared_ptr<X11Connection>(new X11Connection(std::move(native)));
}

X11Connection::X11Connection(std::unique_ptr<Native> native) : native_(std::move(native)) {}
X11Connection::~X11Connection() = default;

// The size dates from the connection setup; xcb does not update it when the resolution changes
// later.
int X11Connection::screenWidth() const { return native_->screen->width_in_pixels; }
int X11Connection::screenHeight() const { return native_->screen->height_in_pixels; }
int X11Connection::rootDepth() const { return native_->screen->root_depth; }
bool X11Connection::hasSharedMemory() const { return native_->sharedMemory; }
bool X11Connection::hasRandR() const { return native_->randr; }
bool X11Connection::hasXFixes() const { return native_->xfixes; }
bool X11Connection::hasXTest() const { return native_->xtest; }
bool X11Connection::hasDamage() const { return native_->damage; }
bool X11Connection::failed() const { return xcb_connection_has_error(native_->connection) != 0; }

void X11Connection::interrupt() {
  // shutdown, not close: the descriptor stays xcb's until the connection is destroyed.
  ::shutdown(xcb_get_file_descriptor(native_->connection), SHUT_RDWR);
}

// The chosen monitor only moves to the front; its primary flag is not changed. If several are
// flagged, the first in the list wins.
void sortMonitors(std::vector<X11Monitor>& monitors) {
  auto main = std::find_if(monitors.begin(), monitors.end(), [](const X11Monitor& m) { return m.primary; });
  if (main == monitors.end()) {
    // No primary monitor set: the largest one holding the root origin plays the main display.
    const auto holdsOrigin = [](const X11Monitor& m) {
      // Right and bottom edges are exclusive: a monitor at x = -1920 with width 1920 ends at 0 and
      // does not hold the origin.
      return m.bounds.x <= 0 && m.bounds.y <= 0 && m.bounds.x + m.bounds.width > 0 && m.bounds.y + m.bounds.height > 0;
    };
    const auto area = [](const X11Monitor& m) { return static_cast<long>(m.bounds.width) * m.bounds.height; };
    for (auto it = monitors.begin(); it != monitors.end(); ++it) {
      if (!holdsOrigin(*it)) continue;
      // Equal areas, as with mirrored outputs, go to the lower id, so the choice does not depend
      // on the order of the list.
      if (main == monitors.end() || area(*it) > area(*main) || (area(*it) == area(*main) && it->id < main->id))
        main = it;
    }
  }
  // The id is copied because sorting moves the elements, after which the iterator would refer to
  // some other monitor.
  std::optional<std::uint32_t> mainID;
  if (main != monitors.end()) mainID = main->id;
  std::sort(monitors.begin(), monitors.end(), [&](const X11Monitor& a, const X11Monitor& b) {
    const bool aMain = mainID && a.id == *mainID;
    const bool bMain = mainID && b.id == *mainID;
    if (aMain != bMain) return aMain;
    return a.id < b.id;
  });
}

std::expected<std::vector<X11Monitor>, X11Error> X11Connection::monitors() const {
  auto* c = native_->connection;
  if (failed()) return std::unexpected(X11Error::unavailable);
  std::vector<X11Monitor> list;
  if (native_->randr) {
    X11Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, native_->screen->root, 1), nullptr));
    // A null reply alone does not tell a refusal from a lost connection, so the connection state
    // decides which error is returned.
    if (!reply) return std::unexpected(failed() ? X11Error::unavailable : X11Error::requestFailed);
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      list.push_back(X11Monitor{info->name, atomName(c, info->name), X11Rect{info->x, info->y, info->width, info->height},
                                info->primary != 0});
    }
  }
  // Also covers a server that has RandR but lists no active monitor, so a successful result holds
  // at least one entry.
  if (list.empty()) {
    // The root window's id stands in for the single monitor: never 0.
    list.push_back(X11Monitor{native_->screen->root, "screen", X11Rect{0, 0, screenWidth(), screenHeight()}, true});
  }
  sortMonitors(list);
  return list;
}

// A null reply stands for both a refused read and a broken connection, so a caller that gets false
// needs failed() to tell them apart.
bool X11Connection::canReadRoot() const {
  auto* c = native_->connection;
  if (failed()) return false;
  X11Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, native_->screen->root, 0, 0, 1, 1, ~0u), nullptr));
  return reply != nullptr;
}

}  // namespace velmora
