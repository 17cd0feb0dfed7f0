/*
 * Checks Opus decoding and PulseAudio playback in three settings: no socket to connect to, a
 * server that stays silent, and a working test server. Failures may be reported from another
 * thread, so the tests gather them in a mutex-guarded record and wait for them with a deadline.
 * Progress is read from the completions handed to play(), which run for a buffer that was played
 * and also for one pushed out while the stream was not ready.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Media/AppleOpusPlayback.hpp"
#include "Support/OpusTone.hpp"
#include "Support/PulseAudioServer.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppleOpusDecoder, DecodesItsOwnChannelCountOnly) {
  EXPECT_EQ(AppleOpusDecoder::make(3).error(), AppleRemoteAudioError::unsupported);
  auto stereo = AppleOpusDecoder::make(2);
  ASSERT_TRUE(stereo.has_value());
  const auto packets = testing::opusTonePackets(2, 1);
  ASSERT_EQ(packets.size(), 1u);
  auto pcm = stereo->decode(packets[0]);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(pcm->channels, 2);
  // Frames are counted per channel: 960 stereo frames are 1,920 samples.
  EXPECT_EQ(pcm->frameCount(), 960);
  const auto mono = testing::opusTonePackets(1, 1);
  ASSERT_EQ(mono.size(), 1u);
  // The packet itself is valid Opus; it is refused because its channel count differs from the
  // decoder's.
  EXPECT_EQ(stereo->decode(mono[0]).error(), AppleRemoteAudioError::malformed);
  // Here the channel count matches, so the payload reaches the decoding step and fails there with
  // a different error.
  EXPECT_EQ(stereo->decode({0, 2, Bytes{0xff, 0xff, 0xff}}).error(), AppleRemoteAudioError::decode);
}

// Collects what the playback reports about its output.
struct FailureRecord {
  // Guards reasons, which the callback fills while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reasons;

  // The callback captures this, so the record has to outlive the playback that holds it. The tests
  // declare the record first for that reason.
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      reasons.push_back(reason);
      changed.notify_all();
    };
  }
  // Returns false after ten seconds without a report. The predicate also covers a failure that was
  // reported before the wait began.
  bool waitForOne() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return !reasons.empty(); });
  }
};

// A TCP listener that never accepts: the kernel completes the handshake, then nothing answers.
class SilentServer {
 public:
  // Any failing step leaves port_ at 0, which is what ok() tests. The port in the address stays
  // zero for bind(), so the kernel picks a free one and getsockname() reads it back.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The vector's elements start at zero, so sizing it is enough to get 960 frames of silence.
AppleAudioPCMBuffer silence(int channels) {
  return {channels, std::vector<float>(static_cast<std::size_t>(960 * channels))};
}

// Without a usable server, make() either fails at once or reports the failure later; then
// play() refuses. Nothing waits for the server on the caller's thread.
TEST(AppleOpusPlayback, FailsClearlyWithoutASoundServer) {
  const fs::path missing = fs::temp_directory_path() / "velmora-no-such-pulse-socket";
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  const struct {
    const char* name;
    std::string server;
  } cases[] = {{"missing socket", "unix:" + missing.string()}, {"server that never answers", silent.address()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailureRecord record;
    std::string failure;
    auto playback = AppleOpusPlayback::make(2, false, {c.server, 200ms, record.callback()}, &failure);
    // Both outcomes are allowed. An immediate error must explain itself through the failure
    // string, and there is then no playback left to test.
    if (!playback) {
      EXPECT_EQ(playback.error(), AppleRemoteAudioError::playback);
      EXPECT_NE(failure.find("pulseaudio"), std::string::npos) << failure;
      continue;
    }
    // play() is only sure to refuse once the failure has been reported, so the wait comes first.
    ASSERT_TRUE(record.waitForOne()) << "no failure was reported";
    EXPECT_NE(record.reasons.front().find("pulseaudio"), std::string::npos) << record.reasons.front();
    EXPECT_EQ((*playback)->play(silence(2), {}), std::unexpected(AppleRemoteAudioError::playback));
    // Declared after the playback, this lock is released before the playback is destroyed, so a
    // callback during destruction could still take the mutex.
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.reasons.size(), 1u) << "reported once";
  }
}

// A server that takes its time holds up neither make() nor play(): audio waits for the stream
// in a bounded buffer, the oldest leaving first, and the playback can be dropped meanwhile.
TEST(AppleOpusPlayback, NeverWaitsForASlowServer) {
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  FailureRecord record;
  // make() runs on its own thread so that the timed wait below can tell a blocked call from one
  // that returned.
  auto made = std::async(std::launch::async, [&] {
    std::string failure;
    return AppleOpusPlayback::make(2, false, {silent.address(), 600s, record.callback()}, &failure);
  });
  ASSERT_EQ(made.wait_for(10s), std::future_status::ready) << "make() waited for the server";
  auto playback = made.get();
  ASSERT_TRUE(playback.has_value());

  // Three buffers more than the waiting room holds, at 960 frames each.
  const int buffers = AppleOpusPlayback::maximumWaitingFrames / 960 + 3;
  std::atomic<int> dropped = 0;
  auto played = std::async(std::launch::async, [&] {
    for (int i = 0; i < buffers; ++i) {
      if (!(*playback)->play(silence(2), [&] { ++dropped; })) return false;
    }
    return true;
  });
  ASSERT_EQ(played.wait_for(10s), std::future_status::ready) << "play() waited for the server";
  EXPECT_TRUE(played.get());
  // Nothing can be played here, so each completion that ran belongs to a discarded buffer: exactly
  // the three that did not fit. The count is read before the reset below, which may release the
  // rest.
  EXPECT_EQ(dropped.load(), buffers - AppleOpusPlayback::maximumWaitingFrames / 960);
  // This releases the pointer inside the expected and so destroys the playback while dropped is
  // still alive for late completions. The record is locked only afterwards, which leaves its
  // callback free to run during destruction.
  playback->reset();
  std::lock_guard lock(record.mutex);
  EXPECT_TRUE(record.reasons.empty()) << "destroying the playback is no failure";
}

TEST(AppleOpusPlayback, PlaysToANullSink) {
  testing::PulseAudioServer server;
  if (!server.skipReason().empty()) GTEST_SKIP() << "no sound server for this test: " << server.skipReason();

  std::string failure;
  auto playback = AppleOpusPlayback::make(2, false, {server.address(), 3000ms, {}}, &failure);
  ASSERT_TRUE(playback.has_value()) << failure;
  std::mutex mutex;
  std::condition_variable changed;
  int played = 0;
  const auto packets = testing::opusTonePackets(2, 10);
  ASSERT_EQ(packets.size(), 10u);
  for (const auto& packet : packets) {
    auto pcm = (*playback)->decode(packet);
    ASSERT_TRUE(pcm.has_value());
    ASSERT_TRUE((*playback)
                    ->play(std::move(*pcm),
                           [&] {
                             // The completion may run on another thread, so the counter shares the
                             // mutex with the wait below.
                             std::lock_guard lock(mutex);
                             ++played;
                             changed.notify_all();
                           })
                    .has_value());
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return played == 10; })) << "played " << played << " of 10";
  // The completions lock this mutex, so it must not be held across stop() and play().
  lock.unlock();

  // Stopping drops what is queued; playing again reopens the stream.
  (*playback)->stop();
  // Decoding still works after stop(), on the same playback object.
  auto pcm = (*playback)->decode(packets[0]);
  ASSERT_TRUE(pcm.has_value());
  bool again = false;
  ASSERT_TRUE((*playback)
                  ->play(std::move(*pcm),
                         [&] {
                           std::lock_guard relock(mutex);
                           again = true;
                           changed.notify_all();
                         })
                  .has_value());
  lock.lock();
  EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return again; }));
}

}  // namespace
}  // namespace velmora
