/*
 * Draws a scrolling bar texture and a time stamp band straight onto an X root window. Connecting
 * checks the screen and uploads the texture once; after that each step copies a shifted part of
 * it, redraws the stamp when due, and returns the next deadline. The run loop sleeps until that
 * deadline. Round trips to the server hold the client back until its drawing has been processed.
 */
#include "Support/MovingPattern.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "Support/PatternStamp.hpp"

namespace velmora::testing {
namespace {

constexpr std::uint32_t kBarColours[8] = {0xE04040, 0x40C040, 0x4060E0, 0xE0E040,
                                          0x40E0E0, 0xE040E0, 0xF0A030, 0x909090};

// The scrolling texture, periodic in x with `period`: coloured bars shaded top to bottom with a
// fine checker over them, so the encoder has real detail to move.
std::uint32_t texel(int x, int y, int period) {
  // Needs x of at least 0 to stay within the eight colours. With a period of 960 each bar is 120
  // pixels wide, so x = 130 gives 1040 / 960 = bar 1.
  const int bar = (x % period) * 8 / period;
  const std::uint32_t base = kBarColours[bar];
  const int shade = 96 + (y % 256) * 160 / 256;  // 96...255 of 256
  const int checker = ((x / 4 + y / 4) & 1) ? 24 : 0;
  auto channel = [&](int shift) {
    // The checker is added after shading, so the sum can pass 255 and is capped. For 0xE0 at y = 0
    // this is 224 * 96 / 256 = 84, or 108 on a light square; 0xF0 at y = 255 gives 239 + 24 = 263,
    // stored as 255.
    const int value = static_cast<int>((base >> shift) & 0xFF) * shade / 256 + checker;
    return static_cast<std::uint32_t>(std::min(value, 255)) << shift;
  };
  return channel(16) | channel(8) | channel(0);
}

// The floor of 64 keeps each bar at least 8 pixels wide. Uploading and stillColour must both use
// this, or the expected colours would not match the screen.
int periodFor(int screenWidth) { return std::max(64, screenWidth / 2); }

}  // namespace

struct MovingPattern::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  xcb_pixmap_t texture = 0;
  Options options;
  int period = 0;
  int phase = 0;
  std::chrono::steady_clock::time_point nextFrame;
  std::chrono::steady_clock::time_point nextStamp;

  ~Impl() {
    if (connection) xcb_disconnect(connection);
  }

  // The server handles a connection's requests in order, so the reply arrives only after the
  // earlier drawing was processed. The reply is allocated by xcb and has to be freed; a null one
  // is harmless to free.
  void sync() { free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }

  void fill(std::uint32_t rgb, const std::vector<xcb_rectangle_t>& rects) {
    if (rects.empty()) return;
    xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(connection, screen->root, gc, static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  // Uploads the texture once; each frame then is one server-side copy.
  void makeTexture() {
    // One period wider than the screen, so a copy from any phase stays inside the pixmap: at 1920
    // wide that is 2880, and the largest phase, 959, reaches 2879.
    const int w = screen->width_in_pixels + period;
    const int h = std::max(1, screen->height_in_pixels - PatternStamp::height);
    texture = xcb_generate_id(connection);
    xcb_create_pixmap(connection, screen->root_depth, texture, screen->root, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h));
    constexpr int rowsPerRequest = 32;
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(w) * rowsPerRequest);
    for (int y0 = 0; y0 < h; y0 += rowsPerRequest) {
      // The last strip may be shorter: 100 rows go out as 32, 32, 32 and 4.
      const int count = std::min(rowsPerRequest, h - y0);
      for (int y = 0; y < count; ++y) {
        for (int x = 0; x < w; ++x) rows[static_cast<std::size_t>(y) * w + x] = texel(x, y0 + y, period);
      }
      xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, texture, gc, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(count), 0, static_cast<std::int16_t>(y0), 0, screen->root_depth,
                    static_cast<std::uint32_t>(w * count * 4), reinterpret_cast<const std::uint8_t*>(rows.data()));
      sync();
    }
  }

  void drawFrame() {
    const auto h = static_cast<std::uint16_t>(std::max(1, screen->height_in_pixels - PatternStamp::height));
    xcb_copy_area(connection, texture, screen->root, gc, static_cast<std::int16_t>(phase), 0, 0,
                  PatternStamp::height, screen->width_in_pixels, h);
    // Wrapping at the period does not show, since the texture repeats there: 952 + 8 becomes 0. A
    // step of 0 keeps the phase at 0, which stillColour relies on.
    phase = (phase + options.pixelsPerFrame) % period;
  }

  void drawStamp(std::uint32_t value) {
    std::vector<xcb_rectangle_t> white, black;
    for (int index = 0; index < PatternStamp::bits; ++index) {
      const bool on = PatternStamp::white(value, index);
      const auto x = static_cast<std::int16_t>(index * PatternStamp::cell);
      const xcb_rectangle_t top{x, 0, PatternStamp::cell, PatternStamp::cell};
      // The lower cell is the inverse of the upper one, so each column holds one white and one
      // black cell whatever the value.
      const xcb_rectangle_t bottom{x, PatternStamp::cell, PatternStamp::cell, PatternStamp::cell};
      (on ? white : black).push_back(top);
      (on ? black : white).push_back(bottom);
    }
    fill(0xFFFFFF, white);
    fill(0x000000, black);
  }
};

std::unique_ptr<MovingPattern> MovingPattern::connect(const std::string& display, Options options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->connection = xcb_connect(display.c_str(), nullptr);
  if (!impl->connection || xcb_connection_has_error(impl->connection)) {
    if (error) *error = "cannot connect to X display " + display;
    return nullptr;
  }
  impl->screen = xcb_setup_roots_iterator(xcb_get_setup(impl->connection)).data;
  // Colours are sent as 32-bit 0xRRGGBB pixels, which the depth check is there for. The height
  // must exceed the band so that at least one row is left for the bars.
  if (impl->screen->root_depth != 24 || impl->screen->width_in_pixels < PatternStamp::width ||
      impl->screen->height_in_pixels <= PatternStamp::height) {
    if (error) *error = "the pattern needs a 24-bit screen at least 512 pixels wide";
    return nullptr;
  }
  impl->options = options;
  // Keeps the frame interval in step from dividing by zero, and at least 4166 microseconds long.
  impl->options.frameRate = std::clamp(options.frameRate, 1, 240);
  impl->period = periodFor(impl->screen->width_in_pixels);
  impl->gc = xcb_generate_id(impl->connection);
  xcb_create_gc(impl->connection, impl->gc, impl->screen->root, 0, nullptr);
  impl->makeTexture();
  impl->nextFrame = impl->nextStamp = std::chrono::steady_clock::now();
  return std::unique_ptr<MovingPattern>(new MovingPattern(std::move(impl)));
}

MovingPattern::MovingPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MovingPattern::~MovingPattern() = default;

// The copy puts texture row 0 just under the band, so the band's height is taken off y, which must
// not lie inside the band.
std::uint32_t MovingPattern::stillColour(int x, int y, int screenWidth) {
  return texel(x, y - PatternStamp::height, periodFor(screenWidth));
}

int MovingPattern::width() const { return impl_->screen->width_in_pixels; }
int MovingPattern::height() const { return impl_->screen->height_in_pixels; }

std::chrono::steady_clock::time_point MovingPattern::step() {
  auto& s = *impl_;
  auto now = std::chrono::steady_clock::now();
  if (now >= s.nextFrame) {
    s.drawFrame();
    // The stamp's time is read once the frame is on screen, so it never predates the picture.
    s.sync();
    const auto frame = std::chrono::microseconds(1'000'000 / s.options.frameRate);
    // Counting from the old deadline rather than from now keeps small delays from adding up; at 60
    // frames a second the interval is 16666 microseconds.
    s.nextFrame += frame;
    if (s.nextFrame < now) s.nextFrame = now + frame;  // fell behind: skip, never burst
  }
  if (s.options.stamp && now >= s.nextStamp) {
    now = std::chrono::steady_clock::now();
    // The cast keeps the low 32 bits, so the stamp wraps about every 71.6 minutes and ages need
    // unsigned 32-bit subtraction.
    s.drawStamp(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()));
    s.nextStamp = now + s.options.stampInterval;
    s.sync();
  }
  return s.options.stamp ? std::min(s.nextFrame, s.nextStamp) : s.nextFrame;
}

bool MovingPattern::run(const std::function<bool()>& keepGoing) {
  while (keepGoing()) {
    const auto next = step();
    // The drawing requests return no failure of their own, so a lost server is noticed here,
    // before sleeping.
    if (xcb_connection_has_error(impl_->connection)) return false;
    std::this_thread::sleep_until(next);
  }
  return true;
}

}  // namespace velmora::testing
