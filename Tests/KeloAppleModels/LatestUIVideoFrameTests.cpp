#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "KeloAppleModels/LatestUIVideoFrame.hpp"
#include "KeloAppleModels/ViewerFrameRate.hpp"
#include "Support/PumpMainQueue.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

AppleDecodedVideoFrame frame(std::uint32_t sequence) {
  AppleDecodedVideoFrame result;
  result.sequence = sequence;
  return result;
}

struct Delivery {
  std::uint64_t generation;
  std::uint32_t sequence;
};

// A mailbox posting to a pumped main queue, noting every delivery and how many posts are pending.
struct MailboxFixture {
  PumpMainQueue main;
  std::atomic<int> posted{0};
  std::atomic<int> mostPending{0};
  std::vector<Delivery> delivered;
  std::shared_ptr<LatestUIVideoFrame> mailbox = LatestUIVideoFrame::make(
      [this](LatestUIVideoFrame::Work work) {
        const int now = ++posted;
        int seen = mostPending.load();
        while (now > seen && !mostPending.compare_exchange_weak(seen, now)) {
        }
        main.post([this, work = std::move(work)] {
          --posted;
          work();
        });
      },
      [this](std::uint64_t generation, AppleDecodedVideoFrame delivered_) {
        delivered.push_back({generation, delivered_.sequence});
      });
};

TEST(LatestUIVideoFrame, FramesBeforeTheMainThreadRunsAreOneDeliveryOfTheNewest) {
  MailboxFixture fixture;
  fixture.mailbox->bind(7, 100);
  for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) fixture.mailbox->submit(frame(sequence), 100);
  EXPECT_EQ(fixture.main.pending(), 1u);
  fixture.main.pump();
  ASSERT_EQ(fixture.delivered.size(), 1u);
  EXPECT_EQ(fixture.delivered[0].sequence, 3u);
  EXPECT_EQ(fixture.delivered[0].generation, 7u);

  // The next frame after a delivery posts again.
  fixture.mailbox->submit(frame(4), 100);
  fixture.main.pump();
  ASSERT_EQ(fixture.delivered.size(), 2u);
  EXPECT_EQ(fixture.delivered[1].sequence, 4u);
}

TEST(LatestUIVideoFrame, FramesOfAnotherOrNoSessionAreNeverDelivered) {
  MailboxFixture fixture;
  fixture.mailbox->submit(frame(1), 100);  // not bound yet
  fixture.mailbox->bind(1, 100);
  fixture.mailbox->submit(frame(2), 101);
  EXPECT_EQ(fixture.main.pending(), 0u);
  fixture.main.pump();
  EXPECT_TRUE(fixture.delivered.empty());

  // A frame of the right session is not replaced by a stranger's.
  fixture.mailbox->submit(frame(3), 100);
  fixture.mailbox->submit(frame(4), 101);
  fixture.main.pump();
  ASSERT_EQ(fixture.delivered.size(), 1u);
  EXPECT_EQ(fixture.delivered[0].sequence, 3u);
}

TEST(LatestUIVideoFrame, RebindingDropsTheUndeliveredFrameAndDeliversUnderTheNewGeneration) {
  MailboxFixture fixture;
  fixture.mailbox->bind(1, 100);
  fixture.mailbox->submit(frame(1), 100);
  fixture.mailbox->bind(1, std::nullopt);  // viewer cleared
  fixture.mailbox->submit(frame(2), 100);  // a late frame of the old session
  fixture.main.pump();
  EXPECT_TRUE(fixture.delivered.empty());

  // The delivery posted before a rebinding carries the new session's frame with the new generation.
  fixture.mailbox->bind(2, 200);
  fixture.mailbox->submit(frame(3), 200);
  fixture.mailbox->bind(3, 300);
  fixture.mailbox->submit(frame(4), 300);
  EXPECT_EQ(fixture.main.pending(), 1u);
  fixture.main.pump();
  ASSERT_EQ(fixture.delivered.size(), 1u);
  EXPECT_EQ(fixture.delivered[0].sequence, 4u);
  EXPECT_EQ(fixture.delivered[0].generation, 3u);
}

TEST(LatestUIVideoFrame, ADeliveryForAGoneMailboxDoesNothing) {
  MailboxFixture fixture;
  fixture.mailbox->bind(1, 100);
  fixture.mailbox->submit(frame(1), 100);
  fixture.mailbox.reset();
  EXPECT_EQ(fixture.main.pump(), 1u);
  EXPECT_TRUE(fixture.delivered.empty());
}

TEST(LatestUIVideoFrame, AnEngineThreadNeverHasMoreThanOneDeliveryPending) {
  MailboxFixture fixture;
  fixture.mailbox->bind(1, 100);
  constexpr std::uint32_t frames = 5000;
  auto producer = std::async(std::launch::async, [&] {
    for (std::uint32_t sequence = 1; sequence <= frames; ++sequence) fixture.mailbox->submit(frame(sequence), 100);
  });
  const bool last = fixture.main.pumpUntil(
      [&] { return !fixture.delivered.empty() && fixture.delivered.back().sequence == frames; });
  ASSERT_TRUE(testing::arrives(producer));
  ASSERT_TRUE(last);
  EXPECT_EQ(fixture.mostPending.load(), 1);
  for (std::size_t i = 1; i < fixture.delivered.size(); ++i)
    EXPECT_LT(fixture.delivered[i - 1].sequence, fixture.delivered[i].sequence) << i;
  EXPECT_EQ(fixture.main.pending(), 0u);
}

TEST(ViewerFrameRate, RatesCloseWindowsOfMoreThanOneSecond) {
  struct Case {
    const char* name;
    int frames;
    std::uint64_t span;  // nanoseconds from the first frame to the last
    std::optional<double> rate;
  };
  const Case cases[] = {
      {"30 frames in 1.0 s", 30, 1'000'000'000, 30.0},
      {"29 frames in 1.1 s", 29, 1'100'000'000, 26.4},
      {"a window not yet past one second", 30, 999'999'999, std::nullopt},
      {"one frame", 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    ViewerFrameRate counter;
    const std::uint64_t start = 5'000'000'000;
    std::optional<double> result;
    for (int i = 0; i < c.frames; ++i) {
      // Every frame but the last inside the first second; the last one closes the window.
      const std::uint64_t at = i + 1 < c.frames ? start + std::uint64_t{900'000'000} * i / c.frames : start + c.span;
      auto sampled = counter.sample(at);
      if (i + 1 < c.frames) {
        EXPECT_FALSE(sampled) << c.name << " frame " << i;
      }
      result = sampled;
    }
    EXPECT_EQ(result, c.rate) << c.name;
  }
}

TEST(ViewerFrameRate, ANewWindowStartsAtTheClosingFrameAndAfterAReset) {
  ViewerFrameRate counter;
  EXPECT_FALSE(counter.sample(1'000'000'000));
  EXPECT_EQ(counter.sample(3'000'000'000), 1.0);  // two frames in 2 s
  // The closing frame started the next window: one more frame 0.5 s later closes nothing.
  EXPECT_FALSE(counter.sample(3'500'000'000));
  counter.reset();
  EXPECT_FALSE(counter.sample(4'200'000'000));  // starts afresh: the 3.5 s frame is forgotten
  EXPECT_EQ(counter.sample(5'200'000'001), 2.0);
}

}  // namespace
}  // namespace velmora
