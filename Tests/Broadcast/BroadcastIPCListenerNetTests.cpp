/*
 * Exercises the Unix domain socket side of the broadcast channel against the real file system:
 * which directories and names are accepted, when a socket file is replaced or removed, and how an
 * accept ends. Tests work in a private temporary folder, and hand-made sockets from bindRaw and
 * connectRaw play the crashed owner, the live rival and the plain client. Many expectations go
 * through kindOf, which turns a result into an optional error kind. The last test forks a helper
 * program under another user and follows it through the lines it prints.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Broadcast/BroadcastChannelFixture.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCListener.hpp"
#include "KeloMacCore/Broadcast/AppleProcessRegistrationLease.hpp"
#include "KeloMacCore/Broadcast/BroadcastIPCEndpoint.hpp"

namespace velmora {
namespace {

using Kind = AppleBroadcastIPCError::Kind;
using Role = AppleBroadcastIPCChannel::Role;
using Listener = AppleBroadcastIPCListener;
namespace fs = std::filesystem;

// Success becomes nullopt, so a table can hold the expected outcome of good and bad input in one
// optional and compare it with a single EXPECT_EQ.
template <class T>
std::optional<Kind> kindOf(const AppleBroadcastIPCResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// A socket bound at `path` by hand; `listening` decides whether anything answers on it.
int bindRaw(const fs::path& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating zero as well. No length is checked here, so the path with its zero byte
  // must fit into sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  // bind creates the socket file. ADD_FAILURE marks the test as failed without leaving the
  // function, so the caller receives a descriptor to close in either case.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind failed";
  if (listening) ::listen(fd, 1);
  return fd;
}

// Returns a connected descriptor that the caller closes, or -1 when nobody answers. The kernel
// completes the connection from the listen queue, so it succeeds even if the listener never calls
// accept.
int connectRaw(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Members are initialised in the order of their declaration: directory and socketPath are derived
// from folder, so folder has to stay first.
struct ListenerTest : ::testing::Test {
  test::TempDirectory folder;  // mkdtemp: 0700, ours
  std::string directory = folder.path().string();
  fs::path socketPath = folder / "c.sock";
  AppleBroadcastIPCKey key = testing::broadcastTestKey();
  UUID owner = UUID::random().value();
  UUID run = UUID::random().value();
  AppleBroadcastIPCChannel::Permission yes = [] { return true; };

  // A listener that does start is dropped on return, yet its socket file stays behind, so a caller
  // expecting an error would find the file still there after an unexpected success.
  std::optional<AppleBroadcastIPCError> errorOfStart() {
    auto listener = Listener::start(directory, "c.sock");
    if (listener) return std::nullopt;
    return listener.error();
  }
};

TEST_F(ListenerTest, EndpointNamesAndPaths) {
  // The error kind tells which stage refused: invalidConfiguration comes from the text of the path
  // or name alone, unsafeDirectory from looking at the directory. With 95 letters the sum is 1 +
  // 95 + 1 + 6 + 1 = 104, so the length passes and the missing directory is what fails.
  struct Case {
    std::string directory;
    std::string name;
    std::optional<Kind> error;
  } cases[] = {
      {directory, std::string(32, 'a'), std::nullopt},
      {directory, "c-1.sock", std::nullopt},
      {directory, std::string(33, 'a'), Kind::invalidConfiguration},
      {directory, "C.sock", Kind::invalidConfiguration},
      {directory, "a/b", Kind::invalidConfiguration},
      {directory, ".", Kind::invalidConfiguration},
      {directory, "..", Kind::invalidConfiguration},
      {directory, "", Kind::invalidConfiguration},
      {"tmp/relative", "c.sock", Kind::invalidConfiguration},
      // path, "/", name and the zero byte: 104 bytes pass the length rule, 105 do not
      {"/" + std::string(95, 'p'), "c.sock", Kind::unsafeDirectory},
      {"/" + std::string(96, 'p'), "c.sock", Kind::invalidConfiguration},
      {directory + "/missing", "c.sock", Kind::unsafeDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory + " " + c.name);
    EXPECT_EQ(kindOf(BroadcastIPCEndpoint::open(c.directory, c.name)), c.error);
  }
}

TEST_F(ListenerTest, OnlyAPrivateDirectoryOfThisUserIsUsed) {
  struct Case {
    const char* name;
    // An empty string means that the case cannot be set up in this run and is skipped.
    std::function<std::string()> prepare;  // the directory path to open
  } cases[] = {
      {"mode 0750", [&] { ::chmod(directory.c_str(), 0750); return directory; }},
      {"the sticky bit", [&] { ::chmod(directory.c_str(), 01700); return directory; }},
      {"a symbolic link as the last component",
       [&] {
         // The link is created beside the directory, not in it, and points to a directory that
         // would pass by itself. The refusal is therefore about the link.
         fs::create_directory_symlink(folder.path(), directory + ".link");
         return directory + ".link";
       }},
      {"another owner",
       [&] {
         // Giving a directory away needs root, so other users skip this case.
         if (::geteuid() != 0) return std::string();
         ::chown(directory.c_str(), 65534, 65534);
         return directory;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.prepare();
    if (path.empty()) continue;
    // The endpoint and the listener are both asked, so that start cannot get round the directory
    // check that open makes.
    EXPECT_EQ(kindOf(BroadcastIPCEndpoint::open(path, "c.sock")), Kind::unsafeDirectory);
    EXPECT_EQ(kindOf(Listener::start(path, "c.sock")), Kind::unsafeDirectory);
    ::chmod(directory.c_str(), 0700);
    ::chown(directory.c_str(), ::geteuid(), ::getegid());
    // Mode, owner and link are put back because the cases share one directory and each must fail
    // for its own reason alone. Removing a link that was never made is no error.
    fs::remove(directory + ".link");
  }
}

TEST_F(ListenerTest, AReplacedDirectoryLosesTheEndpointForGood) {
  auto endpoint = BroadcastIPCEndpoint::open(directory, "c.sock").value();
  EXPECT_TRUE(endpoint->isCurrent());
  // A rename keeps the directory's identity and changes only its path, so the new directory at the
  // old path is a different one with equal owner and mode.
  fs::rename(directory, directory + ".moved");
  fs::create_directory(directory);
  ::chmod(directory.c_str(), 0700);
  EXPECT_FALSE(endpoint->isCurrent());
  fs::remove(directory);
  fs::rename(directory + ".moved", directory);
  // The very same directory is back at its path, but the mismatch seen above is remembered: an
  // endpoint that was once not current does not recover.
  EXPECT_FALSE(endpoint->isCurrent());
}

TEST_F(ListenerTest, TheSocketFileIsRemovedOnlyAfterStopAndOnlyIfItIsStillOurs) {
  {
    auto listener = Listener::start(directory, "c.sock").value();
    EXPECT_TRUE(fs::is_socket(socketPath));
    // While the listener runs, removal is refused with busy and the file stays. The order is stop
    // first, then removeOwnedEndpoint.
    EXPECT_EQ(kindOf(listener->removeOwnedEndpoint()), Kind::busy);
    listener->stop();
    EXPECT_TRUE(listener->removeOwnedEndpoint());
    EXPECT_FALSE(fs::exists(socketPath));
  }
  for (bool keepOriginal : {true, false}) {
    // Moved aside, the original keeps its inode; removed, its number may come back at once for
    // the newcomer.
    SCOPED_TRACE(keepOriginal ? "original moved aside" : "original removed");
    auto listener = Listener::start(directory, "c.sock").value();
    listener->stop();
    if (keepOriginal) {
      fs::rename(socketPath, folder / "aside.sock");
    } else {
      fs::remove(socketPath);
    }
    // The newcomer is a socket under the same name, so neither the name nor the file type can tell
    // it from the listener's own.
    const int other = bindRaw(socketPath, false);
    EXPECT_EQ(kindOf(listener->removeOwnedEndpoint()), Kind::invalidSocket);
    EXPECT_TRUE(fs::is_socket(socketPath));
    ::close(other);
    fs::remove(socketPath);
    // In the second round there is no aside.sock; removing a missing file just returns false.
    fs::remove(folder / "aside.sock");
  }
  {
    // Dropping a listener leaves its file for the owner to remove.
    Listener::start(directory, "c.sock").value().reset();
    EXPECT_TRUE(fs::is_socket(socketPath));
  }
}

TEST_F(ListenerTest, AStaleSocketIsReplacedButALiveOneOrAnotherFileIsNot) {
  {
    SCOPED_TRACE("left by a crashed owner");
    ::close(bindRaw(socketPath, false));
    // Closing a bound descriptor does not unlink its file, so start meets a socket on which nobody
    // answers. The connection below proves that the file now belongs to a socket that listens.
    auto listener = Listener::start(directory, "c.sock");
    ASSERT_TRUE(listener) << listener.error().description();
    const int client = connectRaw(socketPath);
    EXPECT_GE(client, 0);
    ::close(client);
    (*listener)->stop();
    EXPECT_TRUE((*listener)->removeOwnedEndpoint());
  }
  {
    SCOPED_TRACE("someone listens on it");
    const int live = bindRaw(socketPath, true);
    EXPECT_EQ(errorOfStart(), AppleBroadcastIPCError::system(EADDRINUSE));
    // Connecting once more shows that the refused start left the live socket's file in place.
    const int client = connectRaw(socketPath);
    EXPECT_GE(client, 0);
    ::close(client);
    ::close(live);
    fs::remove(socketPath);
  }
  {
    SCOPED_TRACE("a plain file");
    // The temporary stream creates an empty file and closes it at the end of the statement.
    std::ofstream{socketPath};
    EXPECT_EQ(errorOfStart(), AppleBroadcastIPCError::system(EADDRINUSE));
    EXPECT_TRUE(fs::is_regular_file(socketPath));
    fs::remove(socketPath);
  }
  {
    SCOPED_TRACE("the other process is in a transaction");
    ::close(bindRaw(socketPath, false));
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lease is taken on the directory's descriptor. While it is held, start reports busy and
    // leaves even a stale socket alone, since replacing it could disturb the holder.
    auto lease = AppleProcessRegistrationLease::tryAcquire(fd).value();
    EXPECT_EQ(errorOfStart(), AppleBroadcastIPCError::busy());
    EXPECT_TRUE(fs::is_socket(socketPath));
    // The lease has to go before the last start, which then replaces the stale socket that the
    // busy attempt left.
    lease.reset();
    ::close(fd);
    EXPECT_TRUE(Listener::start(directory, "c.sock"));
  }
}

TEST_F(ListenerTest, AcceptEndsAtItsDeadlineOnStopOrWhenPermissionIsWithdrawn) {
  auto listener = Listener::start(directory, "c.sock").value();
  // A timeout of 0.1 is accepted and runs out, while 0.01 is refused as configuration, so the
  // lower limit lies between the two.
  EXPECT_EQ(kindOf(listener->accept(Role::app, owner, run, key, 0.1, yes)), Kind::timedOut);
  EXPECT_EQ(kindOf(listener->accept(Role::app, owner, run, key, 0.01, yes)), Kind::invalidConfiguration);

  // The flag is shared by value with the permission closure, so it stays valid however long accept
  // keeps that closure, and it is atomic because another thread may read it.
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  // The future of std::async waits for its task when destroyed. It is declared after the listener,
  // so the task ends before the listener goes, even when an ASSERT leaves the test early.
  auto accepting = std::async(std::launch::async, [&] {
    return listener->accept(Role::app, owner, run, key, 5, [allowed] { return allowed->load(); });
  });
  EXPECT_FALSE(testing::arrives(accepting, std::chrono::milliseconds(50)));
  allowed->store(false);
  // The wait of 4000 ms is shorter than the 5 seconds given to accept, so an end seen here comes
  // from the withdrawn permission and not from the deadline.
  ASSERT_TRUE(testing::arrives(accepting, std::chrono::milliseconds(4000)));
  EXPECT_EQ(kindOf(accepting.get()), Kind::revoked);
  // Withdrawal closes the listener for later calls too: a permission that says yes no longer
  // helps.
  EXPECT_EQ(kindOf(listener->accept(Role::app, owner, run, key, 1, yes)), Kind::closed);

  // The first listener is closed by now, so the stop case needs a fresh one, under a name of its
  // own.
  auto second = Listener::start(directory, "c2.sock").value();
  auto waiting = std::async(std::launch::async, [&] { return second->accept(Role::app, owner, run, key, 5, yes); });
  EXPECT_FALSE(testing::arrives(waiting, std::chrono::milliseconds(50)));
  second->stop();
  ASSERT_TRUE(testing::arrives(waiting, std::chrono::milliseconds(4000)));
  EXPECT_FALSE(waiting.get());
}

TEST_F(ListenerTest, ConnectingWithoutAListenerFails) {
  auto connected = AppleBroadcastIPCChannel::connect(directory, "c.sock", Role::broadcast, owner, run, key, 1, yes);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), AppleBroadcastIPCError::system(ENOENT));
  auto refused = AppleBroadcastIPCChannel::connect(directory, "c.sock", Role::broadcast, owner, run, key, 1,
                                                   [] { return false; });
  // The socket is still missing, yet the error is revoked and not ENOENT: a refused permission is
  // reported ahead of the state of the file.
  EXPECT_EQ(kindOf(refused), Kind::revoked);
}

// We run as root: a child process that becomes nobody listens in a folder of its own, and the two
// refuse each other whichever side checks.
TEST_F(ListenerTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // getpwnam returns storage that a later call may overwrite, so the two ids are copied out.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ::chmod(directory.c_str(), 0711);
  // Mode 0711 on the outer folder lets the child pass through without listing it. The inner folder
  // is 0700 and belongs to the child, because a listener refuses a directory of another owner or
  // with a wider mode.
  const std::string theirs = directory + "/nobody";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), uid, gid), 0);

  // A copy nobody can run wherever the build tree lies.
  const std::string program = directory + "/velmora-broadcast-process";
  fs::copy_file(VELMORA_BROADCAST_PROCESS, program);
  ::chmod(program.c_str(), 0755);
  std::vector<std::string> arguments{program, "listen", theirs, "--owner", owner.string(),
                                     "--run", run.string()};
  std::vector<std::string> environment{"VELMORA_BROADCAST_IDENTITY=" + testing::broadcastTestIdentity().encode()};
  // execve wants arrays of pointers that end in null. They point into the strings of arguments and
  // environment, which must not change from here on, and they are built before fork so that the
  // child has nothing left to allocate.
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  // Both ends close on exec, but the copy that dup2 makes on stdout does not carry that flag. The
  // program thus keeps one write end, and its exit shows up here as end of file.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The user id is given up last, because after it the process may no longer change its groups.
    // Exit codes 126 and 127 keep a failed setup apart from the program's own result.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Returns one line per call. A read may bring several lines or half of one, so the remainder
  // waits in buffered for the next call. Timeout and end of file yield marker texts that match no
  // expected line.
  auto lines = [&, buffered = std::string()]() mutable -> std::string {
    for (;;) {
      if (auto end = buffered.find('\n'); end != std::string::npos) {
        std::string line = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        return line;
      }
      pollfd entry{out[0], POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(testing::kWaitLimit).count())) <= 0)
        return "<nothing>";
      char chunk[256];
      const ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got <= 0) return "<end>";
      buffered.append(chunk, static_cast<std::size_t>(got));
    }
  };
  // The child prints this once its socket is ready; connecting earlier could find no file.
  EXPECT_EQ(lines(), "listening");
  const int fd = connectRaw(theirs + "/c.sock");
  ASSERT_GE(fd, 0);
  // Our side: the connected peer is nobody.
  auto channel = AppleBroadcastIPCChannel::takingConnectedDescriptor(fd, Role::app, owner, run, key, 5, yes);
  EXPECT_EQ(kindOf(channel), Kind::authentication);
  // Their side: the connecting peer is root.
  EXPECT_EQ(lines(), "error accept authentication");
  int status = 0;
  // Polls for the exit for up to 100 times 100 ms, about 10 seconds. poll ignores the descriptor
  // -1 and serves as a plain sleep.
  for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 100);
  }
  // If the loop has already collected the child, waitpid returns -1 and leaves status as it was.
  // Only 0, a child still running, leads to the kill.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(out[0]);
  // Code 1 must come from the program itself: 126 and 127 belong to the setup above, and a killed
  // child has not exited in the sense of WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
}  // namespace velmora
