#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "KeloMacCore/Devices/SavedDevicesBook.hpp"

namespace velmora {

class SavedDevicesPersistence;

// The outcome of the last reload or change, for the user.
enum class SavedDevicesNotice {
  none,
  readFailed,        // reload could not read the stored book
  latestReadFailed,  // a change could not read the stored book
  limit,             // the change would exceed the book's limits
  invalidChange,     // the change was refused by the book's rules
  writeUnconfirmed,  // the stored book could not be confirmed after writing
};

// The Korean text of a notice (empty for none).
std::string_view message(SavedDevicesNotice notice) noexcept;

// The read-change-write cycle of the device book on one stored document, for the observable
// model. A change always applies to the freshly read stored book, never to the cached copy. A
// document that cannot be read makes the store unavailable and is never overwritten; only
// reload() leaves that state. Main thread only; a reload or change started from inside the change
// callback (or from the storage) returns at once instead of nesting.
class SavedDevicesStore {
 public:
  using Mutation = std::function<SavedDevicesBook::Result<void>(SavedDevicesBook&)>;

  explicit SavedDevicesStore(SavedDevicesPersistence& persistence);

  // Called once after every change of the observed values.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  bool available() const { return available_; }
  bool working() const { return working_; }
  const SavedDevicesBook& book() const { return book_; }
  SavedDevicesNotice notice() const { return notice_; }

  // A new scope or own code: a cycle under way no longer applies its result to the cache.
  void invalidate() { ++epoch_; }
  // The notice goes away (the model's scope changed while the book is readable).
  void clearNotice();

  void reload();
  // True when the stored book was changed and the write confirmed by reading it back. That stays
  // true when the change callback itself starts a new scope: the stored book did change.
  bool change(const Mutation& mutation);

 private:
  void notify();

  SavedDevicesPersistence& persistence_;
  std::function<void()> onChange_;
  SavedDevicesBook book_;
  SavedDevicesNotice notice_ = SavedDevicesNotice::none;
  bool available_ = false;
  bool working_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace velmora
