/*
 * Checks a budget that limits how many sends, and how many bytes, may be outstanding at once.
 * reserve() hands out a shared ticket, or null when the request does not fit. The ticket gives its
 * share back and reports its completion once, by complete() or by losing its last reference. The
 * tests cover the limits, the effect of renewing the scope, and completions that reserve again.
 * The last one runs the same operations from eight threads and compares the totals after they have
 * joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"

namespace velmora {
namespace {

// Starts at 1 because an error_code with value 0 counts as success.
enum class TestError { cancelled = 1, failed };

class TestErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "test"; }
  std::string message(int) const override { return "test error"; }
};

// Error codes compare their category by address, so one static object must serve every call.
std::error_code code(TestError error) {
  static const TestErrorCategory category;
  return {static_cast<int>(error), category};
}

using Usage = OutboundQueueBudget::Usage;

// Records every completion a ticket reports.
struct Calls {
  std::vector<std::error_code> errors;
  // The callback keeps a pointer to this object, which must therefore outlive the tickets using
  // it.
  OutboundQueueBudget::Completion record() {
    return [this](std::error_code error) { errors.push_back(error); };
  }
};

TEST(OutboundQueueBudget, CountLimitRefusesUntilATicketCompletes) {
  auto budget = OutboundQueueBudget::make(1, 1000);
  Calls calls;
  auto first = budget->reserve(10, code(TestError::cancelled), calls.record());
  ASSERT_NE(first, nullptr);
  // A reservation of zero bytes still takes one of the count, so it is refused while the single
  // place is held.
  EXPECT_EQ(budget->reserve(0, code(TestError::cancelled), calls.record()), nullptr);
  first->complete();
  EXPECT_NE(budget->reserve(0, code(TestError::cancelled), calls.record()), nullptr);
}

TEST(OutboundQueueBudget, ByteLimitAdmitsExactlyWhatFits) {
  struct Case {
    std::int64_t size;
    bool admitted;
  };
  // With 60 of 100 bytes held, 40 fits exactly and 41 would make 101. A negative size is refused
  // although the sum would fit, since it would lower the usage.
  const Case cases[] = {{40, true}, {41, false}, {0, true}, {-1, false}};
  for (const auto& c : cases) {
    auto budget = OutboundQueueBudget::make(8, 100);
    auto held = budget->reserve(60, {}, nullptr);
    ASSERT_NE(held, nullptr);
    // Declared before the ticket, so it still exists when an admitted ticket is dropped at the end
    // of the pass and its completion writes here.
    bool called = false;
    auto ticket = budget->reserve(c.size, {}, [&](std::error_code) { called = true; });
    EXPECT_EQ(ticket != nullptr, c.admitted) << c.size;
    EXPECT_EQ(budget->usage(), (Usage{c.admitted ? 2 : 1, 60 + (c.admitted ? c.size : 0)})) << c.size;
    EXPECT_FALSE(called) << "a refusal never calls the completion";
  }
  EXPECT_EQ(OutboundQueueBudget::make(8, 100)->reserve(-1, {}, nullptr), nullptr);
}

TEST(OutboundQueueBudget, TicketReleasesItsShareExactlyOnce) {
  auto budget = OutboundQueueBudget::make(4, 100);
  Calls calls;
  auto ticket = budget->reserve(30, code(TestError::cancelled), calls.record());
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(budget->usage(), (Usage{1, 30}));

  // The first completion wins. The later complete() and the drop change neither the recorded error
  // nor the usage, which would otherwise fall below zero.
  ticket->complete(code(TestError::failed));
  ticket->complete();
  ticket.reset();  // a completed ticket reports nothing when dropped
  EXPECT_EQ(calls.errors, std::vector<std::error_code>{code(TestError::failed)});
  EXPECT_EQ(budget->usage(), (Usage{0, 0}));
}

TEST(OutboundQueueBudget, DroppingAnUncompletedTicketReportsCancelled) {
  auto budget = OutboundQueueBudget::make(4, 100);
  Calls calls;
  auto ticket = budget->reserve(30, code(TestError::cancelled), calls.record());
  auto copy = ticket;
  // The drop counts when the last copy goes, not when the first holder lets go.
  ticket.reset();
  EXPECT_TRUE(calls.errors.empty()) << "still referenced";
  copy.reset();
  EXPECT_EQ(calls.errors, std::vector<std::error_code>{code(TestError::cancelled)});
  EXPECT_EQ(budget->usage(), (Usage{0, 0}));
}

TEST(OutboundQueueBudget, TicketKeepsItsBudgetAlive) {
  Calls calls;
  auto budget = OutboundQueueBudget::make(1, 10);
  std::weak_ptr<OutboundQueueBudget> weak = budget;
  auto ticket = budget->reserve(5, code(TestError::cancelled), calls.record());
  budget.reset();
  // The ticket holds its budget, also after completing, so the share has somewhere to go back to
  // when the owner has already gone.
  EXPECT_FALSE(weak.expired());
  ticket->complete();
  EXPECT_EQ(weak.lock()->usage(), (Usage{0, 0}));
  ticket.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(OutboundQueueBudget, RenewedScopeMakesTicketsStaleButTheyStillRelease) {
  auto budget = OutboundQueueBudget::make(4, 100);
  auto older = budget->reserve(10, {}, nullptr);
  auto done = budget->reserve(10, {}, nullptr);
  EXPECT_TRUE(older->current());
  done->complete();
  EXPECT_FALSE(done->current());

  // Renewing changes what current() says but frees nothing: the older 10 bytes and the newer 10
  // add up to (2, 20) until the older ticket completes.
  budget->renewScope();
  EXPECT_FALSE(older->current());
  auto newer = budget->reserve(10, {}, nullptr);
  EXPECT_TRUE(newer->current());
  EXPECT_EQ(budget->usage(), (Usage{2, 20}));

  older->complete();
  EXPECT_EQ(budget->usage(), (Usage{1, 10}));
  newer->complete();
  EXPECT_FALSE(newer->current());
  EXPECT_EQ(budget->usage(), (Usage{0, 0}));
}

TEST(OutboundQueueBudget, CompletionMayReserveAgainWithoutDeadlock) {
  auto budget = OutboundQueueBudget::make(1, 10);
  bool nextDone = false;
  std::shared_ptr<OutboundQueueBudget::Ticket> next;
  auto reserveNext = [&](std::error_code) {
    // The finishing ticket's share is already back, so the full budget admits again.
    next = budget->reserve(10, {}, [&](std::error_code) { nextDone = true; });
  };

  // The ticket fills the budget of one place and 10 bytes. Its completion reserves the same again,
  // which can work only if the share is returned first and the budget's lock is not held during
  // the call.
  budget->reserve(10, code(TestError::cancelled), reserveNext)->complete();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->current());

  // The same when the release comes from dropping the last reference.
  next->complete();
  EXPECT_TRUE(nextDone);
  auto dropped = budget->reserve(10, code(TestError::cancelled), reserveNext);
  ASSERT_NE(dropped, nullptr);
  // Cleared so that a non-null value afterwards can come only from the completion that the drop
  // triggers.
  next = nullptr;
  dropped.reset();
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(budget->usage(), (Usage{1, 10}));
}

TEST(OutboundQueueBudget, ManyThreadsNeverOverdrawAndEveryShareComesBack) {
  constexpr std::int64_t countLimit = 16;
  constexpr std::int64_t byteLimit = 4096;
  constexpr int threads = 8;
  constexpr int rounds = 20000;
  auto budget = OutboundQueueBudget::make(countLimit, byteLimit);

  std::atomic<std::int64_t> admitted{0};
  std::atomic<std::int64_t> completions{0};
  std::atomic<bool> overdrawn{false};
  // Tickets handed between threads, so that some complete or drop on another thread.
  std::mutex exchangeLock;
  std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> exchange;

  // Each thread holds up to four tickets between rounds, so eight threads can want 32 places where
  // 16 exist and refusals do occur. Fixed seeds repeat the random choices, though not the
  // interleaving.
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> held;
    for (int i = 0; i < rounds; ++i) {
      auto ticket = budget->reserve(static_cast<std::int64_t>(random() % 600), code(TestError::cancelled),
                                    [&](std::error_code) { completions.fetch_add(1); });
      if (ticket) admitted.fetch_add(1);
      auto usage = budget->usage();
      // The snapshot is taken while other threads reserve and release, so both limits must hold at
      // every moment and not just at the end.
      if (usage.count > countLimit || usage.bytes > byteLimit || usage.count < 0 || usage.bytes < 0) {
        overdrawn = true;
      }
      if (ticket) held.push_back(std::move(ticket));
      switch (random() % 6) {
        case 0: budget->renewScope(); break;
        case 1:
          if (!held.empty()) {
            std::lock_guard guard(exchangeLock);
            exchange.push_back(std::move(held.back()));
            held.pop_back();
          }
          break;
        case 2: {
          std::lock_guard guard(exchangeLock);
          if (!exchange.empty()) {
            held.push_back(std::move(exchange.back()));
            exchange.pop_back();
          }
          break;
        }
        // Three of the six outcomes come here. Half of these complete the ticket twice, which must
        // still count as one completion.
        default:
          if (!held.empty()) {
            std::size_t pick = random() % held.size();
            (void)held[pick]->current();
            if (random() % 2) held[pick]->complete();
            held[pick]->complete();  // twice on purpose
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
          }
      }
      if (held.size() > 4) held.erase(held.begin());  // dropped: cancelled
    }
  };

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, static_cast<unsigned>(t + 1));
  for (auto& thread : pool) thread.join();
  // Tickets left in the exchange are dropped here, and those a thread still held went with its
  // vector. Without this the completions would fall short of the admissions.
  exchange.clear();

  EXPECT_FALSE(overdrawn);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(completions.load(), admitted.load());
  EXPECT_EQ(budget->usage(), (Usage{0, 0}));
}

}  // namespace
}  // namespace velmora
