#pragma once

// How the remote picture is laid out in a view and where a point in the view lands on the remote
// screen: plain value types of the input layer, given as they are.
#include "KeloMacCore/Input/MobileScreenMode.hpp"
#include "KeloMacCore/Input/ViewerInputGeometry.hpp"
