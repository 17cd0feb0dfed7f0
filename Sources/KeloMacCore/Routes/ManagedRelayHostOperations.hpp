#pragma once

#include <functional>
#include <optional>
#include <system_error>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"

namespace velmora {

class RegisteredGatewayClient;

// The host side of the managed relay over a registered gateway client: the local user's approval,
// the acknowledgement of a joined relay session, the end of a prompted session (a nack with the
// failure's reason, else "session.end"), the resume request a pending prompt carries. Callable
// from any thread; each step runs on the client's queue and its completion passes the client's
// owner gate, as the client's own sends do (a client gone by then drops it unrun).
class ManagedRelayHostOperations {
 public:
  using SendCompletion = std::function<void(std::error_code)>;

  // Made over the client for the calls at hand; it holds the client by reference.
  explicit ManagedRelayHostOperations(RegisteredGatewayClient& client) : client_(client) {}

  // notReady without a managed control.
  void approve(UUID promptID, bool inputRequested, SendCompletion completion);
  // wrongScope when not online, the session's lease ended, or the connection or the managed
  // registration changed before the write completed.
  void acknowledge(ManagedRelayHostSession session, SendCompletion completion);
  void close(UUID promptID, std::optional<KeloIncomingFailure> failure);
  void continuation(UUID promptID, std::function<void(std::optional<AppleHostResumeRequest>)> completion);
  void end(UUID promptID);

 private:
  RegisteredGatewayClient& client_;
};

}  // namespace velmora
