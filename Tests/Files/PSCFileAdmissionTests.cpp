#include <gtest/gtest.h>

#include <vector>

#include "KeloMacCore/Files/PSCFileAdmission.hpp"

namespace velmora {
namespace {

using E = PSCDataError;
using Notice = PSCFileAdmission::Notice;

TEST(PSCFileAdmissionTest, ANewGateAllowsNothingAndDropsMessagesSilently) {
  PSCFileAdmission gate;
  const auto scope = gate.scope();
  EXPECT_FALSE(gate.allows(0, scope.id));
  EXPECT_FALSE(gate.allows(0, std::nullopt));
  auto received = gate.receive(8, 0);
  EXPECT_EQ(received.ticket, nullptr);
  EXPECT_FALSE(received.scheduleNotice);
  EXPECT_EQ(gate.takeNotice(), std::nullopt);
}

TEST(PSCFileAdmissionTest, PermissionChangesRenewTheScopeOnlyWhenSomethingChanged) {
  PSCFileAdmission gate;
  // Epoch 0 can never be allowed: on a new gate it changes nothing.
  EXPECT_FALSE(gate.permission(0, true, false));
  const auto initial = gate.scope();
  EXPECT_TRUE(gate.permission(7, true, false));
  const auto granted = gate.scope();
  EXPECT_NE(granted.id, initial.id);
  EXPECT_TRUE(gate.allows(7, granted.id));
  EXPECT_FALSE(gate.allows(7, initial.id));
  // The same grant again: nothing scheduled, same scope.
  EXPECT_FALSE(gate.permission(7, true, false));
  EXPECT_EQ(gate.scope(), granted);
  // A second change before the handler ran schedules nothing more; the handler sees the latest.
  EXPECT_FALSE(gate.permission(8, true, false));
  EXPECT_EQ(gate.takePermission().epoch, 8u);
  // A forced call renews even with unchanged values.
  const auto before = gate.scope();
  EXPECT_TRUE(gate.permission(8, true, true));
  EXPECT_NE(gate.scope().id, before.id);
}

TEST(PSCFileAdmissionTest, IncomingOverflowBlocksUntilANewEpochOrAForcedChange) {
  PSCFileAdmission gate;
  gate.permission(7, true, false);
  (void)gate.takePermission();
  std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> held;
  for (int i = 0; i < PSCFileAdmission::incomingCountLimit; ++i) {
    auto admitted = gate.receive(8, 7);
    ASSERT_NE(admitted.ticket, nullptr) << i;
    held.push_back(admitted.ticket);
  }
  auto overflow = gate.receive(8, 7);
  EXPECT_EQ(overflow.ticket, nullptr);
  EXPECT_TRUE(overflow.scheduleNotice);
  EXPECT_TRUE(gate.blocked());
  EXPECT_FALSE(gate.allows(7, gate.scope().id));
  // Everything admitted before the overflow is stale now.
  EXPECT_FALSE(held.front()->current());
  auto notice = gate.takeNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->error, E::limit);
  EXPECT_TRUE(notice->fatal);
  // A command while blocked: refused with a non-fatal stale notice.
  auto refused = gate.command({"/"});
  EXPECT_EQ(refused.ticket, nullptr);
  EXPECT_EQ(gate.takeNotice()->error, E::stale);

  gate.permission(7, false, false);  // same epoch: still blocked
  EXPECT_TRUE(gate.blocked());
  gate.permission(9, true, false);  // new epoch: lifted
  EXPECT_FALSE(gate.blocked());
  gate.invalidateWork(gate.scope().id, true);
  EXPECT_TRUE(gate.blocked());
  gate.permission(0, false, true);  // forced: lifted
  EXPECT_FALSE(gate.blocked());
}

TEST(PSCFileAdmissionTest, CommandBudgetCountsSixteenCommandsAndSixtyFourKiB) {
  struct Case {
    const char* what;
    std::vector<std::string> metadata;
    std::int64_t cost;
  };
  const std::vector<Case> cases{
      {"none", {}, 64},
      {"exactly the limit", {std::string(65472, 'a')}, 65536},
      {"one byte more", {std::string(65473, 'a')}, 65537},
      {"split over strings", {std::string(65000, 'a'), std::string(473, 'b')}, 65537},
      {"absurdly long", {std::string(200000, 'a')}, 65537},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PSCFileAdmission::commandCost(c.metadata), c.cost) << c.what;
    PSCFileAdmission gate;
    EXPECT_EQ(gate.command(c.metadata).ticket != nullptr, c.cost <= 65536) << c.what;
  }

  PSCFileAdmission gate;
  std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> held;
  for (int i = 0; i < PSCFileAdmission::commandCountLimit; ++i) held.push_back(gate.command({"/a"}).ticket);
  auto seventeenth = gate.command({"/a"});
  EXPECT_EQ(seventeenth.ticket, nullptr);
  EXPECT_TRUE(seventeenth.scheduleNotice);
  EXPECT_FALSE(gate.blocked());  // a full command budget refuses, it does not block
  held.front()->complete();
  EXPECT_NE(gate.command({"/a"}).ticket, nullptr);
}

TEST(PSCFileAdmissionTest, AFatalNoticeOfTheCurrentScopeIsNeverOverwritten) {
  PSCFileAdmission gate;
  gate.permission(7, true, false);
  std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> held;
  for (int i = 0; i < PSCFileAdmission::commandCountLimit; ++i) held.push_back(gate.command({}).ticket);
  EXPECT_TRUE(gate.command({}).scheduleNotice);  // limit, not fatal: delivery scheduled
  for (int i = 0; i < PSCFileAdmission::incomingCountLimit; ++i) held.push_back(gate.receive(1, 7).ticket);
  EXPECT_FALSE(gate.receive(1, 7).scheduleNotice);  // fatal replaces it; no second delivery
  EXPECT_FALSE(gate.command({}).scheduleNotice);    // a later stale one does not replace it
  auto notice = gate.takeNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(notice->fatal);
  EXPECT_EQ(notice->error, E::limit);
}

TEST(PSCFileAdmissionTest, ACancellationCountsOnlyForTheScopeItWasAskedIn) {
  PSCFileAdmission gate;
  gate.permission(7, true, false);
  const auto scope = gate.scope();
  EXPECT_TRUE(gate.cancel());
  EXPECT_FALSE(gate.cancel());  // coalesced
  EXPECT_TRUE(gate.cancellationPending(scope.id));
  EXPECT_FALSE(gate.cancellationPending(std::nullopt));
  gate.permission(8, true, false);
  EXPECT_FALSE(gate.cancellationPending(gate.scope().id));
  EXPECT_EQ(gate.takeCancel(), scope);
  EXPECT_TRUE(gate.cancel());
}

}  // namespace
}  // namespace velmora
