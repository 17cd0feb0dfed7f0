#pragma once

// A decoded picture as the viewer's decoder hands it out, over the platform's reference-counted
// pixel buffer: passed on as it is, never copied per frame.
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
