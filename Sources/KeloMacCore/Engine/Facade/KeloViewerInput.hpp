#pragma once

// The viewer's input as the application hands it over: the events the host receives, what is held
// down on the remote side, the key table from the keyboard's evdev codes to HID usages, the sides
// of the modifiers, the wheel's remainder and how touches steer the pointer. Plain value types of
// the input layer, given as they are; the engine encodes the events.
#include "KeloMacCore/Input/MacViewerKeyboard.hpp"
#include "KeloMacCore/Input/MobilePointerMode.hpp"
#include "KeloMacCore/Input/ViewerInputEvent.hpp"
#include "KeloMacCore/Input/ViewerInputState.hpp"
#include "KeloMacCore/Input/ViewerModifierSides.hpp"
#include "KeloMacCore/Input/ViewerWheelRemainder.hpp"
