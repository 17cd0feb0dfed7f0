/*
 * Drives the remote audio path with a fake output, a hand-moved clock and a real dispatch queue.
 * accept() checks a body on the caller's thread and queues it; the queue later creates a backend
 * if needed, decodes and plays. Tests therefore drain the queue before they read results, or block
 * it to see what piles up. Play completions stay in the fake until a test runs them, so the amount
 * of audio in flight is under the test's control.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Media/AppleRemoteAudio.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Gate;

// Decodes every packet into `framesPerPacket` frames of silence and keeps play completions until
// the test runs them.
struct FakeOutput {
  struct Backend final : AppleRemoteAudioBackend {
    FakeOutput* output;
    int channels;
    bool stopped = false;
    Backend(FakeOutput* o, int c) : output(o), channels(c) {}

    std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> decode(const AppleRemoteAudioPacket& packet) override {
      std::lock_guard lock(output->mutex);
      // Counted before the failure check, so zero decodes proves that no packet got this far.
      ++output->decodes;
      if (output->failDecode) return std::unexpected(AppleRemoteAudioError::decode);
      return AppleAudioPCMBuffer{packet.channels,
                                 std::vector<float>(static_cast<std::size_t>(output->framesPerPacket * packet.channels))};
    }
    std::expected<void, AppleRemoteAudioError> play(AppleAudioPCMBuffer, std::function<void()> completion) override {
      // The wait comes before the mutex is taken. Otherwise stop() would block on that mutex while
      // a play is held at the gate, and the order of the two calls could not be observed.
      if (output->playGate) output->playGate->wait();
      std::lock_guard lock(output->mutex);
      output->completions.push_back(std::move(completion));
      calls.push_back("play");
      return {};
    }
    void stop() override {
      std::lock_guard lock(output->mutex);
      stopped = true;
      calls.push_back("stop");
    }
    std::vector<std::string> calls;
  };

  // Guards the lists, the decode count and each backend's call record, which the queue and the
  // test threads share.
  std::mutex mutex;
  int framesPerPacket = 960;
  bool failFactory = false;
  bool failDecode = false;
  int decodes = 0;
  std::vector<std::shared_ptr<Backend>> backends;
  std::vector<std::function<void()>> completions;
  std::shared_ptr<Gate> playGate;  // when set, play() waits there

  // Backends are kept in order of creation, so backends[0] belongs to the first run and stays
  // inspectable after it has been replaced.
  AppleRemoteAudio::Factory factory() {
    return [this](int channels) -> std::expected<std::shared_ptr<AppleRemoteAudioBackend>, AppleRemoteAudioError> {
      std::lock_guard lock(mutex);
      if (failFactory) return std::unexpected(AppleRemoteAudioError::playback);
      backends.push_back(std::make_shared<Backend>(this, channels));
      return backends.back();
    };
  }
  // The completions are swapped out and run without the mutex, so one that leads back into play()
  // or stop() does not deadlock.
  void playAll() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex);
      pending.swap(completions);
    }
    for (auto& completion : pending) completion();
  }
};

// A well-formed body by default; the arguments break one property at a time. The header takes
// eight bytes, so the default body is 18 bytes long.
Bytes body(int channels, std::size_t payload = 10, std::uint8_t reserved = 0) {
  ByteWriter writer;
  writer.u32(0).u16(static_cast<std::uint16_t>(payload)).u8(static_cast<std::uint8_t>(channels)).u8(reserved);
  writer.bytes(Bytes(payload, 0xF8));
  return writer.take();
}

// Each test gets its own queue, clock and output. The audio object starts unbound, so a test
// either calls playing() or takes the steps itself.
class AppleRemoteAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio = AppleRemoteAudio::create(output.factory(), &clock, queue);
  }
  // The queue's work reaches into the fake output: it ends before the output does.
  void TearDown() override {
    audio.reset();
    settle();
  }
  // The order matters: enable(true) is refused until a session is bound and permitted.
  void playing() {
    audio->bind(session);
    audio->permission(session, true);
    ASSERT_TRUE(audio->enable(true));
  }
  void settle() { EXPECT_TRUE(velmora::testing::drained(queue)); }
  // Returns once the queue is really blocked, so whatever is accepted afterwards stays queued
  // until the caller opens the gate. The queue cannot be drained before that.
  std::shared_ptr<Gate> holdQueue() {
    auto gate = std::make_shared<Gate>();
    queue.async([gate] { gate->wait(); });
    EXPECT_TRUE(gate->waitUntilBlocked());
    return gate;
  }

  ManualClock clock;
  DispatchQueue queue{"velmora.test.audio"};
  FakeOutput output;
  std::shared_ptr<AppleRemoteAudio> audio;
  UUID session{UUID::Storage{1}};
  UUID other{UUID::Storage{2}};
};

TEST_F(AppleRemoteAudioTest, RefusesMalformedBodiesWithoutCounting) {
  playing();
  Bytes wrongLength = body(2);
  // The length sits in bytes 4 and 5. Changing byte 4 makes it differ from the real ten bytes in
  // either byte order.
  wrongLength[4] = 9;
  const Bytes bodies[] = {Bytes(8, 0), body(2, 0), wrongLength, body(3), body(2, 10, 1), body(2, 8193)};
  for (const auto& bad : bodies) EXPECT_FALSE(audio->accept(session, bad)) << hexEncode(bad);
  settle();
  // A malformed body is refused outright and does not count as a dropped packet.
  EXPECT_EQ(audio->snapshot().dropped, 0u);
  EXPECT_EQ(output.decodes, 0);
}

TEST_F(AppleRemoteAudioTest, AcceptsOnlyForTheBoundPermittedEnabledSession) {
  EXPECT_FALSE(audio->enable(true));  // unbound
  audio->bind(session);
  EXPECT_FALSE(audio->enable(true));  // not permitted
  EXPECT_FALSE(audio->accept(session, body(2)));
  // Permission for a session that is not bound has no effect.
  audio->permission(other, true);
  EXPECT_FALSE(audio->snapshot().permitted);
  audio->permission(session, true);
  EXPECT_FALSE(audio->accept(session, body(2)));  // switched off
  EXPECT_TRUE(audio->enable(true));
  EXPECT_FALSE(audio->accept(other, body(2)));
  EXPECT_TRUE(audio->accept(session, body(2)));
  EXPECT_TRUE(audio->enable(false));
  // Switching off twice is fine and still reports success.
  EXPECT_TRUE(audio->enable(false));
  EXPECT_FALSE(audio->snapshot().enabled);
}

TEST_F(AppleRemoteAudioTest, QueueLimitsCountAndBytes) {
  playing();
  auto gate = holdQueue();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(audio->accept(session, body(2)));
  // The thirteenth waiting packet is refused and, unlike a malformed one, counted as dropped.
  EXPECT_FALSE(audio->accept(session, body(2)));
  EXPECT_EQ(audio->snapshot().dropped, 1u);
  EXPECT_EQ(audio->snapshot().queuedPackets, 12);
  gate->open();
  settle();

  // Bytes: eleven full bodies are 90,200 bytes; 8,105 more would be 98,305.
  audio->enable(false);
  // The first twelve were submitted but their completions have not run, so they would still count
  // as queued. Switching off and on starts a new run with an empty tally.
  audio->enable(true);
  auto second = holdQueue();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(audio->accept(session, body(2, 8192)));
  // The size includes the eight header bytes. The refused body uses up no room, so the next one
  // becomes the twelfth packet and lands exactly on 98,304 bytes, which is still allowed.
  EXPECT_FALSE(audio->accept(session, body(2, 8105 - 8)));
  EXPECT_TRUE(audio->accept(session, body(2, 8104 - 8)));
  second->open();
}

TEST_F(AppleRemoteAudioTest, PlaysAndCountsUntilThePCMBudgetIsFull) {
  playing();
  output.framesPerPacket = 5760;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(audio->accept(session, body(2)));
  settle();
  // Two packets make 11,520 frames; a third would pass 12,000 and is dropped.
  auto snapshot = audio->snapshot();
  // Decoded frames include the third packet, because the budget is checked only once its length in
  // frames is known.
  EXPECT_EQ(snapshot.decodedFrames, 3u * 5760);
  EXPECT_EQ(snapshot.submittedFrames, 2u * 5760);
  EXPECT_EQ(snapshot.dropped, 1u);
  EXPECT_EQ(snapshot.queuedPackets, 2);
  EXPECT_EQ(snapshot.queuedFrames, 11520);
  // Only the completions turn queued frames into played ones. The drain that follows lets any work
  // they hand to the queue finish before the snapshot.
  output.playAll();
  settle();
  snapshot = audio->snapshot();
  EXPECT_EQ(snapshot.playedFrames, 2u * 5760);
  EXPECT_EQ(snapshot.queuedPackets, 0);
  EXPECT_EQ(snapshot.queuedFrames, 0);
  EXPECT_EQ(output.backends.size(), 1u);
}

TEST_F(AppleRemoteAudioTest, LatePacketsNeverReachTheBackend) {
  playing();
  auto gate = holdQueue();
  ASSERT_TRUE(audio->accept(session, body(2)));
  // The packet is already queued when the clock moves, so its age is judged when the queue gets to
  // it, not in accept().
  clock.advance(300ms);
  gate->open();
  settle();
  EXPECT_EQ(output.decodes, 0);
  // The backend is created for the first packet that is due for decoding, so a late one does not
  // even open the output.
  EXPECT_TRUE(output.backends.empty());
  EXPECT_EQ(audio->snapshot().dropped, 1u);
  EXPECT_EQ(audio->snapshot().queuedPackets, 0);
}

TEST_F(AppleRemoteAudioTest, ChannelChangeStartsAFreshRun) {
  playing();
  ASSERT_TRUE(audio->accept(session, body(1)));
  // Draining here makes sure that the mono packet has its own backend before the stereo one
  // arrives.
  settle();
  ASSERT_TRUE(audio->accept(session, body(2)));
  settle();
  ASSERT_EQ(output.backends.size(), 2u);
  EXPECT_TRUE(output.backends[0]->stopped);
  EXPECT_FALSE(output.backends[1]->stopped);
  EXPECT_EQ(output.backends[1]->channels, 2);
  const auto snapshot = audio->snapshot();
  EXPECT_TRUE(snapshot.enabled);
  EXPECT_EQ(snapshot.submittedFrames, 960u);  // the new run's counters only
}

TEST_F(AppleRemoteAudioTest, PermissionAndRebindingStopTheRun) {
  playing();
  ASSERT_TRUE(audio->accept(session, body(2)));
  settle();
  // Neither a withdrawal for another session nor binding the same session again disturbs the run.
  audio->permission(other, false);
  EXPECT_TRUE(audio->snapshot().enabled);
  audio->bind(session);
  EXPECT_TRUE(audio->snapshot().enabled);
  audio->permission(session, false);
  EXPECT_FALSE(audio->snapshot().enabled);
  EXPECT_TRUE(output.backends[0]->stopped);
  EXPECT_EQ(audio->snapshot().submittedFrames, 960u);  // the stopped run stays readable

  audio->permission(session, true);
  ASSERT_TRUE(audio->enable(true));
  audio->bind(other);
  const auto snapshot = audio->snapshot();
  // Binding another session clears the counters, unlike a withdrawn permission, which leaves them
  // readable. Permission has to be given again for the new session.
  EXPECT_EQ(snapshot, (AppleRemoteAudio::Snapshot{true, false, false, 0, 0, 0, 0, 0, 0, ""}));
  EXPECT_FALSE(snapshot.available());
}

// A failing factory and a failing decoder must look the same from outside: audio is switched off
// with one error text, and further packets are refused until enable(true) clears it.
TEST_F(AppleRemoteAudioTest, FailuresStopPlaybackUntilSwitchedOnAgain) {
  for (bool factoryFails : {true, false}) {
    SCOPED_TRACE(factoryFails ? "factory" : "decode");
    output.failFactory = factoryFails;
    output.failDecode = !factoryFails;
    playing();
    ASSERT_TRUE(audio->accept(session, body(2)));
    settle();
    auto snapshot = audio->snapshot();
    EXPECT_FALSE(snapshot.enabled);
    EXPECT_EQ(snapshot.error, "audio_playback_failed");
    EXPECT_FALSE(audio->accept(session, body(2)));
    output.failFactory = output.failDecode = false;
    ASSERT_TRUE(audio->enable(true));
    EXPECT_EQ(audio->snapshot().error, "");
    ASSERT_TRUE(audio->accept(session, body(2)));
    settle();
    EXPECT_EQ(audio->snapshot().submittedFrames, 960u);
    // Ends the session so that the second pass starts from binding again.
    audio->end();
  }
}

// An output that takes its time must hold up neither the network queue's accept() nor the
// session's stop; a stop that overtakes the play is repeated once the play is done.
TEST_F(AppleRemoteAudioTest, PlayingNeverHoldsTheLockOthersWaitFor) {
  playing();
  output.playGate = std::make_shared<Gate>();
  ASSERT_TRUE(audio->accept(session, body(2)));
  // From here on the queue is known to be inside play().
  ASSERT_TRUE(output.playGate->waitUntilBlocked());

  auto others = std::async(std::launch::async, [&] {
    const bool accepted = audio->accept(session, body(2));
    audio->end();
    return accepted;
  });
  const bool returned = others.wait_for(5s) == std::future_status::ready;
  // Opened before the assertion on purpose. If accept() or end() were stuck, a failing ASSERT
  // would leave the test while the future's destructor waits for that thread, and the gate would
  // stay shut.
  output.playGate->open();
  ASSERT_TRUE(returned) << "accept() or end() waited for the output's play()";
  EXPECT_TRUE(others.get());
  settle();

  ASSERT_EQ(output.backends.size(), 1u);
  std::lock_guard lock(output.mutex);
  const auto& calls = output.backends[0]->calls;
  ASSERT_FALSE(calls.empty());
  // The expected record is stop, play, stop. The fake notes a play only after the gate opens, so
  // the stop made by end() comes first.
  EXPECT_EQ(calls.front(), "stop") << "the stop came while playing";
  EXPECT_EQ(calls.back(), "stop") << "the late play was followed by another stop";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "play"), 1) << "the packet accepted before end() was never played";
}

}  // namespace
}  // namespace velmora
