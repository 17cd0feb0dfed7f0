/*
 * Exercises the record that follows a file tree's finalization and the store that holds one such
 * record at a time. A record enters through write, first incomplete and then submitted, and leaves
 * that progress either by confirm or by an interruption. The store also tracks its owner:
 * beginOwner and endOwner decide whether the record is kept, cleared or stopped. Tests compare
 * whole records, so a change to a field other than the status would show up as well.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Files/PSCFileTreeFinalization.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using Record = PSCFileTreeFinalization;
using Status = Record::Status;
using testing::errorOf;

// Fills the id with one repeated byte, so equal seeds give equal ids and different seeds give
// different ones.
UUID uuid(std::uint8_t seed) {
  UUID::Storage bytes{};
  bytes.fill(seed);
  return UUID(bytes);
}

// The other fields are fixed, so two records with the same status and id compare equal and can
// serve as the expected value after a transition.
Record record(Status status, std::uint8_t id = 1) {
  Record r;
  r.id = uuid(id);
  r.sessionID = 7;
  r.ownerScopeID = uuid(9);
  r.stagePath = "/tmp/.velmora-tree-x.part";
  r.finalPath = "/tmp/x";
  r.verifiedFiles = 2;
  r.directories = 1;
  r.location = Record::Location::local;
  r.status = status;
  return r;
}

// Stand for the permission check that write and confirm take as a callback.
auto yes = [] { return true; };
auto no = [] { return false; };

TEST(PSCFileTreeFinalizationTest, RawStringsRoundTripAndUnknownGivesNone) {
  const std::pair<Status, const char*> table[] = {
      {Status::incomplete, "incomplete"},   {Status::submitted, "submitted"},
      {Status::confirmed, "confirmed"},     {Status::cancelled, "cancelled"},
      {Status::permissionChanged, "permissionChanged"}, {Status::stopped, "stopped"},
      {Status::failed, "failed"},
  };
  for (const auto& [status, raw] : table) {
    EXPECT_EQ(Record::raw(status), raw);
    EXPECT_EQ(Record::statusNamed(raw), status) << raw;
  }
  // Lookup is exact, including case, and an empty name is no status either.
  EXPECT_EQ(Record::statusNamed("Submitted"), std::nullopt);
  EXPECT_EQ(Record::statusNamed(""), std::nullopt);
}

TEST(PSCFileTreeFinalizationTest, OnlySubmittedAndConfirmedAreConfirmedOutcomes) {
  const std::pair<Status, bool> table[] = {
      {Status::incomplete, true}, {Status::submitted, false}, {Status::confirmed, false},
      {Status::cancelled, true},  {Status::permissionChanged, true}, {Status::stopped, true},
      {Status::failed, true},
  };
  for (const auto& [status, unconfirmed] : table)
    EXPECT_EQ(record(status).isUnconfirmed(), unconfirmed) << Record::raw(status);
  // Both are unconfirmed outcomes, yet equality still tells them apart.
  EXPECT_NE(record(Status::cancelled), record(Status::failed));
}

TEST(PSCFileTreeFinalizationStoreTest, EndingAnEmptyOwnerIsClearedByTheNextOwnerEvenWithoutClear) {
  PSCFileTreeFinalizationStore store;
  // There is no record to return, but the store still remembers that the owner ended. That is why
  // beginOwner(false) clears the later record here, while the same call keeps it further down,
  // where no owner ended in between.
  EXPECT_EQ(store.endOwner(), std::nullopt);
  ASSERT_TRUE(store.write(record(Status::incomplete), yes));
  store.beginOwner(false);
  EXPECT_EQ(store.value(), std::nullopt);
  // The same owner going on keeps its record.
  ASSERT_TRUE(store.write(record(Status::incomplete), yes));
  store.beginOwner(false);
  EXPECT_EQ(store.value(), record(Status::incomplete));
  store.beginOwner(true);
  EXPECT_EQ(store.value(), std::nullopt);
}

TEST(PSCFileTreeFinalizationStoreTest, TheFirstInterruptionOfASubmittedRecordIsFinal) {
  PSCFileTreeFinalizationStore store;
  ASSERT_TRUE(store.write(record(Status::submitted), yes));
  EXPECT_EQ(store.interrupt(Status::cancelled), record(Status::cancelled));
  // The second interruption returns the cancelled record unchanged, and so does endOwner, which
  // would otherwise turn a submitted record into a stopped one.
  EXPECT_EQ(store.interrupt(Status::failed), record(Status::cancelled));
  EXPECT_EQ(store.endOwner(), record(Status::cancelled));
  // The id matches and the check allows it, but the record is no longer submitted.
  EXPECT_EQ(errorOf(store.confirm(uuid(1), yes)), PSCDataError::stale);
}

TEST(PSCFileTreeFinalizationStoreTest, IncompleteRecordsSurviveEveryInterruption) {
  PSCFileTreeFinalizationStore store;
  ASSERT_TRUE(store.write(record(Status::incomplete), yes));
  EXPECT_EQ(store.interrupt(Status::permissionChanged), record(Status::incomplete));
  EXPECT_EQ(store.endOwner(), record(Status::incomplete));
  EXPECT_TRUE(store.value()->isUnconfirmed());
}

TEST(PSCFileTreeFinalizationStoreTest, EndingTheOwnerStopsASubmittedCommit) {
  PSCFileTreeFinalizationStore store;
  ASSERT_TRUE(store.write(record(Status::submitted), yes));
  EXPECT_EQ(store.endOwner(), record(Status::stopped));
  store.beginOwner(false);
  EXPECT_EQ(store.value(), std::nullopt);
}

TEST(PSCFileTreeFinalizationStoreTest, ConfirmNeedsTheCurrentOwnerTheSameAttemptAndASubmittedRecord) {
  // Each row breaks one condition of confirm: status says which state to bring the record to, id
  // which attempt confirms, and owner what the check answers.
  struct Case {
    const char* name;
    Status status;
    std::uint8_t id;
    bool owner;
  } const cases[] = {
      {"other attempt", Status::submitted, 2, true},
      {"owner gone", Status::submitted, 1, false},
      {"stopped", Status::stopped, 1, true},
      {"still incomplete", Status::incomplete, 1, true},
  };
  for (const auto& c : cases) {
    PSCFileTreeFinalizationStore store;
    ASSERT_TRUE(store.write(record(Status::submitted), yes));
    // Ending the owner is what turns the submitted record into a stopped one.
    if (c.status == Status::stopped) store.endOwner();
    if (c.status == Status::incomplete) {
      ASSERT_TRUE(store.write(record(Status::incomplete), yes));
    }
    const auto before = store.value();
    // The two lambdas have different types, so one is wrapped in std::function to give the
    // conditional a common type.
    EXPECT_EQ(errorOf(store.confirm(uuid(c.id), c.owner ? std::function<bool()>(yes) : no)), PSCDataError::stale)
        << c.name;
    // A refused confirm leaves the record as it was.
    EXPECT_EQ(store.value(), before) << c.name;
  }
  PSCFileTreeFinalizationStore empty;
  EXPECT_EQ(errorOf(empty.confirm(uuid(1), yes)), PSCDataError::stale);

  PSCFileTreeFinalizationStore store;
  ASSERT_TRUE(store.write(record(Status::submitted), yes));
  EXPECT_EQ(store.confirm(uuid(1), yes), record(Status::confirmed));
  EXPECT_EQ(store.value(), record(Status::confirmed));
}

TEST(PSCFileTreeFinalizationStoreTest, WritesOnlyProgressAndOnlyWhileWorkIsAllowed) {
  PSCFileTreeFinalizationStore store;
  EXPECT_EQ(errorOf(store.write(record(Status::incomplete), no)), PSCDataError::denied);
  for (Status final : {Status::confirmed, Status::cancelled, Status::stopped, Status::failed})
    EXPECT_EQ(errorOf(store.write(record(final), yes)), PSCDataError::denied) << Record::raw(final);
  EXPECT_EQ(store.value(), std::nullopt);
  ASSERT_TRUE(store.write(record(Status::incomplete), yes));
  // The flag proves that write consults the check it is given even when the status itself is
  // acceptable.
  bool checked = false;
  ASSERT_TRUE(store.write(record(Status::submitted), [&] {
    checked = true;
    return true;
  }));
  EXPECT_TRUE(checked);
  EXPECT_EQ(store.value(), record(Status::submitted));
}

}  // namespace
}  // namespace velmora
