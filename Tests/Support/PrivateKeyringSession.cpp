/*
 * Starts a D-Bus daemon and, if asked, a keyring daemon as child processes in a fresh temporary
 * folder, then runs a test's commands against them. The constructor leaves the work to setUp,
 * which picks the user, builds the folder, starts the bus and reads its address, and only then
 * starts the keyring, whose environment needs that address. A failed step leaves its text in
 * failure_ and the constructor stops what was started. run() passes each command through spawn,
 * readOutput and reap, with one deadline for the last two.
 */
#include "Support/PrivateKeyringSession.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace velmora::test {

namespace {

using Clock = std::chrono::steady_clock;

// Safety limits so a hung child fails the test instead of hanging it; nothing asserts on them.
constexpr auto kProcessLimit = std::chrono::seconds(60);
// Applies separately to the wait for the bus address and to the wait for the keyring's name.
constexpr auto kStartLimit = std::chrono::seconds(20);
// The time a process has to act on SIGTERM before reap kills it.
constexpr auto kStopLimit = std::chrono::seconds(5);

// switchUser is set only when the test runs as root; otherwise the ids are the process's own and
// spawn leaves them alone.
struct Identity {
  uid_t uid;
  gid_t gid;
  bool switchUser;
  std::string name;
};

// A pid of -1 means that nothing was started. Otherwise the caller must reap the pid and close the
// output descriptor.
struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output, when captured
};

// fork + exec with the given environment, optionally as another user. Everything the child
// needs is prepared before the fork.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Identity& who,
            const std::filesystem::path& workdir, std::string_view input, bool captureOutput) {
  // The arrays point into the caller's strings, which outlive the fork. Allocating here matters
  // because another thread may hold the heap's lock at the fork, and the child could then wait for
  // it forever.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string dir = workdir.string();

  int in[2], out[2] = {-1, -1};
  // Close-on-exec keeps the spare pipe ends out of the new program. Otherwise the child would hold
  // the write end of its own input and never see its end. The dup2 copies below do not inherit the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  if (captureOutput && pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    if (captureOutput) {
      dup2(out[1], STDOUT_FILENO);
    } else {
      // Output nobody reads goes to /dev/null, since a long-running daemon could fill a pipe and
      // block.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
    }
    // The order matters: once setuid has given up root, the groups can no longer be changed. If
    // any step fails the child exits with 126 rather than run the program as root.
    if (who.switchUser && (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) _exit(126);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails. _exit skips the exit handlers and buffered output the child
    // copied from the test process.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, readOutput would never see the end of the output.
  if (captureOutput) close(out[1]);
  if (pid < 0) {
    close(in[1]);
    if (captureOutput) close(out[0]);
    return {};
  }
  // A child that exits without reading its input would otherwise end the test with SIGPIPE. With
  // the signal ignored, write fails and the loop stops. The setting stays in force for the whole
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Closing the pipe is what tells the child that its input is complete.
  close(in[1]);
  return {pid, captureOutput ? out[0] : -1};
}

// Reads until EOF (or, with `untilNewline`, the first line) or the deadline.
std::optional<std::string> readOutput(int fd, Clock::time_point deadline, bool untilNewline) {
  std::string text;
  char buffer[4096];
  while (true) {
    if (untilNewline && text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
    // The time left is worked out again on each round, so a child that keeps writing small pieces
    // cannot stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the output the whole text is the result, even when empty. If a line was
    // wanted, the end came before its newline and there is no result.
    if (n <= 0) return untilNewline ? std::nullopt : std::optional<std::string>(text);
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Waits for the child; kills it once the deadline has passed. -1 unless it exited normally.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    // waitpid has no time limit of its own, so it is polled without blocking, with a 5 ms pause
    // between tries.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking wait after it collects the child and leaves no
      // zombie.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The guard matters because kill treats 0 and negative numbers as process groups or as every
// process. Resetting the pid makes a second call harmless and keeps a reused pid from being
// signalled.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);  // a stopped process acts on the SIGTERM only once it runs
  reap(pid, Clock::now() + kStopLimit);
  pid = -1;
}

// Only PATH and LANG are passed on, so the caller's own bus address and folders do not reach the
// session's processes.
std::vector<std::string> rootEnvironment() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"), "LANG=C.UTF-8"};
}

// The identity the session runs as. As root (CI) that is the existing unprivileged user
// `nobody`: the session's private folder serves as its home, so nothing is added to the machine.
std::optional<Identity> sessionUser(std::string& failure) {
  if (geteuid() != 0) {
    const passwd* self = getpwuid(getuid());
    return Identity{getuid(), getgid(), false, self ? self->pw_name : ""};
  }
  std::string name(PrivateKeyringSession::kUserName);
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr || entry->pw_uid == 0) {
    failure = "no unprivileged user " + name + " to run the keyring as";
    return std::nullopt;
  }
  return Identity{entry->pw_uid, entry->pw_gid, true, name};
}

constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <!-- No service folders: nothing is activated behind the test's back (no prompter either). -->
  <policy context="default">
    <!-- The folder holding the socket admits only the session's user and root: the test process. -->
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateKeyringSession::PrivateKeyringSession() : PrivateKeyringSession(Options{}) {}

PrivateKeyringSession::PrivateKeyringSession(Options options) {
  // The constructor does not throw here, so the destructor still runs later and removes the
  // folder. Only the daemons are stopped at once.
  if (!setUp(options)) {
    stop(keyringPid_);
    stop(busPid_);
  }
}

PrivateKeyringSession::~PrivateKeyringSession() {
  // The keyring is a client of the bus and goes first; the folder is removed once neither daemon
  // uses it.
  stop(keyringPid_);
  stop(busPid_);
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

bool PrivateKeyringSession::setUp(const Options& options) {
  auto user = sessionUser(failure_);
  if (!user) return false;
  uid_ = user->uid;
  gid_ = user->gid;
  userName_ = user->name;

  char pattern[] = "/tmp/velmora-keyring-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern) == nullptr) {
    failure_ = "cannot create the session folder";
    return false;
  }
  root_ = pattern;
  for (const char* sub : {"home", "home/.config", "home/.local", "home/.local/share", "home/.cache", "run"}) {
    std::filesystem::create_directories(root_ / sub);
  }
  std::string config(kBusConfig);
  config.replace(config.find("@SOCKET@"), 8, (root_ / "bus").string());
  std::ofstream(root_ / "bus.conf") << config;
  // This must follow the writing of bus.conf, so that the file is handed over too. The iterator
  // does not visit root_ itself, which is why it gets its own chown below.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (chown(entry.path().c_str(), uid_, gid_) != 0) failure_ = "cannot hand the session folder over";
  }
  if (chown(root_.c_str(), uid_, gid_) != 0 || !failure_.empty()) {
    failure_ = "cannot hand the session folder over";
    return false;
  }
  // The XDG rules require a runtime folder that only its owner can enter.
  chmod((root_ / "run").c_str(), 0700);

  Identity who{uid_, gid_, geteuid() == 0, userName_};
  // --nofork keeps the daemon a direct child, so this pid is the one to signal later.
  // --print-address=1 writes the address to standard output, which is captured here.
  Child bus = spawn({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork", "--print-address=1"},
                    environment({}), who, root_ / "home", {}, true);
  if (bus.pid <= 0) {
    failure_ = "cannot start dbus-daemon";
    return false;
  }
  // Stored before the wait for the address, so that the constructor can stop the daemon if that
  // wait fails.
  busPid_ = bus.pid;
  auto address = readOutput(bus.output, Clock::now() + kStartLimit, true);
  close(bus.output);
  if (!address || address->empty()) {
    failure_ = "dbus-daemon gave no address";
    return false;
  }
  busAddress_ = *address;
  if (!options.startKeyring) return true;

  // --unlock reads the login password from standard input and creates the login collection
  // (the default one) unlocked with it.
  std::string password(kLoginPassword);
  Child keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, environment({}),
                        who, root_ / "home", password, false);
  if (keyring.pid <= 0) {
    failure_ = "cannot start gnome-keyring-daemon";
    return false;
  }
  keyringPid_ = keyring.pid;

  auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    // Having started the process is not enough: a client can reach the service only once its name
    // has an owner on the bus.
    ProcessResult owner = run({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--type=method_call",
                               "--print-reply", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"});
    if (owner.exitCode == 0 && owner.output.find("boolean true") != std::string::npos) return true;
    int status = 0;
    // A keyring that has already exited ends the wait early. This call has reaped it, so the pid
    // is cleared before stop() could signal it.
    if (waitpid(keyringPid_, &status, WNOHANG) == keyringPid_) {
      keyringPid_ = -1;
      failure_ = "gnome-keyring-daemon exited at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  failure_ = "the Secret Service did not appear on the bus";
  return false;
}

std::vector<std::string> PrivateKeyringSession::environment(const std::map<std::string, std::string>& overrides) const {
  std::map<std::string, std::string> vars = {
      {"HOME", (root_ / "home").string()},
      {"XDG_RUNTIME_DIR", (root_ / "run").string()},
      {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
      {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
      {"XDG_CACHE_HOME", (root_ / "home/.cache").string()},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
      {"USER", userName_},
      {"LOGNAME", userName_},
  };
  // An override replaces the session's value of the same name; other names are added.
  for (const auto& [key, value] : overrides) vars[key] = value;
  std::vector<std::string> env = rootEnvironment();
  for (const auto& [key, value] : vars) env.push_back(key + "=" + value);
  return env;
}

bool PrivateKeyringSession::suspendKeyring() const { return keyringPid_ > 0 && kill(keyringPid_, SIGSTOP) == 0; }

bool PrivateKeyringSession::resumeKeyring() const { return keyringPid_ > 0 && kill(keyringPid_, SIGCONT) == 0; }

// Only the file name is kept, so staging another program of the same name replaces the first copy.
// A failed copy throws, while a failed chown returns an empty path.
std::string PrivateKeyringSession::stage(const std::filesystem::path& program) const {
  std::filesystem::path bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::path copy = bin / program.filename();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  if (chown(bin.c_str(), uid_, gid_) != 0 || chown(copy.c_str(), uid_, gid_) != 0) return {};
  return copy.string();
}

ProcessResult PrivateKeyringSession::run(const std::vector<std::string>& argv, std::string_view input,
                                         const std::map<std::string, std::string>& overrides) const {
  Identity who{uid_, gid_, geteuid() == 0, userName_};
  Child child = spawn(argv, environment(overrides), who, root_ / "home", input, true);
  if (child.pid <= 0) return {};
  auto deadline = Clock::now() + kProcessLimit;
  auto output = readOutput(child.output, deadline, false);
  close(child.output);
  ProcessResult result;
  // If reading ran out of time the deadline has passed here too, so reap kills a child that is
  // still running and the result is -1 with empty output.
  result.exitCode = reap(child.pid, deadline);
  result.output = output.value_or("");
  return result;
}

}  // namespace velmora::test
