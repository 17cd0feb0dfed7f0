#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// What a recording window saw, in arrival order.
struct X11RecordedEvent {
  enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };
  Kind kind = Kind::motion;
  std::uint32_t detail = 0;  // key code or button
  int x = 0;                 // root coordinates
  int y = 0;
  std::uint16_t state = 0;   // modifier and button mask at the event
  std::string text;          // key press: the character the keyboard map gives, if any
};

// A plain X client for tests: draws known patterns on the root window, defines RandR monitors,
// records input in a focused window and asks the server where the pointer is and what is held.
// Not thread-safe; one thread drives it.
class X11TestClient {
 public:
  static std::unique_ptr<X11TestClient> connect(const std::string& display);
  ~X11TestClient();
  X11TestClient(const X11TestClient&) = delete;
  X11TestClient& operator=(const X11TestClient&) = delete;

  int screenWidth() const;
  int screenHeight() const;

  // Fills a rectangle of the root window with 0xRRGGBB and waits until the server has drawn it.
  void fill(int x, int y, int width, int height, std::uint32_t rgb);
  // Four quadrants of the rectangle: top-left, top-right, bottom-left, bottom-right colours.
  void fillQuadrants(int x, int y, int width, int height, const std::uint32_t (&colours)[4]);

  // RandR 1.5 monitors over the single output; the server recomputes its monitor list at once.
  bool defineMonitor(const std::string& name, int x, int y, int width, int height, bool primary);
  void deleteMonitor(const std::string& name);
  // Sets the single output to a mode of this size and the screen to match, as a display settings
  // panel does; true once the server took both.
  bool resizeScreen(int width, int height);

  // Maps an input-recording window at the given root position and gives it the focus.
  // Returns false when the window could not be mapped and focused.
  bool openRecordingWindow(int x, int y, int width, int height);
  // Reads whatever the server has sent so far.
  void pump();
  // Pumps until the predicate holds or the time is up; true when it held.
  bool waitUntil(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::vector<X11RecordedEvent>& events() const { return events_; }
  // The characters of every key press recorded so far.
  std::string typedText() const;
  void clearEvents() { events_.clear(); }

  // Moves the pointer (as a user would), e.g. away from pixels a test samples.
  void warpPointer(int x, int y);
  // Asks `window` to close as a window manager does when its user closes it (WM_DELETE_WINDOW).
  void requestClose(std::uint32_t window);
  // The window sits in a window manager's frame: it was reparented out of the root window.
  bool reparented(std::uint32_t window);
  // Where the window stands in the root window's stacking order, bottom 0, as its frame when it
  // has one (its ancestor among the root's children); -1 when it is not on the root at all.
  int stackingIndex(std::uint32_t window);
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  // The rectangle the window takes on the root, its frame's when it has one; none if unknown.
  std::optional<Rect> outerRect(std::uint32_t window);

  struct Pointer {
    int x = 0;
    int y = 0;
    std::uint16_t mask = 0;
  };
  Pointer pointer();
  // Keys the server reports down (XQueryKeymap) and buttons down in the pointer mask.
  int keysDown();
  int buttonsDown();

 private:
  struct Impl;
  explicit X11TestClient(std::unique_ptr<Impl> impl);
  void refreshKeyboardMap();
  std::string textOf(std::uint8_t keycode, std::uint16_t state) const;

  std::unique_ptr<Impl> impl_;
  std::vector<X11RecordedEvent> events_;
};

}  // namespace velmora::testing
