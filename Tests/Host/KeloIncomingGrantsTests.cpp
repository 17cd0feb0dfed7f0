/*
 * Checks the two permissions a viewer's authorization can carry, a shared folder and the
 * clipboard. Both follow one path: a selection is bound to the authorization, an access object is
 * made from it, and the owning authorization claims the grant, which works once. For the clipboard
 * a service and then a session come on top. Withdrawal can start at the authorization, the access
 * or the session and has to stop objects already handed out. The two differ on release: a claimed
 * clipboard access takes its grant with it, a folder access does not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"
#include "KeloMacCore/Host/PSCClipboardHostAccess.hpp"
#include "KeloMacCore/Host/PSCFileHostAccess.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "Support/Gate.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

// Every authorization here is made from the same prompt, so a stranger differs from the owner as
// an object and not by its prompt.
KeloIncomingPrompt testPrompt() {
  return KeloIncomingPrompt{UUID(UUID::Storage{9}), 5, 111222333, 444555666, SessionRouteMode::direct};
}

std::string fileURL(const std::filesystem::path& path) { return "file://" + path.string(); }

class FolderGrantTest : public ::testing::Test {
 protected:
  test::TempDirectory temp;
  KeloIncomingPrompt prompt = testPrompt();
  std::shared_ptr<KeloIncomingAuthorization> permit =
      KeloIncomingAuthorization::approved(prompt, false, KeloPasswordProof::pskHex("x"));

  // Binds the temporary folder and makes the access but does not claim it, so tests can look at
  // the state before the claim. Gives nullptr on failure, which callers must check first.
  std::shared_ptr<PSCFileHostAccess> boundAccess() {
    auto selection = KeloIncomingFileSelection::make(prompt, fileURL(temp.path()), true);
    EXPECT_TRUE(permit->bindFiles(*selection));
    auto access = PSCFileHostAccess::make(permit);
    EXPECT_TRUE(access.has_value());
    return access ? *access : nullptr;
  }
};

TEST_F(FolderGrantTest, ClaimedOnceByItsOwnerOnly) {
  auto access = boundAccess();
  ASSERT_TRUE(access);
  auto stranger = KeloIncomingAuthorization::approved(prompt, false, "");
  EXPECT_FALSE(access->valid(*permit));  // not before the claim
  // The failed claim by the stranger must not use up the single claim, which the owner takes on
  // the next line.
  EXPECT_FALSE(access->claimGrant(*stranger));
  EXPECT_TRUE(access->claimGrant(*permit));
  EXPECT_FALSE(access->claimGrant(*permit));
  EXPECT_TRUE(access->valid(*permit));
  EXPECT_FALSE(access->valid(*stranger));
  EXPECT_EQ(access->description(), "PSCFileHostAccess(root: <selected folder>)");
}

TEST_F(FolderGrantTest, WithdrawalStopsTheRootForGood) {
  auto access = boundAccess();
  ASSERT_TRUE(access && access->claimGrant(*permit));
  // Taken before the withdrawal, to show that a root already handed out stops too and not just
  // later requests.
  const auto root = access->root();
  EXPECT_TRUE(root->authorized());
  permit->revokeFiles();
  EXPECT_FALSE(root->authorized());
  EXPECT_FALSE(access->valid(*permit));
  EXPECT_FALSE(permit->fileGrant()->claim(*permit));
}

TEST_F(FolderGrantTest, AReplacedFolderIsNotTheSharedOne) {
  std::filesystem::create_directory(temp / "shared");
  ASSERT_TRUE(permit->bindFiles(*KeloIncomingFileSelection::make(prompt, fileURL(temp / "shared"), true)));
  auto access = PSCFileHostAccess::make(permit);
  ASSERT_TRUE(access && (*access)->claimGrant(*permit));
  EXPECT_TRUE((*access)->valid(*permit));
  // Puts a different folder under the same path. The grant belongs to the folder that was opened,
  // so the path alone does not make the access valid.
  std::filesystem::rename(temp / "shared", temp / "moved");
  std::filesystem::create_directory(temp / "shared");
  EXPECT_FALSE((*access)->valid(*permit));
  std::filesystem::remove(temp / "shared");
  std::filesystem::rename(temp / "moved", temp / "shared");
  EXPECT_FALSE((*access)->root()->authorized());  // off for good
}

TEST_F(FolderGrantTest, RevokingTheAuthorizationStopsTheNextUse) {
  auto access = boundAccess();
  ASSERT_TRUE(access && access->claimGrant(*permit));
  permit->revoke(false);
  EXPECT_FALSE(access->root()->authorized());
}

TEST_F(FolderGrantTest, ReleasingAnAccessLeavesTheGrant) {
  {
    auto access = boundAccess();
    ASSERT_TRUE(access && access->claimGrant(*permit));
  }
  EXPECT_TRUE(permit->fileGrant()->valid());
}

TEST_F(FolderGrantTest, TransportStopRevokes) {
  auto access = boundAccess();
  ASSERT_TRUE(access && access->claimGrant(*permit));
  access->revoke();
  EXPECT_FALSE(permit->fileGrant()->valid());
  EXPECT_FALSE(access->root()->authorized());
}

TEST_F(FolderGrantTest, FolderMustOpen) {
  std::ofstream(temp / "plain") << "x";
  struct Case {
    std::filesystem::path path;
    PSCDataError error;
  } cases[] = {{temp / "missing", PSCDataError::invalidPath}, {temp / "plain", PSCDataError::invalidPath}};
  for (const auto& c : cases) {
    // A new authorization per case keeps permit without a bound folder, which the last check of
    // this test relies on. Binding accepts both paths; the error comes only when the access is
    // made.
    auto local = KeloIncomingAuthorization::approved(prompt, false, "");
    ASSERT_TRUE(local->bindFiles(*KeloIncomingFileSelection::make(prompt, fileURL(c.path), false)));
    auto access = PSCFileHostAccess::make(local);
    ASSERT_FALSE(access) << c.path;
    EXPECT_EQ(access.error(), c.error);
  }
  EXPECT_EQ(PSCFileHostAccess::make(permit).error(), PSCDataError::denied);  // no grant bound
}

TEST_F(FolderGrantTest, SymbolicLinksAreResolvedWhenOpened) {
  std::filesystem::create_directory(temp / "real");
  std::filesystem::create_directory_symlink(temp / "real", temp / "link");
  ASSERT_TRUE(permit->bindFiles(*KeloIncomingFileSelection::make(prompt, fileURL(temp / "link"), true)));
  auto access = PSCFileHostAccess::make(permit);
  ASSERT_TRUE(access);
  // canonical() is applied to the expected path too, because the temporary directory may itself
  // lie behind a link, as /var does on macOS.
  EXPECT_EQ((*access)->root()->rootPath(), std::filesystem::canonical(temp / "real"));
  EXPECT_EQ((*access)->root()->description().find(temp.path().string()), std::string::npos);
}

// ------------------------------------------------------------------ clipboard

class ClipboardGrantTest : public ::testing::Test {
 protected:
  KeloIncomingPrompt prompt = testPrompt();
  std::shared_ptr<KeloIncomingAuthorization> permit = KeloIncomingAuthorization::approved(prompt, false, "");
  std::vector<bool> updates;  // true: a session, false: nothing
  std::shared_ptr<KeloIncomingClipboardSession> lastSession;

  // The callback gets a session when one starts and null when it is withdrawn, so updates records
  // the panel's view in order.
  void SetUp() override {
    ASSERT_TRUE(permit->bindClipboard(KeloIncomingClipboardSelection(prompt, [this](auto session) {
      updates.push_back(session != nullptr);
      lastSession = session;
    })));
  }

  // Usable once per authorization, since a second claim fails. The caller must keep the result:
  // once a claimed access goes, its grant is revoked.
  std::shared_ptr<PSCClipboardHostAccess> claimedAccess() {
    auto access = PSCClipboardHostAccess::make(permit);
    EXPECT_TRUE(access);
    EXPECT_TRUE((*access)->claimGrant(*permit));
    return *access;
  }

  static PSCClipboardHostService::Sender silentSender() {
    // Drops the bytes and reports success before it returns, so no test waits for a send.
    return [](Bytes, std::function<void(bool)> done) { done(true); };
  }
};

TEST_F(ClipboardGrantTest, ClaimedOnceByItsOwnerOnly) {
  const auto grant = permit->clipboardGrant();
  // Built from the very same arguments as permit, so only the object's identity can turn the
  // stranger away.
  auto stranger = KeloIncomingAuthorization::approved(prompt, false, "");
  EXPECT_FALSE(grant->claim(*stranger));
  EXPECT_TRUE(grant->claim(*permit));
  EXPECT_FALSE(grant->claim(*permit));

  auto fresh = KeloIncomingAuthorization::approved(prompt, false, "");
  ASSERT_TRUE(fresh->bindClipboard(KeloIncomingClipboardSelection(prompt, {})));
  fresh->clipboardGrant()->revoke();
  EXPECT_FALSE(fresh->clipboardGrant()->claim(*fresh));
}

TEST_F(ClipboardGrantTest, ServiceAndSessionOnceEach) {
  auto unclaimed = *PSCClipboardHostAccess::make(permit);
  // Without a claim there is no service. This access stays alive while claimedAccess() makes a
  // second one from the same authorization, and it is the second that claims the grant.
  EXPECT_EQ(unclaimed->service(*permit, silentSender()).error(), PSCDataError::denied);

  auto access = claimedAccess();
  auto service = access->service(*permit, silentSender());
  ASSERT_TRUE(service);
  // A second service is refused as busy, a second session below as denied, and the panel still
  // hears of just one session.
  EXPECT_EQ(access->service(*permit, silentSender()).error(), PSCDataError::busy);
  auto session = access->activate(*permit, *service);
  ASSERT_TRUE(session);
  EXPECT_EQ(access->activate(*permit, *service).error(), PSCDataError::denied);
  EXPECT_EQ(updates, std::vector<bool>{true});
  EXPECT_TRUE((*session)->available());
  EXPECT_EQ(access->description(), "PSCClipboardHostAccess(clipboard: <explicit session consent>)");
}

TEST_F(ClipboardGrantTest, WithdrawalTellsThePanelOnceAndStopsTheService) {
  auto access = claimedAccess();
  auto service = *access->service(*permit, silentSender());
  auto session = *access->activate(*permit, service);
  // Ends the session from its own side; the service stops with it and the panel gets its single
  // false. The later revokeClipboard() finds nothing left to withdraw and must not tell the panel
  // again.
  session->revoke();
  EXPECT_EQ(updates, (std::vector<bool>{true, false}));
  EXPECT_FALSE(service->active());
  EXPECT_FALSE(session->available());
  EXPECT_FALSE(session->send(PSCClipboardWire::Content::text("x"), [](bool) { ADD_FAILURE(); }));
  permit->revokeClipboard();
  EXPECT_EQ(updates.size(), 2u);
}

TEST_F(ClipboardGrantTest, InvalidAuthorizationDisablesWithoutRevoking) {
  auto access = claimedAccess();
  auto service = *access->service(*permit, silentSender());
  auto session = *access->activate(*permit, service);
  permit->revoke(false);  // revokes the grant too, as the authorization's end does
  EXPECT_FALSE(session->available());
  EXPECT_FALSE(session->receivedSnapshot());
}

TEST_F(ClipboardGrantTest, OutOfScopeAuthorizationFailsEveryCheck) {
  std::atomic<bool> inScope = true;
  auto scoped = KeloIncomingAuthorization::scoped(prompt, false, std::nullopt, [&] { return inScope.load(); }, {});
  ASSERT_TRUE(scoped->bindClipboard(KeloIncomingClipboardSelection(prompt, {})));
  auto access = *PSCClipboardHostAccess::make(scoped);
  ASSERT_TRUE(access->claimGrant(*scoped));
  auto service = *access->service(*scoped, silentSender());
  auto session = *access->activate(*scoped, service);
  EXPECT_TRUE(session->available());
  // The check is asked anew each time, so a lapse is not final: the session refuses while out of
  // scope and works again once the flag returns. A revoked grant would stay off.
  inScope = false;
  EXPECT_FALSE(session->available());
  EXPECT_FALSE(session->send(PSCClipboardWire::Content::text("x"), [](bool) {}));
  inScope = true;
  EXPECT_TRUE(session->available());  // the grant itself was never revoked
}

TEST_F(ClipboardGrantTest, ReleasingAClaimingAccessRevokes) {
  { auto access = claimedAccess(); }
  EXPECT_FALSE(permit->clipboardGrant()->valid());

  auto other = KeloIncomingAuthorization::approved(prompt, false, "");
  ASSERT_TRUE(other->bindClipboard(KeloIncomingClipboardSelection(prompt, {})));
  { auto unclaimed = *PSCClipboardHostAccess::make(other); }
  EXPECT_TRUE(other->clipboardGrant()->valid());
}

TEST_F(ClipboardGrantTest, ReceivedContentIsAppliedOnceAndOnlyByItsSession) {
  auto access = claimedAccess();
  std::atomic<int> changes = 0;
  auto service = *access->service(*permit, silentSender(), [&] { ++changes; });
  auto session = *access->activate(*permit, service);
  const auto message = *PSCClipboardWire::encode(PSCClipboardWire::Content::text("hello"));
  ASSERT_TRUE(service->receive(message));
  // Polled, because the change may be announced on another thread; the snapshot is read only after
  // it.
  ASSERT_TRUE(test::eventually([&] { return changes > 0; }));
  auto snapshot = session->receivedSnapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->description(), "Snapshot(content: <redacted>)");

  // Shares the grant and the service with the real session, yet may not use its snapshot. The
  // refusal must also leave the snapshot unused, since the rightful session consumes it next.
  auto otherSession = std::make_shared<KeloIncomingClipboardSession>(prompt, permit->clipboardGrant(), service);
  EXPECT_EQ(otherSession->consume(*snapshot, [](const auto&) -> std::expected<void, PSCDataError> { return {}; })
                .error(),
            PSCDataError::stale);
  std::string applied;
  ASSERT_TRUE(session->consume(*snapshot, [&](const PSCClipboardWire::Content& content)
                                              -> std::expected<void, PSCDataError> {
    applied = *content.textValue();
    return {};
  }));
  EXPECT_EQ(applied, "hello");
  EXPECT_EQ(session->consume(*snapshot, [](const auto&) -> std::expected<void, PSCDataError> { return {}; }).error(),
            PSCDataError::stale);
  EXPECT_EQ(session->description().find("hello"), std::string::npos);
}

}  // namespace
}  // namespace velmora
