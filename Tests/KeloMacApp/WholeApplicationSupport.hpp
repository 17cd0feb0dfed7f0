// Two instances of the real application as two users meet them, for the whole-application tests:
// the test gateway, a private Xvfb, home, settings folders, D-Bus session and unlocked keyring for
// each instance, driven through their windows by object name over the test build's automation
// channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacApp/ApplicationInstance.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora::whole {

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
      gatewayAddress_ = gatewayAddressCandidate(attempt);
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
    EXPECT_EQ(host_->startError(), "") << "host";
    EXPECT_EQ(viewer_->startError(), "") << "viewer";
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
    auto options = gatewayOptions_;
    const auto addressed = addressedGatewayOptions();
    options.insert(options.end(), addressed.begin(), addressed.end());
    gateway_ = launchTestGateway(VELMORA_PEER, gatewayAddress_, folder_.path() / "gateway-root.pem",
                                 folder_.path() / logName, options);
    return gateway_ != nullptr;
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
      ASSERT_TRUE(waitEnabled(*host_, QStringLiteral("incoming-input-consent"))) << "the keyboard and mouse cannot be granted";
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
