/*
 * Declares the exchange that passes copied files between a viewer session and its peer, with the
 * tokens and snapshots it hands out. Offers, targets and queries each carry a lease, and leases
 * chain through their parents, so one invalidation higher up withdraws what hangs below it.
 * Readiness, permission and peer messages enter through the set and receive methods, and results
 * leave as PSCFileClipboardState values through OnState. A caller then passes an offer or target
 * from a snapshot to authorize and gets a lease back.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

// A validity token; valid while it and every ancestor are. Invalidation is final.
class PSCFileClipboardLease {
 public:
  // Without a parent the lease is the root of its chain. The session number is stored as given and
  // is not compared with the parent's.
  explicit PSCFileClipboardLease(std::uint32_t sessionID, std::shared_ptr<PSCFileClipboardLease> parent = {})
      : sessionID_(sessionID), parent_(std::move(parent)) {}

  std::uint32_t sessionID() const { return sessionID_; }
  bool isValid() const;
  void invalidate();

 private:
  const std::uint32_t sessionID_;
  // A child owns its parent and never the reverse. The parent therefore lives as long as a child
  // may consult it, and since it must exist first, no ownership cycle can form.
  const std::shared_ptr<PSCFileClipboardLease> parent_;
  mutable std::mutex lock_;
  bool valid_ = true;
};

// The peer's offer of copied files and folders; authorizes one download.
class PSCFileClipboardOffer {
 public:
  PSCFileClipboardOffer(UUID id, PSCClipboardFileWire::Intent intent, std::shared_ptr<PSCFileClipboardLease> lease)
      : id_(id), intent_(std::move(intent)), lease_(std::move(lease)) {}
  UUID id() const { return id_; }
  const PSCClipboardFileWire::Intent& intent() const { return intent_; }
  bool available() const;

 private:
  // The public interface has no way to mark an offer as spent, so the clipboard needs access to
  // used_ and its lock.
  friend class PSCFileClipboard;
  const UUID id_;
  const PSCClipboardFileWire::Intent intent_;
  const std::shared_ptr<PSCFileClipboardLease> lease_;
  mutable std::mutex lock_;
  bool used_ = false;
};

// A paste target the peer granted for a query; authorizes one upload before its deadline.
class PSCFileClipboardTarget {
 public:
  PSCFileClipboardTarget(std::uint64_t id, std::string path, std::shared_ptr<PSCFileClipboardLease> lease,
                         Clock::TimePoint deadline, const Clock& clock)
      : id_(id), path_(std::move(path)), lease_(std::move(lease)), deadline_(deadline), clock_(clock) {}
  std::uint64_t id() const { return id_; }
  const std::string& path() const { return path_; }
  bool available() const;

 private:
  friend class PSCFileClipboard;
  const std::uint64_t id_;
  const std::string path_;
  const std::shared_ptr<PSCFileClipboardLease> lease_;
  const Clock::TimePoint deadline_;
  // Held by reference, so the clock must outlive each target, including one kept through a shared
  // pointer. The deadline has to be a time point of this same clock.
  const Clock& clock_;
  mutable std::mutex lock_;
  bool used_ = false;
};

// Copies of a query share one lease, so invalidating it reaches all of them.
struct PSCFileClipboardQuery {
  std::uint64_t id = 0;
  std::uint32_t sessionID = 0;
  std::shared_ptr<PSCFileClipboardLease> lease;
};

// Copies are shallow: owner, offer and target still point to live objects, so an old snapshot can
// show their later changes.
struct PSCFileClipboardState {
  enum class Phase { unavailable, ready, offered, cleared, querying, targetReady, targetUnavailable, failed, stopped };

  std::uint32_t sessionID = 0;
  std::uint64_t sequence = 0;
  std::shared_ptr<PSCFileClipboardLease> owner;
  std::optional<UUID> context;
  Phase phase = Phase::unavailable;
  std::shared_ptr<PSCFileClipboardOffer> offer;
  std::shared_ptr<PSCFileClipboardTarget> target;
  std::optional<PSCDataError> error;
  std::optional<std::uint64_t> queryID;

  // Asks the live lease, so the answer for a stored snapshot can later turn false. A
  // default-constructed state has no owner and gives false, while failed and cleared do not rule
  // it out.
  bool allowed() const { return owner && owner->isValid() && phase != Phase::unavailable && phase != Phase::stopped; }
};

// With the defaults, twelve ticks fit into the query deadline (3000 / 250 ms) and forty into the
// target deadline. The clock is a raw pointer, so whoever supplies another one keeps ownership of
// it.
struct PSCFileClipboardTiming {
  Clock::Duration queryDeadline = std::chrono::seconds(3);
  Clock::Duration targetDeadline = std::chrono::seconds(10);
  DispatchDuration tick = std::chrono::milliseconds(250);
  const Clock* clock = &SystemClock::shared();
};

// The viewer's file-clipboard exchange of one media session: the peer's offer, paste-target
// queries with their deadlines and single-use authorizations. Thread-safe; every change publishes a
// numbered snapshot after the lock is released.
class PSCFileClipboard : public std::enable_shared_from_this<PSCFileClipboard> {
 public:
  using OnState = std::function<void(const PSCFileClipboardState&)>;

  using Timing = PSCFileClipboardTiming;

  static constexpr std::uint32_t clipboardBit = PSCViewerWire::clipboardPermission;
  static constexpr std::uint32_t filesBit = PSCViewerWire::filesPermission;
  static constexpr int maximumQueries = 4096;

  // Fails only when the secure random source does.
  static std::expected<std::shared_ptr<PSCFileClipboard>, PSCDataError> make(std::uint32_t sessionID,
                                                                            std::optional<UUID> context,
                                                                            OnState onState, Timing timing = {});
  ~PSCFileClipboard();

  void setReady(std::uint32_t sessionID);
  void setPermission(std::uint32_t mask);
  void receiveIntent(ByteView body);
  void receiveTarget(ByteView body);
  void clearRemoteOffer();
  std::expected<PSCFileClipboardQuery, PSCDataError> beginQuery();
  void querySendFailed(const PSCFileClipboardQuery& query);
  void cancelQuery(std::uint64_t id);
  std::expected<std::shared_ptr<PSCFileClipboardLease>, PSCDataError> authorize(
      const std::shared_ptr<PSCFileClipboardTarget>& target);
  std::expected<std::shared_ptr<PSCFileClipboardLease>, PSCDataError> authorize(
      const std::shared_ptr<PSCFileClipboardOffer>& offer);
  void expire();
  void stop();

  // The constructor is public so that std::make_shared can call it, and the tag marks make as the
  // way in. An instance not owned by a shared_ptr would make shared_from_this throw.
  struct Key {};
  PSCFileClipboard(Key, std::uint32_t sessionID, std::optional<UUID> context, OnState onState, Timing timing,
                   std::uint64_t firstID);

 private:
  using Phase = PSCFileClipboardState::Phase;
  struct Pending {
    PSCFileClipboardQuery query;
    Clock::TimePoint deadline;
  };

  bool allowedLocked() const;
  Phase readyOrUnavailableLocked() const;
  Phase clearedOrUnavailableLocked() const;
  // Returns the new snapshot instead of sending it, so the caller can release lock_ before publish
  // runs. An observer calling back in under the lock would block on this non-recursive mutex.
  PSCFileClipboardState changeLocked(Phase phase, std::optional<PSCDataError> error);
  void dropOfferLocked();
  void dropTargetLocked();
  void dropPendingLocked();
  void publish(const std::optional<PSCFileClipboardState>& state) const;
  void scheduleTick();

  const Timing timing_;
  const OnState onState_;
  const std::optional<UUID> context_;
  const std::shared_ptr<PSCFileClipboardLease> owner_;
  DispatchQueue deadlineQueue_;
  // Declared after the queue, so it is destroyed before it.
  DispatchTimer timer_;

  mutable std::mutex lock_;
  std::shared_ptr<PSCFileClipboardLease> scope_;
  std::uint32_t mask_ = 0;
  bool ready_ = false;
  bool closed_ = false;
  std::uint64_t sequence_ = 0;
  std::uint64_t highestIntent_ = 0;
  std::shared_ptr<PSCFileClipboardOffer> offer_;
  std::shared_ptr<PSCFileClipboardTarget> target_;
  // One slot, so at most one query can be outstanding.
  std::optional<Pending> pending_;
  std::optional<Bytes> lastWire_;
  Phase phase_ = Phase::unavailable;
  std::optional<PSCDataError> error_;
  int queryCount_ = 0;
  std::uint64_t nextID_ = 0;
};

}  // namespace velmora
