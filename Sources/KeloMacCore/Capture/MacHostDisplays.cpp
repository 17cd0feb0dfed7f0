/*
 * Turns the X server's monitors into the catalog of displays the host offers, and wraps captured
 * images as libav frames for the encoder without copying pixels. A snapshot reads the monitors and
 * passes them to the catalog step, which refuses the whole list as soon as one monitor is
 * unusable. The frame wrapper stands apart from both, and nothing here keeps state between calls.
 */
#include "KeloMacCore/Capture/MacHostDisplays.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"

namespace velmora {

std::expected<AppleHostDisplayCatalog, KeloIncomingFailure> MacHostDisplays::catalog(
    const std::vector<X11Monitor>& monitors) {
  if (monitors.empty() || monitors.size() > AppleHostDisplayCatalog::maximumDisplays)
    return std::unexpected(KeloIncomingFailure::listenerFailed);
  std::vector<AppleHostDisplay> displays;
  for (const auto& monitor : monitors) {
    const auto& b = monitor.bounds;
    if (monitor.id == 0 || b.width < AppleHostVideoPlan::minimumSide || b.width > AppleHostVideoPlan::maximumWidth ||
        b.height < AppleHostVideoPlan::minimumSide || b.height > AppleHostVideoPlan::maximumHeight)
      return std::unexpected(KeloIncomingFailure::listenerFailed);
    // The last field is true for the first monitor alone, because displays is still empty while
    // its entry is built. The order of the input therefore decides which display is marked.
    displays.push_back(AppleHostDisplay{monitor.id, monitor.name, AppleDisplayRect{b.x, b.y, b.width, b.height},
                                        b.width, b.height, 100, displays.empty()});
  }
  auto made = AppleHostDisplayCatalog::make(std::move(displays));
  if (!made) return std::unexpected(KeloIncomingFailure::listenerFailed);
  return *made;
}

std::expected<AppleHostDisplayCatalog, KeloIncomingFailure> MacHostDisplays::snapshot(const X11Connection& connection) {
  auto monitors = connection.monitors();
  if (!monitors) return std::unexpected(KeloIncomingFailure::listenerFailed);
  return catalog(*monitors);
}

ApplePixelBuffer MacHostDisplays::pixelBuffer(std::shared_ptr<const ScreenImage> image) {
  if (!image) return {};
  AVFrame* frame = av_frame_alloc();
  if (!frame) return {};
  const std::size_t size = image->stride() * static_cast<std::size_t>(image->height());
  // The buffer keeps the image (and its shared-memory segment) alive until the encoder lets go.
  auto* holder = new std::shared_ptr<const ScreenImage>(image);
  // Once this succeeds, the callback owns holder and deletes it when the last buffer reference
  // goes. On failure the callback never runs, hence the manual delete below. The read-only flag
  // makes libav copy before writing, so the shared capture pixels stay untouched.
  frame->buf[0] = av_buffer_create(
      const_cast<std::uint8_t*>(image->pixels()), size,
      [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const ScreenImage>*>(opaque); }, holder,
      AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) {
    delete holder;
    av_frame_free(&frame);
    return {};
  }
  frame->data[0] = frame->buf[0]->data;
  frame->linesize[0] = static_cast<int>(image->stride());
  frame->width = image->width();
  frame->height = image->height();
  frame->format = AV_PIX_FMT_BGRA;
  ApplePixelBuffer buffer = ApplePixelBuffer::referencing(frame);
  av_frame_free(&frame);
  return buffer;
}

}  // namespace velmora
