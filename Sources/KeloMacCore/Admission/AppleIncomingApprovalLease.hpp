#pragma once

#include "KeloMacCore/Platform/OneWayLease.hpp"

namespace velmora {

// The lease of one manual approval, shared by the engine's continuation and the session's
// authorization. Once inactive it stays inactive.
class AppleIncomingApprovalLease : public OneWayLease {};

}  // namespace velmora
