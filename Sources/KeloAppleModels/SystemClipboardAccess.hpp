#pragma once

#include "KeloAppleModels/ClipboardAccess.hpp"

namespace velmora {

// This computer's clipboard as the clipboard models reach it: the application's X clipboard
// through the clipboard adapters, each read through a coordinator of its own. Main thread only.
ClipboardAccess systemClipboardAccess();

}  // namespace velmora
