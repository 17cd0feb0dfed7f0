/*
 * Runs every operation on the device book against the stored document: reload() replaces the
 * cached book, while change() reads, mutates a copy, encodes it and writes it back. Both hold
 * working_ for their whole run and compare epoch_ before touching the cached book, so a result
 * outdated by invalidate() is not cached. A failed read or write clears available_, which blocks
 * change() until a reload succeeds.
 */
#include "KeloMacCore/Devices/SavedDevicesStore.hpp"

#include "KeloMacCore/Devices/SavedDevicesPersistence.hpp"

namespace velmora {

std::string_view message(SavedDevicesNotice notice) noexcept {
  switch (notice) {
    case SavedDevicesNotice::none: return "";
    case SavedDevicesNotice::readFailed:
      return "장치 목록을 읽지 못했습니다. 기존 저장 내용은 덮어쓰지 않았습니다. 다시 불러오세요.";
    case SavedDevicesNotice::latestReadFailed:
      return "최신 장치 목록을 읽지 못했습니다. 기존 저장 내용은 덮어쓰지 않았습니다. 다시 불러오세요.";
    case SavedDevicesNotice::limit: return "저장 한도는 장치200개입니다. 사용하지 않는 장치를 삭제하세요.";
    case SavedDevicesNotice::invalidChange:
      return "최신 장치 목록과 표시 이름을 확인하세요. 이름은48자 이내이며 제어 문자를 사용할 수 없습니다.";
    case SavedDevicesNotice::writeUnconfirmed:
      return "장치 목록의 저장 결과를 확인하지 못했습니다. 다시 불러온 뒤 확인하세요.";
  }
  return "";
}

namespace {

SavedDevicesBook::Result<SavedDevicesBook> readBook(SavedDevicesPersistence& persistence) {
  auto bytes = persistence.read();
  if (!bytes) return std::unexpected(bytes.error());
  // Nothing stored yet counts as an empty book, not as a failure.
  if (!*bytes) return SavedDevicesBook{};
  return SavedDevicesBook::decode(**bytes);
}

// Clears the flag however the cycle ends.
struct WorkingScope {
  bool& flag;
  explicit WorkingScope(bool& f) : flag(f) { flag = true; }
  ~WorkingScope() { flag = false; }
};

}  // namespace

SavedDevicesStore::SavedDevicesStore(SavedDevicesPersistence& persistence) : persistence_(persistence) {}

void SavedDevicesStore::notify() {
  if (onChange_) onChange_();
}

void SavedDevicesStore::clearNotice() {
  // While the store is unavailable the notice stays, since it tells the user to reload.
  if (available_) notice_ = SavedDevicesNotice::none;
}

void SavedDevicesStore::reload() {
  if (working_) return;
  WorkingScope working(working_);
  // Taking a new number lets the check below detect an invalidate() during the read; the result is
  // then dropped without a notification.
  auto epoch = ++epoch_;
  auto book = readBook(persistence_);
  if (epoch != epoch_) return;
  if (book) {
    book_ = std::move(*book);
    available_ = true;
    notice_ = SavedDevicesNotice::none;
  } else {
    available_ = false;
    notice_ = SavedDevicesNotice::readFailed;
  }
  notify();
}

bool SavedDevicesStore::change(const Mutation& mutation) {
  if (!available_ || working_) return false;
  WorkingScope working(working_);
  auto epoch = epoch_;
  auto latest = readBook(persistence_);
  if (!latest) {
    if (epoch == epoch_) {
      available_ = false;
      notice_ = SavedDevicesNotice::latestReadFailed;
      notify();
    }
    return false;
  }
  if (epoch != epoch_) return false;
  // The cache takes the fresh book even when the mutation is refused below; the changed copy stays
  // separate until its write is confirmed.
  book_ = *latest;
  auto changed = std::move(*latest);
  auto applied = mutation(changed);
  SavedDevicesBook::Result<std::string> bytes = std::unexpected(SavedDevicesError::invalidEntry);
  if (applied)
    bytes = changed.encoded();
  else
    bytes = std::unexpected(applied.error());
  if (!bytes) {
    notice_ = bytes.error() == SavedDevicesError::limit ? SavedDevicesNotice::limit : SavedDevicesNotice::invalidChange;
    notify();
    return false;
  }
  // Last point to stop before the document is written: the mutation itself may have called
  // invalidate().
  if (epoch != epoch_) return false;
  if (!persistence_.write(*bytes)) {
    if (epoch == epoch_) {
      available_ = false;
      notice_ = SavedDevicesNotice::writeUnconfirmed;
      notify();
    }
    return false;
  }
  if (epoch == epoch_) {
    book_ = std::move(changed);
    notice_ = SavedDevicesNotice::none;
    notify();
  }
  return true;
}

}  // namespace velmora
