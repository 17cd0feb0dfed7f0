#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Host/KeloIncomingResource.hpp"

namespace velmora::test {

// What the resources of one test host saw, shared with the test thread.
struct RelayRoomHostCounters {
  std::atomic<int> prepared = 0;
  std::atomic<int> streaming = 0;
  std::atomic<int> framesSent = 0;
  std::atomic<int> inputs = 0;
  std::mutex lock;
  std::optional<KeloIncomingFailure> lastEnd;
};

// The managed relay's resource factory of a test host: each granted room gets the real host
// transport, which joins the room on the node (at `nodePort`, trusted through SSL_CERT_FILE) and
// serves the session; while the viewer streams, synthetic 320x240 video goes out (at most `frames`
// pictures), and every input is counted. No display is needed.
KeloManagedHostPrepare relayRoomHostResources(std::uint16_t nodePort, std::shared_ptr<RelayRoomHostCounters> counters,
                                              int frames = 300);

}  // namespace velmora::test
