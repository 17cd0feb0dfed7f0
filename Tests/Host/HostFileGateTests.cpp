#include <gtest/gtest.h>

#include <vector>

#include "Host/FakeHostGrants.hpp"
#include "Host/FakeHostTransportLink.hpp"
#include "KeloMacCore/Host/HostFileGate.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora::test {
namespace {

class HostFileGateTest : public ::testing::Test {
 protected:
  // The viewer is ready: the gate opens on the current socket.
  void opened() {
    ASSERT_TRUE(gate.claim());
    ASSERT_TRUE(gate.open(link.viewer).has_value());
    ASSERT_TRUE(gate.isOpen());
  }

  // The service sends one message, as from its own thread; the transport's queue then runs.
  void serviceSends(std::size_t size) {
    files->sender(Bytes(size, 7), [this](bool ok) { replies.push_back(ok); });
    link.pump();
  }

  // One message the service takes, whose consumption it signals later.
  std::function<void()> taken() {
    gate.inbound(link.viewer, Bytes(16, 1));
    std::lock_guard lock(files->service->mutex);
    return files->service->consumed.back();
  }

  FakeHostTransportLink link;
  std::shared_ptr<FakeFileAccess> files = std::make_shared<FakeFileAccess>();
  HostFileGate gate{link, files};
  std::vector<bool> replies;  // the service's send completions, in order
};

TEST_F(HostFileGateTest, OnlyTheTransportThatClaimedTheGrantWithdrawsItOnRelease) {
  HostFileGate other(link, files);
  ASSERT_TRUE(gate.claim());
  EXPECT_FALSE(other.claim()) << "one session's grant serves one transport";
  other.release();
  EXPECT_EQ(files->withdrawals, 0);
  EXPECT_TRUE(files->valid());
  gate.release();
  EXPECT_EQ(files->withdrawals, 1);
  EXPECT_FALSE(files->valid());

  HostFileGate none(link, nullptr);
  EXPECT_TRUE(none.claim()) << "a session without a folder";
  EXPECT_TRUE(none.open(link.viewer).has_value());
  EXPECT_FALSE(none.isOpen());
}

TEST_F(HostFileGateTest, OpeningWithoutAServiceLeavesTheGateClosed) {
  struct Row {
    const char* name;
    bool granted;
    std::optional<PSCDataError> refusal;
    const char* error;  // none: opens quietly
  };
  const Row rows[] = {
      {"granted", true, std::nullopt, nullptr},
      {"grant lapsed before ready", false, std::nullopt, nullptr},
      {"service refused", true, PSCDataError::busy, "PSCDataError.busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto access = std::make_shared<FakeFileAccess>();
    access->refusal = row.refusal;
    HostFileGate fresh(link, access);
    ASSERT_TRUE(fresh.claim());
    access->granted = row.granted;
    auto opened = fresh.open(link.viewer);
    if (row.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), row.error);
    } else {
      EXPECT_TRUE(opened.has_value());
    }
    EXPECT_EQ(fresh.isOpen(), row.granted && !row.refusal);
  }
}

// What the service could never take is dropped before it is offered, and reading goes on.
TEST_F(HostFileGateTest, MessageSizesTheServiceCanTake) {
  struct Row {
    const char* name;
    std::size_t size;
    bool offered;
  };
  const Row rows[] = {
      {"shorter than the service's header", 7, false},
      {"the service's header", 8, true},
      {"the largest the viewer may send", HostFileGate::bodyLimit, true},
      {"one byte more", HostFileGate::bodyLimit + 1, false},
  };
  opened();
  int offered = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gate.inbound(link.viewer, Bytes(row.size, 1));
    offered += row.offered ? 1 : 0;
    EXPECT_EQ(files->service->offered, offered);
    EXPECT_FALSE(gate.holdsReads());
  }
  EXPECT_TRUE(gate.isOpen());
  EXPECT_EQ(link.withdrawals, 0);
}

// A busy service holds the connection's reads; the next consumption lets the waiting message in
// and reading go on, but only for the socket it came from and while the transport lives.
TEST_F(HostFileGateTest, ABusyServiceHoldsReadingUntilItConsumes) {
  struct Row {
    const char* name;
    void (*meanwhile)(FakeHostTransportLink&);
    bool resumes;
  };
  const Row rows[] = {
      {"same socket", [](FakeHostTransportLink&) {}, true},
      {"socket replaced", [](FakeHostTransportLink& link) { link.replaceViewer(); }, false},
      {"transport ended", [](FakeHostTransportLink& link) { link.ended = true; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    auto access = std::make_shared<FakeFileAccess>();
    HostFileGate alone(fresh, access);
    const auto socket = fresh.viewer;  // still held elsewhere once replaced, as sockets are
    ASSERT_TRUE(alone.claim());
    ASSERT_TRUE(alone.open(socket).has_value());
    alone.inbound(socket, Bytes(16, 1));
    std::function<void()> consumed;
    {
      std::lock_guard lock(access->service->mutex);
      consumed = access->service->consumed.back();
      access->service->busy = true;
    }
    alone.inbound(socket, Bytes(16, 2));
    EXPECT_TRUE(alone.holdsReads());
    access->service->busy = false;
    row.meanwhile(fresh);
    consumed();  // from the service's thread
    EXPECT_TRUE(fresh.reads.empty()) << "nothing happens off the transport's queue";
    fresh.pump();
    EXPECT_EQ(fresh.reads.size(), row.resumes ? 1u : 0u);
    EXPECT_EQ(alone.holdsReads(), !row.resumes);
    std::lock_guard lock(access->service->mutex);
    EXPECT_EQ(access->service->received.size(), row.resumes ? 2u : 1u);
  }
}

TEST_F(HostFileGateTest, RepliesGoUnderTheBudgetAndWaitForRoomAheadOfVideo) {
  opened();
  link.room = false;
  serviceSends(100);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(gate.writeWaiting()) << "video yields to it";
  EXPECT_TRUE(replies.empty());

  gate.drainWrite(link.viewer);
  EXPECT_TRUE(link.sent.empty()) << "still no room";
  link.room = true;
  gate.drainWrite(link.viewer);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].type, PSCMessageType::file);
  EXPECT_EQ(link.sent[0].channel, PSCChannel::control);
  EXPECT_EQ(link.sent[0].flags, 0);
  EXPECT_TRUE(link.sent[0].budgeted);
  EXPECT_EQ(link.sent[0].body, Bytes(100, 7));
  EXPECT_FALSE(gate.writeWaiting());
  EXPECT_TRUE(replies.empty()) << "complete once the socket took it";
  link.written(0);
  EXPECT_EQ(replies, (std::vector<bool>{true}));
}

// The service hands over one message at a time; a second while one waits is a fault that closes
// the folder, and both fail.
TEST_F(HostFileGateTest, ASecondReplyWhileOneWaitsClosesTheFolder) {
  opened();
  gate.grantAnnounced();
  link.room = false;
  serviceSends(100);
  serviceSends(100);
  EXPECT_EQ(replies, (std::vector<bool>{false, false}));
  EXPECT_TRUE(link.sent.empty());
  EXPECT_FALSE(gate.isOpen());
  EXPECT_TRUE(files->service->revoked);
  EXPECT_FALSE(files->valid());
  EXPECT_EQ(link.withdrawals, 1);
}

TEST_F(HostFileGateTest, RepliesThatCanNoLongerGoFail) {
  struct Row {
    const char* name;
    void (*meanwhile)(FakeHostTransportLink&, FakeFileAccess&);
  };
  const Row rows[] = {
      {"transport ended", [](FakeHostTransportLink& link, FakeFileAccess&) { link.ended = true; }},
      {"socket replaced", [](FakeHostTransportLink& link, FakeFileAccess&) { link.replaceViewer(); }},
      {"transport stopped", [](FakeHostTransportLink& link, FakeFileAccess&) { link.stopped = true; }},
      {"grant lapsed", [](FakeHostTransportLink&, FakeFileAccess& access) { access.granted = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    auto access = std::make_shared<FakeFileAccess>();
    HostFileGate alone(fresh, access);
    ASSERT_TRUE(alone.claim());
    ASSERT_TRUE(alone.open(fresh.viewer).has_value());
    row.meanwhile(fresh, *access);
    std::vector<bool> done;
    access->sender(Bytes(100, 7), [&](bool ok) { done.push_back(ok); });
    fresh.pump();
    EXPECT_EQ(done, (std::vector<bool>{false}));
    EXPECT_TRUE(fresh.sent.empty());
  }
}

// A reply waiting for room fails when the send that would have made room ends on a socket that is
// no longer the session's, rather than waiting on.
TEST_F(HostFileGateTest, AWaitingReplyFailsOnceItsSocketIsGone) {
  opened();
  link.room = false;
  serviceSends(100);
  auto old = link.viewer;
  link.replaceViewer();
  link.room = true;
  gate.drainWrite(old);
  EXPECT_EQ(replies, (std::vector<bool>{false}));
  EXPECT_TRUE(link.sent.empty());
  EXPECT_FALSE(gate.writeWaiting());
}

TEST_F(HostFileGateTest, AGrantRevokedMidTransferClosesTheGateOnce) {
  opened();
  gate.grantAnnounced();
  auto consumed = taken();
  files->service->busy = true;
  gate.inbound(link.viewer, Bytes(16, 2));  // held
  link.room = false;
  serviceSends(100);  // waiting
  ASSERT_TRUE(gate.holdsReads() && gate.writeWaiting());

  files->granted = false;
  gate.tick();
  EXPECT_FALSE(gate.isOpen());
  EXPECT_TRUE(files->service->revoked);
  EXPECT_EQ(replies, (std::vector<bool>{false}));
  EXPECT_EQ(link.withdrawals, 1);
  EXPECT_EQ(link.reads.size(), 1u) << "the held read goes on, to a closed gate";
  EXPECT_FALSE(gate.holdsReads());

  gate.tick();
  files->service->busy = false;
  gate.inbound(link.viewer, Bytes(16, 3));
  consumed();
  link.pump();
  EXPECT_EQ(link.withdrawals, 1) << "announced once";
  EXPECT_EQ(files->service->offered, 2) << "nothing reaches the service after the end";
  EXPECT_TRUE(gate.wasGranted()) << "messages still on their way pass the header check and end here";
}

// The service's own failure comes from its thread: the folder closes there at once, the gate on
// the transport's queue.
TEST_F(HostFileGateTest, AServiceFailureWithdrawsAtOnceAndClosesOnTheQueue) {
  opened();
  files->onFailure();
  EXPECT_FALSE(files->valid());
  EXPECT_EQ(link.withdrawals, 0);
  link.pump();
  EXPECT_FALSE(gate.isOpen());
  EXPECT_TRUE(files->service->revoked);
  EXPECT_EQ(link.withdrawals, 1);

  // After the transport has gone only the withdrawal happens.
  FakeHostTransportLink gone;
  auto access = std::make_shared<FakeFileAccess>();
  HostFileGate alone(gone, access);
  ASSERT_TRUE(alone.claim());
  ASSERT_TRUE(alone.open(gone.viewer).has_value());
  gone.ended = true;
  access->onFailure();
  gone.pump();
  EXPECT_FALSE(access->valid());
  EXPECT_FALSE(access->service->revoked);
  EXPECT_EQ(gone.withdrawals, 0);
}

TEST_F(HostFileGateTest, TheSessionsEndForgetsAHeldReadAndFailsAWaitingReply) {
  opened();
  taken();
  files->service->busy = true;
  gate.inbound(link.viewer, Bytes(16, 2));
  link.room = false;
  serviceSends(100);
  gate.close();
  gate.failPendingWrite();
  EXPECT_FALSE(gate.holdsReads());
  EXPECT_TRUE(link.reads.empty()) << "nothing is read after the end";
  EXPECT_EQ(replies, (std::vector<bool>{false}));
  EXPECT_TRUE(files->service->revoked);
  EXPECT_FALSE(files->valid());
  EXPECT_EQ(link.withdrawals, 0) << "the end announces nothing";
}

}  // namespace
}  // namespace velmora::test
