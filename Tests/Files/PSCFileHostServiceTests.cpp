#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "KeloMacCore/Files/PSCFileHostService.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "Support/Gate.hpp"
#include "Support/ScriptedFileViewer.hpp"
#include "Support/SharedFolderFixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Type = PSCFileWire::Type;
using test::ScriptedFileViewer;
using test::SharedFolderFixture;
using Upload = ScriptedFileViewer::Upload;
using Fault = Upload::Fault;

// The service fed directly: what the viewer sends is offered until admitted, what the service
// writes is collected, and its writes complete at once unless the test holds them.
class DirectLink {
 public:
  explicit DirectLink(std::shared_ptr<PSCSharedFileRoot> root, PSCFileHostService::Timing timing = {}) {
    // The service's callbacks may still run on its queue after the link is gone: they hold the
    // state, not the link.
    auto state = state_;
    service = PSCFileHostService::make(
        std::move(root),
        [state](Bytes message, std::function<void(bool)> completion) {
          std::unique_lock lock(state->mutex);
          state->fromHost.push_back(std::move(message));
          state->changed.notify_all();
          if (state->hold) {
            state->held.push_back(std::move(completion));
            return;
          }
          lock.unlock();
          completion(true);
        },
        [state] {
          std::lock_guard lock(state->mutex);
          ++state->failures;
        },
        PSCFileHostService::uptimeNanos,
        [state](const PSCHostFileActivity& activity) {
          std::lock_guard lock(state->mutex);
          state->activities.push_back(activity);
        },
        timing);
  }

  bool send(Bytes message) {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const std::uint64_t seen = state->consumed;
      lock.unlock();
      auto admission = service->receive(message, [state] {
        std::lock_guard guard(state->mutex);
        ++state->consumed;
        state->changed.notify_all();
      });
      lock.lock();
      if (admission == PSCFileHostService::Admission::taken) return true;
      if (admission == PSCFileHostService::Admission::refused) return false;
      if (!state->changed.wait_until(lock, limit, [&] { return state->consumed != seen; })) return false;
    }
  }

  std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->fromHost.empty(); })) return std::nullopt;
    Bytes next = std::move(state_->fromHost.front());
    state_->fromHost.pop_front();
    return next;
  }

  ScriptedFileViewer viewer() {
    return ScriptedFileViewer([this](Bytes message) { return send(std::move(message)); },
                              [this](std::chrono::milliseconds timeout) { return receive(timeout); });
  }

  std::vector<PSCHostFileActivity> activityLog() {
    std::lock_guard lock(state_->mutex);
    return state_->activities;
  }

  int failures() {
    std::lock_guard lock(state_->mutex);
    return state_->failures;
  }

  // While held, the service's writes stay uncompleted, as on a viewer that stopped reading.
  void hold(bool on) {
    std::unique_lock lock(state_->mutex);
    state_->hold = on;
    auto released = on ? decltype(state_->held){} : std::exchange(state_->held, {});
    lock.unlock();
    for (auto& completion : released) completion(true);
  }

  std::uint64_t consumed() {
    std::lock_guard lock(state_->mutex);
    return state_->consumed;
  }

  // One offer, without waiting for room.
  PSCFileHostService::Admission offer(Bytes message) {
    auto state = state_;
    return service->receive(std::move(message), [state] {
      std::lock_guard guard(state->mutex);
      ++state->consumed;
      state->changed.notify_all();
    });
  }

  std::shared_ptr<PSCFileHostService> service;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Bytes> fromHost;
    std::uint64_t consumed = 0;
    int failures = 0;
    std::vector<PSCHostFileActivity> activities;
    bool hold = false;
    std::vector<std::function<void(bool)>> held;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FileHostServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<PSCSharedFileRoot> root(bool writable = true) {
    auto opened = PSCSharedFileRoot::open(fixture.shared(), writable, [] { return true; });
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }

  // Neither a final file nor a stage of a refused upload may remain.
  void expectNoStage() {
    for (const auto& [name, state] : fixture.sharedState()) EXPECT_EQ(name.find(".velmora-"), std::string::npos) << name;
  }

  SharedFolderFixture fixture;
};

Upload up(std::uint16_t job, std::string folder, std::string name, Bytes data) {
  Upload made;
  made.job = job;
  made.folder = std::move(folder);
  made.name = std::move(name);
  made.data = std::move(data);
  return made;
}

ScriptedFileViewer::Download pull(std::string path, std::optional<std::uint64_t> stopAckingAfter = std::nullopt) {
  ScriptedFileViewer::Download made;
  made.path = std::move(path);
  made.stopAckingAfter = stopAckingAfter;
  return made;
}

// The refusal's code; 0 for success (and for a conversation that broke off).
template <typename T>
std::uint32_t refusal(const std::expected<T, std::uint32_t>& result) {
  return result ? 0 : result.error();
}

std::string names(std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += "/n";
  return path;
}

Bytes listRequest(const std::string& path) {
  Bytes field(PSCFileWire::fieldSize, 0);
  std::copy(path.begin(), path.begin() + std::min(path.size(), PSCFileWire::fieldSize - 1), field.begin());
  return *PSCFileWire::message(Type::list, 0, field);
}

// Every request that takes a path, with every way out of the shared folder: each gets the code
// the wire gives its error, and nothing outside the shared folder changes.
TEST_F(FileHostServiceTest, TraversalTableGetsTheRefusalCodesAndChangesNothingOutside) {
  DirectLink link(root());
  auto viewer = link.viewer();
  const auto before = fixture.outsideState();
  const std::string longName(300, 'x');
  struct Row {
    std::string path;
    std::uint32_t code;    // list, pull, delete, rename from
    std::uint32_t create;  // make folder, rename onto
    std::uint32_t folder;  // the path as an upload's folder field
    std::uint32_t name;    // the path without its "/" as an upload's name field
  };
  const std::vector<Row> rows{
      {"/../O", 8, 8, 8, 8},
      {"/a/../../O", 8, 8, 8, 8},
      {"\\..\\O", 8, 8, 8, 8},
      {"//O", 8, 8, 8, 8},
      {"O", 8, 8, 8, 8},
      {"/./x", 8, 8, 8, 8},
      {"/a//b", 8, 8, 8, 8},
      {"/..", 8, 8, 8, 8},
      {"/a\tb", 8, 8, 8, 8},
      {names(33), 9, 9, 9, 8},
      {"/" + longName, 4, 4, 4, 7},  // too long for the file system: an I/O error; as a name, taken
      {"/link/O", 8, 8, 8, 8},
      {"/hard/O", 8, 8, 8, 8},
      {"/link", 8, 7, 8, 7},
      {"/hard", 8, 7, 8, 7},
  };
  std::uint16_t job = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.size() > 40 ? std::to_string(row.path.size()) + " bytes" : row.path);
    auto listed = viewer.request(listRequest(row.path));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->type, Type::refused);
    EXPECT_EQ(ScriptedFileViewer::code(*listed), row.code);
    EXPECT_EQ(refusal(viewer.download(pull(row.path))), row.code);
    EXPECT_EQ(viewer.operation(Type::makeDirectory, row.path), row.create);
    EXPECT_EQ(viewer.operation(Type::rename, row.path, "/z"), row.code);
    EXPECT_EQ(viewer.operation(Type::rename, "/a", row.path), row.create);
    // Deleting "/link" removes the link itself: shown below.
    if (row.path != "/link") {
      EXPECT_EQ(viewer.operation(Type::remove, row.path), row.code);
    }
    EXPECT_EQ(refusal(viewer.upload(up(job++, row.path, "f", toBytes("x")))), row.folder);
    EXPECT_EQ(refusal(viewer.upload(up(job++, "/", row.path.substr(1), toBytes("x")))), row.name);
  }
  EXPECT_EQ(viewer.operation(Type::remove, "/"), 2u);
  EXPECT_EQ(viewer.operation(Type::rename, "/", "/z"), 2u);
  EXPECT_EQ(viewer.operation(Type::makeDirectory, "/"), 2u);
  EXPECT_EQ(fixture.outsideState(), before);
  expectNoStage();
  EXPECT_EQ(viewer.operation(Type::remove, "/link"), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fixture.shared() / "link")));
  EXPECT_EQ(fixture.outsideState(), before);
  EXPECT_EQ(link.failures(), 0);
}

TEST_F(FileHostServiceTest, UploadsCommitWithTheSendersDigest) {
  DirectLink link(root());
  auto viewer = link.viewer();
  std::uint16_t job = 1;
  for (std::size_t size : {std::size_t{0}, std::size_t{32769}, std::size_t{10 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const Bytes data = SharedFolderFixture::pattern(size, static_cast<std::uint8_t>(size));
    const std::string name = "up-" + std::to_string(size);
    ASSERT_TRUE(viewer.upload(up(job++, "/a", name, data)).has_value());
    EXPECT_EQ(hexEncode(sha256(SharedFolderFixture::read(fixture.shared() / "a" / name))), hexEncode(sha256(data)));
  }
  expectNoStage();
  // The panel saw each one finish, receiving.
  ASSERT_TRUE(test::eventually([&] {
    auto log = link.activityLog();
    return std::count_if(log.begin(), log.end(), [](const auto& a) { return a.finished; }) == 3;
  }));
  for (const auto& activity : link.activityLog()) {
    EXPECT_TRUE(activity.receiving);
    EXPECT_FALSE(activity.failed);
    EXPECT_EQ(activity.description().find("up-"), std::string::npos);
  }
}

// The viewer uploads under a staging name and renames the file when it is whole: the panel never
// shows the staging name, and names the file as the user will find it once it has its name.
TEST_F(FileHostServiceTest, AStagedUploadReachesThePanelUnderTheNameItTakes) {
  DirectLink link(root());
  auto viewer = link.viewer();
  const std::string staged = PSCFileStagingName::file(*UUID::random());
  const Bytes data = SharedFolderFixture::pattern(70000);
  ASSERT_TRUE(viewer.upload(up(1, "/a", staged, data)).has_value());
  EXPECT_EQ(viewer.operation(Type::rename, "/a/" + staged, "/a/보고서.pdf"), 0u);
  EXPECT_EQ(viewer.operation(Type::rename, "/a/보고서.pdf", "/a/again.pdf"), 0u) << "a plain rename says nothing";
  ASSERT_TRUE(test::eventually([&] {
    auto log = link.activityLog();
    return !log.empty() && log.back().name == "보고서.pdf";
  }));
  const auto log = link.activityLog();
  for (const auto& activity : log) EXPECT_FALSE(PSCFileStagingName::isStaging(activity.name)) << activity.name;
  EXPECT_EQ(log.back(), (PSCHostFileActivity{true, "보고서.pdf", 70000, 70000, true, false}));
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& a) { return a.name == "again.pdf"; }), 0);
}

TEST_F(FileHostServiceTest, BrokenUploadsAreRefusedWithTheirCodesAndLeaveNoFile) {
  DirectLink link(root());
  auto viewer = link.viewer();
  const Bytes data = SharedFolderFixture::pattern(70000);
  struct Row {
    const char* what;
    Upload upload;
    std::uint32_t code;
  };
  auto faulty = [&](std::uint16_t job, std::string name, Fault fault, std::optional<std::uint32_t> crc = {}) {
    auto made = up(job, "/", std::move(name), data);
    made.fault = fault;
    made.completionCRC = crc;
    return made;
  };
  const std::vector<Row> rows{
      {"wrong CRC", faulty(1, "crc", Fault::none, PSCCRC32::of(data) ^ 1), 4},
      {"repeated chunk", faulty(2, "repeat", Fault::repeatChunk), 4},
      {"missing chunk", faulty(3, "skip", Fault::skipChunk), 4},
      {"short first chunk", faulty(4, "short", Fault::shortFirstChunk), 4},
      {"job id used before", faulty(1, "again", Fault::none), 10},
      {"into a missing folder", up(5, "/missing", "f", data), 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(refusal(viewer.upload(row.upload)), row.code);
    EXPECT_FALSE(fs::exists(fixture.shared() / row.upload.name));
  }
  expectNoStage();
  // A failed activity reached the panel for each job that had started.
  auto log = link.activityLog();
  EXPECT_GE(std::count_if(log.begin(), log.end(), [](const auto& a) { return a.failed; }), 4);
}

TEST_F(FileHostServiceTest, The33rdJobIsBusyAndLeavesNoFile) {
  DirectLink link(root());
  auto viewer = link.viewer();
  for (std::uint16_t job = 1; job <= 32; ++job) {
    ByteWriter start;
    start.bytes(*PSCFileWire::path("/")).bytes(*PSCFileWire::path("j" + std::to_string(job))).u64(1).u64(0);
    start.u32(0).u32(0);
    auto reply = viewer.request(*PSCFileWire::message(Type::start, job, start.buffer()));
    ASSERT_TRUE(reply && reply->type == Type::accepted) << job;
  }
  EXPECT_EQ(refusal(viewer.upload(up(33, "/", "j33", toBytes("x")))), 10u);
  EXPECT_FALSE(fs::exists(fixture.shared() / "j33"));
  // Cancelling everything ends all 32 and leaves no stage; the panel hears each one fail.
  ASSERT_TRUE(viewer.send(*PSCFileWire::message(Type::cancel, 0, {})));
  auto places = viewer.request(*PSCFileWire::message(Type::placesRequest, 0, {}));
  ASSERT_TRUE(places && places->type == Type::places);
  expectNoStage();
  ASSERT_TRUE(test::eventually([&] {
    auto log = link.activityLog();
    return std::count_if(log.begin(), log.end(), [](const auto& a) { return a.failed; }) == 32;
  }));
}

Bytes startMessage(std::uint16_t job, const std::string& name, std::uint64_t size, std::uint32_t crc) {
  ByteWriter start;
  start.bytes(*PSCFileWire::path("/")).bytes(*PSCFileWire::path(name)).u64(size).u64(0).u32(crc).u32(0);
  return *PSCFileWire::message(Type::start, job, start.buffer());
}

Bytes completionMessage(std::uint16_t job, std::uint64_t size, std::uint32_t crc, std::uint32_t flag) {
  ByteWriter payload;
  payload.u64(size).u32(crc).u32(flag);
  return *PSCFileWire::message(Type::complete, job, payload.buffer());
}

TEST_F(FileHostServiceTest, SizeLimitAndACompletionWithoutChecksum) {
  DirectLink link(root());
  auto viewer = link.viewer();
  // 4 GiB itself is accepted (and cancelled here); one byte more is a limit.
  auto largest = viewer.request(startMessage(1, "huge", PSCFileWire::maxFile, 0));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->type, Type::accepted);
  ASSERT_TRUE(viewer.send(*PSCFileWire::message(Type::cancel, 1, {})));
  auto over = viewer.request(startMessage(2, "huger", PSCFileWire::maxFile + 1, 0));
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(ScriptedFileViewer::code(*over), 9u);
  // Flag 0 with CRC 0: checked against the start's CRC.
  const Bytes data = toBytes("abc");
  ASSERT_EQ(viewer.request(startMessage(3, "plain", 3, PSCCRC32::of(data)))->type, Type::accepted);
  ASSERT_EQ(viewer.request(*PSCFileWire::chunk(3, 0, data))->type, Type::ack);
  ASSERT_TRUE(viewer.send(completionMessage(3, 3, 0, 0)));
  ASSERT_EQ(viewer.request(*PSCFileWire::message(Type::placesRequest, 0, {}))->type, Type::places);
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "plain"), data);
  // A chunk of an empty file is out of range.
  ASSERT_EQ(viewer.request(startMessage(4, "empty", 0, 0))->type, Type::accepted);
  auto chunk = viewer.request(*PSCFileWire::chunk(4, 0, data));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(ScriptedFileViewer::code(*chunk), 4u);
  expectNoStage();
  EXPECT_FALSE(fs::exists(fixture.shared() / "huge"));
}

TEST_F(FileHostServiceTest, UploadOntoAnExistingNameIsExistsAndKeepsItsContent) {
  SharedFolderFixture::write(fixture.shared() / "kept", asBytes("original"));
  DirectLink link(root());
  auto viewer = link.viewer();
  EXPECT_EQ(refusal(viewer.upload(up(1, "/", "kept", toBytes("replacement")))), 7u);
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "kept"), toBytes("original"));
  // Appearing while the upload runs: the commit refuses, the file that came first stays.
  const Bytes data = SharedFolderFixture::pattern(40000);
  Upload late = up(2, "/", "late", data);
  late.stopAfter = 32768;
  EXPECT_EQ(refusal(viewer.upload(late)), 0u);
  SharedFolderFixture::write(fixture.shared() / "late", asBytes("first"));
  auto rest = PSCFileWire::chunk(2, 32768, ByteView(data).subspan(32768));
  auto acked = viewer.request(*rest);
  ASSERT_TRUE(acked && acked->type == Type::ack);
  ASSERT_TRUE(viewer.send(PSCFileWire::complete(2, data.size(), PSCCRC32::of(data))));
  auto refused = viewer.next();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(ScriptedFileViewer::code(*refused), 7u);
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "late"), toBytes("first"));
  expectNoStage();
}

TEST_F(FileHostServiceTest, DownloadsVerifyAndAViewerThatStopsAcknowledgingTimesOut) {
  const Bytes data = SharedFolderFixture::pattern(3 * 1024 * 1024 + 5);
  SharedFolderFixture::write(fixture.shared() / "big", data);
  PSCFileHostService::Timing timing;
  timing.stall = 400ms;
  timing.tick = 50ms;
  DirectLink link(root(false), timing);
  auto viewer = link.viewer();
  EXPECT_EQ(viewer.download(pull("/big")).value_or(Bytes{}), data);
  // Accepted, then silent: the host stops at its window and ends the job with code 6.
  EXPECT_EQ(refusal(viewer.download(pull("/big", 0))), 6u);
  ASSERT_TRUE(test::eventually([&] {
    auto log = link.activityLog();
    return !log.empty() && log.back().failed && !log.back().receiving;
  }));
  EXPECT_EQ(link.failures(), 0);
}

// Hashing a large file before its offer must not hold up the requests behind the pull.
TEST_F(FileHostServiceTest, ALargeDownloadIsHashedWhileLaterRequestsAreAnswered) {
  const Bytes data = SharedFolderFixture::pattern(64 * 1024 * 1024);
  SharedFolderFixture::write(fixture.shared() / "large", data);
  DirectLink link(root(false));
  auto viewer = link.viewer();
  ByteWriter pull;
  pull.bytes(*PSCFileWire::path("/large")).bytes(*PSCFileWire::path("."));
  ASSERT_TRUE(viewer.send(*PSCFileWire::message(Type::pull, 0, pull.buffer())));
  ASSERT_TRUE(viewer.send(listRequest("/")));
  auto first = viewer.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, Type::listing);
  auto offer = viewer.next(30s);
  ASSERT_TRUE(offer.has_value());
  ASSERT_EQ(offer->type, Type::start);
  EXPECT_EQ(PSCDataReader(offer->payload).integer(1056, 4), PSCCRC32::of(data));
}

TEST_F(FileHostServiceTest, ListingShowsServableEntriesOnceAndPlacesNameExistingFolders) {
  SharedFolderFixture::write(fixture.shared() / "Desktop", asBytes("a file, not a folder"));
  fs::create_directory(fixture.shared() / "Downloads");
  SharedFolderFixture::write(fixture.shared() / "Same", asBytes("1"));
  SharedFolderFixture::write(fixture.shared() / "same", asBytes("2"));
  SharedFolderFixture::write(fixture.shared() / std::string("bad\xff", 4), asBytes("3"));
  SharedFolderFixture::write(fixture.shared() / "con.txt", asBytes("4"));
  DirectLink link(root(false));
  auto viewer = link.viewer();
  auto listed = viewer.request(listRequest("/"));
  ASSERT_TRUE(listed && listed->type == Type::listing);
  auto entries = PSCFileWire::entries(*listed);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> seen;
  for (const auto& entry : *entries) seen.push_back(entry.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"Desktop", "Downloads", "Same", "a", "hard"}));
  EXPECT_EQ(listed->payload[4 + 538], 1);  // read-only
  auto drives = viewer.request(listRequest(""));
  ASSERT_TRUE(drives && drives->type == Type::roots);
  EXPECT_EQ(PSCFileWire::entries(*drives)->front().name, "/");
  auto places = viewer.request(*PSCFileWire::message(Type::placesRequest, 0, {}));
  ASSERT_TRUE(places && places->type == Type::places);
  PSCDataReader reader(places->payload);
  EXPECT_EQ(reader.field(0), "");
  EXPECT_EQ(reader.field(520), "");
  EXPECT_EQ(reader.field(1040), "/");
  EXPECT_EQ(reader.field(1560), "/Downloads");
  // A list request of the wrong shape is refused with its own job field.
  auto wrong = viewer.request(*PSCFileWire::message(Type::list, 5, Bytes(520, 0)));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->job, 5);
  EXPECT_EQ(ScriptedFileViewer::code(*wrong), 8u);
}

TEST_F(FileHostServiceTest, RevokeReleasesWaitingWorkRemovesPartialUploadsAndRefusesMore) {
  DirectLink link(root());
  auto viewer = link.viewer();
  Upload partial = up(1, "/", "partial", SharedFolderFixture::pattern(70000));
  partial.stopAfter = 32768;
  EXPECT_EQ(refusal(viewer.upload(partial)), 0u);
  link.service->revoke();
  EXPECT_FALSE(link.send(listRequest("/")));
  ASSERT_TRUE(test::eventually([&] {
    auto log = link.activityLog();
    return !log.empty() && log.back().failed;
  }));
  expectNoStage();
  EXPECT_FALSE(fs::exists(fixture.shared() / "partial"));
  EXPECT_EQ(link.failures(), 0);  // a revoke is not a failure
}

// A viewer that stops reading: replies pile up, the inbox fills and admission says busy until
// work is consumed again; a write that never completes ends the service once.
TEST_F(FileHostServiceTest, AStalledViewerFillsTheInboxThenTheStuckWriteEndsTheService) {
  PSCFileHostService::Timing timing;
  timing.stall = 300ms;
  timing.tick = 50ms;
  DirectLink link(root(), timing);
  link.hold(true);
  using Admission = PSCFileHostService::Admission;
  int taken = 0;
  // At most 64 wait admitted; the queue may have handled some meanwhile, but with one reply in
  // flight and 62 queued it handles no more.
  Admission last = Admission::taken;
  while (taken < 200 && (last = link.offer(listRequest("/"))) == Admission::taken) ++taken;
  EXPECT_EQ(last, Admission::busy);
  EXPECT_GE(taken, 64);
  EXPECT_LE(taken, 63 + 64);
  EXPECT_EQ(link.offer(Bytes(7, 0)), Admission::refused);
  // Nothing completes: 0.3 s after the stuck write the service fails, once, and lets go of the
  // waiting requests.
  ASSERT_TRUE(test::eventually([&] { return link.failures() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return link.consumed() == static_cast<std::uint64_t>(taken); }));
  EXPECT_EQ(link.offer(listRequest("/")), Admission::refused);
  link.hold(false);
  EXPECT_EQ(link.failures(), 1);
}

// A cancel overtakes what is queued: the job's chunks waiting for the stalled write are dropped
// instead of written once the viewer reads again.
TEST_F(FileHostServiceTest, ACancelDropsTheJobsQueuedChunksAtOnce) {
  SharedFolderFixture::write(fixture.shared() / "big", SharedFolderFixture::pattern(3 * 1024 * 1024));
  DirectLink link(root(false));
  auto viewer = link.viewer();
  ByteWriter pull;
  pull.bytes(*PSCFileWire::path("/big")).bytes(*PSCFileWire::path("."));
  auto offer = viewer.request(*PSCFileWire::message(Type::pull, 0, pull.buffer()));
  ASSERT_TRUE(offer && offer->type == Type::start);
  const std::uint16_t job = offer->job;
  link.hold(true);
  ASSERT_TRUE(viewer.send(*PSCFileWire::message(Type::accepted, job, {})));
  auto first = viewer.next();  // handed to the stalled write; the rest of the window waits
  ASSERT_TRUE(first && first->type == Type::chunk);
  // Replies to listings fill the output past the point where requests wait, so the cancel is
  // not handled before the chunks ahead of it would go out.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(link.offer(listRequest("/")), PSCFileHostService::Admission::taken);
  ASSERT_EQ(link.offer(*PSCFileWire::message(Type::cancel, job, {})), PSCFileHostService::Admission::taken);
  link.hold(false);
  ASSERT_TRUE(viewer.send(*PSCFileWire::message(Type::placesRequest, 0, {})));
  int chunks = 0;
  for (;;) {
    auto message = viewer.next();
    ASSERT_TRUE(message.has_value());
    if (message->type == Type::places) break;
    if (message->type == Type::chunk) ++chunks;
  }
  EXPECT_EQ(chunks, 0);
  ASSERT_TRUE(test::eventually([&] {
    auto log = link.activityLog();
    return !log.empty() && log.back().failed;
  }));
}

TEST_F(FileHostServiceTest, MalformedHeaderEndsTheServiceOnce) {
  DirectLink link(root());
  ASSERT_TRUE(link.send(Bytes{0x01, 2, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(test::eventually([&] { return link.failures() == 1; }));
  EXPECT_FALSE(link.send(listRequest("/")));
}

// A folder inside the shared folder keeps turning into a link to the outside while uploads and
// listings go through it: whatever each one answers, nothing outside is ever touched.
TEST_F(FileHostServiceTest, FolderFlippingToALinkOutsideNeverLetsAnythingThrough) {
  DirectLink link(root());
  auto viewer = link.viewer();
  const auto before = fixture.outsideState();
  fs::create_directory(fixture.shared() / "real");
  fs::create_directory_symlink(fixture.outside(), fixture.shared() / "flipped");
  std::atomic<bool> running{true};
  std::thread flipper([&] {
    const auto spot = fixture.shared() / "spot";
    const auto real = fixture.shared() / "real";
    const auto flipped = fixture.shared() / "flipped";
    fs::rename(real, spot);
    while (running) {
      // Swap the folder and the link atomically under the name "spot".
      ::renameat2(AT_FDCWD, flipped.c_str(), AT_FDCWD, spot.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(2ms);  // pacing only: some requests fall between flips
    }
  });
  int committed = 0;
  for (std::uint16_t job = 1; job <= 200; ++job) {
    const std::string name = "N";  // absent outside: an escape would create it there
    auto result = viewer.upload(up(job, "/spot", name, toBytes("upload " + std::to_string(job))));
    if (result) ++committed;
    auto listed = viewer.request(listRequest("/spot"));
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->type == Type::listing || ScriptedFileViewer::code(*listed) == 8u ||
                ScriptedFileViewer::code(*listed) == 2u);
    // Only through the service: whichever folder "spot" is now, a removal never follows a link.
    // The real folder is now "spot" or "flipped"; removing through the link is refused.
    for (int attempt = 0; result && attempt < 100; ++attempt) {
      if (viewer.operation(Type::remove, "/spot/N") == 0u || viewer.operation(Type::remove, "/flipped/N") == 0u) break;
    }
  }
  running = false;
  flipper.join();
  EXPECT_EQ(fixture.outsideState(), before);
  expectNoStage();
  RecordProperty("committed", committed);
}

}  // namespace
}  // namespace velmora
