#pragma once

#include <functional>

namespace velmora {

class ViewerSessionModel;

// Quits the application the way a user's quit does: the model ends every session and stops its
// engines, the event loop ends once they went quiet (or the bound passed), and main then stops the
// dispatch runtime with no engine work left behind. `finished` hears whether everything quiesced.
void quitAfterShutdown(ViewerSessionModel& model, double timeoutSeconds = 3.0,
                       std::function<void(bool quiesced)> finished = {});

}  // namespace velmora
