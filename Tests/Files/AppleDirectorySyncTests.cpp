#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "KeloMacCore/Files/AppleDirectorySync.hpp"
#include "Support/Gate.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records each sync by the folder's inode; syncs wait at a gate until the test lets them go (or
// give up after a minute, so that a failed test does not leave the sync thread blocked).
class Recorder {
 public:
  AppleDirectorySync::Sync sync() {
    return [this](int descriptor) {
      struct stat status {};
      ::fstat(descriptor, &status);
      {
        std::lock_guard guard(lock_);
        started_.push_back(status.st_ino);
      }
      changed_.notify_all();
      gate_.wait();
      std::lock_guard guard(lock_);
      synced_.push_back(status.st_ino);
    };
  }
  void release() { gate_.open(); }
  bool waitStarted(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return started_.size() >= count; });
  }
  std::vector<ino_t> synced() {
    std::lock_guard guard(lock_);
    return synced_;
  }

 private:
  test::Gate gate_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ino_t> started_;
  std::vector<ino_t> synced_;
};

int openFolder(const fs::path& folder) { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

ino_t inodeOf(const fs::path& folder) {
  struct stat status {};
  ::stat(folder.c_str(), &status);
  return status.st_ino;
}

bool isOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

class DirectorySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b"}) fs::create_directories(temp.path() / name);
  }
  fs::path a() const { return temp.path() / "a"; }
  fs::path b() const { return temp.path() / "b"; }
  test::TempDirectory temp;
  Recorder recorder;
};

TEST_F(DirectorySyncTest, RequestsForAFolderWaitingItsTurnJoinItAndEveryDescriptorCloses) {
  AppleDirectorySync sync(recorder.sync());
  const int first = openFolder(a());
  sync.request(first);
  ASSERT_TRUE(recorder.waitStarted(1));
  // While a's sync runs, b waits; two more requests for b join it, one more for a is a sync of
  // its own (a rename after a sync started is not covered by it).
  const int queued[] = {openFolder(b()), openFolder(b()), openFolder(a()), openFolder(b())};
  for (int descriptor : queued) sync.request(descriptor);
  EXPECT_FALSE(isOpen(queued[1]));
  EXPECT_FALSE(isOpen(queued[3]));
  recorder.release();
  sync.flush();
  EXPECT_EQ(recorder.synced(), (std::vector<ino_t>{inodeOf(a()), inodeOf(b()), inodeOf(a())}));
  EXPECT_FALSE(isOpen(first));
  for (int descriptor : queued) EXPECT_FALSE(isOpen(descriptor));
}

TEST_F(DirectorySyncTest, FlushReturnsOnlyOnceEveryEarlierRequestIsSynced) {
  AppleDirectorySync sync(recorder.sync());
  sync.request(openFolder(a()));
  sync.request(openFolder(b()));
  ASSERT_TRUE(recorder.waitStarted(1));
  auto flushed = std::async(std::launch::async, [&] { sync.flush(); });
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  recorder.release();
  ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(recorder.synced().size(), 2u);
  // Nothing pending: at once.
  sync.flush();
}

TEST_F(DirectorySyncTest, GoingAwaySyncsWhatIsStillPending) {
  {
    AppleDirectorySync sync(recorder.sync());
      sync.request(openFolder(a()));
    ASSERT_TRUE(recorder.waitStarted(1));
    sync.request(openFolder(b()));
    recorder.release();
  }
  EXPECT_EQ(recorder.synced(), (std::vector<ino_t>{inodeOf(a()), inodeOf(b())}));
}

}  // namespace
}  // namespace velmora
