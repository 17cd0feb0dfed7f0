/*
 * Feeds hand-made records of folder saves into the history and checks which it lists, in what
 * order and for how long, then checks the text lines built for a row. Each record is observed
 * together with the peer's address and a session number, and a listed one stays until it is
 * dismissed or pushed out. Tests tell records apart by a small number that fills the whole id.
 * Each test has its own history, and spies on its signals count how often it announces a change.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "KeloAppleModels/FileFinalizationHistory.hpp"
#include "KeloAppleModels/FileFinalizationNoticeText.hpp"

namespace velmora {
namespace {

using Record = PSCFileTreeFinalization;
using Status = Record::Status;

// The one address used throughout; its code, host and port come back in the first line of a row.
const SavedDeviceAddress peer{{"gw.example", 17984}, "123456789"};

// The defaults describe a record that does get listed: a failed one, of the session 5 that most
// tests pass to observe().
Record record(std::uint8_t id, Status status = Status::failed, std::uint32_t session = 5) {
  UUID::Storage bytes{};
  // Every byte is set to the same number, so record(1) made twice has an equal id and counts as
  // the same record, whatever its status.
  bytes.fill(id);
  Record r;
  r.id = UUID(bytes);
  r.sessionID = session;
  r.stagePath = "/dl/.velmora-tree-x.part";
  r.finalPath = "/dl/photos";
  r.verifiedFiles = 3;
  r.directories = 2;
  r.location = Record::Location::local;
  r.status = status;
  return r;
}

std::vector<std::uint8_t> ids(const FileFinalizationHistory& history) {
  std::vector<std::uint8_t> out;
  // One byte is enough, as record() writes the same number to all of them.
  for (const auto& item : history.items()) out.push_back(item.attempt.id.bytes()[0]);
  return out;
}

TEST(FileFinalizationHistoryTest, OnlyUnconfirmedRecordsOfTheGivenSessionAreListed) {
  const std::pair<Status, bool> table[] = {
      {Status::submitted, false}, {Status::confirmed, false}, {Status::incomplete, true},
      {Status::cancelled, true},  {Status::permissionChanged, true}, {Status::stopped, true},
      {Status::failed, true},
  };
  for (const auto& [status, listed] : table) {
    // A fresh history for each status, because all of these records share id 1 and a repeat would
    // be ignored for that reason alone.
    FileFinalizationHistory history;
    history.observe(record(1, status), peer, 5);
    EXPECT_EQ(history.items().size(), listed ? 1u : 0u) << Record::raw(status);
  }
  FileFinalizationHistory history;
  // The record is of session 5 but observed for session 6, so it is passed over although its
  // status would be listed.
  history.observe(record(1), peer, 6);
  EXPECT_TRUE(history.items().empty());
}

// Of four observations only the first and the third add an item. The last brings record 1 with
// another status, and the listed one keeps its first status, so the signal fires twice.
TEST(FileFinalizationHistoryTest, ARecordIsListedOnceAndNeverUpdated) {
  FileFinalizationHistory history;
  QSignalSpy changes(&history, &FileFinalizationHistory::itemsChanged);
  history.observe(record(1), peer, 5);
  history.observe(record(1), peer, 5);
  history.observe(record(2), peer, 5);
  history.observe(record(1, Status::stopped), peer, 5);
  EXPECT_EQ(ids(history), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(history.items()[0].attempt.status, Status::failed);
  EXPECT_EQ(history.items()[0].address, peer);
  EXPECT_EQ(changes.count(), 2);
}

// The dismissal holds only while no other unconfirmed record has been seen. After record 3, record
// 1 is taken as new and goes to the end, giving 3, 1.
TEST(FileFinalizationHistoryTest, ADismissedRecordStaysDismissedUntilAnotherWasSeen) {
  FileFinalizationHistory history;
  history.observe(record(1), peer, 5);
  history.dismiss(record(1).id);
  EXPECT_TRUE(history.items().empty());
  history.observe(record(1), peer, 5);
  EXPECT_TRUE(history.items().empty());
  // A confirmed record in between does not count as seen.
  history.observe(record(2, Status::confirmed), peer, 5);
  history.observe(record(1), peer, 5);
  EXPECT_TRUE(history.items().empty());
  history.observe(record(3), peer, 5);
  history.observe(record(1), peer, 5);
  EXPECT_EQ(ids(history), (std::vector<std::uint8_t>{3, 1}));
}

TEST(FileFinalizationHistoryTest, EightItemsAreKeptAndTheDiscardNoteStays) {
  FileFinalizationHistory history;
  QSignalSpy discarded(&history, &FileFinalizationHistory::olderDiscardedChanged);
  for (std::uint8_t id = 1; id <= 8; ++id) history.observe(record(id), peer, 5);
  EXPECT_FALSE(history.olderDiscarded());
  // The ninth record pushes out the oldest, leaving 2 to 9. The tenth pushes out 2, but the note
  // is already set and is not announced again.
  history.observe(record(9), peer, 5);
  EXPECT_EQ(ids(history), (std::vector<std::uint8_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(history.olderDiscarded());
  history.observe(record(10), peer, 5);
  EXPECT_EQ(discarded.count(), 1);
  // Ids 3 to 10 are exactly those left. Emptying the list by hand does not take back the note that
  // older ones were lost.
  for (std::uint8_t id = 3; id <= 10; ++id) history.dismiss(record(id).id);
  EXPECT_TRUE(history.items().empty());
  EXPECT_TRUE(history.olderDiscarded());
}

TEST(FileFinalizationNoticeTextTest, RowLinesOfALocalIncompleteAndARemoteInterruptedRecord) {
  // The session number is above 2147483647, so it would print as negative if it were ever treated
  // as a signed 32-bit value.
  Record incomplete = record(1, Status::incomplete, 4000000000u);
  incomplete.verifiedFiles = 0;
  EXPECT_EQ(FileFinalizationNoticeText::rowLines({incomplete, peer}),
            (std::vector<std::string>{
                "상대 123456789 · gw.example:17984 · 이전 세션 4000000000",
                "이 기기의 저장 경로",
                "최종 반영을 시작하지 않은 미완료 항목입니다. 임시 후보를 직접 확인하세요.",
                "임시 후보 · /dl/.velmora-tree-x.part",
                "최종 후보 · /dl/photos",
                "검증된 임시 파일 0개 · 최종 반영 확인 없음",
            }));
  Record remote = record(2, Status::stopped);
  remote.location = Record::Location::remote;
  const auto lines = FileFinalizationNoticeText::rowLines({remote, peer});
  // An interrupted record lacks the line saying that the final step never began, so there are five
  // lines instead of six and the file count moves from index 5 to 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "상대 기기의 저장 경로");
  EXPECT_EQ(lines[4], "검증된 임시 파일 3개 · 최종 반영 확인 없음");
}

}  // namespace
}  // namespace velmora
