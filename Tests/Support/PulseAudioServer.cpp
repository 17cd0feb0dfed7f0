/*
 * Runs a private pulseaudio with a null sink and a Unix socket in a temporary folder for as long
 * as the object lives. The constructor returns once a trial connection through accepting()
 * succeeds, or leaves the cause in skipReason_. A positive pid_ means there is a process for the
 * destructor to stop, which it does before removing the folder.
 */
#include "Support/PulseAudioServer.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace velmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
  if (!findProgram("pulseaudio")) {
    skipReason_ = "pulseaudio is not installed (scripts/setup installs it)";
    return;
  }
  char pattern[] = "/tmp/velmora-pulse-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    skipReason_ = "cannot make a temporary directory";
    return;
  }
  directory_ = pattern;
  socket_ = directory_ / "native";
  // Home, runtime and state all point into the temporary folder, which keeps the server away from
  // the user's own PulseAudio files.
  const std::string home = "HOME=" + directory_.string();
  const std::string runtime = "XDG_RUNTIME_DIR=" + directory_.string();
  const std::string pulseRuntime = "PULSE_RUNTIME_PATH=" + directory_.string();
  const std::string pulseState = "PULSE_STATE_PATH=" + directory_.string();
  const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
  // -n skips the default start-up script, so only the two modules loaded here are requested.
  // Without the idle setting the server could quit while no client is connected, and
  // --daemonize=no keeps pid_ the server itself.
  std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                                   "--log-target=stderr", "--log-level=error",
                                   "--load=module-null-sink sink_name=velmora_null", "--load=" + protocol};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {home, runtime, pulseRuntime, pulseState, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
    skipReason_ = "cannot start pulseaudio";
    return;
  }
  // The socket file appears at bind(), before the server accepts: wait until a connect succeeds.
  for (int i = 0; i < 200 && !accepting(); ++i) {
    // This call also reaps the process, so pid_ is cleared to keep the destructor from signalling
    // it.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      skipReason_ = "pulseaudio exited during start-up";
      return;
    }
    // 200 rounds of 50 ms give the server about 10 seconds.
    std::this_thread::sleep_for(50ms);
  }
  // A server that is still not answering keeps its pid_, and the destructor stops it.
  if (!accepting()) skipReason_ = "pulseaudio did not accept connections";
}

PulseAudioServer::~PulseAudioServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

bool PulseAudioServer::accepting() const {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_.string();
  // The path must fit with its terminating null, which the copy below includes; hence >= and not
  // >.
  if (path.size() >= sizeof(address.sun_path)) {
    close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

}  // namespace velmora::testing
