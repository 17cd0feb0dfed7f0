#pragma once

#include <functional>

namespace velmora {

// Runs `work` later on the main thread, from any thread; nothing once the application is gone. The
// models' engine reports and completions come back this way.
void postToMain(std::function<void()> work);

}  // namespace velmora
