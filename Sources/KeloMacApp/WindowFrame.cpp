/*
 * Asks the X server how far the window manager's frame reaches beyond a window on each side. It
 * climbs from the client window to the root's child that contains it, then compares the two
 * rectangles in root coordinates. A failed query or an inconsistent reading gives no value, which
 * callers must keep apart from zero margins.
 */
#include "KeloMacApp/WindowFrame.hpp"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace velmora {

namespace {

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// XCB allocates replies with malloc and leaves them to the caller, so free is the deleter; a null
// reply passes through for the caller to test.
template <typename Reply>
Owned<Reply> own(Reply* reply) {
  return Owned<Reply>(reply, &std::free);
}

}  // namespace

std::optional<QMargins> WindowFrame::margins(const QWidget& window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // internalWinId is used because winId would create the native window as a side effect.
  if (!x11 || !x11->connection() || !window.isWindow() || !window.internalWinId()) return std::nullopt;
  xcb_connection_t* c = x11->connection();
  const auto client = static_cast<xcb_window_t>(window.internalWinId());

  // The frame is the window's ancestor among the root's children; the window itself when unframed.
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t frame = client;
  // With client in a container in a frame in the root, frame moves from client to container to
  // frame, and the loop stops as the next parent is the root.
  for (xcb_window_t at = client; at != XCB_WINDOW_NONE;) {
    auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
    if (!tree) return std::nullopt;
    root = tree->root;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
    frame = at = tree->parent;
  }
  if (frame == client) return QMargins();

  auto outer = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr));
  auto inner = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, client), nullptr));
  auto origin = own(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, client, root, 0, 0), nullptr));
  if (!outer || !inner || !origin) return std::nullopt;
  const int frameLeft = outer->x;
  const int frameTop = outer->y;
  // X reports the size without the border, which adds its width on both sides.
  const int frameRight = outer->x + outer->width + 2 * outer->border_width;
  const int frameBottom = outer->y + outer->height + 2 * outer->border_width;
  // A frame at x 100, 310 wide without border, around a client at x 105, 300 wide, gives left 5
  // and right 410 - 405 = 5.
  const QMargins margins(origin->dst_x - frameLeft, origin->dst_y - frameTop,
                         frameRight - (origin->dst_x + inner->width), frameBottom - (origin->dst_y + inner->height));
  // A frame caught halfway through a change (the window not inside it yet) tells nothing.
  if (margins.left() < 0 || margins.top() < 0 || margins.right() < 0 || margins.bottom() < 0) return std::nullopt;
  return margins;
}

}  // namespace velmora
