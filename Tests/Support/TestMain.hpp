#pragma once

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora::testing {

// The dispatch runtime the test binary's main holds; a test that stops it must run in a child
// process (a death test), since every other test needs it running.
DispatchRuntime& testRuntime();

}  // namespace velmora::testing
