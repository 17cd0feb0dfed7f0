// velmora-pattern: animates an X display with scrolling bars and a time stamp, for the demo,
// the tests and the benchmarks. Runs until SIGINT or SIGTERM, or for --seconds. With
// --report-pointer it also prints a "pointer" event (x, y) whenever the pointer has moved, as
// the X server reports it, so a script can check where input landed.

#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "Support/MovingPattern.hpp"
#include "Support/Peer/PeerEventLog.hpp"
#include "Support/X11TestClient.hpp"

namespace {

// This flag is the only thing the signal handler touches. The callback given to run() reads it, so
// shutdown takes the ordinary way out of main and local objects are destroyed.
std::atomic<bool> stopRequested = false;

void requestStop(int) { stopRequested = true; }

// Succeeds only when the whole text is one number in range: "30" passes, while "30x", "+30", " 30"
// and "" fail. On "30x" out has already become 30, so callers must go by the result and not by the
// value.
bool parseInt(std::string_view text, int& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

// Returns the exit status so that main can write return usage(). Bad arguments end with 2,
// failures to open the display with 1.
int usage() {
  std::fputs(
      "usage: velmora-pattern [--display :N] [--fps N] [--speed PIXELS] [--no-stamp] [--seconds N]"
      " [--report-pointer]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared first, so it is destroyed last, after the pattern, the pointer client and the log.
  velmora::DispatchRuntime runtime;
  const char* fromEnvironment = std::getenv("DISPLAY");
  std::string display = fromEnvironment ? fromEnvironment : "";
  velmora::testing::MovingPattern::Options options;
  int seconds = 0;
  bool reportPointer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // An option that needs a value but comes last matches no branch below and ends in usage().
    const bool hasValue = i + 1 < argc;
    if (option == "--display" && hasValue) {
      display = argv[++i];
    } else if (option == "--fps" && hasValue) {
      if (!parseInt(argv[++i], options.frameRate) || options.frameRate < 1) return usage();
    } else if (option == "--speed" && hasValue) {
      if (!parseInt(argv[++i], options.pixelsPerFrame) || options.pixelsPerFrame < 0) return usage();
    } else if (option == "--seconds" && hasValue) {
      if (!parseInt(argv[++i], seconds) || seconds < 0) return usage();
    } else if (option == "--no-stamp") {
      options.stamp = false;
    } else if (option == "--report-pointer") {
      reportPointer = true;
    } else {
      return usage();
    }
  }
  // Tested after the loop, so --display can stand in for a DISPLAY that is unset or empty.
  if (display.empty()) {
    std::fputs("velmora-pattern: no display (set DISPLAY or pass --display)\n", stderr);
    return 2;
  }
  ::signal(SIGINT, requestStop);
  ::signal(SIGTERM, requestStop);

  std::string error;
  auto pattern = velmora::testing::MovingPattern::connect(display, options, &error);
  if (!pattern) {
    std::fprintf(stderr, "velmora-pattern: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<velmora::testing::X11TestClient> pointerClient;
  // The connection is attempted only with --report-pointer. Otherwise pointerClient stays null,
  // which is what turns the check in the callback off.
  if (reportPointer && !(pointerClient = velmora::testing::X11TestClient::connect(display))) {
    std::fprintf(stderr, "velmora-pattern: cannot open %s to read the pointer\n", display.c_str());
    return 1;
  }
  velmora::peer::PeerEventLog log;
  log.emit("animating", {{"display", velmora::JSONValue(display)},
                         {"width", velmora::JSONValue(pattern->width())},
                         {"height", velmora::JSONValue(pattern->height())},
                         {"fps", velmora::JSONValue(options.frameRate)}});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A round trip per check, so not at every stamp.
  constexpr auto pointerInterval = std::chrono::milliseconds(20);
  auto nextPointerCheck = std::chrono::steady_clock::now();
  // Empty until the first check. An empty optional differs from every pair, so the starting
  // position is reported even if the pointer never moves.
  std::optional<std::pair<int, int>> lastPointer;
  const bool ok = pattern->run([&] {
    const auto now = std::chrono::steady_clock::now();
    if (pointerClient && now >= nextPointerCheck) {
      // Counted from now and not from the missed deadline, so a late call causes no burst: a check
      // due at 20 ms but made at 50 ms puts the next at 70 ms.
      nextPointerCheck = now + pointerInterval;
      const auto pointer = pointerClient->pointer();
      if (lastPointer != std::pair(pointer.x, pointer.y)) {
        lastPointer = std::pair(pointer.x, pointer.y);
        log.emit("pointer", {{"x", velmora::JSONValue(pointer.x)}, {"y", velmora::JSONValue(pointer.y)}});
      }
    }
    // With seconds at 0, end is already past, so the zero test must come before the comparison
    // with the clock.
    return !stopRequested && (seconds == 0 || now < end);
  });
  return ok ? 0 : 1;
}
