#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::testing {

// A TCP proxy on 127.0.0.1 (port 0) in front of a local port (on 127.0.0.1 unless told), which hurts the traffic it passes
// on as told: delays every chunk, throttles, cuts the connection after a number of bytes (closing
// or resetting it), resets every connection on demand, or swallows everything as a black hole.
class FaultProxy {
 public:
  struct Faults {
    std::chrono::milliseconds delay{0};      // before each chunk is passed on
    std::size_t bytesPerSecond = 0;          // 0: no throttle
    std::optional<std::size_t> cutAfterBytes;  // per direction: pass this many, then end both sides
    bool resetOnCut = false;                 // end a cut connection with RST instead of FIN
    bool blackHole = false;                  // accept, read and drop; never connect on, never answer
  };

  explicit FaultProxy(std::uint16_t targetPort);
  FaultProxy(std::uint16_t targetPort, Faults faults);
  // In front of a port at another local address (an IP address of this machine).
  FaultProxy(const std::string& targetAddress, std::uint16_t targetPort, Faults faults);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  // For connections accepted from now on.
  void setFaults(const Faults& faults);
  // Aborts every open connection on both sides with RST.
  void resetAll();
  std::size_t acceptedCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
