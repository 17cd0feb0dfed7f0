#pragma once

#include <expected>
#include <memory>

#include "KeloMacCore/Platform/ScreenImage.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

// Reads one rectangle of the root window, through MIT-SHM segments when the server offers them
// (each frame keeps its own segment until the last holder lets go) and through plain GetImage
// otherwise. Draws the pointer into the frame when XFixes is there. Tells changed frames from
// unchanged ones with DAMAGE. Used from one thread at a time.
class X11ScreenGrabber {
 public:
  struct Options {
    bool drawCursor = true;
    bool useSharedMemory = true;  // false forces GetImage, as on a server without MIT-SHM
  };

  static std::expected<std::unique_ptr<X11ScreenGrabber>, X11Error> create(std::shared_ptr<X11Connection> connection,
                                                                           X11Rect rect, Options options);
  static std::expected<std::unique_ptr<X11ScreenGrabber>, X11Error> create(std::shared_ptr<X11Connection> connection,
                                                                           X11Rect rect) {
    return create(std::move(connection), rect, Options{});
  }
  ~X11ScreenGrabber();

  const X11Rect& rect() const;
  bool usesSharedMemory() const;

  // Whether anything on screen (drawing or the pointer) changed since the last grab. Always true
  // before the first grab and on a server without DAMAGE.
  std::expected<bool, X11Error> changed();

  std::expected<std::shared_ptr<const ScreenImage>, X11Error> grab();

  // The connection's socket, to wait on for damage between reads; -1 without DAMAGE.
  int damageDescriptor() const;
  // Reads what the server sent without a round trip: true when a drawing since the last grab is
  // among it (the pointer's own redraws do not count). Never blocks.
  bool damageArrived();

  struct Impl;

 private:
  explicit X11ScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
