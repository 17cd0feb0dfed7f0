#include <gtest/gtest.h>

#include <optional>

#include "Support/TransportRecorder.hpp"

namespace velmora {
namespace {

// A transport may report once more while a failed test unwinds: the recorder is gone by then.
TEST(TransportRecorder, CallbacksThatOutliveTheRecorderReportIntoNothing) {
  std::optional<testing::TransportRecorder> recorder(std::in_place);
  auto callbacks = recorder->callbacks();
  callbacks.onState(GatewayTransportState::ready);
  EXPECT_EQ(recorder->log(), std::vector<std::string>{"state:ready"});
  recorder.reset();
  callbacks.onState(GatewayTransportState::ready);
  callbacks.onEvent(GatewayEvent{"ping", JSONValue(nullptr)});
  callbacks.onConnection(nullptr);
}

}  // namespace
}  // namespace velmora
