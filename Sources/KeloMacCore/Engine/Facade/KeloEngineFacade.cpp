/*
 * Builds the direct engine and adapts its configuration to the application's environment through a
 * callback. Installation settings replace engine defaults only when present, and incoming requests
 * are configured only when hosting is.
 */
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"

#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"

namespace velmora {

std::shared_ptr<KeloEngineFacade> KeloEngineFacade::make(Setup setup, const Environment& environment) {
  // Captures the environment by value, so the callback does not depend on the caller's reference
  // staying alive.
  return makeDirectEngineFacade(std::move(setup), [environment](KeloDirectViewerSession::Configuration& engine) {
    if (const auto& installation = environment.installation) {
      engine.defaultApprovalPassword = installation->defaultApprovalPassword;
      engine.natObservationHost = installation->natObservationHost;
      engine.aliasPasswordPrefix = installation->aliasPasswordPrefix;
      engine.relayNodes = *installation;
    }
    // Leaves the incoming host options unset; the installation settings above still apply to
    // outgoing sessions.
    if (!environment.hosting) return;
    const auto& hosting = *environment.hosting;
    // This computer's screen and input serve every route.
    MacIncomingScreenResource::Options screen;
    screen.fileActivity = hosting.fileActivity;
    // Relayed requests without a managed grant register their room on the installation's line
    // relay; without it every host would refuse route R.
    const auto& installation = environment.installation ? *environment.installation : InstallationSettings{};
    // Without installation settings the host comes from a default-constructed value; a given port
    // overrides the standard one. This must be set before the hooks below are made from the
    // options.
    screen.legacyRelay = HostLineRelayEndpoint{installation.lineRelayHost,
                                               hosting.lineRelayPort.value_or(HostLineRelayEndpoint::standardPort)};
    KeloIncomingPolicy policy(hosting.passwordKeys, hosting.passwordInput, hosting.passwordFolder);
    engine.incomingHost = KeloIncomingHostOptions{std::move(policy), MacIncomingScreenResource::prepareHook(screen),
                                                  MacIncomingScreenResource::preparePunchHook(screen)};
    // Assigned after the options exist, since it writes through the optional.
    engine.incomingHost->prepareManaged = MacIncomingScreenResource::prepareManagedHook(screen);
  });
}

}  // namespace velmora
