// One instance of the real application as a user meets it, driven through its windows by object
// name over the test build's automation channel, and the test gateway it registers with: shared by
// the whole-application tests and the application's benchmarks.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora::whole {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls a condition of another process until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry under `root` by its path below it, folders marked.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

inline QString digits(QString text) { return text.remove(QRegularExpression(QStringLiteral("[^0-9]"))); }

// The user a desktop session belongs to when these tests run as root: the existing unprivileged
// `nobody`, since a user's session is never root (the application keeps no saved peer password
// for root, for one). Nullopt when the tests run as a user already, or there is no such user.
struct SessionUser {
  uid_t uid;
  gid_t gid;
};
inline std::optional<SessionUser> unprivilegedSessionUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* entry = ::getpwnam("nobody");
  if (!entry || entry->pw_uid == 0) return std::nullopt;
  return SessionUser{entry->pw_uid, entry->pw_gid};
}

// Every folder on the way and the program itself may be used by another user.
inline bool reachableByOthers(const fs::path& program) {
  for (fs::path at = program; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// One instance of the application in a private session under `home`: its own D-Bus session and
// a keyring unlocked with a throw-away login password, as a user's desktop session has them.
class Instance {
 public:
  // With `user`, the whole session runs as that user, its home handed over to it; the folders
  // above `home` must let it pass and `installation` and `tlsRoot` be readable to it.
  Instance(std::string name, const fs::path& home, const std::string& display, const fs::path& installation,
           const fs::path& tlsRoot, std::optional<SessionUser> user = std::nullopt,
           const std::vector<std::string>& extraEnvironment = {})
      : name_(std::move(name)), home_(home), log_(home / "app.log"), user_(user) {
    for (const auto* sub : {"run", ".config", ".local/share", ".cache"}) fs::create_directories(home / sub);
    ::chmod((home / "run").c_str(), 0700);
    std::string program = VELMORA_AUTOMATED;
    if (user_ && !reachableByOthers(program)) {
      // A build tree the user cannot reach: a copy of the program in its home.
      const fs::path copy = home / ".cache" / "velmora-automated";
      fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
      program = copy.string();
    }
    ChildProcess::Options options;
    options.arguments = {
        "dbus-run-session", "--", "sh", "-c",
        "printf velmora-test-login | gnome-keyring-daemon --foreground --unlock --components=secrets "
        ">/dev/null 2>&1 & exec \"$0\" >\"$VELMORA_TEST_LOG\" 2>&1",
        program};
    if (user_) {
      for (const auto& entry : fs::recursive_directory_iterator(home))
        (void)::lchown(entry.path().c_str(), user_->uid, user_->gid);
      (void)::chown(home.c_str(), user_->uid, user_->gid);
      options.arguments.insert(options.arguments.begin(),
                               {"setpriv", "--reuid=" + std::to_string(user_->uid),
                                "--regid=" + std::to_string(user_->gid), "--clear-groups", "--pdeathsig=KILL", "--"});
    }
    options.environment = {"DISPLAY=" + display,
                           "HOME=" + home.string(),
                           "XDG_RUNTIME_DIR=" + (home / "run").string(),
                           "XDG_CONFIG_HOME=" + (home / ".config").string(),
                           "XDG_DATA_HOME=" + (home / ".local/share").string(),
                           "XDG_CACHE_HOME=" + (home / ".cache").string(),
                           "XDG_STATE_HOME=" + (home / ".local/state").string(),
                           "VELMORA_INSTALLATION_FILE=" + installation.string(),
                           "SSL_CERT_FILE=" + tlsRoot.string(),
                           "LANG=C.UTF-8",
                           "QT_QPA_PLATFORM=xcb",
                           "VELMORA_TEST_LOG=" + log_.string()};
    options.environment.insert(options.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    options.stderrPath = (home / "session.log").string();
    process_ = ChildProcess::start(options, &startError_);
  }

  // Why the session could not be started; empty when it was.
  const std::string& startError() const { return startError_; }

  const std::string& name() const { return name_; }
  const fs::path& home() const { return home_; }
  std::string log() const { return readFile(log_); }

  // Connects to the instance's automation channel once it listens.
  bool attach(std::chrono::milliseconds timeout) {
    const QString path = QString::fromStdString((home_ / "run" / "velmora-automation").string());
    return waitUntil(
        [&] {
          socket_ = std::make_unique<QLocalSocket>();
          socket_->connectToServer(path);
          return socket_->waitForConnected(500);
        },
        timeout);
  }

  QJsonObject call(QJsonObject request) {
    if (!socket_ || socket_->state() != QLocalSocket::ConnectedState) return {{"ok", false}, {"error", "detached"}};
    socket_->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket_->waitForBytesWritten(5000);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!socket_->canReadLine()) {
      if (std::chrono::steady_clock::now() > deadline || socket_->state() != QLocalSocket::ConnectedState)
        return {{"ok", false}, {"error", "no answer"}};
      socket_->waitForReadyRead(200);
    }
    return QJsonDocument::fromJson(socket_->readLine()).object();
  }

  // The widget's text when it is on screen, else nullopt.
  std::optional<QString> shownText(const QString& name) {
    const QJsonObject reply = call({{"op", "text"}, {"name", name}});
    if (!reply.value("ok").toBool() || !reply.value("visible").toBool()) return std::nullopt;
    return reply.value("text").toString();
  }

  // The application's process id, from the credentials of the automation channel it serves.
  std::optional<int> applicationPid() const {
    if (!socket_ || socket_->state() != QLocalSocket::ConnectedState) return std::nullopt;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
      return std::nullopt;
    return peer.pid;
  }

  bool click(const QString& name) { return call({{"op", "click"}, {"name", name}}).value("ok").toBool(); }

  bool screenshot(const std::string& file) {
    // An instance of another user saves where it may write; the picture then joins the others.
    const fs::path target = testing::screenshotPath(file);
    const fs::path saved = user_ ? home_ / ".cache" / file : target;
    if (!call({{"op", "screenshot"}, {"path", QString::fromStdString(saved.string())}}).value("ok").toBool()) return false;
    if (!user_) return true;
    std::error_code error;
    fs::copy_file(saved, target, fs::copy_options::overwrite_existing, error);
    fs::remove(saved);
    return !error;
  }

  // Asks the application to quit as its quit action does; its exit status.
  std::optional<int> quit(std::chrono::milliseconds timeout) {
    call({{"op", "quit"}});
    const auto status = process_->wait(timeout);
    socket_.reset();
    return status;
  }

  // Chooses the tray menu's row of that text as the user does from the tray icon.
  QJsonObject chooseInTray(const QString& text) { return call({{"op", "tray"}, {"text", text}}); }

  // Locks the instance's keyring; true once the Secret Service confirmed.
  bool lockKeyring() { return call({{"op", "lock-keyring"}}).value("ok").toBool(); }

  // Whether the widget of that name is on screen and enabled; nullopt when it is not shown.
  std::optional<bool> shownEnabled(const QString& name) {
    const QJsonObject reply = call({{"op", "text"}, {"name", name}});
    if (!reply.value("ok").toBool() || !reply.value("visible").toBool()) return std::nullopt;
    return reply.value("enabled").toBool();
  }

  // The exit status once the application ends by itself (after its own quit action, say).
  std::optional<int> exitStatus(std::chrono::milliseconds timeout) {
    const auto status = process_->wait(timeout);
    socket_.reset();
    return status;
  }

 private:
  std::string name_;
  fs::path home_;
  fs::path log_;
  std::optional<SessionUser> user_;
  std::string startError_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<QLocalSocket> socket_;
};

// A loopback address of this process's own for the test gateway, another for each attempt: parallel
// runs keep apart, and one that another run holds already is passed over by the next attempt.
inline std::string gatewayAddressCandidate(int attempt) {
  return "127.0.0." + std::to_string(2 + (::getpid() + attempt * 97) % 250);
}

// The test gateway with TLS on `address` at the installation's fixed port, its root written to
// `tlsRoot` and its log to `logPath`, with `moreOptions`; null when it does not listen (the address
// is taken).
inline std::unique_ptr<ChildProcess> launchTestGateway(const std::string& peerProgram, const std::string& address,
                                                       const fs::path& tlsRoot, const fs::path& logPath,
                                                       const std::vector<std::string>& moreOptions = {}) {
  ChildProcess::Options gateway;
  gateway.arguments = {peerProgram, "gateway", "--listen", address + ":17984", "--tls-root", tlsRoot.string()};
  gateway.arguments.insert(gateway.arguments.end(), moreOptions.begin(), moreOptions.end());
  gateway.stderrPath = logPath.string();
  auto process = ChildProcess::start(gateway);
  if (!process) return nullptr;
  while (auto line = process->readLine(10s)) {
    if (line->find("\"listening\"") != std::string::npos) return process;
  }
  return nullptr;
}

// The access code the main window shows once the instance registered.
inline std::optional<QString> registeredCode(Instance& instance) {
  std::optional<QString> code;
  waitUntil(
      [&] {
        const auto shown = instance.shownText(QStringLiteral("host-access-code"));
        if (shown && digits(*shown).size() == 9) code = digits(*shown);
        return code.has_value();
      },
      30s);
  return code;
}

}  // namespace velmora::whole
