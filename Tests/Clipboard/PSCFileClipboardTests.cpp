/*
 * Drives the file clipboard's state machine with hand-built message bodies and a manual clock, and
 * reads its progress from the states it reports. The fixture records those states under a mutex;
 * allow() supplies the session readiness and the rights that a query needs. From there the tests
 * follow a query to its target and single authorization, or an intent to its offer, and check that
 * leases and offers end when they should. The last test covers a separate inbox, where a newer
 * message replaces the one still waiting to be decoded.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "KeloMacCore/Clipboard/PSCClipboardInbox.hpp"
#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Phase = PSCFileClipboardState::Phase;
using testing::errorOf;

constexpr std::uint32_t kSession = 0x2000'0001;
constexpr std::uint32_t kBoth = PSCFileClipboard::clipboardBit | PSCFileClipboard::filesBit;

// Paths travel in a fixed field of 520 bytes, padded with zeros. The text must fit, since the copy
// does not check the length.
Bytes field(std::string_view text) {
  Bytes out(520, 0);
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

// The total in the header must agree with the entries: each path is given 10, so two paths give
// 20.
Bytes intentBody(std::uint64_t id, std::vector<std::string> paths) {
  ByteWriter out;
  out.u64(id).u32(static_cast<std::uint32_t>(paths.size())).u64(paths.size() * 10).u32(0);
  for (const auto& path : paths) out.u8(0).bytes(Bytes(7, 0)).u64(10).bytes(field(path));
  return out.take();
}

Bytes targetBody(std::uint64_t id, std::uint8_t status, std::uint8_t kind, std::string_view path) {
  return ByteWriter().u64(id).u8(status).u8(kind).u16(0).bytes(field(path)).take();
}

class FileClipboardTest : public ::testing::Test {
 protected:
  // The clock, mutex and states are declared before the machine, so they are destroyed after the
  // fixture lets go of it; the timing holds a pointer to the clock and the callback uses the other
  // two.
  ManualClock clock;
  std::mutex mutex;
  std::vector<PSCFileClipboardState> states;
  std::shared_ptr<PSCFileClipboard> machine;

  void SetUp() override {
    PSCFileClipboard::Timing timing;
    timing.clock = &clock;
    timing.tick = 1h;  // expiry is driven by hand
    machine = *PSCFileClipboard::make(kSession, UUID(), [this](const PSCFileClipboardState& state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    }, timing);
  }

  PSCFileClipboardState last() {
    std::lock_guard lock(mutex);
    // Needs at least one reported state, as back() on an empty vector is undefined.
    return states.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return states.size();
  }
  void allow() {
    machine->setReady(kSession);
    machine->setPermission(kBoth);
  }
};

TEST_F(FileClipboardTest, QueriesNeedReadinessAndBothRights) {
  EXPECT_EQ(errorOf(machine->beginQuery()), PSCDataError::denied);
  machine->setReady(kSession + 1);  // another session's welcome changes nothing
  EXPECT_EQ(count(), 0u);
  machine->setReady(kSession);
  // Each mask sets a single bit, and neither is enough for a query.
  for (std::uint32_t mask : {0x02u, 0x10u}) {
    machine->setPermission(mask);
    EXPECT_EQ(last().phase, Phase::unavailable);
    EXPECT_EQ(errorOf(machine->beginQuery()), PSCDataError::denied) << mask;
  }
  machine->setPermission(kBoth);
  EXPECT_EQ(last().phase, Phase::ready);
  auto query = machine->beginQuery();
  ASSERT_TRUE(query);
  EXPECT_NE(query->id, 0u);
  EXPECT_EQ(query->sessionID, kSession);
  EXPECT_EQ(last().phase, Phase::querying);
  EXPECT_EQ(last().queryID, query->id);
  EXPECT_EQ(errorOf(machine->beginQuery()), PSCDataError::busy);
}

TEST_F(FileClipboardTest, ATargetAuthorizesOneUploadBeforeItsDeadline) {
  allow();
  auto query = *machine->beginQuery();
  machine->receiveTarget(targetBody(query.id + 1, 0, 1, "/Users/me/"));  // another query's answer
  EXPECT_EQ(last().phase, Phase::querying);
  // Just inside the query's limit: the next test shows that a query 3 s old expires.
  clock.advance(2900ms);
  machine->receiveTarget(targetBody(query.id, 0, 1, "/Users/me/"));
  ASSERT_EQ(last().phase, Phase::targetReady);
  auto target = last().target;
  ASSERT_TRUE(target);
  EXPECT_EQ(target->path(), "/Users/me/");
  // This is 12.8 s after the query began, so the target has its own time allowance, counted apart
  // from the query's.
  clock.advance(9900ms);
  EXPECT_TRUE(machine->authorize(target));
  // A target can be used once. The second attempt is refused but leaves the lease of the first one
  // valid.
  EXPECT_EQ(errorOf(machine->authorize(target)), PSCDataError::stale);
  EXPECT_TRUE(query.lease->isValid());
  // Withdrawing the files right ends the target's lease, so a transfer in progress sees it.
  machine->setPermission(0x02);
  EXPECT_FALSE(query.lease->isValid());
  EXPECT_EQ(last().phase, Phase::unavailable);
}

TEST_F(FileClipboardTest, LostRepliesAndFailedSendsEndTheQuery) {
  allow();
  auto first = *machine->beginQuery();
  clock.advance(3s);
  // Called by hand because the tick is an hour; moving the clock alone would report nothing.
  machine->expire();
  EXPECT_EQ(last().phase, Phase::failed);
  EXPECT_EQ(last().error, PSCDataError::stale);
  EXPECT_FALSE(first.lease->isValid());

  auto second = *machine->beginQuery();
  // Ids go up by one and wrap from the largest value to 1, because 0 is not a valid query id.
  EXPECT_EQ(second.id, first.id == UINT64_MAX ? 1 : first.id + 1);
  machine->querySendFailed(first);  // not the pending one
  EXPECT_EQ(last().phase, Phase::querying);
  machine->querySendFailed(second);
  EXPECT_EQ(last().phase, Phase::failed);
  EXPECT_EQ(last().error, PSCDataError::io);

  auto third = *machine->beginQuery();
  machine->receiveTarget(targetBody(third.id, 1, 0, ""));
  EXPECT_EQ(last().phase, Phase::targetUnavailable);
  EXPECT_FALSE(last().queryID);
}

TEST_F(FileClipboardTest, IntentsKeepTheirOrder) {
  allow();
  // Ids need only rise, not follow one another: 7 is accepted straight after 5.
  machine->receiveIntent(intentBody(5, {"/a/one.txt"}));
  machine->receiveIntent(intentBody(7, {"/a/two.txt"}));
  auto offer = last().offer;
  ASSERT_TRUE(offer);
  const auto before = count();
  machine->receiveIntent(intentBody(6, {"/a/three.txt"}));  // older than 7
  machine->receiveIntent(intentBody(7, {"/a/two.txt"}));    // a repetition
  EXPECT_EQ(count(), before);
  // The same id with other content is a contradiction, not a repetition, so the state fails and
  // the offer made for 7 is withdrawn.
  machine->receiveIntent(intentBody(7, {"/a/other.txt"}));
  EXPECT_EQ(last().phase, Phase::failed);
  EXPECT_EQ(last().error, PSCDataError::integrity);
  EXPECT_FALSE(offer->available());

  // The failure is not final; a higher id brings a new offer.
  machine->receiveIntent(intentBody(8, {"/a/four.txt"}));
  offer = last().offer;
  ASSERT_TRUE(offer);
  machine->clearRemoteOffer();  // a plain clipboard message withdraws it
  EXPECT_EQ(last().phase, Phase::cleared);
  EXPECT_FALSE(offer->available());
}

TEST_F(FileClipboardTest, StopEndsEverything) {
  allow();
  auto query = *machine->beginQuery();
  machine->stop();
  EXPECT_EQ(last().phase, Phase::stopped);
  EXPECT_FALSE(last().owner->isValid());
  EXPECT_FALSE(query.lease->isValid());
  const auto before = count();
  // Neither call may report a state after the stop, and giving the rights again does not allow
  // queries.
  machine->setPermission(kBoth);
  machine->clearRemoteOffer();
  EXPECT_EQ(count(), before);
  EXPECT_EQ(errorOf(machine->beginQuery()), PSCDataError::denied);
}

TEST(PSCClipboardInbox, ValidatesTheNewestWaitingMessage) {
  test::Gate gate;
  std::mutex mutex;
  std::vector<std::string> results;
  auto inbox = PSCClipboardInbox::make([&](ByteView message) -> PSCClipboardInbox::Result {
    // Holds the drain inside the first message, so the submissions below arrive while it is busy.
    gate.wait();
    return PSCClipboardWire::decode(message);
  });
  auto record = [&](std::string tag) {
    return [&, tag](PSCClipboardInbox::Result result) {
      std::lock_guard lock(mutex);
      results.push_back(tag + (result ? ":" + *result->textValue() : ":" + std::string(describe(result.error()))));
    };
  };
  auto text = [](std::string value) { return *PSCClipboardWire::encode(PSCClipboardWire::Content::text(value)); };
  inbox->submit(text("first"), record("1"));  // taken by the drain, waits at the gate
  EXPECT_TRUE(gate.waitUntilBlocked());
  inbox->submit(text("second"), record("2"));  // replaced before it is taken
  inbox->submit(text("third"), record("3"));
  // Its result is recorded while the gate is still shut, which is why it stands first in the
  // expected list.
  inbox->submit(Bytes(PSCClipboardInbox::maximumMessage + 1, 0), record("big"));  // refused at once
  // Small enough to be accepted, so it replaces "third" and fails only when decoded. Replaced
  // messages get no callback, hence no entries for 2 and 3.
  inbox->submit(Bytes{1, 2, 3}, record("short"));
  gate.open();
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return results.size() >= 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(results, (std::vector<std::string>{"big:limit", "1:first", "short:malformed"}));
}

}  // namespace
}  // namespace velmora
