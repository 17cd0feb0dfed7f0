#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora::testing {

// Animates the root window of an X display: vertical colour bars that scroll sideways at
// `frameRate`, below a band where the current time (a PatternStamp of steady-clock microseconds)
// is redrawn every `stampInterval`. Every stamp is drawn and waited for before the next, so the
// time in the picture never runs ahead of the server. Not thread-safe; one thread drives it.
class MovingPattern {
 public:
  struct Options {
    int frameRate = 60;
    int pixelsPerFrame = 8;
    std::chrono::microseconds stampInterval{1000};
    bool stamp = true;
  };

  static std::unique_ptr<MovingPattern> connect(const std::string& display, Options options, std::string* error = nullptr);
  ~MovingPattern();
  MovingPattern(const MovingPattern&) = delete;
  MovingPattern& operator=(const MovingPattern&) = delete;

  int width() const;
  int height() const;

  // The colour (0xRRGGBB) of root pixel (x, y) below the stamp band while the bars stand still
  // (pixelsPerFrame 0), on a screen `screenWidth` wide: what a viewer of that screen must see.
  static std::uint32_t stillColour(int x, int y, int screenWidth);

  // Draws whatever is due (bars, stamp) and returns the time of the next thing due.
  std::chrono::steady_clock::time_point step();
  // Steps until `keepGoing()` is false, sleeping between draws; false when the server went away.
  bool run(const std::function<bool()>& keepGoing);

 private:
  struct Impl;
  explicit MovingPattern(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
