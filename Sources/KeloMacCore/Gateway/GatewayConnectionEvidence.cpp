/*
 * Builds a text form of the evidence from its protection's raw name, with a fixed placeholder for
 * the connection.
 */
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"

namespace velmora {

std::string GatewayConnectionEvidence::description() const {
  return "GatewayConnectionEvidence(protection: " + std::string(rawValue(protection_)) + ", connection: <opaque>)";
}

}  // namespace velmora
