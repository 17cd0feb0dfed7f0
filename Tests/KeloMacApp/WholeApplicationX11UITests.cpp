// The whole application as two users meet it: the test gateway and two instances of the real
// application (host and viewer) as processes of their own, each on a private Xvfb with its own
// home, settings folders, D-Bus session and unlocked keyring, driven through their windows by
// object name over the test build's automation channel.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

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

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls a condition of another process until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

QString digits(QString text) { return text.remove(QRegularExpression(QStringLiteral("[^0-9]"))); }

// One instance of the application in a private session under `home`: its own D-Bus session and
// a keyring unlocked with a throw-away login password, as a user's desktop session has them.
class Instance {
 public:
  Instance(std::string name, const fs::path& home, const std::string& display, const fs::path& installation,
           const fs::path& tlsRoot)
      : name_(std::move(name)), home_(home), log_(home / "app.log") {
    for (const auto* sub : {"run", ".config", ".local/share", ".cache"}) fs::create_directories(home / sub);
    ::chmod((home / "run").c_str(), 0700);
    ChildProcess::Options options;
    options.arguments = {
        "dbus-run-session", "--", "sh", "-c",
        "printf velmora-test-login | gnome-keyring-daemon --foreground --unlock --components=secrets "
        ">/dev/null 2>&1 & exec \"$0\" >\"$VELMORA_TEST_LOG\" 2>&1",
        VELMORA_AUTOMATED};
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
    return call({{"op", "screenshot"}, {"path", QString::fromStdString(testing::screenshotPath(file).string())}})
        .value("ok")
        .toBool();
  }

  // Asks the application to quit as its quit action does; its exit status.
  std::optional<int> quit(std::chrono::milliseconds timeout) {
    call({{"op", "quit"}});
    const auto status = process_->wait(timeout);
    socket_.reset();
    return status;
  }

 private:
  std::string name_;
  fs::path home_;
  fs::path log_;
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
    // keeps parallel runs apart.
    gatewayAddress_ = "127.0.0." + std::to_string(2 + ::getpid() % 250);
    ChildProcess::Options gateway;
    gateway.arguments = {VELMORA_PEER, "gateway", "--listen", gatewayAddress_ + ":17984", "--tls-root",
                         (folder_.path() / "gateway-root.pem").string()};
    gateway.stderrPath = (folder_.path() / "gateway.log").string();
    gateway_ = ChildProcess::start(gateway, &error);
    ASSERT_TRUE(gateway_) << error;
    bool listening = false;
    while (auto line = gateway_->readLine(10s)) {
      if (line->find("\"listening\"") != std::string::npos) {
        listening = true;
        break;
      }
    }
    ASSERT_TRUE(listening) << readFile(folder_.path() / "gateway.log");
    std::ofstream(folder_.path() / "installation.json") << "{\"defaultGatewayHost\": \"" << gatewayAddress_ << "\"}\n";

    ChildProcess::Options pattern;
    pattern.arguments = {VELMORA_PATTERN, "--display", hostDisplay_->display()};
    pattern_ = ChildProcess::start(pattern, &error);
    ASSERT_TRUE(pattern_) << error;

    host_ = std::make_unique<Instance>("host", folder_.path() / "host", hostDisplay_->display(),
                                       folder_.path() / "installation.json", folder_.path() / "gateway-root.pem");
    viewer_ = std::make_unique<Instance>("viewer", folder_.path() / "viewer", viewerDisplay_->display(),
                                         folder_.path() / "installation.json", folder_.path() / "gateway-root.pem");
    ASSERT_TRUE(host_->attach(30s)) << host_->log();
    ASSERT_TRUE(viewer_->attach(30s)) << viewer_->log();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto* instance : {host_.get(), viewer_.get()})
        if (instance) ADD_FAILURE() << instance->name() << "'s log:\n" << instance->log().substr(0, 20000);
    }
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

  test::TempDirectory folder_;
  std::unique_ptr<testing::XvfbServer> hostDisplay_;
  std::unique_ptr<testing::XvfbServer> viewerDisplay_;
  std::string gatewayAddress_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<ChildProcess> pattern_;
  std::unique_ptr<Instance> host_;
  std::unique_ptr<Instance> viewer_;
};

TEST_F(WholeApplicationTest, ConnectByCodeWithApprovalThenQuitBoth) {
  // Registration: each main window shows its own access code.
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  const auto viewerCode = registeredCode(*viewer_);
  ASSERT_TRUE(viewerCode) << "the viewer showed no access code";
  EXPECT_NE(*hostCode, *viewerCode);
  const auto oneTime = host_->shownText(QStringLiteral("host-one-time-password"));
  EXPECT_TRUE(host_->screenshot("whole-application-host-registered.png"));

  // The viewer's user types the host's code and starts; the host's user is asked.
  ASSERT_TRUE(viewer_->call({{"op", "type"}, {"name", "kelo-peer-target"}, {"text", *hostCode}})
                  .value("ok")
                  .toBool());
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("kelo-peer-connect-start")); }, 10s));
  std::optional<QString> hostSecurity;
  ASSERT_TRUE(waitUntil(
      [&] {
        hostSecurity = host_->shownText(QStringLiteral("incoming-security-code"));
        return hostSecurity && !digits(*hostSecurity).isEmpty();
      },
      30s))
      << "no approval window on the host";
  EXPECT_TRUE(host_->screenshot("whole-application-host-approval.png"));
  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-waiting.png"));

  // Approved, the viewer window shows the same security code as it connects.
  ASSERT_TRUE(host_->click(QStringLiteral("incoming-approve")));
  std::optional<QString> viewerSecurity;
  EXPECT_TRUE(waitUntil(
      [&] {
        viewerSecurity = viewer_->shownText(QStringLiteral("viewer-security-code"));
        return viewerSecurity && !digits(*viewerSecurity).isEmpty();
      },
      30s))
      << "the viewer window shows no security code";
  if (viewerSecurity) {
    EXPECT_EQ(digits(*hostSecurity), digits(*viewerSecurity));
  }

  // The viewer window presents the host's screen.
  ASSERT_TRUE(waitUntil([&] { return viewer_->shownText(QStringLiteral("live-remote-video")).has_value(); }, 30s))
      << "the viewer window did not present the host's screen";
  ASSERT_TRUE(waitUntil(
      [&] {
        const QJsonObject reply = viewer_->call({{"op", "windows"}});
        for (const auto& window : reply.value("windows").toArray())
          if (window.toObject().value("title").toString().endsWith(QStringLiteral(" fps"))) return true;
        return false;
      },
      30s))
      << "no frames reached the viewer window";

  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-session.png"));

  // A click and Korean text reach a window on the host's display.
  auto recorder = testing::X11TestClient::connect(hostDisplay_->display());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->openRecordingWindow(0, 0, 1280, 720));
  const QJsonObject input = viewer_->call({{"op", "click"}, {"name", "remoteInputView"}});
  EXPECT_TRUE(input.value("ok").toBool()) << input.value("error").toString().toStdString();
  EXPECT_TRUE(recorder->waitUntil(
      [&] {
        for (const auto& event : recorder->events())
          if (event.kind == testing::X11RecordedEvent::Kind::buttonPress && event.detail == 1) return true;
        return false;
      },
      10s))
      << "the viewer's click did not reach the host";
  viewer_->call({{"op", "type"}, {"name", "remoteInputView"}, {"text", QStringLiteral("한글")}, {"commit", true}});
  EXPECT_TRUE(recorder->waitUntil([&] { return recorder->typedText() == "한글"; }, 10s))
      << "typed on the host: " << recorder->typedText();

  // Ended from the viewer by the toolbar, which comes down when the pointer reaches its tab.
  ASSERT_TRUE(viewer_->call({{"op", "hover"}, {"name", "remote-toolbar-handle"}}).value("ok").toBool());
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("remote-disconnect")); }, 10s))
      << "the viewer's toolbar did not come down";
  EXPECT_TRUE(waitUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 15s));

  // Both quit cleanly and leave nothing behind.
  EXPECT_EQ(viewer_->quit(20s), std::optional<int>(0));
  EXPECT_EQ(host_->quit(20s), std::optional<int>(0));
  for (auto* instance : {host_.get(), viewer_.get()}) {
    for (const auto& entry : fs::recursive_directory_iterator(instance->home(),
                                                             fs::directory_options::skip_permission_denied)) {
      const std::string file = entry.path().filename().string();
      EXPECT_FALSE(file.starts_with(".velmora-") && file.ends_with(".part")) << "staging file " << entry.path();
      if (entry.is_socket()) {
        EXPECT_EQ(file.find("velmora"), std::string::npos) << "socket " << entry.path();
      }
      if (oneTime && oneTime->size() >= 4 && entry.is_regular_file()) {
        EXPECT_EQ(readFile(entry.path()).find(oneTime->toStdString()), std::string::npos)
            << "the one-time password in " << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace velmora
