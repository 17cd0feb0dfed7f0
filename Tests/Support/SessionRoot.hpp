#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora::testing {

// Runs the gateway exchange of both roles in the shared store, as two engines of one machine
// would; returns the viewer's root, empty when a step failed.
inline std::string negotiateSessionRoot(std::uint32_t sessionID, std::uint32_t viewerCode, std::uint32_t hostCode) {
  auto& store = SessionE2EStore::shared();
  const std::string psk = hexEncode(sha256(asBytes("secret")));
  JSONValue::Object request{{"kind", "session.init"},
                            {"sessionId", static_cast<std::int64_t>(sessionID)},
                            {"srcUniqueId", static_cast<std::int64_t>(viewerCode)},
                            {"destUniqueId", static_cast<std::int64_t>(hostCode)},
                            {"pskHex", psk},
                            {"mode", "D"}};
  if (!store.offer(request, viewerCode)) return {};
  std::vector<std::string> passwords{psk};
  if (!store.accept(request, hostCode, passwords)) return {};
  JSONValue::Object ack{{"kind", "session.init.ack"},
                        {"sessionId", static_cast<std::int64_t>(sessionID)},
                        {"srcUniqueId", static_cast<std::int64_t>(hostCode)},
                        {"destUniqueId", static_cast<std::int64_t>(viewerCode)}};
  if (!store.ack(ack) || !store.finish(ack)) return {};
  return std::string(asText(store.secret(sessionID, false)));
}

}  // namespace velmora::testing
