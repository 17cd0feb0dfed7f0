#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloMacCore/Engine/Facade/KeloGatewayConnection.hpp"
#include "KeloMacCore/Engine/Facade/KeloOwnAlias.hpp"

namespace velmora {

class AliasManagementModel;
class GatewayRegistrationModel;
class GatewayWakeModel;
class KeloEngineFacade;

// Binds the alias and wake models to the registered gateway: while the registration is ready over
// a live gateway connection both models are bound to that engine and access code, and unbound
// once either goes. Each may act only while the connection is certificate-verified TLS, the user
// is here and idle (no viewer, incoming request or alias look-up) and the other model waits for
// nothing. Main thread only.
class AliasWakeBinding {
 public:
  struct Context {
    std::function<bool()> viewerVisible;
    std::function<bool()> aliasLoading;
    std::function<bool()> incomingBusy;
  };

  AliasWakeBinding(GatewayRegistrationModel& registration, AliasManagementModel& aliases, GatewayWakeModel& wake,
                   Context context);
  ~AliasWakeBinding();
  AliasWakeBinding(const AliasWakeBinding&) = delete;
  AliasWakeBinding& operator=(const AliasWakeBinding&) = delete;

  // A new gateway connection of the registration `generation`.
  void connectionUp(std::uint64_t generation, std::shared_ptr<const KeloGatewayConnection> connection);
  // Binds or unbinds as the registration now stands; an incoming request ends a change's wait.
  void refresh();

 private:
  struct Binding;
  void bind();
  bool allowed(const Binding& binding, bool forAlias) const;
  std::optional<OwnAliasScope> historyScope() const;

  GatewayRegistrationModel& registration_;
  AliasManagementModel& aliases_;
  GatewayWakeModel& wake_;
  const Context context_;
  std::shared_ptr<const KeloGatewayConnection> connection_;
  std::uint64_t connectionGeneration_ = 0;
  // What the models are bound to now; the closures hold it weakly, so none acts once it is gone.
  std::shared_ptr<Binding> bound_;
};

}  // namespace velmora
