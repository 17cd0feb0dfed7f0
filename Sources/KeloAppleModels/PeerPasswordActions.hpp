#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "KeloMacCore/Engine/Facade/KeloPeerPasswords.hpp"
#include "KeloMacCore/Engine/Facade/KeloRoutes.hpp"
#include "KeloMacCore/Engine/Facade/KeloSavedDevices.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerOptions.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class GatewayRegistrationModel;
class OutgoingViewerModel;
class SavedDevicesModel;

// A user's confirmed wish to delete one saved password. Only the model makes tickets, and a
// ticket is good only while the registration and viewer generation it was made under are current.
struct PeerPasswordRemoval {
  UUID id;
  PeerPasswordAddress address;
  std::uint64_t gatewayRevision = 0;
  std::uint64_t viewerGeneration = 0;

  friend bool operator==(const PeerPasswordRemoval&, const PeerPasswordRemoval&) = default;
};

// The model's side of saved peer passwords: the key of a peer's password in the current
// registration, the typed password armed as a session starts and committed at its first picture,
// connecting with a saved password and the two-step removal. The store work is the coordinator's;
// this object decides when it may run and whether its outcome still matters. Main thread only.
class PeerPasswordActions final : public QObject {
  Q_OBJECT

 public:
  using RemovalReady = std::function<void(const PeerPasswordRemoval&)>;

  PeerPasswordActions(PeerPasswordCoordinator& coordinator, GatewayRegistrationModel& registration,
                      OutgoingViewerModel& viewer, SavedDevicesModel& devices, std::function<bool()> incomingBusy,
                      QObject* parent = nullptr);
  ~PeerPasswordActions() override;

  PeerPasswordCoordinator& coordinator() { return coordinator_; }
  const PeerPasswordCoordinator& coordinator() const { return coordinator_; }

  // The key of `peerCode`'s password: registered, the book on the registration's gateway, both
  // codes valid and different. None otherwise.
  std::optional<PeerPasswordAddress> address(const std::string& peerCode) const;
  // Changes whenever the registration is replaced; the controls withdraw their ticket then.
  std::uint64_t credentialScopeRevision() const;

  // ---- around an outgoing session (the viewer's hooks)
  bool mayRemember(const std::string& password) const;
  bool canRemember(const std::string& code, const std::string& password) const;
  bool arm(const std::string& code, const std::string& password, std::uint64_t generation, std::uint32_t sessionID);
  void presented(std::uint64_t generation, std::uint32_t sessionID);
  // The attempt started anew, failed or ended: its armed password goes unsaved.
  void dropAttempt();

  // ---- the user's actions
  // Whether saved passwords may be used or removed now: registered and settled, no viewer starting
  // or shown, no incoming request, no lookup, this user present and nothing suspended.
  bool mayManage() const;
  // The user took the device out of the book altogether: its saved password goes with it, so that
  // nothing is kept that the user can no longer see. Refused quietly while the store is busy.
  void forgetDroppedDevice(const SavedDeviceAddress& device);
  // Resolves the target, reads its saved password and connects with it, never arming it again.
  // With `plainWhenUnread` a peer without a usable saved password is connected to without one,
  // so that its host's user is asked as usual.
  void connectUsingStoredPassword(const std::string& target, std::optional<bool> asAlias,
                                  std::optional<KeloViewerOptions> options, SessionRouteMode mode, bool automatic,
                                  bool plainWhenUnread = false);
  // Resolves the target and hands out a ticket for its key (whether anything is saved or not).
  void preparePasswordRemoval(const std::string& target, std::optional<bool> asAlias, RemovalReady completion);
  void cancelPasswordRemoval(const PeerPasswordRemoval& ticket);
  // Deletes the password of a still pending, still current ticket; silent otherwise.
  void removeStoredPassword(const PeerPasswordRemoval& ticket);
  // Drops the running request, the pending ticket and the coordinator's work.
  void cancelStoredPasswordAction();

  const std::optional<PeerPasswordRemoval>& pendingRemoval() const { return pendingRemoval_; }
  const std::optional<PeerPasswordSession>& pendingSession() const { return pendingSession_; }

 signals:
  // The coordinator's busy, pending or message changed.
  void changed();

 private:
  struct Request {
    UUID id;
    std::optional<SessionRouteMode> mode;
    std::optional<KeloViewerOptions> options;
    bool automatic = false;
    bool plainWhenUnread = false;
    RemovalReady removal;
  };
  // The refusals both actions share; true when the action may start.
  bool admit();
  // Admits a new request and makes it the current one; nullopt when it may not start.
  std::optional<UUID> beginRequest();
  void resolved(const Request& request, const std::string& code);
  void setError(const std::string& text);

  PeerPasswordCoordinator& coordinator_;
  GatewayRegistrationModel& registration_;
  OutgoingViewerModel& viewer_;
  SavedDevicesModel& devices_;
  std::function<bool()> incomingBusy_;
  std::optional<UUID> requestID_;
  std::optional<PeerPasswordRemoval> pendingRemoval_;
  std::optional<PeerPasswordSession> pendingSession_;
};

}  // namespace velmora
