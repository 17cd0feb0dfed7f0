/*
 * Checks the mailbox that carries file clipboard snapshots from an exchange to the main thread. A
 * submitted snapshot passes two gates: at submission its context and sequence decide whether it is
 * taken, and at delivery the context and the exchange must still be current. The main queue is
 * pumped by hand, so a test can place a change exactly between the two. The context has to be set
 * before submitting, or the snapshot is dropped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/LatestFileClipboardState.hpp"
#include "Support/PumpMainQueue.hpp"

namespace velmora {
namespace {

using Phase = KeloFileClipboardState::Phase;
using testing::FakeExchangeObject;

// A mailbox posting to a pumped main queue, noting each delivery's exchange and sequence.
struct Mailbox {
  PumpMainQueue main;
  std::vector<std::pair<const void*, std::uint64_t>> delivered;
  // Both callbacks capture this fixture, so it must stay where it was built and outlive the
  // pumping.
  std::shared_ptr<LatestFileClipboardState> mailbox = LatestFileClipboardState::make(
      [this](LatestFileClipboardState::Work work) { main.post(std::move(work)); },
      [this](const KeloFileClipboardState& state) { delivered.emplace_back(state.owner->identity(), state.sequence); });
  // The mailbox does not know this context until a test passes it to setContext.
  UUID context = *UUID::random();

  static KeloFileClipboardState snapshot(const std::shared_ptr<FakeExchangeObject>& owner, std::uint64_t sequence,
                                         std::optional<UUID> context) {
    KeloFileClipboardState state;
    state.owner = owner;
    state.sequence = sequence;
    state.context = context;
    state.phase = Phase::ready;
    return state;
  }
};

TEST(LatestFileClipboardState, ABurstIsOneDeliveryOfTheNewestInTheExchangesOrder) {
  Mailbox m;
  auto exchange = std::make_shared<FakeExchangeObject>();
  m.mailbox->setContext(m.context);
  m.mailbox->submit(Mailbox::snapshot(exchange, 2, m.context));
  m.mailbox->submit(Mailbox::snapshot(exchange, 1, m.context));  // overtaken on another thread
  m.mailbox->submit(Mailbox::snapshot(exchange, 3, m.context));
  // Three submissions share one post, and the pump then delivers sequence 3. Sequence 1 came after
  // 2 and must not replace it.
  EXPECT_EQ(m.main.pending(), 1u);
  m.main.pump();
  ASSERT_EQ(m.delivered.size(), 1u);
  EXPECT_EQ(m.delivered[0].second, 3u);
  // Nothing is waiting any more, so the mailbox must remember the last sequence beyond its
  // delivery to refuse this repeat.
  m.mailbox->submit(Mailbox::snapshot(exchange, 3, m.context));
  m.main.pump();
  EXPECT_EQ(m.delivered.size(), 1u) << "a snapshot not newer than the last one is dropped";

  // The next connection's exchange starts its own count.
  auto next = std::make_shared<FakeExchangeObject>();
  // Sequence 1 is lower than the 3 already delivered, but it comes from another owner. Sequences
  // are compared within one exchange.
  m.mailbox->submit(Mailbox::snapshot(next, 1, m.context));
  m.main.pump();
  ASSERT_EQ(m.delivered.size(), 2u);
  EXPECT_EQ(m.delivered[1].first, next.get());
}

TEST(LatestFileClipboardState, NothingOfAnotherContextOrAStoppedExchangeIsDelivered) {
  struct Case {
    const char* name;
    std::function<void(Mailbox&, FakeExchangeObject&)> between;  // after the submit, before the delivery
    bool delivered;
  };
  const Case cases[] = {
      {"unchanged", [](Mailbox&, FakeExchangeObject&) {}, true},
      {"another connection's context", [](Mailbox& m, FakeExchangeObject&) { m.mailbox->setContext(*UUID::random()); },
       false},
      {"the viewer cleared", [](Mailbox& m, FakeExchangeObject&) { m.mailbox->setContext(std::nullopt); }, false},
      {"the exchange stopped", [](Mailbox&, FakeExchangeObject& exchange) { exchange.live = false; }, false},
  };
  for (const auto& c : cases) {
    Mailbox m;
    auto exchange = std::make_shared<FakeExchangeObject>();
    // Submitted before any context is set: it is dropped and not posted, even though its context
    // is the one set next.
    m.mailbox->submit(Mailbox::snapshot(exchange, 1, m.context));
    EXPECT_EQ(m.main.pending(), 0u) << "no context yet: " << c.name;
    m.mailbox->setContext(m.context);
    m.mailbox->submit(Mailbox::snapshot(exchange, 2, m.context));
    // The delivery is already queued here, so a check at submission alone would let the stale
    // snapshot through.
    c.between(m, *exchange);
    m.main.pump();
    EXPECT_EQ(m.delivered.size(), c.delivered ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace velmora
