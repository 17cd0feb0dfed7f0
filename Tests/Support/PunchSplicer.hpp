#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::testing {

// Stands in for two NATs whose SYNs cross: a connection to one of its two loopback ports is
// paired, in arrival order, with a connection to the other, and bytes flow both ways between the
// pair. When either end of a pair closes, both are closed. Simultaneous open between two sockets
// on one machine cannot be timed reliably, so tests of route DP meet here instead.
class PunchSplicer {
 public:
  PunchSplicer();
  ~PunchSplicer();
  PunchSplicer(const PunchSplicer&) = delete;
  PunchSplicer& operator=(const PunchSplicer&) = delete;

  std::uint16_t firstPort() const;
  std::uint16_t secondPort() const;
  // Connections accepted so far on each port.
  std::size_t acceptedFirst() const;
  std::size_t acceptedSecond() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
