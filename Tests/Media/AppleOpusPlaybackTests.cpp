#include <gtest/gtest.h>

#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeloMacCore/Media/AppleOpusPlayback.hpp"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 20 ms Opus packets of a 440 Hz tone.
std::vector<AppleRemoteAudioPacket> tonePackets(int channels, int count) {
  int status = 0;
  OpusEncoder* encoder = opus_encoder_create(48'000, channels, OPUS_APPLICATION_AUDIO, &status);
  EXPECT_EQ(status, OPUS_OK);
  std::vector<AppleRemoteAudioPacket> packets;
  std::vector<float> pcm(960 * static_cast<std::size_t>(channels));
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      const float sample = 0.2f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(p * 960 + i) / 48'000.0f);
      for (int c = 0; c < channels; ++c) pcm[static_cast<std::size_t>(i * channels + c)] = sample;
    }
    std::uint8_t out[4000];
    const int size = opus_encode_float(encoder, pcm.data(), 960, out, sizeof out);
    EXPECT_GT(size, 0);
    packets.push_back({static_cast<std::uint32_t>(p * 960), channels, Bytes(out, out + size)});
  }
  opus_encoder_destroy(encoder);
  return packets;
}

TEST(AppleOpusDecoder, DecodesItsOwnChannelCountOnly) {
  EXPECT_EQ(AppleOpusDecoder::make(3).error(), AppleRemoteAudioError::unsupported);
  auto stereo = AppleOpusDecoder::make(2);
  ASSERT_TRUE(stereo.has_value());
  const auto packets = tonePackets(2, 1);
  auto pcm = stereo->decode(packets[0]);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(pcm->channels, 2);
  EXPECT_EQ(pcm->frameCount(), 960);
  EXPECT_EQ(stereo->decode(tonePackets(1, 1)[0]).error(), AppleRemoteAudioError::malformed);
  EXPECT_EQ(stereo->decode({0, 2, Bytes{0xff, 0xff, 0xff}}).error(), AppleRemoteAudioError::decode);
}

// Collects what the playback reports about its output.
struct FailureRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reasons;

  std::function<void(const std::string&)> callback() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      reasons.push_back(reason);
      changed.notify_all();
    };
  }
  bool waitForOne() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return !reasons.empty(); });
  }
};

// A TCP listener that never accepts: the kernel completes the handshake, then nothing answers.
class SilentServer {
 public:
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
    if (!playback) {
      EXPECT_EQ(playback.error(), AppleRemoteAudioError::playback);
      EXPECT_NE(failure.find("pulseaudio"), std::string::npos) << failure;
      continue;
    }
    ASSERT_TRUE(record.waitForOne()) << "no failure was reported";
    EXPECT_NE(record.reasons.front().find("pulseaudio"), std::string::npos) << record.reasons.front();
    EXPECT_EQ((*playback)->play(silence(2), {}), std::unexpected(AppleRemoteAudioError::playback));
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
  auto made = std::async(std::launch::async, [&] {
    std::string failure;
    return AppleOpusPlayback::make(2, false, {silent.address(), 600s, record.callback()}, &failure);
  });
  ASSERT_EQ(made.wait_for(10s), std::future_status::ready) << "make() waited for the server";
  auto playback = made.get();
  ASSERT_TRUE(playback.has_value());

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
  EXPECT_EQ(dropped.load(), buffers - AppleOpusPlayback::maximumWaitingFrames / 960);
  playback->reset();
  std::lock_guard lock(record.mutex);
  EXPECT_TRUE(record.reasons.empty()) << "destroying the playback is no failure";
}

// A private PulseAudio server with only a null sink, on a socket in a temporary directory.
class PulseServer {
 public:
  PulseServer() {
    if (!findProgram("pulseaudio")) {
      skipReason_ = "pulseaudio is not installed (scripts/setup installs it)";
      return;
    }
    char pattern[] = "/tmp/velmora-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      skipReason_ = "cannot make a temporary directory";
      return;
    }
    directory_ = pattern;
    socket_ = directory_ / "native";
    const std::string home = "HOME=" + directory_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + directory_.string();
    const std::string pulseRuntime = "PULSE_RUNTIME_PATH=" + directory_.string();
    const std::string pulseState = "PULSE_STATE_PATH=" + directory_.string();
    const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--log-target=stderr", "--log-level=error",
                                     "--load=module-null-sink sink_name=velmora_null", "--load=" + protocol};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {home, runtime, pulseRuntime, pulseState, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      skipReason_ = "cannot start pulseaudio";
      return;
    }
    // The socket file appears at bind(), before the server accepts: wait until a connect succeeds.
    for (int i = 0; i < 200 && !accepting(); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        skipReason_ = "pulseaudio exited during start-up";
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!accepting()) skipReason_ = "pulseaudio did not accept connections";
  }

  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
  }

  const std::string& skipReason() const { return skipReason_; }
  std::string address() const { return "unix:" + socket_.string(); }

 private:
  bool accepting() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof(address.sun_path)) {
      close(fd);
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
  }

  static bool findProgram(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      if (access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  fs::path directory_;
  fs::path socket_;
  std::string skipReason_;
};

TEST(AppleOpusPlayback, PlaysToANullSink) {
  PulseServer server;
  if (!server.skipReason().empty()) GTEST_SKIP() << "no sound server for this test: " << server.skipReason();

  std::string failure;
  auto playback = AppleOpusPlayback::make(2, false, {server.address(), 3000ms, {}}, &failure);
  ASSERT_TRUE(playback.has_value()) << failure;
  std::mutex mutex;
  std::condition_variable changed;
  int played = 0;
  const auto packets = tonePackets(2, 10);
  for (const auto& packet : packets) {
    auto pcm = (*playback)->decode(packet);
    ASSERT_TRUE(pcm.has_value());
    ASSERT_TRUE((*playback)
                    ->play(std::move(*pcm),
                           [&] {
                             std::lock_guard lock(mutex);
                             ++played;
                             changed.notify_all();
                           })
                    .has_value());
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return played == 10; })) << "played " << played << " of 10";
  lock.unlock();

  // Stopping drops what is queued; playing again reopens the stream.
  (*playback)->stop();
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
