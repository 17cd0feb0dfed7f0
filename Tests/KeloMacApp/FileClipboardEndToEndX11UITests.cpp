// The viewer application's file clipboard against a host that offers files: the application only
// ever plays the viewer in this exchange, so the host is scripted here, reached through the test
// gateway on loopback, with the real host file service over a shared folder behind it. The offer
// is downloaded through the viewer's file client into a local folder and put on the X clipboard as
// local file URLs, which a second X client, playing a file manager, pastes.
#include <gtest/gtest.h>

#include <QUrl>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeloAppleModels/AppleClipboardAdapter.hpp"
#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Files/PSCFileHostService.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestGateway.hpp"
#include "Support/Waiter.hpp"
#include "Support/X11ClipboardPeer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPSCHost;
using testing::ScriptedSessionPeer;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened reads as empty bytes, not as an error.
Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The media host the gateway's acknowledgement names, made for the session it acknowledges, with
// the host file service over `shared` answering the viewer's file messages.
class FileHost {
 public:
  explicit FileHost(std::filesystem::path shared) : shared_(std::move(shared)) {}
  // Both pointers leave under the lock but are released after it, because the message callback
  // takes the same non-recursive mutex. The service is revoked first, then the host goes, then the
  // service. Both are null if no session was ever acknowledged.
  ~FileHost() {
    std::shared_ptr<PSCFileHostService> service;
    std::shared_ptr<ScriptedPSCHost> host;
    {
      std::lock_guard lock(mutex_);
      service = std::move(service_);
      host = std::move(host_);
    }
    if (service) service->revoke();
  }

  // Builds the host for one session and rewrites `ack` in place so that the viewer dials it. The
  // host has to exist first, since its port and its authentication value go into the
  // acknowledgement.
  void acknowledge(JSONValue::Object& ack) {
    auto script = ScriptedPSCHost::forAcknowledgement(ack);
    // Read now, because `script` is moved into the host below.
    const auto session = script.sessionID;
    // Queries are answered here and file messages go to the service; other types need no reply.
    // The callback holds a plain `this`, so the FileHost must outlive the host it makes.
    script.onMessage = [this](const PSCTCPMessage& message) {
      if (message.type == PSCMessageType::fileClipboardQuery) return answerQuery(message);
      if (message.type != PSCMessageType::file) return;
      std::shared_ptr<PSCFileHostService> service;
      {
        // Only the pointer is copied under the lock; the copy keeps the service alive while
        // receive runs unlocked.
        std::lock_guard lock(mutex_);
        service = service_;
      }
      // Small files never fill the service's admission; a refusal would lose the message.
      if (!service || service->receive(message.body, [] {}) != PSCFileHostService::Admission::taken) ++refused;
    };
    auto host = std::make_shared<ScriptedPSCHost>(std::move(script));
    ack["host_endpoint"] = JSONValue::Object{{"port", host->port()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
    ack["tcp_auth"] = host->tcpAuth();

    auto root = PSCSharedFileRoot::open(shared_, true, [] { return true; });
    // The service's send callback holds the host weakly, so it does not prolong the host's life.
    // Once the host is gone, the completion reports false instead of sending.
    std::weak_ptr<ScriptedPSCHost> weakHost = host;
    auto service = PSCFileHostService::make(
        root ? *root : nullptr,
        [weakHost](Bytes message, std::function<void(bool)> completion) {
          auto held = weakHost.lock();
          completion(held && held->send(PSCMessageType::file, PSCChannel::control, std::move(message)));
        },
        [] {}, PSCFileHostService::uptimeNanos);
    // Publishes the three values together, so that whoever sees the new host also finds its
    // session id and service.
    std::lock_guard lock(mutex_);
    sessionID_ = session;
    host_ = std::move(host);
    service_ = std::move(service);
  }

  std::shared_ptr<ScriptedPSCHost> host() const {
    std::lock_guard lock(mutex_);
    return host_;
  }
  std::uint32_t sessionID() const {
    std::lock_guard lock(mutex_);
    return sessionID_;
  }

  // Counts file messages that found no service or were not taken. Each one is lost to the
  // transfer, so both tests expect zero.
  std::atomic<int> refused{0};

 private:
  // The host's user names its shared folder for every paste the viewer asks about.
  void answerQuery(const PSCTCPMessage& query) {
    // A query of any other size gets no reply, and the viewer's wait for a target would then run
    // out.
    if (query.body.size() != PSCClipboardFileWire::querySize) return;
    Bytes reply(query.body.begin(), query.body.end());  // the query's id
    reply.push_back(0);                                   // available
    reply.push_back(static_cast<std::uint8_t>(PSCClipboardFileWire::TargetKind::explorer));
    // Growing to the full target size comes before the write at index 12, which needs that byte to
    // exist. The zero fill leaves "/" as the whole path, and the second test reads it back from
    // availableTarget().
    reply.resize(PSCClipboardFileWire::targetSize, 0);    // and "/" in the padded path field
    reply[12] = '/';
    if (auto held = host()) held->send(PSCMessageType::fileClipboardTarget, PSCChannel::control, std::move(reply));
  }

  const std::filesystem::path shared_;
  // Guards the session id, host and service below; mutable so that the const getters can lock it.
  // `shared_` is const and needs no lock.
  mutable std::mutex mutex_;
  std::uint32_t sessionID_ = 0;
  std::shared_ptr<ScriptedPSCHost> host_;
  std::shared_ptr<PSCFileHostService> service_;
};

// Joins the real viewer application, the test gateway, the scripted host and a second X client.
// SetUp builds them, connect() brings the session to the point where files may be exchanged, and
// copy() and paste() act as the other desktop application.
class FileClipboardEndToEndTest : public testing::ApplicationOnXvfbTest {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    peer_ = testing::X11ClipboardPeer::connect(testing::qtTestDisplay(), &why);
    ASSERT_TRUE(peer_) << why;
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    testing::TestGateway::Options gatewayOptions;
    gatewayOptions.registry = testing::TestGateway::Registry{};
    gateway_ = std::make_unique<testing::TestGateway>(gatewayOptions);
    // Made after the gateway, whose port the scripted device needs, and before the script, whose
    // closure shares ownership of it.
    fileHost_ = std::make_shared<FileHost>(shared_.path());
    ScriptedSessionPeer::Script script;
    script.editAck = [host = fileHost_](JSONValue::Object& ack) { host->acknowledge(ack); };
    hostDevice_ = std::make_unique<ScriptedSessionPeer>(gateway_->port(), std::move(script), "scripted-file-host");

    KeloMacApp::Options options;
    options.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    options.engines = makeDirectEngineFactory();
    options.launch.defaultGatewayHost = "127.0.0.1";
    options.launch.defaultGatewayPort = gateway_->port();
    options.launch.autoRegister = true;
    // A plain pointer: `hostPasswords_` has to outlive the viewer, which TearDown destroys first.
    options.hostPasswords = &hostPasswords_->passwords;
    options.tray = false;
    viewer_ = std::make_unique<KeloMacApp>(std::move(options));
  }

  // Also runs when SetUp stopped early, hence the null check. The registration is shut down while
  // the gateway is still alive, and events are pumped so that the completion can arrive.
  void TearDown() override {
    if (viewer_) {
      bool done = false;
      viewer_->model().registration().shutdown(2.0, [&](bool) { done = true; });
      testing::pumpUntil([&] { return done; });
    }
    // The viewer goes before the peers it talks to. The device follows, taking its script's share
    // of the FileHost with it, so the last reset can release that object.
    viewer_.reset();
    hostDevice_.reset();
    fileHost_.reset();
  }

  FileClipboardModel& files() { return viewer_->model().fileClipboard(); }

  // The viewer connects; the host grants the clipboard and its files.
  void connect() {
    const std::string code = hostDevice_->waitForCode();
    ASSERT_FALSE(code.empty());
    viewer_->showMainWindow();
    // The connection is started by code through the gateway, so the viewer's own registration has
    // to be ready first.
    ASSERT_TRUE(testing::pumpUntil([&] { return viewer_->model().registration().state().gatewayReady; }, 30s));
    MacConnectLaunch::shared().start({code, std::nullopt, std::nullopt, SessionRoutePolicy::direct},
                                     viewer_->model());
    // host() stays null until the gateway's acknowledgement has passed through acknowledge(), so
    // it is tested before the connection count.
    ASSERT_TRUE(testing::pumpUntil([&] { return fileHost_->host() && fileHost_->host()->connections() > 0; }, 30s))
        << viewer_->model().registration().state().status.toStdString();
    // Rights are announced once the viewer said it is ready (hello, ready, keyframe request).
    ASSERT_TRUE(testing::pumpUntil([&] { return fileHost_->host()->received().size() >= 3; }, 30s));
    const auto permissions =
        PSCHostWire::permissions(fileHost_->sessionID(), 1,
                                 PSCViewerWire::inputPermission | PSCViewerWire::clipboardPermission |
                                     PSCViewerWire::filesPermission);
    ASSERT_TRUE(permissions);
    ASSERT_TRUE(fileHost_->host()->send(PSCMessageType::permissions, PSCChannel::control, *permissions));
    // Sending the rights is not enough: the tests go on only when the model shows both permissions
    // and an exchange that allows files. A failed assertion here leaves only connect(), so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(testing::pumpUntil(
        [&] {
          const auto& s = files().state();
          return s.clipboardAllowed && s.fileAllowed && s.exchange && s.exchange->allowed();
        },
        30s))
        << files().state().clipboardAllowed << files().state().fileAllowed << " phase "
        << (files().state().exchange ? int(files().state().exchange->phase) : -1) << " "
        << files().state().message.toStdString();
  }

  void copy(testing::X11ClipboardPeer::Targets targets) {
    // Taken before ownership changes hands, or the change could already be in the count and the
    // wait would never end. On return the application has noticed the new contents.
    const auto before = AppleClipboardAdapter::changeCount();
    ASSERT_TRUE(peer_->own(std::move(targets)));
    ASSERT_TRUE(testing::pumpUntil([&] { return AppleClipboardAdapter::changeCount() != before; }));
  }
  std::optional<Bytes> paste(const std::string& target) {
    // The application under test owns the selection and answers from this thread's event loop.
    // Blocking on the future would keep it from answering, so the future is polled while events
    // are pumped; nullopt means the wait ran out.
    auto future = peer_->read(target);
    if (!testing::pumpUntil([&] { return testing::arrives(future, 0ms); })) return std::nullopt;
    return future.get();
  }

  std::unique_ptr<testing::X11ClipboardPeer> peer_;
  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::TestGateway> gateway_;
  test::TempDirectory shared_;
  std::shared_ptr<FileHost> fileHost_;
  std::unique_ptr<ScriptedSessionPeer> hostDevice_;
  std::unique_ptr<KeloMacApp> viewer_;
};

// Follows an offer from host to file manager: announce, download, copy as URLs, paste, then
// compare names, order and bytes.
TEST_F(FileClipboardEndToEndTest, FilesTheHostOffersAreDownloadedAndPutOnTheClipboardAsVerifiedLocalURLs) {
  // Two files in the host's shared folder, one over several chunks.
  std::ofstream(shared_ / "보고서.txt") << "보고서 본문";
  // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 holds 0, while
  // index 256 gives 1792 + 1, which is 1 as a byte. Chunks swapped or written twice would
  // therefore show in the comparison.
  Bytes photo(70'000);
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(shared_ / "photo.bin", std::ios::binary).write(reinterpret_cast<const char*>(photo.data()),
                                                                static_cast<std::streamsize>(photo.size()));
  ASSERT_NO_FATAL_FAILURE(connect());

  // The host's user copied both: the offer reaches the viewer's panel.
  auto report = PSCClipboardFileWire::Item::make("/보고서.txt", false, fileBytes(shared_ / "보고서.txt").size());
  auto picture = PSCClipboardFileWire::Item::make("/photo.bin", false, photo.size());
  ASSERT_TRUE(report && picture);
  auto intent = PSCClipboardFileWire::Intent::make(41, {*report, *picture});
  ASSERT_TRUE(intent);
  const auto body = PSCClipboardFileWire::encodeIntent(*intent);
  ASSERT_TRUE(body);
  ASSERT_TRUE(fileHost_->host()->send(PSCMessageType::fileClipboardIntent, PSCChannel::control, *body));
  ASSERT_TRUE(testing::pumpUntil([&] { return files().state().availableOffer().has_value(); }, 20s));
  // A copy, since the model's state moves on during the download. No events are pumped before the
  // download call, so the generation passed there belongs to the same state as this offer.
  const auto offer = *files().state().availableOffer();
  // The offer lists names without the leading slash of the wire path: "/photo.bin" arrives as
  // "photo.bin".
  EXPECT_EQ(offer.items, (std::vector<KeloFileClipboardItem>{{"보고서.txt", false}, {"photo.bin", false}}));

  // Received into a local folder through the file client.
  test::TempDirectory downloads;
  files().downloadFileClipboard(offer, downloads.path(), files().state().generation);
  ASSERT_TRUE(testing::pumpUntil([&] { return files().state().downloadedAvailable(); }, 30s))
      << files().state().files.message << " / " << files().state().message.toStdString();
  EXPECT_EQ(fileHost_->refused.load(), 0);

  // Another application copied something else meanwhile; the user copies the downloaded files.
  copy({{"UTF8_STRING", bytesOf("다른 내용")}});
  // The clipboard now holds the other client's text, so file URLs pasted below can only come from
  // this call.
  files().copyDownloadedFilesToClipboard();
  // The status text is the signal that the copy finished, so this literal has to match the model's
  // wording exactly.
  ASSERT_TRUE(testing::pumpUntil([&] {
    return files().state().message == "저장한 파일 URL을 이 기기 클립보드에 복사했습니다. 파일 관리자에서 붙여넣을 수 있습니다.";
  }))
      << files().state().message.toStdString();

  // A file manager pastes local files in this folder with the host's bytes.
  const auto list = paste("text/uri-list");
  ASSERT_TRUE(list);
  std::vector<std::filesystem::path> pasted;
  // Entries in a URI list end with CRLF, so the split leaves an empty last part, which is skipped.
  // toLocalFile then undoes the percent-encoding of the Korean name.
  for (const auto& line : QString::fromUtf8(reinterpret_cast<const char*>(list->data()), qsizetype(list->size()))
                              .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
    const QUrl url(line);
    EXPECT_TRUE(url.isLocalFile()) << line.toStdString();
    pasted.emplace_back(url.toLocalFile().toStdString());
  }
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(pasted.size(), 2u);
  EXPECT_EQ(pasted[0], downloads / "보고서.txt");
  EXPECT_EQ(pasted[1], downloads / "photo.bin");
  EXPECT_EQ(fileBytes(pasted[0]), fileBytes(shared_ / "보고서.txt"));
  EXPECT_EQ(fileBytes(pasted[1]), photo);
}

// The opposite direction: local files go on the clipboard, the host names a folder, and the viewer
// uploads into it.
TEST_F(FileClipboardEndToEndTest, FilesAFileManagerCopiedArePastedIntoTheFolderTheHostNames) {
  test::TempDirectory local;
  std::ofstream(local / "메모.txt") << "붙여넣을 메모";
  Bytes archive(40'000);
  // A period of 253 does not line up with power-of-two blocks: index 256 holds 3, not 0, so a
  // misplaced block changes the contents.
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<std::uint8_t>(i % 253);
  std::ofstream(local / "archive.bin", std::ios::binary).write(reinterpret_cast<const char*>(archive.data()),
                                                                static_cast<std::streamsize>(archive.size()));
  ASSERT_NO_FATAL_FAILURE(connect());

  // A file manager copies both; the viewer asks the host where they go and pastes them there.
  std::string list;
  // Encoded URLs keep the list plain ASCII despite the Korean file name, with CRLF after each
  // entry.
  for (const char* name : {"메모.txt", "archive.bin"})
    list += QUrl::fromLocalFile(QString::fromStdString((local / name).string())).toEncoded().toStdString() + "\r\n";
  // Returns only after the application has seen the change, so the request below reads this list
  // and not older contents.
  copy({{"text/uri-list", bytesOf(list)}});
  files().requestLocalFileClipboard();
  // Checked without pumping events: the local files are counted during the request itself, while
  // the host's target arrives later.
  EXPECT_EQ(files().state().localFileCount, 2) << files().state().message.toStdString();
  ASSERT_TRUE(testing::pumpUntil([&] { return files().state().availableTarget().has_value(); }, 20s))
      << files().state().message.toStdString();
  EXPECT_EQ(files().state().availableTarget()->path, "/");
  files().confirmLocalFileClipboard();
  // A file can exist before its transfer is over, so the wait also needs the model to be idle
  // before the bytes are compared.
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        return std::filesystem::exists(shared_ / "archive.bin") && std::filesystem::exists(shared_ / "메모.txt") &&
               !files().state().files.busy;
      },
      30s))
      << files().state().files.message << " / " << files().state().message.toStdString();
  EXPECT_EQ(fileHost_->refused.load(), 0);
  EXPECT_EQ(fileBytes(shared_ / "메모.txt"), fileBytes(local / "메모.txt"));
  EXPECT_EQ(fileBytes(shared_ / "archive.bin"), archive);
  EXPECT_FALSE(files().state().availableTarget().has_value()) << "a target serves one paste";
}

}  // namespace
}  // namespace velmora

