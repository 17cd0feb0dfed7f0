/*
 * Keeps the alias and wake models bound to the engine, access code and connection that the
 * registration currently has. connectionUp() stores a connection and calls refresh(), which
 * compares the live state with the Binding in bound_ and binds, rebinds or unbinds both models.
 * The functions given to the models hold that Binding weakly, so replacing or resetting bound_
 * disables sending and permission at once. Permission is worked out afresh by allowed() at each
 * question and is not stored.
 */
#include "KeloAppleModels/AliasWakeBinding.hpp"

#include <string>
#include <utility>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/GatewayRegistrationModel.hpp"
#include "KeloAppleModels/GatewayWakeModel.hpp"

namespace velmora {

// What the models were bound to, for comparison with the present state. The engine and connection
// are weak, so a binding does not keep either alive; connectionIdentity is only compared, never
// dereferenced.
struct AliasWakeBinding::Binding {
  std::uint64_t generation = 0;
  QString code;
  std::weak_ptr<KeloEngineFacade> engine;
  std::weak_ptr<const KeloGatewayConnection> connection;
  const KeloGatewayConnection* connectionIdentity = nullptr;
};

AliasWakeBinding::AliasWakeBinding(GatewayRegistrationModel& registration, AliasManagementModel& aliases,
                                   GatewayWakeModel& wake, Context context)
    : registration_(registration), aliases_(aliases), wake_(wake), context_(std::move(context)) {}

AliasWakeBinding::~AliasWakeBinding() = default;

void AliasWakeBinding::connectionUp(std::uint64_t generation, std::shared_ptr<const KeloGatewayConnection> connection) {
  // The generation is stored with the connection so that refresh() can reject a connection that
  // belongs to another registration. A null connection simply counts as not live.
  connection_ = std::move(connection);
  connectionGeneration_ = generation;
  refresh();
}

void AliasWakeBinding::refresh() {
  const auto& state = registration_.state();
  const bool live = state.gatewayReady && registration_.engine() && connection_ &&
                    connectionGeneration_ == registration_.generation() && connection_->valid();
  if (!live) {
    if (bound_) {
      // Dropped before the models are unbound, so their observers already find the old functions
      // disabled.
      bound_.reset();
      aliases_.unbind();
      wake_.unbind();
    }
  } else if (!bound_ || bound_->code != state.accessCode || bound_->connectionIdentity != connection_.get() ||
             bound_->generation != registration_.generation()) {
    bind();
  }
  // A change must not be awaited while someone asks to see this screen.
  if (context_.incomingBusy()) aliases_.cancel();
}

// Without a scope the alias model still works, but it loads and records no history.
std::optional<OwnAliasScope> AliasWakeBinding::historyScope() const {
  auto gateway = registration_.gatewayScope();
  auto installID = registration_.installID();
  if (!gateway || !installID) return std::nullopt;
  auto scope = OwnAliasScope::make(*gateway, *installID);
  if (!scope) return std::nullopt;
  return std::move(*scope);
}

// The locks hold the engine and connection for the length of the check. The last condition makes
// the models exclude each other: with forAlias true a busy wake model refuses, with false a busy
// alias model does.
bool AliasWakeBinding::allowed(const Binding& binding, bool forAlias) const {
  const auto engine = binding.engine.lock();
  const auto connection = binding.connection.lock();
  if (!engine || !connection) return false;
  const auto& state = registration_.state();
  // A legacy TCP or otherwise unverified gateway connection never carries these requests.
  return binding.generation == registration_.generation() && registration_.engine() == engine &&
         state.gatewayReady && state.accessCode == binding.code && connection->certificateVerified() &&
         !state.lifecycleSuspended && !registration_.lifecycleTransitioning() && state.localInputActive &&
         !context_.viewerVisible() && !context_.incomingBusy() && !context_.aliasLoading() &&
         !(forAlias ? wake_.state().busy : aliases_.state().busy);
}

void AliasWakeBinding::bind() {
  auto binding = std::make_shared<Binding>();
  binding->generation = registration_.generation();
  binding->code = registration_.state().accessCode;
  binding->engine = registration_.engine();
  binding->connection = connection_;
  binding->connectionIdentity = connection_.get();
  // Set before the models are bound, because aliases_.bind() emits changed(). A refresh() called
  // from there finds a matching binding and does not start another. It also drops the previous
  // Binding, which disables its functions.
  bound_ = binding;
  const std::weak_ptr<Binding> weak = binding;

  auto allowedFor = [this, weak](bool forAlias) {
    // Uses this only after the lock succeeds.
    return [this, weak, forAlias] {
      auto binding = weak.lock();
      return binding && allowed(*binding, forAlias);
    };
  };
  AliasManagementModel::Send sendChange = [weak](const std::string& alias, std::string& password,
                                                 KeloAliasOperation operation, UUID id,
                                                 std::function<void(AliasManagementModel::Result)> completion) {
    auto binding = weak.lock();
    auto engine = binding ? binding->engine.lock() : nullptr;
    // The completion is called on this path too; otherwise the alias model would stay busy until
    // someone cancels.
    if (!engine) return completion(std::unexpected(KeloAliasError::unavailable));
    engine->changeAlias(alias, password, operation, id, std::move(completion));
  };
  // A later binding calls this to abandon a change at the engine it went to.
  auto cancelChange = [engine = binding->engine](UUID id) {
    // Reaches the engine directly and not through the Binding, which is already reset or replaced
    // when the alias model calls this during its own rebind.
    if (auto held = engine.lock()) held->cancelAliasChange(id);
  };
  aliases_.bind(allowedFor(true), std::move(sendChange), std::move(cancelChange), historyScope(),
                binding->code.toStdString());

  // Binding the alias model may have let go of this binding (a report in between).
  if (bound_ != binding || binding->generation != registration_.generation()) return;
  GatewayWakeModel::Send sendWake = [weak](const std::string& code, UUID id,
                                           std::function<void(GatewayWakeResult)> completion) {
    auto binding = weak.lock();
    auto engine = binding ? binding->engine.lock() : nullptr;
    if (!engine) return completion(std::unexpected(GatewayWakeError::unavailable));
    engine->requestWake(code, id, std::move(completion));
  };
  auto cancelWake = [engine = binding->engine](UUID id) {
    if (auto held = engine.lock()) held->cancelWake(id);
  };
  wake_.bind(allowedFor(false), std::move(sendWake), std::move(cancelWake));
}

}  // namespace velmora
