/*
 * Runs one alias change at a time against the bound gateway and keeps a local trace of how it
 * ended. submit() checks the input, stores the change as uncertain and hands it to send_; the
 * completion comes back through postToMain to finish(), which stores a confirmed result and
 * publishes it. epoch_ counts bindings and request_ names the outstanding change, so current() can
 * drop a result from an earlier binding or an already settled change. Observers of changed() can
 * call back into the model, which is why epoch and request are checked again between steps.
 */
#include "KeloAppleModels/AliasManagementModel.hpp"

#include <QPointer>

#include <utility>

#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"

namespace velmora {

namespace {

// Largest time, inclusive, that saveHistory() puts in a record. The smallest is 1, so a clock
// reading 0 or less is refused too.
constexpr std::int64_t kLatestMillis = 253402300799999;

const QString kReadFailed = QStringLiteral("기존 확인 기록을 읽지 못했습니다. 덮어쓰지 않았습니다. 다시 읽어 주세요.");
const QString kSaveFailed = QStringLiteral("서버 동작과 별개로 로컬 확인 기록 저장에 실패했습니다. 다시 읽어 주세요.");
const QString kForgetFailed = QStringLiteral("기록 저장 결과를 확인하지 못했습니다. 다시 읽은 뒤 확인하세요.");
const QString kForgotten = QStringLiteral("로컬 확인 기록만 지웠습니다. 서버 별칭은 변경하지 않았습니다.");
const QString kStopped = QStringLiteral("대기를 중단했습니다. 이미 제출된 변경은 취소됐다고 보장할 수 없습니다. 서버에 다시 "
                                        "연결해 확인하세요.");
const QString kNotSent = QStringLiteral("변경 요청을 보내지 않았습니다. 서버 연결을 확인한 뒤 다시 시도하세요.");

QString text(KeloAliasError error) { return QString::fromUtf8(message(error)); }

// Failures after which the gateway may or may not have made the change.
bool leavesOutcomeOpen(KeloAliasError error) {
  // The default covers refusals such as invalidAlias: finish() then leaves uncertain_ alone, and
  // another change may be submitted on the same binding.
  switch (error) {
    case KeloAliasError::timeout:
    case KeloAliasError::cancelled:
    case KeloAliasError::unavailable:
    case KeloAliasError::invalidReply:
    case KeloAliasError::uncertain:
      return true;
    default:
      return false;
  }
}

// Wipes the caller's password on every way out of submit().
struct WipeOnExit {
  // Refers to submit()'s own by-value parameter. The guard is a local, so it is destroyed, and
  // wipes, while the string still exists.
  std::string& secret;
  ~WipeOnExit() { wipeSecret(secret); }
};

}  // namespace

AliasManagementModel::AliasManagementModel(std::unique_ptr<SavedDevicesPersistence> historyPersistence,
                                           WallClock wallClock, QObject* parent)
    : QObject(parent), persistence_(std::move(historyPersistence)), wallClock_(std::move(wallClock)) {}

AliasManagementModel::~AliasManagementModel() = default;

// Stays true while a change is in flight; submit() tests busy separately.
bool AliasManagementModel::available() const { return !transitioning_ && !uncertain_ && send_ && allowedNow(); }

QString AliasManagementModel::summary() const {
  // No value means nothing was confirmed on this binding, while an empty string means a confirmed
  // release. The two must not be merged.
  if (!state_.confirmedAlias) return QStringLiteral("등록 상태 미확인");
  if (state_.confirmedAlias->empty()) return QStringLiteral("이번 연결에서 해제 확인");
  return QString::fromStdString(*state_.confirmedAlias);
}

QString AliasManagementModel::historyCaption() const {
  const auto& record = state_.remembered;
  // A confirmation on this binding outranks the stored record, so the caption appears only until
  // one arrives.
  if (state_.confirmedAlias || !record) return {};
  if (record->outcome == OwnAliasRecord::Outcome::uncertain) {
    return QStringLiteral("이전 변경 결과 미확인 · 서버에 다시 확인하세요.");
  }
  // The record keeps the access code it was made under. If code_ is now different or unset, the
  // caption says that it comes from an earlier code.
  const QString prefix = code_ && *code_ == record->code ? QStringLiteral("이전에 확인한 기록")
                                                         : QStringLiteral("이전 접속번호에서 확인한 기록");
  const QString what = record->outcome == OwnAliasRecord::Outcome::set ? QString::fromStdString(record->alias)
                                                                       : QStringLiteral("별칭 해제");
  return prefix + QStringLiteral(": ") + what + QStringLiteral(" · 현재 서버 상태는 미확인입니다.");
}

void AliasManagementModel::bind(std::function<bool()> allowed, Send send, Cancel cancel,
                                std::optional<OwnAliasScope> historyScope, std::optional<std::string> ownCode) {
  rebind(std::move(allowed), std::move(send), std::move(cancel), std::move(historyScope), std::move(ownCode), true);
}

void AliasManagementModel::unbind() { rebind({}, {}, {}, std::nullopt, std::nullopt, false); }

void AliasManagementModel::rebind(std::function<bool()> allowed, Send send, Cancel cancel,
                                  std::optional<OwnAliasScope> scope, std::optional<std::string> ownCode, bool load) {
  // Both are taken before the fields are overwritten: the old cancel function and the old id are
  // needed at the very end, once the new state is in place.
  const auto outstanding = request_;
  auto oldCancel = std::move(cancelWire_);
  // From here on a completion made for the old binding fails current() and is ignored.
  ++epoch_;
  request_.reset();
  uncertain_ = false;
  state_.confirmedAlias.reset();
  state_.busy = false;
  state_.message.clear();
  allowed_ = std::move(allowed);
  send_ = std::move(send);
  cancelWire_ = std::move(cancel);
  ++state_.revision;
  scope_ = std::move(scope);
  code_ = std::move(ownCode);
  state_.remembered.reset();
  state_.historyMessage.clear();
  state_.historyFull = false;
  historyAvailable_ = false;
  if (load) loadHistory(epoch_);
  emit changed();
  // The previous gateway stops waiting for the change it was sent.
  if (outstanding && oldCancel) oldCancel(*outstanding);
}

// A missing document is an empty history, but one that cannot be read or decoded is an error.
// Callers rely on the difference so that they don't replace an unreadable document with an empty
// one. The bool in the error carries no information.
std::expected<OwnAliasHistory, bool> AliasManagementModel::readHistory() const {
  auto stored = persistence_->read();
  if (!stored) return std::unexpected(false);
  if (!*stored) return OwnAliasHistory{};
  auto history = OwnAliasHistory::decode(**stored);
  if (!history) return std::unexpected(false);
  return std::move(*history);
}

void AliasManagementModel::loadHistory(std::uint64_t epoch) {
  if (!scope_) return;
  auto history = readHistory();
  // The result belongs to the binding that asked for it; if that was replaced during the read, the
  // newer binding's fields stay untouched.
  if (epoch_ != epoch) return;
  if (!history) {
    state_.remembered.reset();
    // Closes saveHistory() and forgetRememberedAlias() until a later load succeeds.
    historyAvailable_ = false;
    state_.historyFull = false;
    state_.historyMessage = kReadFailed;
    return;
  }
  const auto* record = history->record(*scope_);
  // Copied, because record points into the local history.
  state_.remembered = record ? std::optional(*record) : std::nullopt;
  historyAvailable_ = true;
  state_.historyFull = !history->canRecord(*scope_);
  state_.historyMessage.clear();
}

bool AliasManagementModel::saveHistory(std::optional<std::string_view> alias, std::uint64_t epoch) {
  if (!historyAvailable_ || !scope_ || !code_) return false;
  auto failed = [&] {
    if (epoch_ != epoch) return;
    historyAvailable_ = false;
    state_.historyMessage = kSaveFailed;
  };
  // Read again rather than kept in memory, so the update applies to the document as it is stored
  // now, with the other gateways' records in it.
  auto history = readHistory();
  if (!history) {
    failed();
    return false;
  }
  // Also guards the uses of scope_ and code_ below, which a rebind may have emptied.
  if (epoch_ != epoch) return false;
  const std::int64_t now = wallClock_();
  if (now < 1 || now > kLatestMillis) {
    failed();
    return false;
  }
  // A full history keeps its gateways: this one's outcome is not recorded, as the form says.
  if (!history->canRecord(*scope_)) {
    state_.historyFull = true;
    return false;
  }
  if (!history->update(*scope_, *code_, alias, now)) {
    failed();
    return false;
  }
  if (epoch_ != epoch) return false;
  auto bytes = history->encoded();
  if (!bytes) {
    failed();
    return false;
  }
  // A failed write may still have changed the document: it counts as written.
  if (!persistence_->write(*bytes)) {
    failed();
    return true;
  }
  // After a rebind the write still stands, but remembered now describes another scope and is left
  // alone.
  if (epoch_ == epoch) {
    const auto* record = history->record(*scope_);
    state_.remembered = record ? std::optional(*record) : std::nullopt;
    state_.historyMessage.clear();
  }
  return true;
}

// Returns false without a message when the model is not ready or already busy; bad input sets a
// message. Once request_ is set, each path ends in a send, in unsent(), or in a cancel or rebind
// that has already settled the request.
bool AliasManagementModel::submit(const QString& alias, std::string password, KeloAliasOperation operation) {
  WipeOnExit wipe{password};
  if (transitioning_ || uncertain_ || !send_ || !allowedNow() || state_.busy) return false;
  const auto trimmed = KeloAliasLookup::alias(alias.toStdString());
  if (!trimmed) {
    state_.message = text(KeloAliasError::invalidAlias);
    emit changed();
    return false;
  }
  if (!KeloAliasPassword::valid(password)) {
    state_.message = text(KeloAliasError::invalidPassword);
    emit changed();
    return false;
  }
  // Drawn before any state changes, so a failure here leaves the form as it was.
  const auto made = UUID::random();
  if (!made) return false;
  const UUID id = *made;
  const auto epoch = epoch_;
  request_ = id;
  state_.busy = true;
  state_.message.clear();
  emit changed();
  bool recorded = false;
  // The changed() just emitted may have led an observer to cancel or rebind.
  if (current(epoch, id) && allowedNow()) {
    // Recorded as uncertain before it goes: a crash while waiting still leaves the trace.
    recorded = saveHistory(std::nullopt, epoch);
    if (current(epoch, id) && allowedNow()) {
      // The completion holds only a weak pointer and tests it after the hop to the main thread, so
      // a late answer may outlive the model.
      send_(*trimmed, password, operation, id, [weak = QPointer<AliasManagementModel>(this), id, epoch](Result result) {
        postToMain([weak, id, epoch, result = std::move(result)] {
          if (auto* self = weak.data()) self->finish(result, id, epoch);
        });
      });
      emit changed();
      return true;
    }
  }
  // Still current means that only the permission lapsed. Otherwise cancel() or a rebind has
  // already reported the end.
  if (current(epoch, id)) unsent(recorded);
  return false;
}

void AliasManagementModel::finish(const Result& result, UUID id, std::uint64_t epoch) {
  // Also drops a second completion for the same change, since request_ is reset by the first.
  if (!current(epoch, id)) return;
  // Even a successful answer counts as uncertain if it arrives when changes are no longer allowed.
  if (!allowedNow()) return cancel();
  // Only a confirmation is stored. On an error the record stays as submit() wrote it, uncertain.
  if (result) saveHistory(*result, epoch);
  if (!current(epoch, id) || !allowedNow()) {
    if (current(epoch, id)) cancel();
    return;
  }
  request_.reset();
  transitioning_ = true;
  if (result) {
    state_.confirmedAlias = *result;
    state_.message = result->empty() ? QStringLiteral("서버가 별칭 해제를 확인했습니다.")
                                     : QStringLiteral("서버가 별칭 등록을 확인했습니다.");
  } else {
    if (leavesOutcomeOpen(result.error())) {
      uncertain_ = true;
      state_.confirmedAlias.reset();
    }
    state_.message = text(result.error());
  }
  state_.busy = false;
  ++state_.revision;
  transitioning_ = false;
  // Announced once settled: observers run at once and read available().
  emit changed();
}

void AliasManagementModel::cancel() {
  if (!request_) return;
  const UUID id = *request_;
  // Reset before cancelWire_ runs, so an answer provoked by the cancellation no longer matches and
  // cannot settle the change a second time.
  request_.reset();
  uncertain_ = true;
  // Keeps available() false and makes submit() refuse if cancelWire_ calls back into the model.
  transitioning_ = true;
  state_.confirmedAlias.reset();
  state_.busy = false;
  state_.message = kStopped;
  ++state_.revision;
  if (cancelWire_) cancelWire_(id);
  transitioning_ = false;
  emit changed();
}

// With recorded false nothing was written, so uncertain_ stays clear and the user may try again on
// this binding.
void AliasManagementModel::unsent(bool recorded) {
  request_.reset();
  transitioning_ = true;
  // The stored trace already says the outcome is open: the form agrees with it until the next
  // binding asks the server again.
  if (recorded) {
    uncertain_ = true;
    state_.confirmedAlias.reset();
  }
  state_.busy = false;
  state_.message = kNotSent;
  ++state_.revision;
  transitioning_ = false;
  emit changed();
}

// Also the way back after a failed read or save: a successful load sets historyAvailable_ again.
void AliasManagementModel::reloadRememberedAlias() {
  if (state_.busy) return;
  loadHistory(epoch_);
  emit changed();
}

void AliasManagementModel::forgetRememberedAlias() {
  if (state_.busy || !historyAvailable_ || !scope_) return;
  const auto epoch = epoch_;
  auto failed = [&] {
    if (epoch_ != epoch) return;
    historyAvailable_ = false;
    state_.historyMessage = kForgetFailed;
    emit changed();
  };
  auto history = readHistory();
  if (!history) return failed();
  if (epoch_ != epoch) return;
  // Removes this scope's record alone. uncertain_ is not touched, so forgetting does not unblock
  // further changes.
  history->forget(*scope_);
  auto bytes = history->encoded();
  if (!bytes || !persistence_->write(*bytes)) return failed();
  if (epoch_ != epoch) return;
  state_.remembered.reset();
  state_.historyFull = !history->canRecord(*scope_);
  state_.historyMessage = kForgotten;
  emit changed();
}

}  // namespace velmora
