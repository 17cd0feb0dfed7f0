#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// The file client's gate: which permission scope file work belongs to, how many user commands and
// received messages may wait for the client's queue, and whether the user asked to cancel. Every
// operation takes the one lock; nothing here runs file work or talks to the peer.
class PSCFileAdmission {
 public:
  static constexpr std::int64_t commandCountLimit = 16;
  static constexpr std::int64_t commandByteLimit = 65536;
  static constexpr std::int64_t incomingCountLimit = 128;
  static constexpr std::int64_t incomingByteLimit = 2097152;
  static constexpr std::int64_t commandBaseCost = 64;

  struct Scope {
    // Only has to differ from every earlier scope of this gate, so it is made from a counter:
    // renewing a scope can never fail for want of random bytes.
    UUID id;
    std::uint32_t epoch = 0;
    bool allowed = false;
    bool operator==(const Scope&) const = default;
  };

  struct Notice {
    Scope scope;
    PSCDataError error = PSCDataError::stale;
    bool fatal = false;
    bool operator==(const Notice&) const = default;
  };

  struct Admitted {
    std::shared_ptr<OutboundQueueBudget::Ticket> ticket;  // null: refused
    Scope scope;
    bool scheduleNotice = false;  // the caller queues the notice delivery
  };

  PSCFileAdmission();

  // True when the caller must queue the permission handling.
  bool permission(std::uint32_t epoch, bool allowed, bool force);
  bool current(const Scope& scope, bool requireAllowed) const;
  bool allows(std::uint32_t epoch, std::optional<UUID> scopeID) const;
  Admitted command(const std::vector<std::string>& metadata);
  Admitted receive(std::int64_t bytes, std::uint32_t epoch);
  void invalidateWork(std::optional<UUID> scopeID, bool block);
  // True when the caller must queue the cancellation.
  bool cancel();
  bool cancellationPending(std::optional<UUID> scopeID) const;

  // Hand-overs taken by the client's queued handlers.
  Scope takePermission();
  std::optional<Notice> takeNotice();
  std::optional<Scope> takeCancel();

  Scope scope() const;
  bool blocked() const;
  // Estimated cost of a command: 64 plus the UTF-8 bytes of its strings, 65,537 when over the limit.
  static std::int64_t commandCost(const std::vector<std::string>& metadata);

 private:
  bool signal(PSCDataError error, bool fatal);  // lock held
  UUID nextScopeID();                           // lock held
  void renew();                                 // lock held

  mutable std::mutex lock_;
  std::shared_ptr<OutboundQueueBudget> commands_;
  std::shared_ptr<OutboundQueueBudget> incoming_;
  std::uint64_t nextScope_ = 1;
  Scope scope_;
  bool blocked_ = false;
  bool permissionPending_ = false;
  bool cancelPending_ = false;
  bool noticePending_ = false;
  std::optional<Scope> cancelScope_;
  std::optional<Notice> notice_;
};

}  // namespace velmora
