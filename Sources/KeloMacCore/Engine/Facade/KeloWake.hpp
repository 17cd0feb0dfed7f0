#pragma once

// Wake-on-LAN requests through the gateway: the failures and their user texts, and the result (the
// number of proxy devices that took the request).
#include "KeloMacCore/Ports/GatewayWakeError.hpp"
