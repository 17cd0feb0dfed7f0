#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// The viewer's memory of one commit attempt: where the staged item is, which name it would take
// and how far the commit got, so that an interrupted commit can be shown to the user. In memory
// only.
struct PSCFileTreeFinalization {
  enum class Status { incomplete, submitted, confirmed, cancelled, permissionChanged, stopped, failed };
  enum class Location { remote, local };

  UUID id;
  std::uint32_t sessionID = 0;
  UUID ownerScopeID;
  std::string stagePath;
  std::string finalPath;
  int verifiedFiles = 0;
  int directories = 0;
  Location location = Location::remote;
  Status status = Status::incomplete;

  // The outcome is for the user to check: never requested, or interrupted while submitted.
  bool isUnconfirmed() const { return status != Status::submitted && status != Status::confirmed; }

  static std::string_view raw(Status status);
  static std::optional<Status> statusNamed(std::string_view raw);

  bool operator==(const PSCFileTreeFinalization&) const = default;
};

// The record of the current attempt of one file client, shared with the session engine's stop
// paths and with snapshot readers. Every operation holds the lock for its whole run; the checks it
// calls under the lock may take the admission gate's lock, never the other way round.
class PSCFileTreeFinalizationStore {
 public:
  using Record = PSCFileTreeFinalization;
  using Status = PSCFileTreeFinalization::Status;

  // A new owner takes over: the record goes when `clear` or when the previous owner ended.
  void beginOwner(bool clear);
  // The owner ended: a submitted record becomes stopped. Returns the record after the change.
  std::optional<Record> endOwner();
  // Only a submitted record takes `status`; returns the record, changed or not.
  std::optional<Record> interrupt(Status status);
  // Submitted → confirmed for this attempt while `ownerCurrent` holds (asked under the lock);
  // anything else is `stale` and changes nothing.
  std::expected<Record, PSCDataError> confirm(const UUID& id, const std::function<bool()>& ownerCurrent);
  // Progress of the file client: only incomplete or submitted records, and only while
  // `workAllowed` (asked under the lock) holds, else `denied`.
  std::expected<void, PSCDataError> write(Record record, const std::function<bool()>& workAllowed);
  std::optional<Record> value() const;

 private:
  mutable std::mutex lock_;
  std::optional<Record> value_;
  bool ownerEnded_ = false;
};

}  // namespace velmora
