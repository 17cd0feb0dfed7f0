// Two instances of the real application as two users meet them, for the whole-application tests:
// the test gateway, a private Xvfb, home, settings folders, D-Bus session and unlocked keyring for
// each instance, driven through their windows by object name over the test build's automation
// channel.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>

#include <pwd.h>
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
#include "Support/TempDirectory.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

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
    std::string error;
    process_ = ChildProcess::start(options, &error);
    EXPECT_TRUE(process_) << name_ << ": " << error;
  }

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
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<QLocalSocket> socket_;
};

class WholeApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    testing::XvfbServer::Options hostScreen;
    hostScreen.width = 1280;
    hostScreen.height = 720;
    hostDisplay_ = testing::XvfbServer::start(hostScreen, &error);
    if (!hostDisplay_) GTEST_SKIP() << "no Xvfb: " << error;
    testing::XvfbServer::Options viewerScreen;
    viewerScreen.width = 1280;
    viewerScreen.height = 800;
    viewerDisplay_ = testing::XvfbServer::start(viewerScreen, &error);
    ASSERT_TRUE(viewerDisplay_) << error;

    // The gateway port is the installation's fixed one; a loopback address of this test's own
    // keeps parallel runs apart, and one that another run holds already is passed over.
    bool started = false;
    for (int attempt = 0; attempt < 16 && !started; ++attempt) {
      gatewayAddress_ = "127.0.0." + std::to_string(2 + (::getpid() + attempt * 97) % 250);
      started = launchGateway("gateway.log");
    }
    ASSERT_TRUE(started) << readFile(folder_.path() / "gateway.log");
    std::ofstream(folder_.path() / "installation.json") << "{\"defaultGatewayHost\": \"" << gatewayAddress_ << "\"}\n";
    prepareServices();
    if (HasFatalFailure() || IsSkipped()) return;

    ChildProcess::Options pattern;
    pattern.arguments = {VELMORA_PATTERN, "--display", hostDisplay_->display()};
    pattern_ = ChildProcess::start(pattern, &error);
    ASSERT_TRUE(pattern_) << error;

    std::optional<SessionUser> user;
    if (unprivilegedInstances_ && (user = unprivilegedSessionUser())) {
      // The instances' user passes through this folder and reads the installation and the gateway's root.
      ::chmod(folder_.path().c_str(), 0711);
      ::chmod((folder_.path() / "installation.json").c_str(), 0644);
      ::chmod((folder_.path() / "gateway-root.pem").c_str(), 0644);
    }
    host_ = std::make_unique<Instance>("host", folder_.path() / "host", hostDisplay_->display(),
                                       folder_.path() / "installation.json", folder_.path() / "gateway-root.pem", user,
                                       hostEnvironment_);
    viewer_ = std::make_unique<Instance>("viewer", folder_.path() / "viewer", viewerDisplay_->display(),
                                         folder_.path() / "installation.json", folder_.path() / "gateway-root.pem", user);
    ASSERT_TRUE(host_->attach(30s)) << host_->log();
    ASSERT_TRUE(viewer_->attach(30s)) << viewer_->log();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto* instance : {host_.get(), viewer_.get()})
        if (instance) ADD_FAILURE() << instance->name() << "'s log:\n" << instance->log().substr(0, 20000);
    }
  }

  // The test gateway on this test's address with the installation's port, its log in `logName`;
  // false when it does not listen (the address is taken).
  bool launchGateway(const char* logName) {
    std::string error;
    ChildProcess::Options gateway;
    gateway.arguments = {VELMORA_PEER, "gateway", "--listen", gatewayAddress_ + ":17984", "--tls-root",
                         (folder_.path() / "gateway-root.pem").string()};
    gateway.arguments.insert(gateway.arguments.end(), gatewayOptions_.begin(), gatewayOptions_.end());
    const auto addressed = addressedGatewayOptions();
    gateway.arguments.insert(gateway.arguments.end(), addressed.begin(), addressed.end());
    gateway.stderrPath = (folder_.path() / logName).string();
    gateway_ = ChildProcess::start(gateway, &error);
    if (!gateway_) return false;
    while (auto line = gateway_->readLine(10s)) {
      if (line->find("\"listening\"") != std::string::npos) return true;
    }
    gateway_.reset();
    return false;
  }

  // The gateway again on the address it had, after it stopped.
  void startGateway(const char* logName) {
    ASSERT_TRUE(launchGateway(logName)) << readFile(folder_.path() / logName);
  }

  // Both quit as their quit action does, with status 0, and leave nothing of `secrets` behind.
  void quitBothLeavingNothing(const std::vector<std::string>& secrets) {
    EXPECT_EQ(viewer_->quit(20s), std::optional<int>(0));
    EXPECT_EQ(host_->quit(20s), std::optional<int>(0));
    expectNothingLeftBehind(secrets);
  }

  // The access code the main window shows once the instance registered.
  std::optional<QString> registeredCode(Instance& instance) {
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

  // The viewer's user types the code into the main window and starts.
  void startConnect(const QString& code) {
    ASSERT_TRUE(viewer_->call({{"op", "type"}, {"name", "kelo-peer-target"}, {"text", code}}).value("ok").toBool());
    ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("kelo-peer-connect-start")); }, 10s));
  }

  // The widget's answer once `holds` is true of it, polled until the deadline.
  static bool waitFor(Instance& instance, QJsonObject request, const std::function<bool(const QJsonObject&)>& holds,
                      std::chrono::milliseconds timeout = 20s) {
    return waitUntil(
        [&] {
          const QJsonObject reply = instance.call(request);
          return reply.value("ok").toBool() && holds(reply);
        },
        timeout);
  }
  static bool waitEnabled(Instance& instance, const QString& name, std::chrono::milliseconds timeout = 20s) {
    return waitFor(
        instance, {{"op", "text"}, {"name", name}},
        [](const QJsonObject& r) { return r.value("visible").toBool() && r.value("enabled").toBool(); }, timeout);
  }
  static bool waitShownText(Instance& instance, const QString& name, const QString& text,
                            std::chrono::milliseconds timeout = 20s) {
    return waitUntil([&] { return instance.shownText(name) == text; }, timeout);
  }
  static QStringList rows(Instance& instance, const QString& table) {
    QStringList names;
    for (const auto& row : instance.call({{"op", "rows"}, {"name", table}}).value("rows").toArray())
      names.push_back(row.toString());
    return names;
  }

  // A path typed over a field's text and entered; committed as an input method does, for Korean.
  static bool typePath(Instance& instance, const QString& field, const fs::path& path) {
    return instance
        .call({{"op", "type"},
               {"name", field},
               {"text", QString::fromStdString(path.string())},
               {"replace", true},
               {"commit", true},
               {"enter", true}})
        .value("ok")
        .toBool();
  }

  // The host's user approves from the consent sheet: `folder` writable, chosen in the folder
  // dialog, the clipboard when asked, the keyboard and mouse with `input`; the sheet's picture goes
  // to `shot`.
  void approveWithFolder(const fs::path& folder, bool clipboard, const std::string& shot, bool input = false) {
    ASSERT_TRUE(waitUntil([&] { return host_->click(QStringLiteral("incoming-details")); }, 30s))
        << "no approval window on the host";
    if (clipboard) {
      ASSERT_TRUE(waitEnabled(*host_, QStringLiteral("incoming-clipboard-consent"))) << "the clipboard cannot be granted";
      ASSERT_TRUE(host_->click(QStringLiteral("incoming-clipboard-consent")));
    }
    if (input) {
      ASSERT_TRUE(host_->click(QStringLiteral("incoming-input-consent")));
    }
    ASSERT_TRUE(waitEnabled(*host_, QStringLiteral("incoming-files-choose")));
    ASSERT_TRUE(host_->click(QStringLiteral("incoming-files-choose")));
    ASSERT_TRUE(waitUntil([&] { return typePath(*host_, "fileNameEdit", folder); }, 10s)) << "no folder dialog";
    ASSERT_TRUE(waitShownText(*host_, QStringLiteral("incoming-files-name"),
                              QString::fromStdString(folder.filename().string())))
        << host_->shownText(QStringLiteral("incoming-files-name")).value_or("(hidden)").toStdString();
    ASSERT_TRUE(waitEnabled(*host_, QStringLiteral("incoming-files-write")));
    ASSERT_TRUE(host_->click(QStringLiteral("incoming-files-write")));
    EXPECT_TRUE(host_->screenshot(shot));
    const QJsonObject approved =
        host_->call({{"op", "click"}, {"window", "incoming-consent"}, {"name", "incoming-approve"}});
    ASSERT_TRUE(approved.value("ok").toBool()) << approved.value("error").toString().toStdString();
  }

  // Both registered, the viewer asks for the host, whose user approves with `folder` writable (and
  // the clipboard when asked); until the viewer presents the host's screen. `oneTime` takes the
  // host's one-time password, for the check that it is left nowhere.
  void connectSharing(const fs::path& folder, bool clipboard, const std::string& shot, std::optional<QString>& oneTime) {
    ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
    const auto hostCode = registeredCode(*host_);
    ASSERT_TRUE(hostCode) << "the host showed no access code";
    oneTime = host_->shownText(QStringLiteral("host-one-time-password"));
    startConnect(*hostCode);
    ASSERT_NO_FATAL_FAILURE(approveWithFolder(folder, clipboard, shot));
    ASSERT_TRUE(waitForLiveSession()) << "the viewer window did not present the host's screen";
  }

  // The viewer's toolbar comes down when the pointer reaches its tab; then `button` is pressed.
  bool fromToolbar(const QString& button) {
    return waitUntil(
        [&] {
          viewer_->call({{"op", "hover"}, {"name", "remote-toolbar-handle"}});
          return viewer_->click(button);
        },
        10s);
  }

  // Until the viewer window presents the host's screen and counts frames in its title.
  bool waitForLiveSession() {
    if (!waitUntil([&] { return viewer_->shownText(QStringLiteral("live-remote-video")).has_value(); }, 30s))
      return false;
    return waitUntil(
        [&] {
          const QJsonObject reply = viewer_->call({{"op", "windows"}});
          for (const auto& window : reply.value("windows").toArray())
            if (window.toObject().value("title").toString().endsWith(QStringLiteral(" fps"))) return true;
          return false;
        },
        30s);
  }

  // Once both quit: no staging file, no socket of ours and none of `secrets` in any file left in
  // either home (settings, logs, exported diagnostics).
  void expectNothingLeftBehind(const std::vector<std::string>& secrets) {
    for (auto* instance : {host_.get(), viewer_.get()}) {
      for (const auto& entry :
           fs::recursive_directory_iterator(instance->home(), fs::directory_options::skip_permission_denied)) {
        const std::string file = entry.path().filename().string();
        EXPECT_FALSE(file.starts_with(".velmora-") && file.ends_with(".part")) << "staging file " << entry.path();
        if (entry.is_socket()) {
          EXPECT_EQ(file.find("velmora"), std::string::npos) << "socket " << entry.path();
        }
        if (!entry.is_regular_file()) continue;
        const std::string content = readFile(entry.path());
        for (const auto& secret : secrets)
          if (secret.size() >= 4) {
            EXPECT_EQ(content.find(secret), std::string::npos) << "a secret in " << entry.path();
          }
      }
    }
  }

  // Set before SetUp: when the tests run as root, both instances run as an unprivileged user.
  bool unprivilegedInstances_ = false;
  // For a derived fixture: gateway options that name the address the gateway is about to take
  // (gatewayAddress_), asked for on every start.
  virtual std::vector<std::string> addressedGatewayOptions() const { return {}; }
  // For a derived fixture: what else the flow needs once the gateway listens and the installation
  // file is written (relays, a system bus), before the instances start. It may rewrite the file.
  virtual void prepareServices() {}

  test::TempDirectory folder_;
  // Set by a derived fixture before SetUp: more options of the gateway process, more environment
  // of the host instance.
  std::vector<std::string> gatewayOptions_;
  std::vector<std::string> hostEnvironment_;
  std::unique_ptr<testing::XvfbServer> hostDisplay_;
  std::unique_ptr<testing::XvfbServer> viewerDisplay_;
  std::string gatewayAddress_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<ChildProcess> pattern_;
  std::unique_ptr<Instance> host_;
  std::unique_ptr<Instance> viewer_;
};

}  // namespace velmora::whole
