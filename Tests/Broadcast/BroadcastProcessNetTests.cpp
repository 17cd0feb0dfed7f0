/*
 * Runs the broadcast channel, its frames and the directory lease between two real processes. The
 * fixture starts a helper program with the same directory, owner and run as the test, and the test
 * keeps in step with it through the lines it prints. Waiting for a line such as "listening" or
 * "held" replaces sleeping, so the order of these checks is also what synchronises the two sides.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include <fcntl.h>

#include "Broadcast/BroadcastChannelFixture.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastContainer.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCListener.hpp"
#include "KeloMacCore/Broadcast/AppleProcessRegistrationLease.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "Support/BroadcastSyntheticFrame.hpp"
#include "Support/ChildProcess.hpp"

namespace velmora {
namespace {

using Role = AppleBroadcastIPCChannel::Role;
using testing::ChildProcess;

// Gives the spelling that goes to the child as its --role argument.
const char* roleText(Role role) { return role == Role::app ? "app" : "broadcast"; }

struct BroadcastProcessTest : ::testing::Test {
  test::TempDirectory folder;  // mkdtemp: mode 0700, ours
  std::string directory = folder.path().string();
  AppleBroadcastIPCKey key = testing::broadcastTestKey();
  UUID owner = UUID::random().value();
  UUID run = UUID::random().value();

  // Places the mode's extra arguments after the common ones. A failed start is recorded without
  // ending the test, so the returned pointer may be null.
  std::unique_ptr<ChildProcess> startProcess(const char* mode, Role role, std::vector<std::string> extra) {
    std::vector<std::string> arguments{VELMORA_BROADCAST_PROCESS, mode, directory, "--role", roleText(role),
                                       "--owner", owner.string(), "--run", run.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto child = ChildProcess::start(
        {.arguments = arguments,
         .environment = {"VELMORA_BROADCAST_IDENTITY=" + testing::broadcastTestIdentity().encode()},
         .stderrPath = {}});
    EXPECT_TRUE(child);
    return child;
  }

  static std::string nextLine(ChildProcess& child) {
    // A child that stays silent past the limit yields a text that no expected line equals, so the
    // comparison fails with a readable message.
    return child.readLine(std::chrono::milliseconds(testing::kWaitLimit)).value_or("<nothing>");
  }
};

// Either process may listen and either may take either role; app always speaks first.
TEST_F(BroadcastProcessTest, BothConnectionDirectionsCarryMessagesBothWays) {
  struct Case {
    bool childListens;
    Role childRole;
  } cases[] = {{false, Role::broadcast}, {false, Role::app}, {true, Role::broadcast}, {true, Role::app}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.childListens ? "child listens as " : "child connects as ") + roleText(c.childRole));
    // The two ends must hold opposite roles, so the test takes the one the child does not have.
    const Role ownRole = c.childRole == Role::app ? Role::broadcast : Role::app;
    const auto allowed = [] { return true; };
    std::shared_ptr<AppleBroadcastIPCChannel> channel;
    std::unique_ptr<ChildProcess> child;
    if (c.childListens) {
      child = startProcess("listen", c.childRole, {"--send", "6368696c64", "--receive", "1"});
      // The child's socket must exist before the test connects, and this line is the sign that it
      // does.
      ASSERT_EQ(nextLine(*child), "listening");
      auto connected = AppleBroadcastIPCChannel::connect(directory, "c.sock", ownRole, owner, run, key, 5, allowed);
      ASSERT_TRUE(connected) << connected.error().description();
      channel = *connected;
    } else {
      // Here the test listens first and starts the child afterwards. A connection that arrives
      // before accept is called waits in the socket's queue.
      auto listener = AppleBroadcastIPCListener::start(directory, "c.sock");
      ASSERT_TRUE(listener) << listener.error().description();
      child = startProcess("connect", c.childRole, {"--send", "6368696c64", "--receive", "1"});
      auto accepted = (*listener)->accept(ownRole, owner, run, key, 5, allowed);
      ASSERT_TRUE(accepted) << accepted.error().description();
      channel = *accepted;
      (*listener)->stop();
      // The listener has done its work after one connection. Stopping it and removing its file
      // leave the accepted channel usable, as the exchange below shows.
      EXPECT_TRUE((*listener)->removeOwnedEndpoint());
    }
    EXPECT_EQ(nextLine(*child), "connected");
    // The child reports "connected" before the handshake and "authenticated" after it, so the test
    // has to take its own part in between; otherwise the next line would not come.
    ASSERT_TRUE(channel->authenticate());
    EXPECT_EQ(nextLine(*child), "authenticated");
    // The argument 6368696c64 is the word in hex: 63 c, 68 h, 69 i, 6c l, 64 d.
    EXPECT_EQ(channel->receive().value_or(Bytes{}), toBytes("child"));
    EXPECT_EQ(nextLine(*child), "sent 6368696c64");
    ASSERT_TRUE(channel->send(asBytes("parent")));
    EXPECT_EQ(nextLine(*child), "received " + hexEncode(asBytes("parent")));
    EXPECT_EQ(nextLine(*child), "done");
    EXPECT_EQ(child->wait(std::chrono::milliseconds(testing::kWaitLimit)), 0);
    // No case may leave the socket behind, whichever side listened: in the child's cases the child
    // itself has to clean up, and the next round uses the same name.
    EXPECT_FALSE(std::filesystem::exists(folder / "c.sock"));
  }
}

TEST_F(BroadcastProcessTest, SyntheticFramesArriveWithTheirOrientationCodes) {
  auto listener = AppleBroadcastIPCListener::start(directory, "c.sock").value();
  auto child = startProcess("connect", Role::broadcast,
                            {"--frames", "3", "--width", "1170", "--height", "2532", "--last-orientation", "6"});
  auto channel = listener->accept(Role::app, owner, run, key, 5, [] { return true; }).value();
  ASSERT_TRUE(channel->authenticate());
  // Sequence numbers start at 1 and arrive without a gap, so the loop counter is the expected
  // value.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    auto message = channel->receive();
    ASSERT_TRUE(message) << message.error().description();
    auto frame = testing::BroadcastSyntheticFrame::decode(*message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, sequence);
    EXPECT_EQ(frame->width, 1170u);
    EXPECT_EQ(frame->height, 2532u);
    // The requested code 6 applies to the last frame alone: frames 1 and 2 are upright and frame 3
    // carries 6.
    EXPECT_EQ(frame->orientation, sequence == 3 ? 6u : testing::BroadcastSyntheticFrame::upright);
  }
  EXPECT_EQ(child->wait(std::chrono::milliseconds(testing::kWaitLimit)), 0);
}

TEST_F(BroadcastProcessTest, ALeaseHeldByTheOtherProcessRefusesUntilReleased) {
  auto holder = ChildProcess::start({.arguments = {VELMORA_BROADCAST_PROCESS, "lease", directory},
                                     .environment = {},
                                     .stderrPath = {}});
  ASSERT_TRUE(holder);
  // The lease is certain to be held only after this line.
  ASSERT_EQ(nextLine(*holder), "held");
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A lease held elsewhere is no error: the call succeeds and its value is a null pointer.
  EXPECT_EQ(AppleProcessRegistrationLease::tryAcquire(fd).value(), nullptr);
  // Opening the container works without the lease; creating and reading a record do not, as the
  // two busy results below show.
  auto container = AppleBroadcastContainer::open(directory).value();
  const std::uint64_t now = broadcastUptimeNanoseconds();
  // The times are nanoseconds of uptime, so the record is valid for 20 seconds from now.
  const auto record = AppleBroadcastArmingRecord::make(owner, run, "123456789", KeloGatewayEndpoint::host(), 17984,
                                                       now, now + 20'000'000'000)
                          .value();
  auto busy = container->createRecord(record);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, AppleBroadcastContainerError::Kind::busy);
  EXPECT_EQ(container->readRecord().error().kind, AppleBroadcastContainerError::Kind::busy);

  // The signal makes the holder give up the lease while it goes on running, so the change comes
  // from the release and not from the end of a process.
  holder->signal(SIGUSR1);
  ASSERT_EQ(nextLine(*holder), "released");
  // The lease gained here is a temporary that ends with the statement, so it is no longer held
  // when the container writes its record.
  EXPECT_NE(AppleProcessRegistrationLease::tryAcquire(fd).value(), nullptr);
  EXPECT_TRUE(container->createRecord(record));
  EXPECT_EQ(container->readRecord().value(), record);
  ::close(fd);
  holder->signal(SIGTERM);
  EXPECT_EQ(holder->wait(std::chrono::milliseconds(testing::kWaitLimit)), 0);
}

}  // namespace
}  // namespace velmora
