/*
 * Runs MacKeychainExecution against a scripted user-interaction setting passed in as a get/set
 * pair. A guarded call reads the setting, switches it off, reads it again, runs the body, then
 * puts the old value back and checks it; the fake can fail at these steps. The tests look at what
 * the caller receives, whether the body ran, and which setting is left behind. A restore that
 * fails marks the guard for good, so later calls are refused. The last test uses the shared guard
 * and the system setting instead of a fake.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "Support/Gate.hpp"

namespace velmora {
namespace {

constexpr KeychainStatus kLocked = keychain_status::interactionNotAllowed;

// The user-interaction setting with scripted failures.
struct FakeSetting {
  bool allowed = true;
  KeychainStatus firstGetStatus = 0;
  KeychainStatus secondGetStatus = 0;
  KeychainStatus switchOffStatus = 0;
  KeychainStatus restoreStatus = 0;
  bool ignoresSwitchOff = false;
  int gets = 0;
  int sets = 0;

  // The lambdas capture this, so the fake must outlive the guard built from it and must not be
  // moved or copied in between.
  MacKeychainExecution::InteractionAPI api() {
    return {
        .get =
            [this] {
              ++gets;
              // The call count picks the status: get 1 is the read before switching, get 2 the
              // check after it, and later gets succeed. The counters are not reset, so the script
              // fits only the first guarded call on a fake.
              KeychainStatus status = gets == 1 ? firstGetStatus : gets == 2 ? secondGetStatus : 0;
              return std::pair<KeychainStatus, bool>{status, allowed};
            },
        .set =
            [this](bool value) {
              ++sets;
              KeychainStatus status = sets == 1 ? switchOffStatus : restoreStatus;
              // A failed set leaves the setting alone. With ignoresSwitchOff, set(false) reports 0
              // yet changes nothing, so only the read that follows can reveal it; set(true) still
              // takes effect.
              if (status == 0 && !(ignoresSwitchOff && !value)) allowed = value;
              return status;
            },
    };
  }
};

using Result = std::expected<int, MacKeychainExecutionError>;

TEST(MacKeychainExecution, RunsBodyWithInteractionOffAndRestoresEitherSetting) {
  // The false round shows that the guard puts back the value it found and does not simply switch
  // interaction on.
  for (bool before : {true, false}) {
    FakeSetting setting{.allowed = before};
    MacKeychainExecution guard(setting.api());
    // Starts as true so that a body that never ran fails the check below.
    bool seenDuringBody = true;
    Result result = guard.withoutInteraction([&] {
      seenDuringBody = setting.allowed;
      return 7;
    });
    EXPECT_EQ(result, Result(7));
    EXPECT_FALSE(seenDuringBody);
    EXPECT_EQ(setting.allowed, before) << "the setting in force before the call comes back";
    EXPECT_FALSE(guard.restorationFailed());
  }
}

TEST(MacKeychainExecution, RefusalsBeforeTheBodyNeverRunIt) {
  struct Case {
    const char* name;
    FakeSetting setting;
    KeychainStatus expected;
    int expectedSets;  // 0: nothing was changed; 2: switched, then restored
  };
  Case cases[] = {
      {"status read fails", {.firstGetStatus = -61}, -61, 0},
      {"switching off fails", {.switchOffStatus = -34}, -34, 2},
      {"check after switching fails", {.secondGetStatus = -35}, -35, 2},
      {"interaction still allowed", {.ignoresSwitchOff = true}, kLocked, 2},
  };
  // Taken by reference because the guard's callbacks update the counters inside this very element,
  // and they are read back after the call.
  for (Case& c : cases) {
    MacKeychainExecution guard(c.setting.api());
    bool ran = false;
    Result result = guard.withoutInteraction([&] {
      ran = true;
      return 1;
    });
    EXPECT_EQ(result, std::unexpected(MacKeychainExecutionError{c.expected})) << c.name;
    EXPECT_FALSE(ran) << c.name;
    // The failed switch-off also ends at 2: set 1 returns -34, and the guard still makes set 2 to
    // restore.
    EXPECT_EQ(c.setting.sets, c.expectedSets) << c.name;
    EXPECT_TRUE(c.setting.allowed) << c.name << ": the previous setting is restored";
    EXPECT_FALSE(guard.restorationFailed()) << c.name;
  }
}

TEST(MacKeychainExecution, FailedRestoreDiscardsResultAndPoisonsEveryLaterCall) {
  FakeSetting setting{.restoreStatus = -909};
  MacKeychainExecution guard(setting.api());
  Result result = guard.withoutInteraction([] { return 1; });
  // The body did run and return 1, but the restore status takes the place of its value.
  EXPECT_EQ(result, std::unexpected(MacKeychainExecutionError{-909}));
  EXPECT_TRUE(guard.restorationFailed());

  int runs = 0;
  // Later calls get kLocked, not the earlier -909, and runs staying at 0 shows that neither entry
  // point started its body.
  EXPECT_EQ(guard.withoutInteraction([&] { return ++runs; }), std::unexpected(MacKeychainExecutionError{kLocked}));
  EXPECT_EQ(guard.withLock([&] { return ++runs; }), std::unexpected(MacKeychainExecutionError{kLocked}));
  EXPECT_EQ(runs, 0);
}

TEST(MacKeychainExecution, RestoreThatReadsBackAnotherSettingPoisons) {
  bool allowed = true;
  // Every set reports 0 here, so the status alone looks like success. Only reading the setting
  // again after the restore finds false where true was expected.
  MacKeychainExecution stuck({.get = [&] { return std::pair<KeychainStatus, bool>{0, allowed}; },
                              .set =
                                  [&](bool value) {
                                    if (!value) allowed = false;  // switches off, never back on
                                    return 0;
                                  }});
  EXPECT_EQ(stuck.withoutInteraction([] { return 1; }), std::unexpected(MacKeychainExecutionError{kLocked}));
  EXPECT_TRUE(stuck.restorationFailed());
}

TEST(MacKeychainExecution, BodyErrorsPassThroughUnchangedAfterRestore) {
  FakeSetting setting;
  MacKeychainExecution guard(setting.api());
  enum class BodyError { failed };
  // The body's own expected becomes the value of the outer one, so a guard error and a body error
  // stay distinguishable.
  auto nested = guard.withoutInteraction([]() -> std::expected<int, BodyError> { return std::unexpected(BodyError::failed); });
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, std::unexpected(BodyError::failed));
  EXPECT_TRUE(setting.allowed);

  // An exception leaves through the guard with its type kept, and the setting is restored on that
  // path too.
  EXPECT_THROW(guard.withoutInteraction([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
  EXPECT_TRUE(setting.allowed);
  EXPECT_EQ(guard.withoutInteraction([] { return 2; }), Result(2)) << "the lock was released";
}

TEST(MacKeychainExecution, SecondConcurrentCallerFailsAtOnceWithoutRunning) {
  FakeSetting setting;
  MacKeychainExecution guard(setting.api());
  test::Gate gate;
  std::thread first([&] {
    guard.withoutInteraction([&] {
      gate.wait();
      return 0;
    });
  });
  const bool held = gate.waitUntilBlocked();
  // This must not be an ASSERT: returning early would destroy a joinable std::thread, which ends
  // the whole process.
  EXPECT_TRUE(held);

  bool ran = false;
  // The competing calls are made only while the first body is known to be parked at the gate;
  // otherwise they could rightly run and set ran.
  if (held) {
    EXPECT_EQ(guard.withoutInteraction([&] { return ran = true, 1; }),
              std::unexpected(MacKeychainExecutionError{kLocked}));
    EXPECT_EQ(guard.withLock([&] { return ran = true, 1; }), std::unexpected(MacKeychainExecutionError{kLocked}));
  }
  EXPECT_FALSE(ran);

  // The gate has to open before the join, since the first thread is still waiting inside its body.
  gate.open();
  first.join();
  EXPECT_EQ(guard.withLock([] { return 3; }), Result(3));
  EXPECT_FALSE(guard.restorationFailed());
}

TEST(MacKeychainExecution, SharedGuardUsesTheLayersSettingWhichStaysOff) {
  MacKeychainExecution::InteractionAPI system = MacKeychainExecution::InteractionAPI::system();
  // The system setting is already off before the guarded call, so restoring it means leaving it at
  // false.
  EXPECT_EQ(system.get(), (std::pair<KeychainStatus, bool>{0, false}));
  EXPECT_EQ(MacKeychainExecution::shared().withoutInteraction([] { return 5; }), Result(5));
  EXPECT_EQ(system.get(), (std::pair<KeychainStatus, bool>{0, false}));
}

}  // namespace
}  // namespace velmora
