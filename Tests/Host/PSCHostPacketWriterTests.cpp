/*
 * Drives the packet writer on a real dispatch queue while a fake slice write parks each completion
 * in `slices`, so a test decides when a write ends and whether it succeeded. A packet enters
 * through `enqueue`, its slices show up in `slices`, `complete` finishes the oldest one, and the
 * outcome lands in `results` under the packet's tag. The writer and the shared containers are
 * worked on the queue, so a test hops there or drains it before it looks at the effect. Time moves
 * only when a test advances the manual clock.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "KeloMacCore/Host/PSCHostPacketWriter.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Result = PSCHostPacketWriter::Result;

// A writer on its own queue whose slice writes wait until the test completes them.
class PacketWriterTest : public ::testing::Test {
 protected:
  // One slice the writer handed out. An empty `completion` marks it as finished, and `outstanding`
  // counts on that.
  struct Slice {
    int peer = 0;
    std::size_t size = 0;
    PSCHostPacketWriter::WriteCompletion completion;
  };

  ManualClock clock;
  DispatchQueue queue{"test.host.writer"};
  std::shared_ptr<PSCHostPacketWriter> writer = PSCHostPacketWriter::make(queue, clock);
  // Only the addresses matter: each element's address serves as a peer's identity.
  int peers[3] = {};
  std::vector<Slice> slices;
  std::map<int, std::vector<Result>> results;  // by packet tag
  // Answers to the writer's question whether a packet may still start. A tag with no entry may
  // start.
  std::map<int, bool> startAnswers;

  const void* peer(int index) { return &peers[index]; }

  template <typename F>
  auto onQueue(F f) {
    std::optional<decltype(f())> out;
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { out.emplace(f()); }));
    return out.value();  // throws, failing the test, when the queue never ran it
  }

  bool enqueue(int peerIndex, int tag, std::size_t size) {
    // The first packet's slice can be written, or its refusal reported, before this returns, so
    // `startAnswers` must be set before the call.
    return onQueue([&] {
      return writer->enqueue(
          peer(peerIndex), Bytes(size, static_cast<std::uint8_t>(tag)),
          [this, peerIndex](Bytes slice, PSCHostPacketWriter::WriteCompletion completion) {
            slices.push_back({peerIndex, slice.size(), std::move(completion)});
          },
          [this, tag] { return startAnswers.contains(tag) ? startAnswers[tag] : true; },
          [this, tag](Result result) { results[tag].push_back(result); });
    });
  }

  // Completes the oldest outstanding slice and lets the writer react.
  void complete(bool ok = true) {
    PSCHostPacketWriter::WriteCompletion completion;
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] {
      for (auto& slice : slices)
        if (slice.completion) {
          // Taking the completion out makes sure it is called once and that the slice no longer
          // counts as outstanding.
          completion = std::exchange(slice.completion, nullptr);
          break;
        }
    }));
    // In a helper this assertion leaves only the helper; the calling test goes on.
    ASSERT_TRUE(completion);
    completion(ok);
    EXPECT_TRUE(velmora::testing::drained(queue));  // the completion hops onto the queue
  }

  std::size_t outstanding() {
    return onQueue([&] {
      std::size_t count = 0;
      for (auto& slice : slices) count += slice.completion ? 1 : 0;
      return count;
    });
  }
};

// The byte limit is inclusive. After the largest packet and one of `room - 10` bytes, exactly 10
// bytes are left: 11 are refused, 10 fit, and the total then equals the limit.
TEST_F(PacketWriterTest, RefusesEmptyOversizedAndOverflowingPackets) {
  EXPECT_FALSE(enqueue(0, 1, 0));
  EXPECT_TRUE(enqueue(0, 2, PSCHostPacketWriter::maxPacketSize));
  EXPECT_FALSE(enqueue(0, 3, PSCHostPacketWriter::maxPacketSize + 1));

  // Bytes: up to 7,405,568 queued, the new packet counted.
  std::size_t room = PSCHostPacketWriter::maxQueuedBytes - PSCHostPacketWriter::maxPacketSize;
  EXPECT_TRUE(enqueue(0, 4, room - 10));
  EXPECT_FALSE(enqueue(0, 5, 11));
  EXPECT_TRUE(enqueue(0, 6, 10));
  EXPECT_EQ(onQueue([&] { return writer->queuedBytes(); }), PSCHostPacketWriter::maxQueuedBytes);
  EXPECT_TRUE(results.empty());  // a refusal gets no result
}

// The packet limit counts the one being written too: with 136 one-byte packets accepted, the first
// already has its slice out, yet another is refused until that slice completes.
TEST_F(PacketWriterTest, RefusesThe137thPacket) {
  for (int i = 0; i < 136; ++i) ASSERT_TRUE(enqueue(0, i, 1));
  EXPECT_FALSE(enqueue(0, 999, 1));
  complete();
  EXPECT_TRUE(enqueue(0, 999, 1));
}

// The next slice is handed out only after the previous one completes. 200,000 bytes split into
// three slices of 65,536 (196,608) and a last one of 3,392, and the single result comes after the
// last.
TEST_F(PacketWriterTest, WritesOneSliceAtATime) {
  ASSERT_TRUE(enqueue(0, 1, 200'000));
  std::vector<std::size_t> sizes;
  // The bound of 10 ends the loop even if the writer kept handing out slices.
  for (int slice = 0; slice < 10 && outstanding() == 1; ++slice) {
    EXPECT_EQ(outstanding(), 1u);
    sizes.push_back(slices.back().size);
    complete();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 65'536, 3'392}));
  EXPECT_EQ(results[1], std::vector<Result>{Result::sent});
}

// Bytes leave the count when the write completes, not when it is handed over: 32,832 + 10 are
// queued during the first write, 10 during the second, then none.
TEST_F(PacketWriterTest, APacketThatFitsOneSliceStillCountsWhileItIsWritten) {
  // A sealed file chunk, its headers included, goes in one write.
  constexpr std::size_t chunk = 32'768 + 64;
  ASSERT_TRUE(enqueue(0, 1, chunk));
  ASSERT_TRUE(enqueue(0, 2, 10));
  EXPECT_EQ(onQueue([&] { return slices.back().size; }), chunk);
  EXPECT_EQ(onQueue([&] { return writer->queuedBytes(); }), chunk + 10);
  complete();
  EXPECT_EQ(results[1], std::vector<Result>{Result::sent});
  EXPECT_EQ(onQueue([&] { return writer->queuedBytes(); }), 10u);
  complete();
  EXPECT_EQ(onQueue([&] { return writer->queuedBytes(); }), 0u);
}

// There is one queue for all peers. The second packet for peer 0 waits behind peer 1's instead of
// joining the first.
TEST_F(PacketWriterTest, KeepsAcceptanceOrderAcrossPeers) {
  ASSERT_TRUE(enqueue(0, 1, 10));
  ASSERT_TRUE(enqueue(1, 2, 10));
  ASSERT_TRUE(enqueue(0, 3, 10));
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    order.push_back(onQueue([&] { return slices.back().peer; }));
    complete();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(results.size(), 3u);
}

// 100,000 bytes need two slices, 65,536 and 34,464, so the failure hits a packet that is partly
// written. Packet 2 of the same peer is dropped without a result, while peer 1's packet starts.
TEST_F(PacketWriterTest, FailedSliceDropsTheRestOfThatPeerOnly) {
  ASSERT_TRUE(enqueue(0, 1, 100'000));
  ASSERT_TRUE(enqueue(0, 2, 10));
  ASSERT_TRUE(enqueue(1, 3, 10));
  complete(true);
  complete(false);  // second slice of packet 1
  EXPECT_EQ(results[1], std::vector<Result>{Result::failedAfterStart});
  EXPECT_FALSE(results.contains(2));
  EXPECT_EQ(onQueue([&] { return slices.back().peer; }), 1);
  complete();
  EXPECT_EQ(results[3], std::vector<Result>{Result::sent});
}

TEST_F(PacketWriterTest, DiscardForgetsTheSliceInFlight) {
  ASSERT_TRUE(enqueue(0, 1, 10));
  ASSERT_TRUE(enqueue(1, 2, 10));
  // Held back so that it can arrive after the discard, when packet 2 is the one being written. It
  // must not be taken for packet 2's completion.
  auto late = onQueue([&] { return std::exchange(slices.front().completion, nullptr); });
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { writer->discard(peer(0)); }));
  EXPECT_EQ(outstanding(), 1u);  // the next peer's packet started at once
  late(true);
  EXPECT_TRUE(velmora::testing::drained(queue));
  EXPECT_FALSE(results.contains(1));
  complete();
  EXPECT_EQ(results[2], std::vector<Result>{Result::sent});
}

// Whether a packet is still wanted is asked when it reaches the head, not when it is accepted:
// packet 3 is accepted and gets its refusal only once packet 2 is done.
TEST_F(PacketWriterTest, UnwantedHeadIsRejectedAndTheNextTried) {
  startAnswers[1] = false;
  ASSERT_TRUE(enqueue(0, 1, 10));
  EXPECT_EQ(results[1], std::vector<Result>{Result::rejectedBeforeStart});

  ASSERT_TRUE(enqueue(0, 2, 10));
  startAnswers[3] = false;
  ASSERT_TRUE(enqueue(0, 3, 10));
  ASSERT_TRUE(enqueue(1, 4, 10));
  complete();  // packet 2 sent; 3 is refused and 4 starts in the same drain
  EXPECT_EQ(results[3], std::vector<Result>{Result::rejectedBeforeStart});
  EXPECT_EQ(outstanding(), 1u);
  EXPECT_EQ(onQueue([&] { return slices.back().peer; }), 1);
}

// The limit is 30 seconds from acceptance, inclusive: nothing ends at 29, both packets end at 30.
// The result tells whether any of the packet may have been written.
TEST_F(PacketWriterTest, DeadlineEndsTheHead) {
  ASSERT_TRUE(enqueue(0, 1, 40'000));  // started, slice outstanding
  ASSERT_TRUE(enqueue(1, 2, 10));      // not started
  clock.advance(29s);
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { writer->checkTimeouts(); }));
  EXPECT_TRUE(results.empty());
  clock.advance(1s);
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { writer->checkTimeouts(); }));
  EXPECT_EQ(results[1], std::vector<Result>{Result::failedAfterStart});
  // The next head was accepted as long ago and ends without starting.
  EXPECT_EQ(results[2], std::vector<Result>{Result::rejectedBeforeStart});
}

TEST_F(PacketWriterTest, ClockBeforeAcceptanceCountsAsPastTheDeadline) {
  // A clock that can be set back, as a broken time source would.
  struct SettableClock final : Clock {
    TimePoint time = TimePoint(std::chrono::hours(2));
    TimePoint now() const override { return time; }
    WallTime wallNow() const override { return WallTime(); }
  } settable;
  auto skewed = PSCHostPacketWriter::make(queue, settable);
  std::optional<Result> result;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] {
    // The write never calls its completion, so the packet stays in flight until the timeout check.
    // With no start callback the packet simply starts.
    skewed->enqueue(peer(0), Bytes(10, 1), [](Bytes, PSCHostPacketWriter::WriteCompletion) {}, nullptr,
                    [&](Result r) { result = r; });
  }));
  settable.time -= 1s;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { skewed->checkTimeouts(); }));
  EXPECT_EQ(result, Result::failedAfterStart);
}

// After a stop, even the completion of the slice in flight yields no result, and new packets are
// refused.
TEST_F(PacketWriterTest, StopEndsEverythingSilently) {
  ASSERT_TRUE(enqueue(0, 1, 40'000));
  ASSERT_TRUE(enqueue(0, 2, 10));
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { writer->stop(); }));
  complete();
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(enqueue(0, 3, 10));
}

}  // namespace
}  // namespace velmora
