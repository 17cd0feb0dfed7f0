#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when the process did not exit normally (killed, timed out)
  std::string output;  // standard output
};

// A private D-Bus session bus, and on it gnome-keyring with an unlocked login collection, for
// tests of the real Secret Service path. gnome-keyring will not run properly as root, so when the
// test runs as root every process of the session (and every command run in it) runs as the
// existing unprivileged user `nobody`, with the session folder as its home. Everything lives in
// a temporary folder that is removed with the session; the machine is left as it was. The test
// process itself may also use the bus (as root, too), e.g. to call the service in-process.
class PrivateKeyringSession {
 public:
  struct Options {
    bool startKeyring = true;
  };

  static constexpr std::string_view kUserName = "nobody";
  static constexpr std::string_view kLoginPassword = "velmora-keyring-test-login";

  PrivateKeyringSession();
  explicit PrivateKeyringSession(Options options);
  ~PrivateKeyringSession();
  PrivateKeyringSession(const PrivateKeyringSession&) = delete;
  PrivateKeyringSession& operator=(const PrivateKeyringSession&) = delete;

  // Empty when the session is up; otherwise what went wrong.
  const std::string& failure() const { return failure_; }

  // Runs a program as the session's user with the session's environment (plus `overrides`),
  // feeding `input` on its standard input; waits for it to exit.
  ProcessResult run(const std::vector<std::string>& argv, std::string_view input = {},
                    const std::map<std::string, std::string>& overrides = {}) const;

  // Copies a program into the session folder, so the session user can run it wherever the
  // build tree lives; returns the copy's path.
  std::string stage(const std::filesystem::path& program) const;

  const std::string& busAddress() const { return busAddress_; }

  // Stops and continues the keyring process (SIGSTOP, SIGCONT): a stopped Secret Service keeps
  // its name on the bus, and calls to it wait until it runs again. The session continues it
  // before ending it.
  bool suspendKeyring() const;
  bool resumeKeyring() const;

 private:
  bool setUp(const Options& options);
  std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) const;

  uid_t uid_;
  gid_t gid_;
  std::string userName_;
  std::filesystem::path root_;
  std::string busAddress_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  std::string failure_;
};

}  // namespace velmora::test
