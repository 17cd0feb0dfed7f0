/*
 * Drives the file client over a test link that serves a folder on disk, and judges it by the
 * states it publishes and the requests it sends. Each test grants a session unless the refusal
 * without one is the point, issues a command, then waits for a state that matches a predicate. The
 * command's own return value only tells whether it was admitted, so results and failures are read
 * from the states. A filter that returns false keeps a request from the host, which leaves it
 * outstanding so that a test can cancel it, let it time out or inject a reply.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "KeloMacCore/Files/PSCFileAdmission.hpp"
#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "Support/FileClientLink.hpp"
#include "Support/SharedFolderFixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using Type = PSCFileWire::Type;
using State = PSCFileClientState;
using test::FileClientLink;
using test::SharedFolderFixture;

constexpr std::uint32_t kSession = 7;


// Encodes a listing reply as a 4-byte head followed by fixed-size records, so the second entry
// starts at 4 + entrySize. The count goes into the first byte alone, which limits this helper to
// 255 entries. A name must fit in the 536 bytes before the directory flag, or it would run into
// that flag. The buffer starts zeroed, so bytes that aren't written here stay 0.
Bytes listing(const std::vector<PSCFileWire::Entry>& entries) {
  Bytes payload(4 + entries.size() * PSCFileWire::entrySize, 0);
  payload[0] = static_cast<std::uint8_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t base = 4 + i * PSCFileWire::entrySize;
    std::copy(entries[i].name.begin(), entries[i].name.end(), payload.begin() + static_cast<long>(base));
    payload[base + 536] = entries[i].directory ? 1 : 0;
  }
  return *PSCFileWire::message(Type::listing, 0, payload);
}

class FileClientBrowseTest : public ::testing::Test {
 protected:
  SharedFolderFixture fixture;
};

// Each case uses its own folder, because a Downloads child left by one case would change the
// result of another. The one shortcut present without any child grows to three once Downloads and
// Documents exist.
TEST_F(FileClientBrowseTest, HomeOpensTheDownloadsPlaceOrFallsBackToTheSharedFolderItself) {
  struct Case {
    const char* what;
    std::vector<std::string> folders;
    std::string opened;
    std::size_t shortcuts;
  };
  const std::vector<Case> cases{
      {"no Downloads child", {}, "/", 1},
      {"a Downloads child", {"Downloads", "Documents"}, "/Downloads", 3},
  };
  for (const auto& c : cases) {
    SharedFolderFixture folder;
    for (const auto& name : c.folders) fs::create_directory(folder.shared() / name);
    FileClientLink link(folder.shared());
    ASSERT_TRUE(link.grant(kSession)) << c.what;
    ASSERT_TRUE(link.client().home()) << c.what;
    // Idle alone isn't enough: a state without a message carries no result yet.
    auto shown = link.waitFor([](const State& state) { return !state.busy && !state.message.empty(); });
    ASSERT_TRUE(shown.has_value()) << c.what;
    EXPECT_EQ(shown->failure, std::nullopt) << c.what;
    EXPECT_EQ(shown->path, c.opened) << c.what;
    EXPECT_EQ(shown->shortcuts.size(), c.shortcuts) << c.what;
    // The count is compared with the state's own entries, so the test doesn't depend on what the
    // fixture puts in the folder.
    EXPECT_EQ(shown->message, std::to_string(shown->entries.size()) + "개 항목") << c.what;
    EXPECT_EQ(shown->sessionID, kSession);
  }
}

TEST_F(FileClientBrowseTest, CommandsBeforeAnyGrantAreAdmittedAndFailDenied) {
  FileClientLink link(fixture.shared());
  ASSERT_TRUE(link.client().home());
  auto shown = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->failure, E::denied);
  EXPECT_EQ(shown->message, "파일 작업 실패: denied");
  EXPECT_TRUE(link.sent().empty());
}

TEST_F(FileClientBrowseTest, AnOverlongPathSendsNothingAndLeavesTheSessionUsable) {
  FileClientLink link(fixture.shared());
  ASSERT_TRUE(link.grant(kSession));
  // The path is 601 characters long. It is admitted as a command and refused before a request is
  // made, so no reply can be pending and the session needs no reconnect.
  ASSERT_TRUE(link.client().list("/" + std::string(600, 'x')));
  auto refused = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failure, E::invalidPath);
  EXPECT_FALSE(refused->reconnectRequired);
  EXPECT_TRUE(link.sent().empty());
  ASSERT_TRUE(link.client().list("/a"));
  auto listed = link.waitFor([](const State& state) { return state.message == "0개 항목"; });
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->path, "/a");
}

TEST_F(FileClientBrowseTest, ASecondListingWhileOneIsOutstandingIsBusyAndChangesNothing) {
  FileClientLink link(fixture.shared());
  ASSERT_TRUE(link.grant(kSession));
  link.filter([](const PSCFileWire::Message&) { return false; });  // the host never answers
  ASSERT_TRUE(link.client().list("/a"));
  // The second command must meet a listing that has already started, so wait until the first one
  // shows as busy.
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.busy && state.path == "/a"; }));
  ASSERT_TRUE(link.client().list("/"));
  // Being busy is reported as a message and not as a failure, and the path still belongs to the
  // first listing.
  auto busy = link.waitFor([](const State& state) { return state.message == "다른 파일 작업이 진행 중입니다."; });
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->path, "/a");
  EXPECT_TRUE(busy->busy);
  EXPECT_EQ(busy->failure, std::nullopt);
  // The one recorded request is the first listing, which shows that sent() also holds messages the
  // filter withheld.
  EXPECT_EQ(link.sent().size(), 1u);
}

// Once a listing request is out, its answer can still arrive after the cancel. The client
// therefore discards that answer and takes no further listing until a session with a new number is
// granted.
TEST_F(FileClientBrowseTest, CancellingAListingDropsItsLateReplyAndBlocksUntilANewSession) {
  FileClientLink link(fixture.shared());
  ASSERT_TRUE(link.grant(kSession));
  link.filter([](const PSCFileWire::Message&) { return false; });
  ASSERT_TRUE(link.client().list("/a"));
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.busy; }));
  link.client().cancel();
  link.client().cancel();  // coalesced into the one cancellation
  auto cancelled = link.waitFor([](const State& state) { return state.cancelled; });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->message, "폴더 조회를 취소했습니다. 이전 응답을 분리하려면 다시 연결하세요.");
  EXPECT_TRUE(cancelled->reconnectRequired);
  EXPECT_FALSE(cancelled->busy);

  link.inject(listing({{"late", 0, false}}));
  // The gate is blocked: the command is refused at once and the notice says so.
  EXPECT_FALSE(link.client().list("/a"));
  auto notice = link.waitFor([](const State& state) { return !state.requestMessage.empty(); });
  ASSERT_TRUE(notice.has_value());
  // The whole history is searched, since the late entry could have shown up in a passing state and
  // been gone from the last one.
  for (const auto& state : link.states()) EXPECT_TRUE(state.entries.empty());

  link.filter(nullptr);
  ASSERT_TRUE(link.grant(kSession + 1));
  ASSERT_TRUE(link.client().list("/"));
  // The session number keeps a state of the cancelled session from passing as the new listing.
  auto listed = link.waitFor([](const State& state) { return state.sessionID == kSession + 1 && !state.busy &&
                                                             state.message.ends_with("개 항목"); });
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->reconnectRequired);
}

TEST_F(FileClientBrowseTest, CancellingWithNothingRunningPublishesNothing) {
  FileClientLink link(fixture.shared());
  ASSERT_TRUE(link.grant(kSession));
  // Counted after the grant, so that the grant's own publications don't enter the difference
  // checked at the end.
  const std::size_t before = link.published();
  link.client().cancel();
  // The listing after it is the barrier: its publications are the only new ones.
  ASSERT_TRUE(link.client().list("/"));
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.message.ends_with("개 항목"); }));
  for (const auto& state : link.states()) EXPECT_FALSE(state.cancelled);
  EXPECT_EQ(link.published(), before + 2);  // the request, then its listing
}

TEST_F(FileClientBrowseTest, MalformedPlacesAndRefusalsFailTheListing) {
  struct Case {
    const char* what;
    Bytes reply;
    E error;
  };
  // Places replies of 2079 and 2081 bytes are both malformed, one byte to either side of 2080. A
  // refusal is tested in the same way: 260 zero bytes are read as an io failure, while 259 are
  // malformed.
  Bytes shortPlaces = *PSCFileWire::message(Type::places, 0, Bytes(2079, 0));
  Bytes longPlaces = *PSCFileWire::message(Type::places, 0, Bytes(2081, 0));
  Bytes noPlaces = *PSCFileWire::message(Type::places, 0, Bytes(2080, 0));
  Bytes refusal = *PSCFileWire::message(Type::refused, 0, Bytes(260, 0));
  Bytes shortRefusal = *PSCFileWire::message(Type::refused, 0, Bytes(259, 0));
  const std::vector<Case> cases{
      {"2079-byte places", shortPlaces, E::malformed},
      {"2081-byte places", longPlaces, E::malformed},
      {"refusal", refusal, E::io},
      {"short refusal", shortRefusal, E::malformed},
  };
  for (const auto& c : cases) {
    FileClientLink link(fixture.shared());
    ASSERT_TRUE(link.grant(kSession));
    // The real request is withheld so that the injected reply is the only answer the client gets.
    link.filter([](const PSCFileWire::Message&) { return false; });
    ASSERT_TRUE(link.client().home());
    ASSERT_TRUE(link.waitFor([](const State& state) { return state.busy; })) << c.what;
    link.inject(c.reply);
    auto failed = link.waitFor([](const State& state) { return state.failure.has_value(); });
    ASSERT_TRUE(failed.has_value()) << c.what;
    EXPECT_EQ(failed->failure, c.error) << c.what;
    // The request was outstanding: another reply could still come.
    EXPECT_TRUE(failed->reconnectRequired) << c.what;
  }
}

// The limit is strict: at 30,000,000,000 ns the request is still waiting, and one nanosecond more
// makes it stale. The manual clock lets the test reach both points without waiting.
TEST_F(FileClientBrowseTest, ASilentHostIsStaleAtTheFirstTickAfterThirtySeconds) {
  test::ManualUptime clock;
  FileClientLink link(fixture.shared(), clock.timing());
  ASSERT_TRUE(link.grant(kSession));
  link.filter([](const PSCFileWire::Message&) { return false; });
  ASSERT_TRUE(link.client().list("/a"));
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.busy; }));
  clock.advance(30'000'000'000);  // exactly 30 s: not yet
  // The two checks below expect no change, so they mean something only after the client has had a
  // tick at the new time.
  ASSERT_TRUE(clock.ticked());
  EXPECT_TRUE(link.last().busy);
  EXPECT_EQ(link.last().failure, std::nullopt);
  clock.advance(1);
  auto stale = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->failure, E::stale);
  EXPECT_TRUE(stale->reconnectRequired);
}

}  // namespace
}  // namespace velmora
