/*
 * Captures one rectangle of the root window into frames and tells whether a new frame is worth
 * taking. changed() fetches the cursor with a round trip and sorts the queued damage; grab() then
 * clears the damage, reads the pixels, blends that cursor in and remembers its state for the next
 * comparison. Pixels come from pooled shared memory segments, or from a plain image reply when
 * shared memory is off or no segment can be had. Each frame owns its pixels through a deleter, so
 * it may outlive the grabber.
 */
#include "KeloMacCore/Platform/X11ScreenGrabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "KeloMacCore/Platform/X11Native.hpp"

namespace velmora {
namespace {

// Frames in flight at once: the cached replay frame, two encodes, one waiting, one being read.
constexpr std::size_t maxSegments = 8;

// One System V segment attached to the server. IPC_RMID right after attaching lets the kernel
// reclaim it as soon as both sides detach, even when this process dies.
struct ShmSegment {
  // Keeps the connection alive until this segment is detached, even when a frame outlives the
  // grabber.
  std::shared_ptr<X11Connection> connection;
  xcb_shm_seg_t id = 0;
  std::uint8_t* address = nullptr;
  std::size_t size = 0;

  ~ShmSegment() {
    if (id) xcb_shm_detach(connection->native().connection, id);
    // The detach is only buffered until a flush; without one the server could stay attached for as
    // long as nothing else is sent.
    xcb_flush(connection->native().connection);
    if (address) ::shmdt(address);
  }

  static std::unique_ptr<ShmSegment> create(const std::shared_ptr<X11Connection>& connection, std::size_t size) {
    const int shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid < 0) return nullptr;
    void* address = ::shmat(shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      ::shmctl(shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    auto segment = std::make_unique<ShmSegment>();
    segment->connection = connection;
    segment->address = static_cast<std::uint8_t*>(address);
    segment->size = size;
    auto* c = connection->native().connection;
    const xcb_shm_seg_t id = xcb_generate_id(c);
    // The checked request waits for the server's answer, so the segment is marked for removal only
    // after the attach has succeeded or failed. On an error the id stays 0 and the destructor just
    // unmaps the memory.
    X11Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_shm_attach_checked(c, id, static_cast<std::uint32_t>(shmid), 0)));
    ::shmctl(shmid, IPC_RMID, nullptr);
    if (error) return nullptr;
    segment->id = id;
    return segment;
  }
};

// Free segments wait here; a frame's owner hands its segment back when the frame dies.
struct ShmPool {
  // Needed although the grabber itself is used from one thread: a segment comes back on whichever
  // thread drops the last reference to its frame.
  std::mutex mutex;
  std::vector<std::unique_ptr<ShmSegment>> free;
  // Segments in existence, both free and held by frames; takeSegment() compares this with
  // maxSegments.
  std::size_t live = 0;
};

}  // namespace

struct X11ScreenGrabber::Impl {
  std::shared_ptr<X11Connection> connection;
  X11Rect rect;
  Options options;
  bool shm = false;
  std::shared_ptr<ShmPool> pool = std::make_shared<ShmPool>();
  xcb_damage_damage_t damage = 0;
  bool damaged = true;
  bool grabbedOnce = false;
  // Pointer state at the last grab, to notice a moving or changing cursor.
  std::int16_t cursorX = 0;
  std::int16_t cursorY = 0;
  std::uint32_t cursorSerial = 0;
  // Fetched by changed() and kept for grab(), so the pointer that was compared is also the one
  // drawn.
  X11Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;

  xcb_connection_t* c() const { return connection->native().connection; }
  xcb_window_t root() const { return connection->native().screen->root; }
  // Four bytes a pixel: 1920 by 1080 needs 8,294,400 bytes. The rectangle is fixed once create()
  // returns, so any pooled segment fits any later frame.
  std::size_t frameBytes() const { return static_cast<std::size_t>(rect.width) * rect.height * 4; }

  std::unique_ptr<ShmSegment> takeSegment() {
    std::lock_guard lock(pool->mutex);
    if (!pool->free.empty()) {
      auto segment = std::move(pool->free.back());
      pool->free.pop_back();
      return segment;
    }
    // Null, here or from a failed create(), makes readShared() fall back to a plain read.
    if (pool->live >= maxSegments) return nullptr;
    auto segment = ShmSegment::create(connection, frameBytes());
    if (segment) ++pool->live;
    return segment;
  }

  std::shared_ptr<void> ownerOf(std::unique_ptr<ShmSegment> segment) {
    // A weak pointer, so frames do not keep the pool alive. Once the grabber is gone the lock
    // fails and the segment is destroyed instead of being returned.
    std::weak_ptr<ShmPool> weakPool = pool;
    ShmSegment* raw = segment.release();
    return std::shared_ptr<void>(raw, [weakPool](void* pointer) {
      std::unique_ptr<ShmSegment> back(static_cast<ShmSegment*>(pointer));
      if (auto pool = weakPool.lock()) {
        std::lock_guard lock(pool->mutex);
        pool->free.push_back(std::move(back));
      }
    });
  }

  std::expected<std::shared_ptr<ScreenImage>, X11Error> readShared() {
    auto segment = takeSegment();
    if (!segment) return readPlain();  // every segment is still held downstream
    X11Reply<xcb_generic_error_t> error;
    xcb_generic_error_t* raw = nullptr;
    X11Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c(),
        xcb_shm_get_image(c(), root(), static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                          static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rect.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0),
        &raw));
    error.reset(raw);
    if (!reply || reply->size < frameBytes()) {
      std::lock_guard lock(pool->mutex);
      // The segment is not put back but destroyed on return, so it must leave the count or the
      // pool would shrink for good.
      --pool->live;
      return std::unexpected(connection->failed() ? X11Error::unavailable : X11Error::requestFailed);
    }
    // Read before the call below, because function arguments have no fixed evaluation order and
    // the segment may already have been moved away.
    std::uint8_t* pixels = segment->address;
    return std::make_shared<ScreenImage>(rect.width, rect.height, static_cast<std::size_t>(rect.width) * 4, pixels,
                                         ownerOf(std::move(segment)));
  }

  std::expected<std::shared_ptr<ScreenImage>, X11Error> readPlain() {
    X11Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c(),
        xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), ~0u),
        nullptr));
    if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < frameBytes())
      return std::unexpected(connection->failed() ? X11Error::unavailable : X11Error::requestFailed);
    // The pixels lie inside the reply's own allocation, so the whole reply becomes the frame's
    // owner and is freed with it.
    std::uint8_t* pixels = xcb_get_image_data(reply.get());
    std::shared_ptr<void> owner(reply.release(), [](void* pointer) { std::free(pointer); });
    return std::make_shared<ScreenImage>(rect.width, rect.height, static_cast<std::size_t>(rect.width) * 4, pixels,
                                         std::move(owner));
  }

  // A software cursor (Xvfb, VNC servers) is lifted off the screen for every read and drawn back,
  // which the server reports as damage: ignore damage inside the cursor's own rectangle, and
  // damage outside the captured rectangle.
  void noteDamage(const xcb_rectangle_t& area) {
    const auto inside = [&](int x, int y, int w, int h) {
      return area.x >= x && area.y >= y && area.x + area.width <= x + w && area.y + area.height <= y + h;
    };
    // Edges that only touch do not count: with a capture covering x 0 to 99, an area starting at x
    // 100 is ignored.
    const bool overlaps = area.x < rect.x + rect.width && area.x + area.width > rect.x &&
                          area.y < rect.y + rect.height && area.y + area.height > rect.y;
    if (!overlaps) return;
    for (const auto& box : cursorBoxes)
      if (inside(box.x, box.y, box.width, box.height)) return;
    damaged = true;
  }

  // Queued events only, or also what waits on the socket.
  void drainDamage(bool record, bool readSocket = false) {
    // The server assigns extension event numbers at run time, so the notice is recognised by the
    // base reported for this connection.
    const std::uint8_t damageNotify = connection->native().damageEventBase + XCB_DAMAGE_NOTIFY;
    // Queued events are enough after a round trip, since reading the reply also brought in
    // everything sent before it. The loop takes and frees events of every kind from this
    // connection, not just damage.
    while (xcb_generic_event_t* event = readSocket ? xcb_poll_for_event(c()) : xcb_poll_for_queued_event(c())) {
      // The top bit only marks an event sent by another client, so it is masked off before
      // comparing.
      if (record && damage && (event->response_type & 0x7F) == damageNotify)
        noteDamage(reinterpret_cast<xcb_damage_notify_event_t*>(event)->area);
      std::free(event);
    }
  }

  // Where the cursor was drawn at the last grab and where it is now.
  std::vector<X11Rect> cursorBoxes;

  // One round trip either way.
  void fetchCursor() {
    if (!connection->hasXFixes()) {
      x11Sync(c());
      return;
    }
    cursor.reset(xcb_xfixes_get_cursor_image_reply(c(), xcb_xfixes_get_cursor_image(c()), nullptr));
    if (cursor) {
      // Keeps the newest box and drops older ones, leaving two after the push: boxes A and B
      // become B and C. A moving cursor damages both the place it left and the place it reached.
      if (cursorBoxes.size() > 1) cursorBoxes.erase(cursorBoxes.begin(), cursorBoxes.end() - 1);
      // With 2 pixels of slack on every side, a cursor 24 wide at x 100 with its hot spot at 4
      // gives a box from x 94 that is 28 wide.
      cursorBoxes.push_back(X11Rect{cursor->x - cursor->xhot - cursorSlack, cursor->y - cursor->yhot - cursorSlack,
                                    cursor->width + 2 * cursorSlack, cursor->height + 2 * cursorSlack});
    }
  }
  static constexpr int cursorSlack = 2;

  // The cursor image is premultiplied ARGB; blend it over the frame.
  void drawCursor(ScreenImage& image) const {
    if (!cursor) return;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    // The reported position is that of the hot spot in root coordinates. The result may be
    // negative when the cursor hangs over an edge, so rows and columns are clipped one by one
    // below.
    const int left = cursor->x - cursor->xhot - rect.x;
    const int top = cursor->y - cursor->yhot - rect.y;
    for (int row = 0; row < cursor->height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= image.height()) continue;
      std::uint8_t* line = image.mutablePixels() + static_cast<std::size_t>(y) * image.stride();
      for (int column = 0; column < cursor->width; ++column) {
        const int x = left + column;
        if (x < 0 || x >= image.width()) continue;
        const std::uint32_t pixel = argb[row * cursor->width + column];
        const std::uint32_t alpha = pixel >> 24;
        if (alpha == 0) continue;
        std::uint8_t* p = line + static_cast<std::size_t>(x) * 4;
        const std::uint32_t inverse = 255 - alpha;
        // Colour channels are already multiplied by alpha, so only the background is scaled, and
        // 127 rounds to the nearest value. Alpha 128 with channel 128 over 255 gives 128 + (255 *
        // 127 + 127) / 255 = 255. The fourth byte is left as it was.
        p[0] = static_cast<std::uint8_t>((pixel & 0xFF) + (p[0] * inverse + 127) / 255);
        p[1] = static_cast<std::uint8_t>(((pixel >> 8) & 0xFF) + (p[1] * inverse + 127) / 255);
        p[2] = static_cast<std::uint8_t>(((pixel >> 16) & 0xFF) + (p[2] * inverse + 127) / 255);
      }
    }
  }
};

// Refuses an empty or off-screen rectangle and a pixel layout the reading code cannot handle. A
// missing extension is no error; it only turns off what depends on it.
std::expected<std::unique_ptr<X11ScreenGrabber>, X11Error> X11ScreenGrabber::create(
    std::shared_ptr<X11Connection> connection, X11Rect rect, Options options) {
  if (!connection || connection->failed()) return std::unexpected(X11Error::unavailable);
  if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 ||
      rect.x + rect.width > connection->screenWidth() || rect.y + rect.height > connection->screenHeight())
    return std::unexpected(X11Error::invalidGeometry);
  // Frames are read as 32-bit little-endian pixels: a 24- or 32-bit true-colour root.
  const xcb_setup_t* setup = xcb_get_setup(connection->native().connection);
  // Depth does not settle the storage size: a 24-bit depth may be packed in 24 bits, which would
  // break the stride of width times 4.
  bool thirtyTwoBits = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == connection->rootDepth()) thirtyTwoBits = it.data->bits_per_pixel == 32;
  if (!thirtyTwoBits || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
      (connection->rootDepth() != 24 && connection->rootDepth() != 32))
    return std::unexpected(X11Error::requestFailed);

  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  impl->rect = rect;
  impl->options = options;
  impl->shm = options.useSharedMemory && impl->connection->hasSharedMemory();
  if (impl->connection->hasDamage()) {
    impl->damage = xcb_generate_id(impl->c());
    X11Reply<xcb_generic_error_t> error(xcb_request_check(
        impl->c(), xcb_damage_create_checked(impl->c(), impl->damage, impl->root(),
                                             XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES)));
    // With 0 the grabber works on without damage: changed() reports true every time,
    // damageArrived() false, and the descriptor is -1.
    if (error) impl->damage = 0;
  }
  return std::unique_ptr<X11ScreenGrabber>(new X11ScreenGrabber(std::move(impl)));
}

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11ScreenGrabber::~X11ScreenGrabber() {
  if (impl_->damage && !impl_->connection->failed()) {
    // The connection is shared and may live on, so the damage object has to be removed explicitly
    // or the server would keep reporting to it.
    xcb_damage_destroy(impl_->c(), impl_->damage);
    xcb_flush(impl_->c());
  }
}

const X11Rect& X11ScreenGrabber::rect() const { return impl_->rect; }
bool X11ScreenGrabber::usesSharedMemory() const { return impl_->shm; }

std::expected<bool, X11Error> X11ScreenGrabber::changed() {
  auto& impl = *impl_;
  if (impl.connection->failed()) return std::unexpected(X11Error::unavailable);
  impl.fetchCursor();  // also a round trip: every damage notice sent so far is readable now
  if (impl.connection->failed()) return std::unexpected(X11Error::unavailable);
  impl.drainDamage(true);
  if (!impl.grabbedOnce || !impl.damage) return true;
  // Compared with the state saved by the last grab; the serial catches a new shape at the same
  // position. Pointer changes count even when drawCursor is off.
  if (impl.cursor && (impl.cursor->x != impl.cursorX || impl.cursor->y != impl.cursorY ||
                      impl.cursor->cursor_serial != impl.cursorSerial))
    return true;
  return impl.damaged;
}

int X11ScreenGrabber::damageDescriptor() const {
  if (!impl_->damage || impl_->connection->failed()) return -1;
  return xcb_get_file_descriptor(impl_->c());
}

bool X11ScreenGrabber::damageArrived() {
  auto& impl = *impl_;
  if (!impl.damage || impl.connection->failed()) return false;
  // No cursor is fetched here, so damage is judged against the boxes of the last two fetches.
  impl.drainDamage(true, true);
  return impl.damaged;
}

std::expected<std::shared_ptr<const ScreenImage>, X11Error> X11ScreenGrabber::grab() {
  auto& impl = *impl_;
  if (impl.connection->failed()) return std::unexpected(X11Error::unavailable);
  // Notices read so far are older than this read; reset the damage before reading, so a drawing
  // that lands during the read counts next time.
  impl.drainDamage(false);
  // Clears the whole accumulated region. The server reports only growth of that region, so without
  // this an area already damaged would not be reported again. It handles one client's requests in
  // order, so the clearing precedes the image read.
  if (impl.damage) xcb_damage_subtract(impl.c(), impl.damage, XCB_NONE, XCB_NONE);
  impl.damaged = false;
  auto image = impl.shm ? impl.readShared() : impl.readPlain();
  if (!image) {
    // The server's record is already cleared, so the flag must be set again or the change that led
    // to this read would be lost.
    impl.damaged = true;
    return std::unexpected(image.error());
  }
  if (impl.options.drawCursor) {
    // Fetches only when no changed() call came first, because every successful grab drops the
    // cursor at its end.
    if (!impl.cursor) impl.fetchCursor();
    impl.drawCursor(**image);
  }
  if (impl.cursor) {
    impl.cursorX = impl.cursor->x;
    impl.cursorY = impl.cursor->y;
    impl.cursorSerial = impl.cursor->cursor_serial;
  }
  impl.cursor.reset();
  impl.grabbedOnce = true;
  return std::shared_ptr<const ScreenImage>(std::move(*image));
}

}  // namespace velmora
