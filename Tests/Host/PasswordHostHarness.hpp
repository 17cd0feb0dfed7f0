#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora::test {

// A relayed-request host on `queue` that admits one password and prepares with `prepare`. Every
// event it sends goes through the shared end-to-end store, as the gateway client does, then to
// `sent`, and is reported written.
inline std::shared_ptr<KeloIncomingHost> makePasswordHost(const DispatchQueue& queue, const std::string& password,
                                                          KeloIncomingHostOptions::Prepare prepare,
                                                          std::function<void(const KeloIncomingState&)> onState,
                                                          std::function<void(GatewayEvent)> sent) {
  KeloIncomingPolicy policy([password] { return std::vector<std::string>{KeloPasswordProof::pskHex(password)}; },
                            [] { return true; }, [] { return std::optional<std::string>(); });
  auto send = [sent = std::move(sent)](GatewayEvent event, KeloGatewaySendCompletion completion) {
    if (auto* fields = event.data.asObject()) (void)SessionE2EStore::shared().ack(*fields);
    if (sent) sent(std::move(event));
    completion({});
  };
  return KeloIncomingHost::make(KeloIncomingHost::Configuration{
      .queue = queue,
      .options = KeloIncomingHostOptions{std::move(policy), std::move(prepare), {}},
      .onState = std::move(onState),
      .send = send,
      .diagnostic = {},
      .continuation = nullptr,
      .authorizedSend = [send](GatewayEvent event, std::function<bool()>,
                               KeloGatewaySendCompletion completion) { send(std::move(event), std::move(completion)); },
      .punchContext = {},
      .defaultApprovalPassword = "default approval",
      .timing = {},
      .clock = nullptr,
      .e2e = nullptr,
  });
}

}  // namespace velmora::test
