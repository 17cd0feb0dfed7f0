/*
 * Drives the clipboard gate between a fake service and a fake transport, all on the test's thread.
 * A message enters through the sender that the gate hands over in open, waits in the link's queue
 * until pump runs it, and is then sent, held until the budget is idle, or failed. A sent message
 * completes when the test calls written or rejected on it. The gate needs claim before open, and
 * the sender exists only after a successful open.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Host/FakeHostGrants.hpp"
#include "Host/FakeHostTransportLink.hpp"
#include "KeloMacCore/Host/HostClipboardGate.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora::test {
namespace {

class HostClipboardGateTest : public ::testing::Test {
 protected:
  // The viewer is ready: the gate opens on the current socket.
  void opened() {
    // The fake's grant counts as valid only once claimed, so opening first would leave the gate
    // closed.
    ASSERT_TRUE(gate.claim());
    ASSERT_TRUE(gate.open(link.viewer).has_value());
    ASSERT_TRUE(gate.active());
  }

  // The service sends one message, as from its own thread; the transport's queue then runs.
  void serviceSends(std::uint8_t fill) {
    // `fill` marks the body, so a test can tell which message went out.
    clipboard->sender(Bytes(64, fill), [this](bool ok) { replies.push_back(ok); });
    link.pump();
  }

  // The gate is built from the link and the access, so both have to be declared before it.
  FakeHostTransportLink link;
  std::shared_ptr<FakeClipboardAccess> clipboard = std::make_shared<FakeClipboardAccess>();
  HostClipboardGate gate{link, clipboard};
  std::vector<bool> replies;  // the service's send completions, in order
};

TEST_F(HostClipboardGateTest, OnlyTheTransportThatClaimedTheGrantRevokesItOnRelease) {
  // Both gates share one access, and the first claim wins. A gate has to remember whether its own
  // claim succeeded, or releasing the loser would take the grant from the winner.
  HostClipboardGate other(link, clipboard);
  ASSERT_TRUE(gate.claim());
  EXPECT_FALSE(other.claim());
  other.release();
  EXPECT_EQ(clipboard->revocations, 0);
  gate.release();
  EXPECT_EQ(clipboard->revocations, 1);

  // A grant nobody claimed is not revoked, whoever asks.
  auto unclaimed = std::make_shared<FakeClipboardAccess>();
  HostClipboardGate idle(link, unclaimed);
  idle.revokeGrant();
  EXPECT_EQ(unclaimed->revocations, 0);
}

TEST_F(HostClipboardGateTest, OpeningWithoutAServiceLeavesTheGateClosed) {
  struct Row {
    const char* name;
    bool granted;
    std::optional<PSCDataError> refusal;
    const char* error;  // none: opens quietly
  };
  // A grant that lapsed between claim and open is no error: open succeeds and the gate simply
  // stays closed. A service that refuses is an error, and its text names the reason.
  const Row rows[] = {
      {"granted", true, std::nullopt, nullptr},
      {"grant lapsed before ready", false, std::nullopt, nullptr},
      {"service refused", true, PSCDataError::denied, "PSCDataError.denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto access = std::make_shared<FakeClipboardAccess>();
    access->refusal = row.refusal;
    HostClipboardGate fresh(link, access);
    ASSERT_TRUE(fresh.claim());
    // Set after the claim, so the lapse falls between the two calls.
    access->granted = row.granted;
    auto opened = fresh.open(link.viewer);
    if (row.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), row.error);
    } else {
      EXPECT_TRUE(opened.has_value());
    }
    EXPECT_EQ(fresh.active(), row.granted && !row.refusal);
    // The access keeps just a weak pointer to the exchange, so it expires as soon as the gate lets
    // go. In the rows that open nothing it was never set, which also reads as expired.
    EXPECT_EQ(access->session.expired(), !fresh.active()) << "the exchange lives while the gate is open";
  }
}

TEST_F(HostClipboardGateTest, TheViewersClipboardReachesTheServiceOnlyWhileActive) {
  opened();
  gate.grantAnnounced();
  gate.inbound(Bytes(40, 1));
  // Nobody tells the gate. It finds out when the next message arrives, drops that message, closes
  // and announces the withdrawal.
  clipboard->service->isActive = false;  // the service ended on its own
  gate.inbound(Bytes(40, 2));
  EXPECT_FALSE(gate.active());
  EXPECT_EQ(link.withdrawals, 1);
  EXPECT_TRUE(clipboard->session.expired());
  gate.inbound(Bytes(40, 3));
  EXPECT_EQ(link.withdrawals, 1) << "announced once";
  // Taken only now because the fake's receive locks the same mutex, and an inbound call made while
  // holding it would deadlock.
  std::lock_guard lock(clipboard->service->mutex);
  EXPECT_EQ(clipboard->service->received, (std::vector<Bytes>{Bytes(40, 1)}));
}

// Up to 5 MiB outside the budget: it waits until nothing budgeted is queued, and completes once
// the socket took it.
TEST_F(HostClipboardGateTest, AMessageGoesOutOnlyWhenNothingBudgetedIsQueued) {
  opened();
  link.idle = false;
  serviceSends(1);
  EXPECT_TRUE(link.sent.empty());
  link.idle = true;
  // Setting idle moves nothing by itself; the waiting message goes out when the transport calls
  // drainWrite after a send.
  gate.drainWrite(link.viewer);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].type, PSCMessageType::clipboard);
  EXPECT_FALSE(link.sent[0].budgeted);
  EXPECT_EQ(link.sent[0].body, Bytes(64, 1));
  EXPECT_TRUE(replies.empty());
  link.written(0);
  EXPECT_EQ(replies, (std::vector<bool>{true}));

  // written freed the single place in flight. Without it this message would count as a second one
  // and end the grant.
  serviceSends(2);
  EXPECT_EQ(link.sent.size(), 2u) << "the next one may go once the first was written";
}

// The service has one message in flight at a time; another while one is on its way is a fault
// that ends the clipboard grant.
TEST_F(HostClipboardGateTest, ASecondMessageWhileOneIsInFlightEndsTheGrant) {
  opened();
  gate.grantAnnounced();
  serviceSends(1);
  ASSERT_EQ(link.sent.size(), 1u);
  serviceSends(2);
  // This answer belongs to the second message. The first is already with the socket and stays
  // unanswered until written.
  EXPECT_EQ(replies, (std::vector<bool>{false}));
  EXPECT_EQ(link.sent.size(), 1u);
  EXPECT_FALSE(clipboard->granted);
  EXPECT_EQ(link.withdrawals, 1);
  link.written(0);
  EXPECT_EQ(replies, (std::vector<bool>{false, false})) << "written after the end still fails";
}

// A message handed to the socket is sealed and holds its place in the cipher's counter: what ends
// meanwhile no longer stops it, and its sender hears whether the clipboard was still open.
TEST_F(HostClipboardGateTest, AMessageHandedToTheSocketGoesOutWhateverEndsMeanwhile) {
  // socketTookIt picks which of the two callbacks the link runs, and reported is what the sender
  // then hears. They differ for a revoked grant: the bytes went out, yet the sender hears false
  // because the clipboard had closed by then.
  struct Row {
    const char* name;
    void (*meanwhile)(FakeHostTransportLink&, FakeClipboardAccess&);
    bool socketTookIt;
    bool reported;
  };
  const Row rows[] = {
      {"nothing", [](auto&, auto&) {}, true, true},
      // The service itself then finds its send stale.
      {"the service stopped sending", [](auto&, auto& access) { access.service->isSending = false; }, true, true},
      {"the grant was revoked", [](auto&, auto& access) { access.revokeGrant(); }, true, false},
      {"the socket went before it started", [](auto& link, auto&) { link.replaceViewer(); }, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    auto access = std::make_shared<FakeClipboardAccess>();
    HostClipboardGate alone(fresh, access);
    ASSERT_TRUE(alone.claim());
    ASSERT_TRUE(alone.open(fresh.viewer).has_value());
    std::vector<bool> done;
    access->sender(Bytes(64, 1), [&](bool ok) { done.push_back(ok); });
    fresh.pump();
    ASSERT_EQ(fresh.sent.size(), 1u);
    // Runs after pump, so the message has already been handed over. In the next test the change
    // comes before the service sends.
    row.meanwhile(fresh, *access);
    EXPECT_TRUE(done.empty());
    if (row.socketTookIt) {
      fresh.written(0);
    } else {
      fresh.sent[0].rejected();
    }
    EXPECT_EQ(done, (std::vector<bool>{row.reported}));
  }
}

TEST_F(HostClipboardGateTest, MessagesThatCanNoLongerGoFail) {
  struct Row {
    const char* name;
    void (*meanwhile)(FakeHostTransportLink&, FakeClipboardAccess&);
  };
  const Row rows[] = {
      {"transport ended", [](auto& link, auto&) { link.ended = true; }},
      {"socket replaced", [](auto& link, auto&) { link.replaceViewer(); }},
      {"transport stopped", [](auto& link, auto&) { link.stopped = true; }},
      {"grant lapsed", [](auto&, auto& access) { access.granted = false; }},
      {"service stopped sending", [](auto&, auto& access) { access.service->isSending = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    auto access = std::make_shared<FakeClipboardAccess>();
    HostClipboardGate alone(fresh, access);
    ASSERT_TRUE(alone.claim());
    ASSERT_TRUE(alone.open(fresh.viewer).has_value());
    // The change comes before the message is queued, so the gate has to check socket, grant and
    // service when the queued work runs, not just at open.
    row.meanwhile(fresh, *access);
    std::vector<bool> done;
    access->sender(Bytes(64, 1), [&](bool ok) { done.push_back(ok); });
    // For the ended transport pump runs the orphaned half of the posted work, which still has to
    // answer the sender with false.
    fresh.pump();
    EXPECT_EQ(done, (std::vector<bool>{false}));
    EXPECT_TRUE(fresh.sent.empty());
  }
}

TEST_F(HostClipboardGateTest, AMessageThatCannotBeFramedEndsTheGrant) {
  opened();
  gate.grantAnnounced();
  // sendUnbudgeted now returns false and keeps neither callback, so the gate itself has to answer
  // the sender.
  link.unframeable = true;
  serviceSends(1);
  EXPECT_EQ(replies, (std::vector<bool>{false}));
  EXPECT_FALSE(gate.active());
  EXPECT_FALSE(clipboard->granted);
  EXPECT_EQ(link.withdrawals, 1);
}

TEST_F(HostClipboardGateTest, ThePeriodicCheckEndsWhatCanNoLongerGoOn) {
  struct Row {
    const char* name;
    void (*lapse)(FakeClipboardAccess&);
    bool closes;  // the gate closes and the viewer hears of it
  };
  // Losing the grant or the service closes the gate. A service that merely stopped sending loses
  // its waiting message, while the gate stays open for what the viewer sends.
  const Row rows[] = {
      {"grant lapsed", [](auto& access) { access.granted = false; }, true},
      {"service inactive", [](auto& access) { access.service->isActive = false; }, true},
      {"service no longer sending", [](auto& access) { access.service->isSending = false; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    auto access = std::make_shared<FakeClipboardAccess>();
    HostClipboardGate alone(fresh, access);
    ASSERT_TRUE(alone.claim());
    ASSERT_TRUE(alone.open(fresh.viewer).has_value());
    fresh.idle = false;
    std::vector<bool> done;
    access->sender(Bytes(64, 1), [&](bool ok) { done.push_back(ok); });
    fresh.pump();  // waits for the budget to empty
    // Changes the fake without calling the gate, so nothing but tick can discover it.
    row.lapse(*access);
    alone.tick();
    EXPECT_EQ(done, (std::vector<bool>{false})) << "the waiting message fails";
    EXPECT_EQ(alone.active(), !row.closes);
    EXPECT_EQ(fresh.withdrawals, row.closes ? 1 : 0);
    // A second tick finds the gate already closed and must not announce the withdrawal again.
    alone.tick();
    EXPECT_EQ(fresh.withdrawals, row.closes ? 1 : 0);
  }
}

TEST_F(HostClipboardGateTest, TheSessionsEndFailsWhatWaitsAndWhatIsInFlight) {
  opened();
  serviceSends(1);  // in flight
  ASSERT_EQ(link.sent.size(), 1u);
  // Unlike a fault during a send, which leaves the message in flight unanswered until the socket
  // reports, the session's end answers it at once.
  gate.close();
  EXPECT_EQ(replies, (std::vector<bool>{false}));
  EXPECT_FALSE(clipboard->granted);
  EXPECT_TRUE(clipboard->session.expired());
  EXPECT_EQ(link.withdrawals, 0) << "the end announces nothing";
  // The socket may still report the send after the end. The sender has had its answer by then and
  // must not get a second one.
  link.written(0);
  EXPECT_EQ(replies, (std::vector<bool>{false})) << "completed once";
}

}  // namespace
}  // namespace velmora::test
