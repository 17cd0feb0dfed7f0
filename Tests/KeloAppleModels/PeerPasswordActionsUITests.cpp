// The model's saved peer passwords: a typed password armed with its connection and saved at that
// session's first picture only, connecting with a saved password, and the two-step removal.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleModels/QtMainQueue.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"

namespace velmora {
namespace {

using Coordinator = PeerPasswordCoordinator;

// Nine digits without a leading zero and different from the own code, which address() requires:
// 012345678 is refused below.
constexpr const char* kPeer = "123456789";
constexpr const char* kRememberRefused =
    "비밀번호 저장을 선택했다면 1~1024바이트 비밀번호를 입력하고 이전 저장소 작업이 끝난 뒤 시도하세요.";

// Memory, with every write counted.
class CountingStore final : public PeerPasswordStore {
 public:
  // Passed straight on and not counted, so the helpers can look into the store without disturbing
  // the numbers the tests check.
  std::expected<std::optional<SecretBytes>, PeerPasswordError> read(const PeerPasswordAddress& at) override {
    return inner_.read(at);
  }
  std::expected<void, PeerPasswordError> write(ByteView value, const PeerPasswordAddress& at) override {
    // The coordinator works on the store through a worker while the test reads the counts, so both
    // sides take the lock. The count rises before the inner write and therefore includes attempts
    // that fail.
    std::lock_guard lock(mutex_);
    ++writes_;
    return inner_.write(value, at);
  }
  std::expected<void, PeerPasswordError> remove(const PeerPasswordAddress& at) override {
    std::lock_guard lock(mutex_);
    ++removals_;
    return inner_.remove(at);
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int removals() const {
    std::lock_guard lock(mutex_);
    return removals_;
  }

 private:
  // Mutable so that the const counters can lock it.
  mutable std::mutex mutex_;
  int writes_ = 0;
  int removals_ = 0;
  MemoryPeerPasswordStore inner_;
};

// Outlives the model it is given to.
struct Passwords {
  QtMainQueue main;
  KeychainWorker worker;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  // Built last because it is made from the store, the worker and the queue above, and for the same
  // reason destroyed before them.
  std::unique_ptr<Coordinator> coordinator = makePeerPasswordCoordinator(store, worker, main);
};

// The order of the bases matters. Passwords is built first, so the coordinator exists when its
// plain pointer goes to the model, and it is destroyed last, after the model that uses it.
struct Fixture : Passwords, testing::RegisteredModel {
  Fixture() : RegisteredModel({.peerPasswords = coordinator.get()}) {}

  PeerPasswordActions& actions() { return model->peerPasswords(); }
  const Coordinator::State& credentials() { return coordinator->state(); }
  // Dereferences without a check, so it may be called only while the model is registered, the book
  // shows the same gateway and the peer code is valid.
  PeerPasswordAddress address(const std::string& peer = kPeer) { return *actions().address(peer); }
  std::optional<std::string> stored(const std::string& peer = kPeer) {
    // Reads the store directly, past the coordinator. A failed read and a missing password both
    // come back as nothing.
    auto value = store->read(address(peer));
    if (!value || !*value) return std::nullopt;
    return std::string(asText(**value));
  }
  void save(const std::string& password, const std::string& peer = kPeer) {
    // Writes past the coordinator, so its state and message stay as they were, yet the write is
    // counted: a test that saves first starts with one write.
    ASSERT_TRUE(store->write(asBytes(password), address(peer)));
  }
  // Waits for the running store operation to end and returns at once if none runs. Tests flush
  // afterwards where the answer still has to travel on to the viewer or the engine.
  bool settle() { return testing::pumpUntil([&] { return !credentials().busy; }); }

  void connect(const std::string& password, bool remember, const std::string& target = kPeer) {
    model->viewer().connectTarget(target, std::nullopt, password, std::nullopt, SessionRouteMode::direct, false,
                                  remember);
    flush();
  }
  // The session's first picture arrives and is presented.
  void present() {
    // Needs an earlier connect that reached the engine, since back() on an empty list is
    // undefined. The frame then enters through the engine's own event, and presenting waits for
    // hasFrame so that it counts for the current generation. A fatal failure leaves only this
    // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    const auto session = engine->connects.back().sessionID;
    engine->setup.events.onSessionFrame(session, AppleDecodedVideoFrame{});
    ASSERT_TRUE(testing::pumpUntil([&] { return model->viewer().state().hasFrame; }));
    model->viewer().didPresent(model->viewer().state().generation);
  }
  std::optional<PeerPasswordRemoval> prepare(const std::string& target = kPeer) {
    std::optional<PeerPasswordRemoval> ticket;
    // The ticket comes through the callback. When the model refuses, the callback is not run and
    // the result stays empty.
    actions().preparePasswordRemoval(target, std::nullopt, [&](const PeerPasswordRemoval& t) { ticket = t; });
    flush();
    return ticket;
  }
};

TEST(PeerPasswordActions, ATypedPasswordIsSavedOnceAtTheFirstPictureOfItsOwnSession) {
  Fixture f;
  // Stopped before a picture: nothing is saved and the candidate is gone.
  f.connect("first", true);
  // The values are busy, savePending and message: arming a password touches no store, so nothing
  // is busy yet.
  EXPECT_EQ(f.credentials(), (Coordinator::State{false, true, std::string(Coordinator::armedText)}));
  f.model->viewer().stop();
  EXPECT_FALSE(f.credentials().savePending);
  EXPECT_EQ(f.credentials().message, "");

  f.connect("second", true);
  ASSERT_EQ(f.engine->connects.size(), 2u);
  EXPECT_EQ(f.engine->connects.back().password, "second") << "the engine gets the password as typed";
  ASSERT_NO_FATAL_FAILURE(f.present());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.stored(), "second");
  EXPECT_EQ(f.credentials(), (Coordinator::State{false, false, std::string(Coordinator::savedText)}));
  EXPECT_FALSE(f.actions().pendingSession());

  f.model->viewer().didPresent(f.model->viewer().state().generation);
  f.flush();
  // One write in the whole test: "first" was stopped before its picture, and "second" was saved at
  // its first presentation but not at the repeated one.
  EXPECT_EQ(f.store->writes(), 1) << "later pictures save nothing";
}

TEST(PeerPasswordActions, NothingIsSavedWithoutTheBoxOrForASessionThatNeverStarted) {
  Fixture f;
  // Without the box no candidate is armed, so the presented picture below has nothing to save.
  f.connect("typed", false);
  EXPECT_FALSE(f.credentials().savePending);
  ASSERT_NO_FATAL_FAILURE(f.present());
  f.flush();
  EXPECT_EQ(f.store->writes(), 0);
  f.model->viewer().stop();

  // The engine refuses to start: the candidate goes with the attempt.
  f.engine->connectRefusal = make_error_code(std::errc::operation_not_permitted);
  f.connect("typed", true);
  // The refusal closes the viewer through the event loop. The candidate must be gone by then, or a
  // later session's picture could save a password that was never proved.
  ASSERT_TRUE(testing::pumpUntil([&] { return !f.model->viewer().state().visible; }));
  EXPECT_FALSE(f.credentials().savePending);
  EXPECT_FALSE(f.actions().pendingSession());
  EXPECT_EQ(f.store->writes(), 0);
}

TEST(PeerPasswordActions, APasswordToRememberMustFitTheStoreAndTheScope) {
  struct Case {
    const char* name;
    std::string password;
    std::string target;
    bool starts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1,024 bytes", std::string(1024, 'p'), kPeer, true, ""},
      {"1,025 bytes", std::string(1025, 'p'), kPeer, false, kRememberRefused},
      {"400 three-byte characters", [] {
         std::string text;
         // Each 가 takes three bytes in UTF-8, so 400 of them make 1200 bytes: over the limit of
         // 1024, though far below it when counted in characters.
         for (int i = 0; i < 400; ++i) text += "가";
         return text;
       }(),
       kPeer, false, kRememberRefused},
      {"empty", "", kPeer, false, kRememberRefused},
      {"own code", "pw", testing::RegisteredModel::kOwnCode, false, "상대 장치의 올바른 9자리 접속번호를 입력하세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.connect(c.password, true, c.target);
    // A refused password stops the whole connection before the engine is asked; it does not go on
    // without saving.
    EXPECT_EQ(f.engine->connects.size(), c.starts ? 1u : 0u);
    EXPECT_EQ(f.credentials().savePending, c.starts);
    EXPECT_EQ(f.model->registration().state().error.toStdString(), c.error);
  }

  // The book shows another gateway than the registration's: no key, so nothing starts.
  Fixture f;
  f.model->savedDevices().setGateway({"other.test", 17984});
  f.connect("pw", true);
  EXPECT_TRUE(f.engine->connects.empty());
  EXPECT_EQ(f.model->registration().state().error, "현재 장치 범위를 확인하거나 비밀번호 저장소 작업 종료 후 다시 시도하세요.");
}

TEST(PeerPasswordActions, TheKeyIsThisRegistrationsGatewayInstallationAndBothCodes) {
  Fixture f;
  const auto at = f.actions().address(kPeer);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->gateway(), (SavedGatewayScope{"127.0.0.1", 9000}));
  EXPECT_EQ(at->installID(), testing::testIdentity().installID);
  EXPECT_EQ(at->ownCode(), testing::RegisteredModel::kOwnCode);
  EXPECT_EQ(at->peerCode(), kPeer);
  EXPECT_FALSE(f.actions().address(testing::RegisteredModel::kOwnCode)) << "never the own code";
  EXPECT_FALSE(f.actions().address("012345678"));

  // Compared only for being different later, since what matters to a holder of the old number is
  // that the scope changed.
  const auto revision = f.actions().credentialScopeRevision();
  f.model->registration().disconnect();
  f.flush();
  EXPECT_FALSE(f.actions().address(kPeer)) << "not registered";
  EXPECT_NE(f.actions().credentialScopeRevision(), revision);
}

TEST(PeerPasswordActions, ASavedPasswordConnectsWithoutBeingSavedAgain) {
  Fixture f;
  f.save("kept");
  f.actions().connectUsingStoredPassword(kPeer, std::nullopt, std::nullopt, SessionRouteMode::direct, false);
  // The password is read from the store first, so the engine is asked some time after the call
  // returns.
  ASSERT_TRUE(testing::pumpUntil([&] { return !f.engine->connects.empty(); }));
  EXPECT_EQ(f.engine->connects[0].password, "kept");
  EXPECT_TRUE(f.model->viewer().state().usesPassword) << "no password page";
  EXPECT_FALSE(f.credentials().savePending);
  ASSERT_NO_FATAL_FAILURE(f.present());
  f.flush();
  EXPECT_EQ(f.store->writes(), 1) << "only the test's own write";
}

TEST(PeerPasswordActions, WithoutASavedPasswordTheConnectionIsRefusedOrAsksTheHost) {
  struct Case {
    const char* name;
    bool plainWhenUnread;
    bool connects;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the controls' action", false, false, std::string(credentialFailureMessage(PeerCredentialFailure::missing))},
      {"a saved device's row", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.actions().connectUsingStoredPassword(kPeer, std::nullopt, std::nullopt, SessionRouteMode::direct, false,
                                           c.plainWhenUnread);
    // The read has to end first; the flush then lets the connection that follows from it reach the
    // engine. In the refused case this also gives a wrong connection time to show.
    ASSERT_TRUE(f.settle());
    f.flush();
    ASSERT_EQ(f.engine->connects.size(), c.connects ? 1u : 0u);
    if (c.connects) {
      EXPECT_EQ(f.engine->connects[0].password, "") << "the host's user is asked";
    }
    EXPECT_EQ(f.model->registration().state().error.toStdString(), c.error);
  }
}

TEST(PeerPasswordActions, SavedPasswordActionsWaitForAFreeViewerAndStore) {
  Fixture f;
  f.connect("pw", false);
  f.actions().connectUsingStoredPassword(kPeer, std::nullopt, std::nullopt, SessionRouteMode::direct, false);
  EXPECT_EQ(f.model->registration().state().error, "현재 연결 또는 별칭 조회를 먼저 종료하세요.");
  EXPECT_FALSE(f.prepare()) << "no ticket while a viewer is open";
  f.model->viewer().stop();

  // A read answered after another viewer opened is dropped.
  f.save("kept");
  f.actions().connectUsingStoredPassword(kPeer, std::nullopt, std::nullopt, SessionRouteMode::direct, false);
  // Busy is set within the call itself, and nothing has run the event loop since, so the next
  // request certainly meets an unfinished read.
  EXPECT_TRUE(f.credentials().busy);
  f.actions().connectUsingStoredPassword(kPeer, std::nullopt, std::nullopt, SessionRouteMode::direct, false);
  EXPECT_EQ(f.model->registration().state().error, "이전 비밀번호 저장소 작업이 끝날 때까지 기다리세요.");
  // This opens the viewer before its flush can deliver the read's answer. When "kept" arrives the
  // viewer is taken, so the engine sees two connects in all, "pw" and "typed", and none with the
  // saved password.
  f.connect("typed", false);
  ASSERT_TRUE(f.settle());
  f.flush();
  ASSERT_EQ(f.engine->connects.size(), 2u);
  EXPECT_EQ(f.engine->connects.back().password, "typed") << "the saved password came too late to be used";
}

TEST(PeerPasswordActions, ARemovalTicketDeletesOnceAndOnlyWhileNothingChanged) {
  Fixture f;
  f.save("kept");
  auto ticket = f.prepare();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->address, f.address());
  EXPECT_EQ(f.actions().pendingRemoval(), ticket);
  f.actions().removeStoredPassword(*ticket);
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.stored(), std::nullopt);
  EXPECT_EQ(f.credentials().message, Coordinator::removedText);
  // The same ticket again: it is no longer pending, so the store is not asked a second time.
  f.actions().removeStoredPassword(*ticket);
  f.flush();
  EXPECT_EQ(f.store->removals(), 1) << "the first confirmation used the ticket up";

  // An older ticket does not withdraw a newer one; a ticket nobody confirms deletes nothing.
  f.save("again");
  auto older = f.prepare();
  // Preparing again replaces the pending ticket. Cancelling the older one must then do nothing, or
  // a dialog closing late would withdraw the question now shown.
  auto newer = f.prepare();
  ASSERT_TRUE(older && newer);
  f.actions().cancelPasswordRemoval(*older);
  EXPECT_EQ(f.actions().pendingRemoval(), newer);
  f.actions().cancelPasswordRemoval(*newer);
  f.actions().removeStoredPassword(*newer);
  f.flush();
  EXPECT_EQ(f.stored(), "again");

  // A viewer session started and ended since the ticket: it is used up and deletes nothing.
  ticket = f.prepare();
  ASSERT_TRUE(ticket);
  f.connect("pw", false);
  // The viewer is closed again before the confirmation, so it is the session in between that voids
  // the ticket, not an open viewer.
  f.model->viewer().stop();
  f.actions().removeStoredPassword(*ticket);
  f.flush();
  EXPECT_EQ(f.stored(), "again");
  EXPECT_FALSE(f.actions().pendingRemoval());

  // A new registration since the ticket: nothing is deleted.
  ticket = f.prepare();
  ASSERT_TRUE(ticket);
  // Keeps the old engine for comparison: the wait below ends once the new registration has put
  // another in its place.
  const auto first = f.engine;
  f.model->registration().disconnect();
  f.flush();
  f.model->registration().registerGateway("127.0.0.1", 9000);
  ASSERT_TRUE(testing::pumpUntil([&] { return f.engine != first; }));
  // Gateway and own code are the same as before, so the address would still match. The ticket
  // fails because it belongs to the earlier registration.
  f.report(KeloDirectViewerState::ready(testing::RegisteredModel::kOwnCode));
  f.actions().removeStoredPassword(*ticket);
  f.flush();
  EXPECT_EQ(f.stored(), "again");
  // Still the single removal from the start of the test; none of the later tickets reached the
  // store.
  EXPECT_EQ(f.store->removals(), 1);
}

// A saved password never outlives the book's last row of its device: taking the device out as both
// recent and favourite removes its password; a row that remains keeps it.
TEST(PeerPasswordActions, ADeviceTakenOutOfTheBookTakesItsSavedPasswordAlong) {
  struct Case {
    const char* name;
    bool favouriteFirst;  // which row goes first
  };
  for (const Case c : {Case{"favourite, then recent", true}, Case{"recent, then favourite", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SavedDevicesModel& book = f.model->savedDevices();
    const auto device = *SavedDeviceAddress::make(book.state().gateway, kPeer);
    ASSERT_TRUE(book.saveFavorite(kPeer, "office", book.state().gateway));
    // Together with the favourite above, the device now has two rows in the book, and each case
    // takes them out in a different order.
    ASSERT_TRUE(book.recordPresented(device, 1'765'000'000'000, "D", "H.264"));
    f.save("kept");

    if (c.favouriteFirst) ASSERT_TRUE(book.setFavorite(device, false));
    else ASSERT_TRUE(book.removeRecent(device));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.stored(), "kept") << "the other row still shows the device";
    // Zero removals shows that the password was left alone, which a look at the stored value could
    // not tell from a removal followed by a new write.
    EXPECT_EQ(f.store->removals(), 0);

    // Takes out the row the first step left. With it the device is gone from the book, and the
    // book's change leads to one removal in the store.
    if (c.favouriteFirst) ASSERT_TRUE(book.removeRecent(device));
    else ASSERT_TRUE(book.setFavorite(device, false));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.stored(), std::nullopt);
    EXPECT_EQ(f.store->removals(), 1);
    EXPECT_EQ(f.credentials().message, Coordinator::removedText);
  }
  // Another peer's password stays.
  Fixture f;
  SavedDevicesModel& book = f.model->savedDevices();
  const auto device = *SavedDeviceAddress::make(book.state().gateway, kPeer);
  ASSERT_TRUE(book.recordPresented(device, 1'765'000'000'000, "D", "H.264"));
  // Same gateway and own code, another peer code. Removing the last row of the first device must
  // reach only that device's key.
  f.save("other", "987654321");
  ASSERT_TRUE(book.removeRecent(device));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.stored("987654321"), "other");
}

TEST(PeerPasswordActions, NoTicketForACodeWithoutAKey) {
  Fixture f;
  EXPECT_FALSE(f.prepare(testing::RegisteredModel::kOwnCode));
  EXPECT_EQ(f.model->registration().state().error, "상대 장치의 올바른 접속번호를 확인하세요.");
  // The peer code is valid this time, but the book's gateway no longer matches the registration,
  // so there is again no key and the same message is shown.
  f.model->savedDevices().setGateway({"other.test", 17984});
  EXPECT_FALSE(f.prepare());
  EXPECT_EQ(f.model->registration().state().error, "상대 장치의 올바른 접속번호를 확인하세요.");
}

}  // namespace
}  // namespace velmora
