// One application per user session, over a real socket in a private runtime folder: the first start
// serves, a later one hands its arguments over and leaves, and what is not a start is turned away.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QSignalSpy>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloMacApp/KeloSingleInstance.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Outcome = KeloSingleInstance::Outcome;

// A later start, in a thread of its own: its claim blocks while this thread's loop serves it.
struct LaterStart {
  // Members are initialised in declaration order, so claim and done exist before the thread that
  // writes them starts; thread has to stay last. The lambda copies runtime and arguments because
  // the constructor's parameters are gone while the thread still runs.
  LaterStart(QString runtime, QStringList arguments, std::chrono::milliseconds patience = 5s)
      : thread([this, runtime, arguments, patience] {
          KeloSingleInstance instance(runtime);
          claim = instance.claim(arguments, patience);
          // Set after claim is written. The atomic store makes the finished claim visible to a
          // thread that has seen done as true, so claim may be read only after finish() succeeds.
          done = true;
        }) {}
  // Joining does not pump events. Call finish() first, or a claim that needs this thread's loop
  // stays unserved until its patience runs out.
  ~LaterStart() { thread.join(); }
  bool finish() { return testing::pumpUntil([&] { return done.load(); }); }

  KeloSingleInstance::Claim claim;
  std::atomic<bool> done = false;
  std::thread thread;
};

class KeloSingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::modelTestApplication(); }
  QString runtime() const { return QString::fromStdString(dir_.path().string()); }

  // GoogleTest builds a new fixture for each test, so no lock or socket file carries over from one
  // to the next.
  test::TempDirectory dir_;
};

TEST_F(KeloSingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirstAndLeaves) {
  KeloSingleInstance first(runtime());
  ASSERT_EQ(first.claim({}).outcome, Outcome::first);
  EXPECT_TRUE(first.guarded());
  QSignalSpy activated(&first, &KeloSingleInstance::activated);
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "velmora").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folder is this user's alone";

  // An empty list must still activate the first instance, and the second list checks that
  // non-ASCII text and a trailing empty argument survive the handover as separate elements.
  for (const QStringList& arguments : {QStringList{}, QStringList{"--qa-no-auto-registration", "한글 인자", ""}}) {
    LaterStart later(runtime(), arguments);
    ASSERT_TRUE(later.finish());
    EXPECT_EQ(later.claim.outcome, Outcome::handedOver) << later.claim.error.toStdString();
    // The later start may finish before the signal is seen here, hence the second wait.
    // takeFirst() then empties the spy, so the next round waits for its own signal.
    ASSERT_TRUE(testing::pumpUntil([&] { return !activated.isEmpty(); }));
    EXPECT_EQ(activated.takeFirst().at(0).toStringList(), arguments);
  }
}

TEST_F(KeloSingleInstanceTest, WhereNoFolderIsSafeNothingIsSharedAndAnUnsafeOneIsRefused) {
  struct Case {
    const char* name;
    std::function<QString(const std::filesystem::path&)> runtime;
    Outcome outcome;
    bool guarded;
  };
  const Case cases[] = {
      {"no runtime folder", [](const auto&) { return QString(); }, Outcome::first, false},
      {"a relative one", [](const auto&) { return QStringLiteral("run/user"); }, Outcome::first, false},
      {"a folder others may enter",
       [](const auto& root) {
         // The mode is set separately because the umask can trim what create_directory gives. 0755
         // lets group and others enter, which is enough for the claim to fail.
         std::filesystem::create_directory(root / "velmora");
         ::chmod((root / "velmora").c_str(), 0755);
         return QString::fromStdString(root.string());
       },
       Outcome::failed, false},
      {"a link in its place",
       [](const auto& root) {
         // The target itself has the accepted mode 0700, so the link is the only reason left for
         // refusing it.
         std::filesystem::create_directory(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(root / "elsewhere", root / "velmora");
         return QString::fromStdString(root.string());
       },
       Outcome::failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps the folder or link made by one from being found by the next.
    test::TempDirectory root;
    KeloSingleInstance instance(c.runtime(root.path()));
    const auto claim = instance.claim({}, 200ms);
    EXPECT_EQ(claim.outcome, c.outcome);
    EXPECT_EQ(instance.guarded(), c.guarded);
    EXPECT_EQ(claim.error.isEmpty(), c.outcome != Outcome::failed);
  }
}

TEST_F(KeloSingleInstanceTest, ASocketLeftByAnEndedApplicationDoesNotStopTheNextStart) {
  // The folder is prepared with mode 0700, since a wider one would make the claim fail before the
  // leftover socket mattered.
  std::filesystem::create_directory(dir_.path() / "velmora");
  ::chmod((dir_.path() / "velmora").c_str(), 0700);
  // A socket file nobody listens on, as a killed application leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir_.path() / "velmora" / "instance").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // bind() creates the socket file, and closing the descriptor does not remove it. As listen() was
  // never called, a connection to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);

  KeloSingleInstance first(runtime());
  ASSERT_EQ(first.claim({}, 1s).outcome, Outcome::first);
  // Becoming first is not enough: a handover shows that the new instance really listens where the
  // dead file was.
  LaterStart later(runtime(), {"x"});
  ASSERT_TRUE(later.finish());
  EXPECT_EQ(later.claim.outcome, Outcome::handedOver);
}

TEST_F(KeloSingleInstanceTest, AFirstThatNeverAnswersFailsTheLaterStartInTime) {
  std::filesystem::create_directory(dir_.path() / "velmora");
  ::chmod((dir_.path() / "velmora").c_str(), 0700);
  // Holds the lock as a first start does, but listens nowhere.
  const int lock = ::open((dir_.path() / "velmora" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // flock() locks belong to the open file description, so this one also conflicts with a separate
  // open in the same process. It lasts until the descriptor is closed.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  KeloSingleInstance later(runtime());
  const auto claim = later.claim({}, 300ms);
  EXPECT_EQ(claim.outcome, Outcome::failed);
  EXPECT_FALSE(claim.error.isEmpty());
  ::close(lock);
}

TEST_F(KeloSingleInstanceTest, WhatIsNotAStartIsTurnedAwayAndTheFirstGoesOn) {
  KeloSingleInstance first(runtime());
  ASSERT_EQ(first.claim({}).outcome, Outcome::first);
  QSignalSpy activated(&first, &KeloSingleInstance::activated);
  // Has neither a closing quote nor a newline and is 12 bytes over the limit: two for the opening
  // characters and ten more. The other inputs are complete lines, refused for their content.
  const QByteArray oversized = QByteArray("[\"") + QByteArray(KeloSingleInstance::kMessageLimit + 10, 'a');
  for (const QByteArray& words : {QByteArray("not json\n"), QByteArray("{\"a\":1}\n"), QByteArray("[1,2]\n"), oversized}) {
    std::atomic<bool> done = false;
    QByteArray answer;
    // The peer uses blocking socket calls, so it runs in its own thread while this one pumps the
    // events that serve it.
    std::thread peer([&] {
      QLocalSocket socket;
      socket.connectToServer(first.socketPath());
      if (socket.waitForConnected(5000)) {
        socket.write(words);
        socket.waitForBytesWritten(5000);
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000)) answer += socket.readAll();
        // Picks up bytes that arrived together with the disconnect, after which the loop no longer
        // reads.
        answer += socket.readAll();
      }
      done = true;
    });
    EXPECT_TRUE(testing::pumpUntil([&] { return done.load(); }));
    // The thread writes answer through a reference, so it is joined before answer is read and
    // before the loop's locals go away.
    peer.join();
    EXPECT_TRUE(answer.isEmpty()) << words.left(20).toStdString();
  }
  EXPECT_TRUE(activated.isEmpty());
  // A proper start after the four refused inputs shows that none of them stopped the server.
  LaterStart later(runtime(), {"y"});
  ASSERT_TRUE(later.finish());
  EXPECT_EQ(later.claim.outcome, Outcome::handedOver);
}

}  // namespace
}  // namespace velmora
