#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Devices/MainThreadTimer.hpp"
#include "KeloMacCore/Devices/PeerPasswordStore.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

class KeychainWorker;
class MainQueue;

// The viewer session a typed password was armed for.
struct PeerPasswordSession {
  PeerPasswordAddress address;
  std::uint64_t generation = 0;
  std::uint32_t sessionID = 0;  // never 0

  friend bool operator==(const PeerPasswordSession&, const PeerPasswordSession&) = default;
};

// Why a saved password was not read.
enum class PeerCredentialFailure { missing, invalid, unavailable };
std::string_view credentialFailureMessage(PeerCredentialFailure failure);

// The main thread's owner of every use of saved peer passwords. A typed password is armed when
// its connection starts and written only once that very session presented its first frame, within
// `lifetime`; anything else drops it unsaved. At most one store call runs at a time, on the
// keychain worker; its result is used only within `operationLifetime`, while its lease holds and
// its requester is current. A late result of a change is reported as uncertain, never retried.
// Every outcome is shown in `message`. Observers hear of each change through `onChange`; one that
// calls back in while a step is under way is refused. Main thread only.
class PeerPasswordCoordinator {
 public:
  static constexpr std::chrono::seconds defaultLifetime{60};
  static constexpr std::chrono::seconds defaultOperationLifetime{10};

  struct Dependencies {
    std::shared_ptr<PeerPasswordStore> store;
    KeychainWorker& worker;
    MainQueue& main;                         // must outlive the worker
    const Clock& clock;                      // must outlive the worker
    std::unique_ptr<MainThreadTimer> expiry;  // runs on `clock`'s time
    // 1 ns to 60 s, and 1 ns to 10 s: anything else is a programming error and stops the process.
    Clock::Duration lifetime = defaultLifetime;
    Clock::Duration operationLifetime = defaultOperationLifetime;
  };

  struct State {
    bool busy = false;         // a store call holds the lease
    bool savePending = false;  // a candidate waits for its first frame
    std::string message;

    friend bool operator==(const State&, const State&) = default;
  };

  using OwnerIsCurrent = std::function<bool()>;
  using ReadCompletion = std::move_only_function<void(std::expected<SecretBytes, PeerCredentialFailure>)>;

  explicit PeerPasswordCoordinator(Dependencies dependencies);
  ~PeerPasswordCoordinator();
  PeerPasswordCoordinator(const PeerPasswordCoordinator&) = delete;
  PeerPasswordCoordinator& operator=(const PeerPasswordCoordinator&) = delete;

  const State& state() const { return state_; }
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // Makes `password` the candidate of `context`, replacing any earlier one. False when a store
  // call runs, the password is not 1 to 1,024 UTF-8 bytes, or an observer intervened.
  bool arm(std::string_view password, const PeerPasswordSession& context);
  // The first frame of `session` was presented: writes the candidate when it belongs to exactly
  // that session and its owner is still current. True when the write started.
  bool presented(const PeerPasswordSession& session, const OwnerIsCurrent& ownerIsCurrent);
  // True when the read started; `completion` then runs at most once on the main thread, and not
  // at all when the result is dropped.
  bool read(const PeerPasswordAddress& address, OwnerIsCurrent ownerIsCurrent, ReadCompletion completion);
  // True when the removal started; its outcome is shown only in `message`.
  bool remove(const PeerPasswordAddress& address, OwnerIsCurrent ownerIsCurrent);
  // Drops the candidate, invalidates a running store call and clears the message.
  void cancel();

  static constexpr std::string_view armedText = "연결 화면이 실제로 표시된 뒤 비밀번호를 저장합니다.";
  static constexpr std::string_view expiredText =
      "비밀번호 저장 대기 시간이 지났습니다. 이번 연결의 비밀번호는 저장하지 않았습니다.";
  static constexpr std::string_view workingText = "비밀번호 저장소 작업 중";
  static constexpr std::string_view savedText = "연결 비밀번호를 이 기기에 저장했습니다.";
  // A save the store refused: what the user lost first, then why.
  static constexpr std::string_view notKeptText =
      "이번 연결의 비밀번호는 저장하지 않았습니다. 비밀번호 저장소에 접근할 수 없습니다. 로그인 키링이 실행 중이고 "
      "잠금이 해제되어 있는지 확인하세요.";
  static constexpr std::string_view removedText = "이 상대 장치의 저장 비밀번호를 삭제했습니다.";
  static constexpr std::string_view tooLateText =
      "비밀번호 작업의 결과 사용 기한이 지났습니다. 이미 시작된 변경의 완료 여부는 불확실하며 자동 재시도하지 "
      "않습니다.";

 private:
  struct Lease;
  struct Candidate {
    std::uint64_t id = 0;
    PeerPasswordSession context;
    SecretBytes data;
    Clock::TimePoint deadline;
  };
  enum class Operation { write, read, remove };
  // What a store call gave: a value only for a read that found one. `late` when the keychain
  // worker gave up waiting for it.
  struct Outcome {
    std::expected<std::optional<SecretBytes>, PeerPasswordError> result;
    bool late = false;
  };
  using Finish = std::move_only_function<void(Outcome)>;

  bool perform(Operation operation, const PeerPasswordAddress& address, SecretBytes data,
               OwnerIsCurrent ownerIsCurrent, Finish completion);
  void finish(const std::shared_ptr<Lease>& lease, std::uint64_t token, const OwnerIsCurrent& ownerIsCurrent,
              Finish& completion, Outcome outcome);
  void expire(std::uint64_t candidateID);
  void clearCandidate();
  void clearMessage();
  void setMessage(std::string_view text);
  void setBusy(bool busy);
  void setSavePending(bool pending);
  void changed();

  std::shared_ptr<PeerPasswordStore> store_;
  KeychainWorker& worker_;
  MainQueue& main_;
  const Clock& clock_;
  std::unique_ptr<MainThreadTimer> expiry_;
  Clock::Duration lifetime_;
  Clock::Duration operationLifetime_;

  State state_;
  std::function<void()> onChange_;
  std::uint64_t revision_ = 0;
  std::uint64_t nextCandidateID_ = 0;
  std::shared_ptr<Lease> active_;
  bool mutating_ = false;
  bool cancelling_ = false;
  bool clearing_ = false;
  std::optional<Candidate> candidate_;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace velmora
