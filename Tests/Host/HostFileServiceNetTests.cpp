/*
 * Drives the host's file service from the viewer's end of a loopback connection: listing, upload,
 * download, rename, an upload cut off halfway, and withdrawal of the folder right. SetUp builds
 * the chain in order, from prompt through authorization and folder selection to file access,
 * before the transport is created and listens. A test then calls streamingViewer to get through
 * authentication and the hello and ready exchange, and lays a file viewer over that same
 * connection. Outcomes are checked in the answers and also on disk, through the shared folder
 * fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Host/HostTransportHarness.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Host/PSCFileHostAccess.hpp"
#include "KeloMacCore/Host/PSCFileHostTransportAccess.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Gate.hpp"
#include "Support/ScriptedFileViewer.hpp"
#include "Support/ScriptedHostViewer.hpp"
#include "Support/SharedFolderFixture.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Type = PSCFileWire::Type;

PSCViewerOptions options() { return *PSCViewerOptions::make(0, 30, 2, 0, 8); }

// The path must be one the wire format accepts, because the optional is dereferenced without a
// check.
Bytes listRequest(const std::string& path) { return *PSCFileWire::directory(path); }

// A real transport on loopback whose folder right is a real grant of a real authorization, served
// by the real file service over a temporary shared folder.
class HostFileServiceNetTest : public HostTransportHarness {
 protected:
  void SetUp() override {
    HostTransportHarness::SetUp();
    timing.tick = 10ms;
    sessionRoot = negotiateRoot();
    KeloIncomingPrompt prompt{UUID(UUID::Storage{7}), sessionID, kViewerCode, kHostCode, SessionRouteMode::direct};
    authorization = KeloIncomingAuthorization::approved(prompt, false, KeloPasswordProof::pskHex("x"));
    auto selection = KeloIncomingFileSelection::make(prompt, "file://" + fixture.shared().string(), true);
    // The binding happens inside the assertion: bindFiles runs only if a selection was made, and
    // SetUp stops here if either step fails.
    ASSERT_TRUE(selection && authorization->bindFiles(*selection));
    auto access = PSCFileHostAccess::make(authorization);
    ASSERT_TRUE(access.has_value());
    auto made = configuration();
    // The configuration is moved into create, so the file access has to be in place before that.
    // The activity sink captures a copy of the shared pointer, not the fixture.
    made.fileAccess = std::make_shared<PSCFileHostTransportAccess>(
        authorization, *access, [seen = seen](const PSCHostFileActivity& activity) {
          std::lock_guard lock(seen->mutex);
          seen->activities.push_back(activity);
        });
    create(std::move(made));
    auto ready = listen();
    ASSERT_TRUE(ready.has_value());
    port = ready->endpoint.port;
    auth = ready->socketAuthentication;
  }

  // Authenticated, hello and ready: permissions and stream information read.
  std::optional<ScriptedHostViewer> streamingViewer() {
    auto viewer = ScriptedHostViewer::connect(port);
    // The order of the conditions is the order of the handshake: the end-to-end step, which starts
    // from sessionRoot, runs only after authentication has succeeded.
    if (!viewer || !viewer->authenticate(auth, sessionID, kViewerCode, kHostCode) || !viewer->runE2E(sessionRoot))
      return std::nullopt;
    viewer->send(PSCMessageType::hello, 0, 0, *PSCViewerWire::hello(kViewerCode, sessionID, options(), 1280, 720));
    if (!viewer->receiveType(PSCMessageType::welcome)) return std::nullopt;
    viewer->send(PSCMessageType::ready, 0, 0, *PSCViewerWire::ready(sessionID));
    auto permissions = viewer->receiveType(PSCMessageType::permissions);
    if (!permissions) return std::nullopt;
    // Kept on the fixture because the permissions message is consumed here, before the test gets
    // the viewer.
    granted = PSCViewerWire::permission(permissions->body, sessionID)->mask;
    if (!viewer->receiveType(PSCMessageType::stream)) return std::nullopt;
    return viewer;
  }

  // A stage is recognised by ".velmora-" anywhere in an entry's name. The cut-off test first
  // expects false while an upload is alive, which shows that the scan does see stages.
  bool noStage() {
    for (const auto& [name, state] : fixture.sharedState())
      if (name.find(".velmora-") != std::string::npos) return false;
    return true;
  }

  // Takes the sink's lock because reports arrive on the service's queue. It is false while nothing
  // has been reported, so it can be polled.
  bool lastActivityFailed() {
    std::lock_guard lock(seen->mutex);
    return !seen->activities.empty() && seen->activities.back().failed;
  }

  // Reported on the service's queue, possibly after a test: the sink holds its own state.
  struct Seen {
    std::mutex mutex;
    std::vector<PSCHostFileActivity> activities;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  SharedFolderFixture fixture;
  std::string sessionRoot;
  std::shared_ptr<KeloIncomingAuthorization> authorization;
  // Port and authentication data come from the listen answer in SetUp; streamingViewer connects
  // and authenticates with them.
  std::uint16_t port = 0;
  JSONValue auth;
  std::uint32_t granted = 0;
};

// Sets only what a plain upload needs and leaves the other fields at their defaults; the cut-off
// test sets stopAfter on the result.
ScriptedFileViewer::Upload upload(std::uint16_t job, std::string name, Bytes data) {
  ScriptedFileViewer::Upload made;
  made.job = job;
  made.name = std::move(name);
  made.data = std::move(data);
  return made;
}

TEST_F(HostFileServiceNetTest, ViewerBrowsesUploadsAndDownloadsThroughTheTransport) {
  auto host = streamingViewer();
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(granted & PSCViewerWire::filesPermission);
  auto files = ScriptedFileViewer::over(*host);
  auto listed = files.request(listRequest("/"));
  ASSERT_TRUE(listed && listed->type == Type::listing);
  const Bytes data = SharedFolderFixture::pattern(200000);
  ASSERT_TRUE(files.upload(upload(1, "up", data)).has_value());
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "up"), data);
  ScriptedFileViewer::Download download;
  download.path = "/up";
  // A failed download becomes an empty buffer, which differs from the 200,000 bytes sent, so it
  // fails the comparison instead of dereferencing nothing.
  EXPECT_EQ(files.download(download).value_or(Bytes{}), data);
  const auto before = fixture.outsideState();
  // The target climbs out of the shared root through "..". Besides the answer, the snapshot taken
  // just before shows that nothing outside the folder changed.
  EXPECT_EQ(files.operation(Type::rename, "/up", "/../O"), 8u);
  EXPECT_EQ(fixture.outsideState(), before);
}

TEST_F(HostFileServiceNetTest, CuttingTheConnectionHalfwayLeavesNeitherTheFileNorAStage) {
  auto host = streamingViewer();
  ASSERT_TRUE(host.has_value());
  auto files = ScriptedFileViewer::over(*host);
  auto half = upload(1, "cut", SharedFolderFixture::pattern(1024 * 1024));
  // Stops after 524,288 of 1,048,576 bytes, so the upload never completes and returns no value.
  half.stopAfter = 512 * 1024;
  EXPECT_FALSE(files.upload(half).has_value());
  EXPECT_FALSE(noStage());  // the stage is there while the upload lives
  host->close();
  // The host notices the close and cleans up in its own time, so the folder is polled for up to 10
  // s instead of being looked at once.
  EXPECT_TRUE(eventually([&] { return noStage(); }, 10s));
  EXPECT_FALSE(fs::exists(fixture.shared() / "cut"));
  // The host's panel hears that the upload failed; it does not keep it as running.
  EXPECT_TRUE(eventually([&] { return lastActivityFailed(); }, 10s));
}

TEST_F(HostFileServiceNetTest, RenamingTheSharedFolderWithdrawsFileAccessForGood) {
  auto host = streamingViewer();
  ASSERT_TRUE(host.has_value());
  auto files = ScriptedFileViewer::over(*host);
  ASSERT_TRUE(files.request(listRequest("/")).has_value());
  fs::rename(fixture.shared(), fixture.base() / "moved");
  // Sent straight through the host viewer, because the expected reply is a permissions message and
  // not an answer to the file request.
  ASSERT_TRUE(host->send(PSCMessageType::file, PSCChannel::control, 0, listRequest("/")));
  // The viewer hears the folder go: permissions without the file bit.
  auto withdrawn = host->receiveType(PSCMessageType::permissions);
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_FALSE(PSCViewerWire::permission(withdrawn->body, sessionID)->mask & PSCViewerWire::filesPermission);
  fs::rename(fixture.base() / "moved", fixture.shared());
  // Back under its name, it stays withdrawn: a request is dropped, never answered.
  ASSERT_TRUE(host->send(PSCMessageType::file, PSCChannel::control, 0, listRequest("/")));
  // One second of silence counts as dropped. The grant is checked as well, since silence alone
  // would not show that the right itself has gone.
  EXPECT_FALSE(files.next(1s).has_value());
  EXPECT_FALSE(authorization->fileGrant()->valid());
}

}  // namespace
}  // namespace velmora::test
