#pragma once

#include <functional>

#include "KeloAppleUI/ViewerSessionEngine.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

namespace velmora {

// Builds the real session engine for the model. `customize` adds what the model does not decide:
// the host side, the installation settings and, in tests, shorter limits.
ViewerSessionEngineFactory makeKeloEngineFactory(
    std::function<void(KeloDirectViewerSession::Configuration&)> customize = {});

}  // namespace velmora
