// Plays the screen-broadcast process in tests: connects to (or listens on) the bridge's socket in
// a private directory, authenticates, sends messages and synthetic frames, and receives messages.
//
//   velmora-broadcast-process lease DIRECTORY
//     takes the registration lease of DIRECTORY and says "held" (or "busy"); SIGUSR1 releases it
//     ("released"), SIGTERM ends the process.
//   velmora-broadcast-process connect|listen DIRECTORY --owner UUID --run UUID [options]
//     --endpoint NAME        socket name (c.sock)
//     --role app|broadcast   this side's role (broadcast)
//     --timeout SECONDS      every channel operation's limit, 0.05 ... 5 (5)
//     --send HEX             a message to send after the handshake; repeatable, sent first
//     --frames N             then N synthetic frames (Support/BroadcastSyntheticFrame.hpp)
//     --width W --height H   their size (1170 x 2532)
//     --orientation CODE     their orientation code (1, upright)
//     --last-orientation C   the last frame's orientation code instead
//     --last-size WxH        the last frame's size instead
//     --interval-ms N        pause between frames (0)
//     --receive N            then receive N messages
//
// The identity both sides derive the key from comes in $VELMORA_BROADCAST_IDENTITY (its stored
// JSON form). One line per event on standard output: "listening", "connected", "authenticated",
// "sent <hex>", "frame <sequence>", "received <hex>", "done", or "error <step> <error>" and exit 1.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCChannel.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCListener.hpp"
#include "KeloMacCore/Broadcast/AppleProcessRegistrationLease.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "Support/BroadcastSyntheticFrame.hpp"

namespace {

using velmora::AppleBroadcastIPCChannel;
using Role = AppleBroadcastIPCChannel::Role;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& step, const velmora::AppleBroadcastIPCError& error) {
  say("error " + step + " " + error.description());
  return 1;
}

int holdLease(const std::string& directory) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  auto lease = velmora::AppleProcessRegistrationLease::tryAcquire(fd);
  if (!lease) {
    say("error lease " + lease.error().description());
    return 1;
  }
  say(*lease ? "held" : "busy");
  for (;;) {
    int received = 0;
    ::sigwait(&signals, &received);
    if (received == SIGTERM) return 0;
    if (*lease) (*lease)->release();
    say("released");
  }
}

int usage(const std::string& why) {
  std::fprintf(stderr, "velmora-broadcast-process: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage("mode and directory required");
  const std::string mode = argv[1];
  const std::string directory = argv[2];
  if (mode == "lease") return holdLease(directory);
  std::string endpoint = "c.sock";
  Role role = Role::broadcast;
  std::optional<velmora::UUID> owner, run;
  double timeout = 5;
  std::vector<velmora::Bytes> messages;
  int frames = 0, receives = 0, intervalMs = 0;
  velmora::testing::BroadcastSyntheticFrame frame{.width = 1170, .height = 2532};
  std::optional<std::uint32_t> lastOrientation;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lastSize;

  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + option);
    const std::string value = argv[++i];
    if (option == "--endpoint") {
      endpoint = value;
    } else if (option == "--role") {
      if (value != "app" && value != "broadcast") return usage("bad role");
      role = value == "app" ? Role::app : Role::broadcast;
    } else if (option == "--owner") {
      owner = velmora::UUID::parse(value);
    } else if (option == "--run") {
      run = velmora::UUID::parse(value);
    } else if (option == "--timeout") {
      timeout = std::strtod(value.c_str(), nullptr);
    } else if (option == "--send") {
      auto bytes = velmora::hexDecode(value);
      if (!bytes) return usage("bad hex");
      messages.push_back(*bytes);
    } else if (option == "--frames") {
      frames = std::atoi(value.c_str());
    } else if (option == "--width") {
      frame.width = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--height") {
      frame.height = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--orientation") {
      frame.orientation = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--last-orientation") {
      lastOrientation = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--last-size") {
      unsigned width = 0, height = 0;
      if (std::sscanf(value.c_str(), "%ux%u", &width, &height) != 2) return usage("bad size");
      lastSize = std::make_pair(width, height);
    } else if (option == "--interval-ms") {
      intervalMs = std::atoi(value.c_str());
    } else if (option == "--receive") {
      receives = std::atoi(value.c_str());
    } else {
      return usage("unknown option " + option);
    }
  }
  if (!owner || !run) return usage("--owner and --run take UUIDs");
  const char* identityText = std::getenv("VELMORA_BROADCAST_IDENTITY");
  if (!identityText) return usage("VELMORA_BROADCAST_IDENTITY is not set");
  auto identity = velmora::AppleDeviceIdentity::decode(velmora::asBytes(identityText));
  if (!identity) return usage("VELMORA_BROADCAST_IDENTITY is not an identity");
  auto key = velmora::AppleBroadcastIPCKey::derive(*identity);
  if (!key) return fail("key", key.error());
  const auto allowed = [] { return true; };

  std::shared_ptr<AppleBroadcastIPCChannel> channel;
  std::unique_ptr<velmora::AppleBroadcastIPCListener> listener;
  if (mode == "listen") {
    auto started = velmora::AppleBroadcastIPCListener::start(directory, endpoint);
    if (!started) return fail("listen", started.error());
    listener = std::move(*started);
    say("listening");
    auto accepted = listener->accept(role, *owner, *run, *key, timeout, allowed);
    listener->stop();
    (void)listener->removeOwnedEndpoint();
    if (!accepted) return fail("accept", accepted.error());
    channel = *accepted;
  } else if (mode == "connect") {
    auto connected = AppleBroadcastIPCChannel::connect(directory, endpoint, role, *owner, *run, *key, timeout, allowed);
    if (!connected) return fail("connect", connected.error());
    channel = *connected;
  } else {
    return usage("mode is connect or listen");
  }
  say("connected");
  if (auto done = channel->authenticate(); !done) return fail("authenticate", done.error());
  say("authenticated");

  for (const auto& message : messages) {
    if (auto sent = channel->send(message); !sent) return fail("send", sent.error());
    say("sent " + velmora::hexEncode(message));
  }
  for (int i = 0; i < frames; ++i) {
    auto current = frame;
    current.sequence = static_cast<std::uint64_t>(i) + 1;
    current.presentationNanoseconds = static_cast<std::int64_t>(i) * 33'333'333;
    current.seed = static_cast<std::uint32_t>(i);
    if (i == frames - 1 && lastOrientation) current.orientation = *lastOrientation;
    if (i == frames - 1 && lastSize) std::tie(current.width, current.height) = *lastSize;
    if (auto sent = channel->send(current.encode()); !sent) return fail("frame", sent.error());
    say("frame " + std::to_string(current.sequence));
    if (intervalMs > 0 && i + 1 < frames) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  for (int i = 0; i < receives; ++i) {
    auto received = channel->receive();
    if (!received) return fail("receive", received.error());
    say("received " + velmora::hexEncode(*received));
  }
  say("done");
  channel->stop();
  return 0;
}
