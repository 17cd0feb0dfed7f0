/*
 * Runs an approval round trip between this process and a child process over a real socket channel.
 * connect starts the listener, lets the inbox produce the request bytes, hands them to the child
 * to send, and then accepts and authenticates the channel. A test reads requests with asked,
 * passes them through the gate, sends the decision and reads the child's printed result with
 * outcome. The inbox stays in this process, although it plays the broadcast side, so the decision
 * bytes that the child prints are fed back to it here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Broadcast/BroadcastChannelFixture.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastApprovalInbox.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastControl.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastForegroundApprovalGate.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCListener.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using Error = AppleBroadcastControlError;
using Role = AppleBroadcastIPCChannel::Role;
using testing::ChildProcess;

// Used both as the request's host and as the host the inbox is made for; the two have to agree for
// submit to accept the request.
constexpr std::uint32_t kPhone = 123456789;

// The phone application (this process, with its approval gate) and the broadcast process (a child
// that sends the request messages it is given and prints what it receives), over the bridge's
// channel in a private folder.
struct ApprovalAcrossProcessesTest : ::testing::Test {
  void SetUp() override {
    const std::uint64_t now = broadcastUptimeNanoseconds();
    // The request is valid for twenty seconds from now, on the same clock that the inbox and asked
    // read, so a test has to finish its exchange within that time.
    request = AppleBroadcastApprovalRequest{owner, run, UUID::random().value(), kPhone, 987654321, 77, 3, 4,
                                            now, now + 20'000'000'000};
    inbox = AppleBroadcastApprovalInbox::make(
                owner, run, kPhone, [] { return broadcastUptimeNanoseconds(); },
                [](const AppleBroadcastApprovalRequest&) { return true; })
                .value();
    gate = AppleBroadcastForegroundApprovalGate::make(owner, run, [this] { return foreground; }).value();
  }

  // The broadcast process asks `asks` times with the inbox's request message, then waits for
  // `answers` messages.
  void connect(int asks, int answers) {
    // The listener has to be up before the child starts, because the child connects to this
    // folder's socket.
    auto started = AppleBroadcastIPCListener::start(folder.path().string(), "c.sock");
    ASSERT_TRUE(started) << started.error().description();
    listener = std::move(*started);
    auto message = inbox->submit(request);
    ASSERT_TRUE(message);
    std::vector<std::string> arguments{VELMORA_BROADCAST_PROCESS, "connect", folder.path().string(), "--role",
                                       "broadcast", "--owner", owner.string(), "--run", run.string(),
                                       "--receive", std::to_string(answers)};
    // The same bytes are passed each time, so with two asks the gate sees one request presented
    // twice.
    for (int i = 0; i < asks; ++i) arguments.insert(arguments.end(), {"--send", hexEncode(*message)});
    child = ChildProcess::start(
        {.arguments = arguments,
         .environment = {"VELMORA_BROADCAST_IDENTITY=" + testing::broadcastTestIdentity().encode()},
         .stderrPath = {}});
    ASSERT_TRUE(child);
    auto accepted = listener->accept(Role::app, owner, run, testing::broadcastTestKey(), 5, [] { return true; });
    ASSERT_TRUE(accepted) << accepted.error().description();
    channel = *accepted;
    ASSERT_TRUE(channel->authenticate());
  }

  // Reads one message and checks it against this owner, run and the current time, so an expired or
  // foreign request comes back as an error.
  AppleBroadcastControlResult<AppleBroadcastApprovalRequest> asked() {
    auto bytes = channel->receive();
    EXPECT_TRUE(bytes) << bytes.error().description();
    if (!bytes) return std::unexpected(Error::invalidMessage);
    return AppleBroadcastControl::request(*bytes, owner, run, broadcastUptimeNanoseconds());
  }

  // What the broadcast process printed, skipping its progress lines.
  std::string outcome() {
    for (;;) {
      auto line = child->readLine(std::chrono::milliseconds(testing::kWaitLimit));
      // This text matches neither prefix the tests look for, so a child that stays silent fails
      // the assertion instead of hanging the test.
      if (!line) return "<nothing>";
      if (line->starts_with("received ") || line->starts_with("error ")) return *line;
    }
  }

  void TearDown() override {
    // Channel and listener are still null if connect stopped at an earlier assertion.
    if (channel) channel->stop();
    if (listener) {
      listener->stop();
      (void)listener->removeOwnedEndpoint();
    }
  }

  // Members are destroyed in reverse order, so the folder outlives the listener and the child that
  // use it, and foreground outlives the gate that reads it.
  test::TempDirectory folder;
  UUID owner = UUID::random().value();
  UUID run = UUID::random().value();
  bool foreground = true;
  AppleBroadcastApprovalRequest request;
  std::unique_ptr<AppleBroadcastApprovalInbox> inbox;
  std::unique_ptr<AppleBroadcastForegroundApprovalGate> gate;
  std::unique_ptr<AppleBroadcastIPCListener> listener;
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<AppleBroadcastIPCChannel> channel;
};

TEST_F(ApprovalAcrossProcessesTest, ARepresentedRequestIsAnsweredOnceThroughTheLatestPresentation) {
  connect(2, 1);
  auto first = asked();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, request);
  auto shownFirst = gate->present(*first);
  auto again = asked();
  ASSERT_TRUE(again);
  auto shownAgain = gate->present(*again);
  ASSERT_TRUE(shownFirst && shownAgain);
  // Presenting the request again replaced the first presentation, so an answer given through the
  // old one is refused.
  EXPECT_EQ(gate->decide(*shownFirst, true), std::unexpected(Error::wrongScope));
  auto decision = gate->decide(*shownAgain, true);
  ASSERT_TRUE(decision);

  auto message = AppleBroadcastControl::encode(*decision);
  ASSERT_TRUE(message);
  ASSERT_TRUE(channel->send(*message, decision->messageAuthorization()));
  EXPECT_FALSE(decision->canPublish()) << "a send spends the permission";
  const std::string line = outcome();
  ASSERT_TRUE(line.starts_with("received ")) << line;
  // Skips the nine characters of "received " to reach the hex text.
  const auto bytes = hexDecode(line.substr(9));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *message) << "byte for byte";

  // The broadcast process's inbox takes it once.
  auto taken = inbox->receive(*bytes);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *decision);
  EXPECT_TRUE(taken->allow);
  EXPECT_EQ(inbox->receive(*bytes), std::unexpected(Error::alreadyUsed));
  // The child was told to receive one message, got it, and ends with status 0.
  EXPECT_EQ(child->wait(std::chrono::milliseconds(testing::kWaitLimit)), 0);
}

TEST_F(ApprovalAcrossProcessesTest, LosingTheForegroundKillsTheDecisionNotYetSent) {
  connect(1, 1);
  auto shown = gate->present(asked().value());
  ASSERT_TRUE(shown);
  auto decision = gate->decide(*shown, true);
  ASSERT_TRUE(decision);
  // Kept from before the loss, because messageAuthorization gives nothing afterwards. Sending with
  // this older copy shows that the permission itself was revoked.
  const auto permission = decision->publication->authorization;
  ASSERT_TRUE(decision->canPublish());

  foreground = false;  // the gate notices at its next question
  // Changing the flag notifies nobody. This call makes the gate ask for it, and that is when the
  // decision is withdrawn.
  EXPECT_EQ(gate->present(request), std::unexpected(Error::notForeground));
  EXPECT_FALSE(decision->messageAuthorization());
  auto sent = channel->send(*AppleBroadcastControl::encode(*decision), permission);
  EXPECT_EQ(sent, std::unexpected(AppleBroadcastIPCError::revoked()));
  // Nothing reached the broadcast process: its wait ends with the closed channel.
  EXPECT_TRUE(outcome().starts_with("error ")) << "the broadcast process received the decision";
  EXPECT_EQ(inbox->pending(), request) << "still waiting for an answer";
}

}  // namespace
}  // namespace velmora
