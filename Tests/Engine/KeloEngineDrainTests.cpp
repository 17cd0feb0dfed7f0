#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "KeloMacCore/Engine/KeloEngineDrain.hpp"
#include "Support/NetTestSupport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits on the drain's queue and returns what the wait reported, or nothing if it never did.
std::optional<bool> waitOn(const std::shared_ptr<KeloEngineDrain>& drain, const DispatchQueue& queue,
                           std::vector<DispatchQueue> queues, Clock::duration within) {
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  queue.async([drain, queues = std::move(queues), within, result] {
    drain->wait(queues, Clock::now() + within, [result](bool quiet) { result->set_value(quiet); });
  });
  if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(KeloEngineDrain, QuietOnceEveryReleasedOwnerIsGoneAndEveryQueueRanWhatItHeld) {
  DispatchQueue queue("velmora.apple.viewer.session");
  DispatchQueue owners("velmora.apple.audio-playback");
  auto drain = std::make_shared<KeloEngineDrain>(queue, 1ms);

  // Nothing released, nothing queued: quiet at once.
  EXPECT_EQ(waitOn(drain, queue, {owners}, 5s), true);

  // An owner something still holds keeps the drain busy until the deadline.
  auto held = std::make_shared<int>(1);
  queue.async([drain, weak = std::weak_ptr<const void>(held)] { drain->release(weak); });
  EXPECT_EQ(waitOn(drain, queue, {}, 20ms), false);

  // Let go while the wait runs: quiet before the deadline.
  auto waiting = std::async(std::launch::async, [&] { return waitOn(drain, queue, {}, 5s); });
  held.reset();
  EXPECT_EQ(waiting.get(), true);

  // A queue still busy with earlier work holds the wait until that work ran.
  {
    testing::QueueBlocker blocker(owners);
    EXPECT_EQ(waitOn(drain, queue, {owners}, 20ms), false);
    auto behind = std::async(std::launch::async, [&] { return waitOn(drain, queue, {owners}, 5s); });
    blocker.release();
    EXPECT_EQ(behind.get(), true);
  }
}

}  // namespace
}  // namespace velmora
