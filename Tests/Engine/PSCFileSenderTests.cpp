#include <gtest/gtest.h>

#include <future>

#include "KeloMacCore/Engine/PSCFileSender.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A transport that has no welcome answers a well-sized file message with `denied`, so that result
// shows the message reached it; `stale` shows the sender refused it.
std::error_code sendThrough(PSCFileSender& sender, std::uint32_t sessionID) {
  auto promise = std::make_shared<std::promise<std::error_code>>();
  sender.send(sessionID, Bytes(8, 0), [promise](std::error_code error) { promise->set_value(error); });
  auto future = promise->get_future();
  if (future.wait_for(5s) != std::future_status::ready) return make_error_code(std::errc::timed_out);
  return future.get();
}

const std::error_code reached = pscErrorCode(PSCDataError::denied);
const std::error_code stale = pscErrorCode(PSCDataError::stale);

TEST(PSCFileSender, OnlyTheBoundSessionReachesItsTransport) {
  PSCFileSender sender;
  EXPECT_EQ(sendThrough(sender, 0), stale);  // nothing bound yet

  auto first = PSCViewerTransport::make({});
  sender.bind(first, 7);
  EXPECT_EQ(sendThrough(sender, 7), reached);
  EXPECT_EQ(sendThrough(sender, 8), stale);

  // A new attempt: the previous session's messages are refused.
  auto second = PSCViewerTransport::make({});
  sender.bind(second, 9);
  EXPECT_EQ(sendThrough(sender, 7), stale);
  EXPECT_EQ(sendThrough(sender, 9), reached);

  sender.clear();
  EXPECT_EQ(sendThrough(sender, 9), stale);
  EXPECT_EQ(sendThrough(sender, 0), stale);
}

TEST(PSCFileSender, AReleasedTransportRefusesBeforeTheSenderIsCleared) {
  PSCFileSender sender;
  auto transport = PSCViewerTransport::make({});
  sender.bind(transport, 7);
  transport.reset();
  EXPECT_EQ(sendThrough(sender, 7), stale);
}

}  // namespace
}  // namespace velmora
