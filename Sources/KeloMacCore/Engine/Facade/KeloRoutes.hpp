#pragma once

// The routes a session's media connection takes and the policy the user picks: plain value types
// of the gateway layer, given to the application as they are.
#include "KeloMacCore/Gateway/SessionRoutePolicy.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"
