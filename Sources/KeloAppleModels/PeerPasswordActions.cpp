/*
 * Ties saved peer passwords to viewer sessions: a typed password is kept once its session shows a
 * picture, a kept one is read to connect, and one is deleted on request or when its device is
 * dropped. Saving runs from arm() to presented(); reading and deleting run through beginRequest(),
 * the viewer's target resolution and resolved(), and deleting then waits for its ticket to be
 * handed back. requestID_ names the current request, and starting or cancelling one makes
 * callbacks holding an older id do nothing. Commits, reads and removals give the coordinator a
 * closure that re-checks the surroundings, because they can change before the store acts.
 */
#include "KeloAppleModels/PeerPasswordActions.hpp"

#include <QPointer>

#include <utility>

#include "KeloAppleModels/GatewayRegistrationModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"

namespace velmora {

namespace {

constexpr const char* kBusy = "현재 연결 또는 별칭 조회를 먼저 종료하세요.";
constexpr const char* kStoreBusy = "이전 비밀번호 저장소 작업이 끝날 때까지 기다리세요.";
constexpr const char* kNoAddress = "상대 장치의 올바른 접속번호를 확인하세요.";

}  // namespace

PeerPasswordActions::PeerPasswordActions(PeerPasswordCoordinator& coordinator, GatewayRegistrationModel& registration,
                                         OutgoingViewerModel& viewer, SavedDevicesModel& devices,
                                         std::function<bool()> incomingBusy, QObject* parent)
    : QObject(parent),
      coordinator_(coordinator),
      registration_(registration),
      viewer_(viewer),
      devices_(devices),
      incomingBusy_(std::move(incomingBusy)) {
  // Captures a bare this, which is why the destructor has to take the callback back.
  coordinator_.setOnChange([this] { emit changed(); });
  connect(&devices_, &SavedDevicesModel::deviceDropped, this, &PeerPasswordActions::forgetDroppedDevice);
}

PeerPasswordActions::~PeerPasswordActions() {
  // The application's coordinator outlives this model; nothing it does later reaches us.
  coordinator_.setOnChange(nullptr);
  coordinator_.cancel();
}

// The key under which a password is kept: gateway, installation, this device's own access code and
// the peer's code. It is nullopt when one of them is missing or invalid. Waiting operations build
// it again and compare it with the key they started from, so a change in these parts stops them.
std::optional<PeerPasswordAddress> PeerPasswordActions::address(const std::string& peerCode) const {
  const auto& state = registration_.state();
  if (!state.gatewayReady) return std::nullopt;
  const auto gateway = registration_.gatewayScope();
  const auto installID = registration_.installID();
  if (!gateway || !installID) return std::nullopt;
  auto scope = SavedGatewayScope::make(gateway->host, gateway->port);
  // A password belongs to the gateway the device book shows, never to one it does not.
  if (!scope || *scope != devices_.state().gateway) return std::nullopt;
  auto made = PeerPasswordAddress::make(*scope, *installID, state.accessCode.toStdString(), peerCode);
  if (!made) return std::nullopt;
  return *made;
}

std::uint64_t PeerPasswordActions::credentialScopeRevision() const { return registration_.generation(); }

// The encoding serves only as a validity test here; its result is thrown away. No peer code is
// needed, so this can be asked before an alias is resolved.
bool PeerPasswordActions::mayRemember(const std::string& password) const {
  return !coordinator_.state().busy && PeerPasswordValue::encode(password).has_value();
}

bool PeerPasswordActions::canRemember(const std::string& code, const std::string& password) const {
  return mayRemember(password) && address(code).has_value();
}

// False means the coordinator refused the password, and pendingSession_ is then left as it was. A
// missing address is not a refusal.
bool PeerPasswordActions::arm(const std::string& code, const std::string& password, std::uint64_t generation,
                              std::uint32_t sessionID) {
  auto at = address(code);
  // The scope changed while the attempt was being set up: the session goes on, nothing is saved.
  if (!at) return true;
  PeerPasswordSession session{std::move(*at), generation, sessionID};
  if (!coordinator_.arm(password, session)) return false;
  pendingSession_ = std::move(session);
  return true;
}

// A picture of another generation or session leaves the pending one waiting. With generation 7 and
// session 42 armed, a picture for 6 and 42 returns here; the first for 7 and 42 commits, and the
// next finds nothing pending.
void PeerPasswordActions::presented(std::uint64_t generation, std::uint32_t sessionID) {
  if (!pendingSession_ || pendingSession_->generation != generation || pendingSession_->sessionID != sessionID) return;
  // Taken first: whatever the coordinator answers, a session commits once.
  const PeerPasswordSession session = *std::exchange(pendingSession_, std::nullopt);
  QPointer<PeerPasswordActions> weak(this);
  // The closure answers whether the commit still applies: the same session is visible, this user
  // holds the input and the key is unchanged. A destroyed model answers false.
  coordinator_.presented(session, [weak, session] {
    auto* self = weak.data();
    if (!self) return false;
    const auto& viewer = self->viewer_.state();
    const auto& registration = self->registration_.state();
    return viewer.generation == session.generation && self->viewer_.sessionID() == session.sessionID &&
           viewer.visible && registration.localInputActive && !registration.lifecycleSuspended &&
           !self->registration_.lifecycleTransitioning() &&
           self->address(session.address.peerCode()) == session.address;
  });
}

// Goes further than cancelStoredPasswordAction(), which leaves an armed session pending.
void PeerPasswordActions::dropAttempt() {
  pendingSession_.reset();
  cancelStoredPasswordAction();
}

void PeerPasswordActions::cancelStoredPasswordAction() {
  // Noted before the reset, since only a stored-password request may take the alias lookup down; a
  // lookup begun for something else goes on.
  const bool requested = requestID_.has_value();
  requestID_.reset();
  pendingRemoval_.reset();
  coordinator_.cancel();
  // A request still waiting for its alias lookup takes the lookup with it.
  if (requested) viewer_.cancelAliasLookup();
}

// Also evaluated inside the closures of running reads and removals, so a viewer that becomes
// visible meanwhile stops them. The coordinator's busy state is left out for that reason and is
// checked separately where an operation starts.
bool PeerPasswordActions::mayManage() const {
  const auto& registration = registration_.state();
  const auto& viewer = viewer_.state();
  return !viewer_.starting() && registration.gatewayReady && !viewer.visible && !incomingBusy_() &&
         !viewer.aliasLoading && !registration.identityLoading && registration.localInputActive &&
         !registration.lifecycleSuspended && !registration_.lifecycleTransitioning();
}

bool PeerPasswordActions::admit() {
  if (!mayManage()) {
    setError(kBusy);
    return false;
  }
  if (coordinator_.state().busy) {
    setError(kStoreBusy);
    return false;
  }
  return true;
}

void PeerPasswordActions::setError(const std::string& text) { registration_.setError(text); }

// Admission comes before the cancellation, so a refused request leaves an earlier request or
// removal ticket untouched.
std::optional<UUID> PeerPasswordActions::beginRequest() {
  if (!admit()) return std::nullopt;
  cancelStoredPasswordAction();
  auto id = UUID::random();
  if (!id) {
    setError(std::string(credentialFailureMessage(PeerCredentialFailure::unavailable)));
    return std::nullopt;
  }
  // Set before the error is cleared, so that a request started by an observer replaces this id and
  // the comparison below notices it.
  requestID_ = *id;
  setError("");
  // Clearing the error notifies observers, which may have started another request meanwhile.
  if (requestID_ != *id) return std::nullopt;
  return *id;
}

// With plainWhenUnread, a password that cannot be read does not end the attempt: the connection
// starts with an empty one, which the viewer takes as none.
void PeerPasswordActions::connectUsingStoredPassword(const std::string& target, std::optional<bool> asAlias,
                                                     std::optional<KeloViewerOptions> options, SessionRouteMode mode,
                                                     bool automatic, bool plainWhenUnread) {
  auto id = beginRequest();
  if (!id) return;
  Request request{*id, mode, std::move(options), automatic, plainWhenUnread, nullptr};
  QPointer<PeerPasswordActions> weak(this);
  // The route is checked as for any connect, so DP still needs its observation service.
  viewer_.resolveTarget(target, asAlias, mode, [weak, request](std::string code) {
    if (auto* self = weak.data()) self->resolved(request, code);
  });
}

void PeerPasswordActions::preparePasswordRemoval(const std::string& target, std::optional<bool> asAlias,
                                                 RemovalReady completion) {
  auto id = beginRequest();
  if (!id) return;
  Request request{*id, std::nullopt, std::nullopt, false, false, std::move(completion)};
  QPointer<PeerPasswordActions> weak(this);
  // Deleting takes no route: no route check.
  viewer_.resolveTarget(target, asAlias, std::nullopt, [weak, request](std::string code) {
    if (auto* self = weak.data()) self->resolved(request, code);
  });
}

// Both kinds of request arrive here with a 9-digit code; a removal callback in the request selects
// deletion, otherwise the password is read. An outdated id returns without an error, because a
// newer request owns the error line.
void PeerPasswordActions::resolved(const Request& request, const std::string& code) {
  if (requestID_ != request.id) return;
  auto at = address(code);
  if (!at || !registration_.engine()) {
    requestID_.reset();
    setError(kNoAddress);
    return;
  }
  const PeerPasswordAddress key = *at;
  const std::uint64_t gatewayRevision = registration_.generation();
  const std::uint64_t viewerGeneration = viewer_.state().generation;
  QPointer<PeerPasswordActions> weak(this);
  // Held weakly so that a waiting read does not keep a replaced engine alive. The closure locks it
  // and requires it to be the registration's current engine.
  const std::weak_ptr<KeloEngineFacade> engine = registration_.engine();
  auto ownerIsCurrent = [weak, id = request.id, key, gatewayRevision, viewerGeneration, engine] {
    auto* self = weak.data();
    const auto held = engine.lock();
    return self && held && self->requestID_ == id && self->registration_.generation() == gatewayRevision &&
           self->viewer_.state().generation == viewerGeneration && self->registration_.engine() == held &&
           self->mayManage() && self->address(key.peerCode()) == key;
  };
  // The alias lookup may have taken a while, so admission is tested again before the store is
  // touched.
  if (!ownerIsCurrent()) {
    cancelStoredPasswordAction();
    return;
  }
  if (request.removal) {
    auto ticketID = UUID::random();
    if (!ticketID) {
      requestID_.reset();
      setError(std::string(credentialFailureMessage(PeerCredentialFailure::unavailable)));
      return;
    }
    PeerPasswordRemoval ticket{*ticketID, key, gatewayRevision, viewerGeneration};
    pendingRemoval_ = ticket;
    // The request ends before the callback runs; from here the ticket in pendingRemoval_ carries
    // the deletion, and the callback may hand it back at once.
    requestID_.reset();
    request.removal(ticket);
    return;
  }
  coordinator_.read(key, ownerIsCurrent,
                    [weak, request, code, ownerIsCurrent](std::expected<SecretBytes, PeerCredentialFailure> result) {
                      auto* self = weak.data();
                      // Checked once more on arrival: a result for a replaced request, engine or
                      // viewer generation is dropped without a message.
                      if (!self || !ownerIsCurrent()) return;
                      self->requestID_.reset();
                      if (!result && !request.plainWhenUnread) {
                        self->setError(std::string(credentialFailureMessage(result.error())));
                        return;
                      }
                      // Guards the dereference below; only removal requests carry no mode.
                      if (!request.mode) return;
                      // Never armed again: a saved password is not saved a second time.
                      std::string password = result ? std::string(asText(*result)) : std::string();
                      self->viewer_.connect(code, password, request.options, *request.mode, request.automatic, false);
                      // connect() takes the password by reference, so this local copy is wiped
                      // only after it returns.
                      wipeSecret(password);
                    });
}

void PeerPasswordActions::forgetDroppedDevice(const SavedDeviceAddress& device) {
  // Only the registration's own key can be named: another gateway's book row has none here.
  if (device.gateway != devices_.state().gateway || coordinator_.state().busy) return;
  const auto key = address(device.code);
  if (!key) return;
  const auto& registration = registration_.state();
  if (!registration.localInputActive || registration.lifecycleSuspended || registration_.lifecycleTransitioning())
    return;
  QPointer<PeerPasswordActions> weak(this);
  // Runs without a request id and without mayManage(), so a device can be forgotten while a viewer
  // is visible. The registration's generation and the rebuilt key tie the removal to the scope it
  // began in.
  coordinator_.remove(*key, [weak, key = *key, generation = registration_.generation()] {
    auto* self = weak.data();
    if (!self) return false;
    const auto& registration = self->registration_.state();
    return self->registration_.generation() == generation && registration.localInputActive &&
           !registration.lifecycleSuspended && !self->registration_.lifecycleTransitioning() &&
           self->address(key.peerCode()) == key;
  });
}

// Compares the whole ticket, so a late cancel of an older one leaves a newer one pending.
void PeerPasswordActions::cancelPasswordRemoval(const PeerPasswordRemoval& ticket) {
  if (pendingRemoval_ && *pendingRemoval_ == ticket) pendingRemoval_.reset();
}

// Deletes only if nothing moved since the ticket was issued. A ticket made at viewer generation 5
// is spent without effect once the viewer is at 6, and no error is set.
void PeerPasswordActions::removeStoredPassword(const PeerPasswordRemoval& ticket) {
  if (!pendingRemoval_ || *pendingRemoval_ != ticket) return;
  // Used up, whatever follows.
  pendingRemoval_.reset();
  if (registration_.generation() != ticket.gatewayRevision || viewer_.state().generation != ticket.viewerGeneration ||
      coordinator_.state().busy || !mayManage()) {
    return;
  }
  if (address(ticket.address.peerCode()) != ticket.address) return;
  auto id = UUID::random();
  if (!id) return;
  // Gives the removal an id of its own, so cancelStoredPasswordAction() or a new request turns the
  // closure below false.
  requestID_ = *id;
  QPointer<PeerPasswordActions> weak(this);
  coordinator_.remove(ticket.address, [weak, id = *id, ticket] {
    auto* self = weak.data();
    if (!self) return false;
    return self->requestID_ == id && self->registration_.generation() == ticket.gatewayRevision &&
           self->viewer_.state().generation == ticket.viewerGeneration && self->mayManage() &&
           self->address(ticket.address.peerCode()) == ticket.address;
  });
}

}  // namespace velmora
