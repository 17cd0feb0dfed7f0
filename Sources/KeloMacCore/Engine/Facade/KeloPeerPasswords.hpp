#pragma once

// Saved peer passwords: the store in the user's keychain and the coordinator that writes a typed
// password only after its session's first frame. The application builds both over its keychain
// worker and owns the coordinator; the engine holds neither.
#include "KeloMacCore/Devices/PeerPasswordCoordinator.hpp"
