#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

namespace velmora {

// What the engine's core calls of its media, route and recovery halves. Each function here is
// the plain refusal this build gives until its own file defines it; remove it from here then.

}  // namespace velmora
