// The saved-password controls on their own over the application model: which buttons may act,
// the store's progress row, and the removal confirmation with the ticket it withdraws.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleModels/QtMainQueue.hpp"
#include "KeloAppleUI/PeerPasswordControls.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "Support/Gate.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora {
namespace {

constexpr const char* kPeer = "123456789";

// Memory whose next call can be held at a gate, so the store stays busy while the test looks.
class HeldStore final : public PeerPasswordStore {
 public:
  // Must be set before the call it should hold. It works once: the next read, write or remove
  // takes the gate, and later calls pass freely.
  void holdNextCall(std::shared_ptr<test::Gate> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  std::expected<std::optional<SecretBytes>, PeerPasswordError> read(const PeerPasswordAddress& at) override {
    enter();
    return inner_.read(at);
  }
  std::expected<void, PeerPasswordError> write(ByteView value, const PeerPasswordAddress& at) override {
    enter();
    return inner_.write(value, at);
  }
  std::expected<void, PeerPasswordError> remove(const PeerPasswordAddress& at) override {
    enter();
    return inner_.remove(at);
  }

 private:
  // The gate is taken out under the lock but waited on after the lock is released. Waiting with
  // the lock held would block every other call to the store, and `holdNextCall` too, until the
  // gate opened.
  void enter() {
    std::shared_ptr<test::Gate> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) gate->wait();
  }
  std::mutex mutex_;
  std::shared_ptr<test::Gate> gate_;
  MemoryPeerPasswordStore inner_;
};

// The coordinator comes last because it is built from the three members above, and so it is also
// the first to be destroyed.
struct Passwords {
  QtMainQueue main;
  KeychainWorker worker;
  std::shared_ptr<HeldStore> store = std::make_shared<HeldStore>();
  std::unique_ptr<PeerPasswordCoordinator> coordinator = makePeerPasswordCoordinator(store, worker, main);
};

// The order of the bases matters: Passwords is built first, so the coordinator exists when
// RegisteredModel takes its pointer, and is destroyed after the model.
struct Fixture : Passwords, testing::RegisteredModel {
  Fixture() : RegisteredModel({.peerPasswords = coordinator.get()}), key(*model->peerPasswords().address(kPeer)) {
    controls = std::make_unique<PeerPasswordControls>(*model, [this] { ++usedStored; });
    controls->resize(420, controls->sizeHint().height());
    controls->show();
    controls->setTarget(QString::fromLatin1(kPeer), false);
  }
  // The controls refer to the model in the base, so they have to go before it does.
  ~Fixture() { controls.reset(); }

  // Taken while registered: the key stays the same when the registration goes.
  void save(const std::string& password) { ASSERT_TRUE(store->write(asBytes(password), key)); }
  // Reads the store directly on the calling thread, so it would itself wait at a gate that is
  // still set. An error and a missing value both count as not saved.
  bool saved() {
    auto value = store->read(key);
    return value && *value;
  }
  bool settle() { return testing::pumpUntil([&] { return !coordinator->state().busy; }); }
  // Qt ignores `click()` on a disabled button, so without the check a test could carry on as
  // though the press had happened. The flush lets the model's posted updates reach the controls.
  void click(QAbstractButton* button) {
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    button->click();
    flush();
  }
  // Returns null while no confirmation is open, or when the dialog has no button of that name.
  QAbstractButton* confirmationButton(const char* name) {
    return controls->confirmation() ? controls->confirmation()->findChild<QAbstractButton*>(QString::fromLatin1(name))
                                    : nullptr;
  }

  PeerPasswordAddress key;
  int usedStored = 0;
  std::unique_ptr<PeerPasswordControls> controls;
};

// Polishing and activating the layout bring the size hint up to date before the height is taken
// from it; otherwise rows just shown or hidden could be cut off or leave a gap. The fill supplies
// the page colour behind the widget.
QImage shot(QWidget& widget, const char* name) {
  widget.ensurePolished();
  if (auto* layout = widget.layout()) layout->activate();
  widget.resize(widget.width(), widget.sizeHint().height());
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Win::appBg);
  widget.render(&image);
  image.save(QString::fromStdString(testing::screenshotPath(name).string()));
  return image;
}

TEST(PeerPasswordControls, ButtonsActOnlyWhileTheModelMayManageSavedPasswords) {
  // The two columns differ on purpose: the remember toggle stays usable with no target, with the
  // user away or without a registration, while the buttons need all three. A shown viewer disables
  // both.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> make;
    bool buttons;
    bool remember;
  };
  const std::vector<Case> cases = {
      {"registered and idle", [](Fixture&) {}, true, true},
      {"empty target", [](Fixture& f) { f.controls->setTarget({}, false); }, false, true},
      {"a viewer is shown",
       [](Fixture& f) {
         f.model->viewer().connectTarget("987654321", false, "", std::nullopt, SessionRouteMode::direct, false);
       },
       false, false},
      {"this user is away",
       [](Fixture& f) { f.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive); }, false,
       true},
      {"not registered", [](Fixture& f) { f.model->registration().disconnect(); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a newly registered model, so one row's disconnect cannot affect the next.
    Fixture f;
    c.make(f);
    f.flush();
    EXPECT_EQ(f.controls->mayManage(), c.buttons);
    EXPECT_EQ(f.controls->useButton()->isEnabled(), c.buttons);
    EXPECT_EQ(f.controls->removeButton()->isEnabled(), c.buttons);
    EXPECT_EQ(f.controls->rememberToggle()->isEnabled(), c.remember);
  }
}

TEST(PeerPasswordControls, TheStoresProgressRowShowsOnlyWhileItWorksAndCancelDropsTheResult) {
  Fixture f;
  f.save("kept");
  EXPECT_TRUE(f.controls->busyRow()->isHidden());
  EXPECT_TRUE(f.controls->statusLabel()->isHidden());
  auto gate = std::make_shared<test::Gate>();
  // Set after `save`, which writes through the same store and would otherwise have used up the
  // gate.
  f.store->holdNextCall(gate);
  bool delivered = false;
  // The read stops at the gate, so the coordinator stays busy for as long as the test needs to
  // look at the row.
  ASSERT_TRUE(f.coordinator->read(f.key, [] { return true; },
                                  [&](auto) { delivered = true; }));
  f.flush();
  EXPECT_FALSE(f.controls->busyRow()->isHidden());
  EXPECT_FALSE(f.controls->busyNote()->isHidden());
  EXPECT_EQ(f.controls->statusLabel()->text(), "비밀번호 저장소 작업 중");
  EXPECT_FALSE(f.controls->useButton()->isEnabled()) << "the store is busy";
  EXPECT_FALSE(f.controls->rememberToggle()->isEnabled());
  shot(*f.controls, "peer-password-controls-busy.png");

  // Cancelled while the read is still held, so its result comes in only after the cancel and has
  // to be thrown away.
  f.click(f.controls->busyRow()->findChild<QPushButton*>(QStringLiteral("peer-password-cancel")));
  // Without this the held call would never return and `settle` would not see the store become
  // idle.
  gate->open();
  ASSERT_TRUE(f.settle());
  f.flush();
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(f.controls->busyRow()->isHidden());
  EXPECT_TRUE(f.controls->statusLabel()->isHidden());
}

TEST(PeerPasswordControls, DeletingAsksFirstNamingTheCodeAndDeletesOnConfirmation) {
  Fixture f;
  f.save("kept");
  // Switched on beforehand so that the check after the deletion can tell whether removing the
  // password touched it.
  f.controls->setRemember(true);
  f.click(f.controls->removeButton());
  ASSERT_NE(f.controls->confirmation(), nullptr);
  EXPECT_EQ(f.controls->confirmation()->informativeText(),
            "접속번호 123456789의 저장 비밀번호를 이 기기에서 삭제할까요? 서버의 비밀번호는 변경하지 않습니다.");
  ASSERT_TRUE(f.controls->removal());
  // Controls and model have to hold the same ticket: it ties the confirmation to the request that
  // opened it.
  EXPECT_EQ(f.model->peerPasswords().pendingRemoval(), f.controls->removal());
  shot(*f.controls->confirmation(), "peer-password-remove-confirmation.png");

  f.click(f.confirmationButton("peer-password-remove-confirm"));
  // The deletion finishes outside the click, so the test waits for the store to go idle, then
  // flushes to let the status text catch up.
  ASSERT_TRUE(f.settle());
  f.flush();
  EXPECT_FALSE(f.saved());
  EXPECT_EQ(f.controls->statusLabel()->text(), "이 상대 장치의 저장 비밀번호를 삭제했습니다.");
  EXPECT_FALSE(f.controls->removal());
  EXPECT_TRUE(f.controls->remember()) << "the host page's flag is not the controls' to change";
  shot(*f.controls, "peer-password-controls-removed.png");

  // Cancelled: the ticket is withdrawn, nothing deleted.
  f.save("again");
  f.click(f.controls->removeButton());
  ASSERT_NE(f.controls->confirmation(), nullptr);
  f.click(f.confirmationButton("peer-password-remove-cancel"));
  EXPECT_FALSE(f.model->peerPasswords().pendingRemoval());
  EXPECT_TRUE(f.saved());
}

TEST(PeerPasswordControls, AnotherTargetModeOrRegistrationWithdrawsTheOpenConfirmation) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
  };
  // Each change makes the question on screen out of date: it named one code under one
  // registration. Alias mode keeps the same text but reads it as something other than a code.
  const std::vector<Case> cases = {
      {"another target", [](Fixture& f) { f.controls->setTarget(QStringLiteral("987654321"), false); }},
      {"alias mode", [](Fixture& f) { f.controls->setTarget(QString::fromLatin1(kPeer), true); }},
      {"a new registration",
       [](Fixture& f) {
         f.model->registration().disconnect();
         f.flush();
       }},
      {"the view leaves the screen", [](Fixture& f) { f.controls->hide(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.save("kept");
    f.click(f.controls->removeButton());
    ASSERT_NE(f.controls->confirmation(), nullptr);
    c.change(f);
    f.flush();
    EXPECT_EQ(f.controls->confirmation(), nullptr);
    EXPECT_FALSE(f.controls->removal());
    // Closing the dialog alone is not enough. The model's ticket must go as well, or the removal
    // would still be pending with nobody left to answer it.
    EXPECT_FALSE(f.model->peerPasswords().pendingRemoval());
    EXPECT_TRUE(f.saved());
  }
}

TEST(PeerPasswordControls, UseStoredIsTheHostPagesAction) {
  Fixture f;
  f.click(f.controls->useButton());
  // The button only runs the callback given to the controls; nothing has been saved in this test,
  // and it still counts one use.
  EXPECT_EQ(f.usedStored, 1);
  shot(*f.controls, "peer-password-controls.png");
}

}  // namespace
}  // namespace velmora
