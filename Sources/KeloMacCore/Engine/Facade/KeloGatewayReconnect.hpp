#pragma once

// Why a gateway connection ended and the backoff before registering again, which the application
// model keeps: plain value types of the gateway layer, given as they are.
#include "KeloMacCore/Gateway/GatewayConnectionFailure.hpp"
#include "KeloMacCore/Gateway/GatewayReconnectPolicy.hpp"
