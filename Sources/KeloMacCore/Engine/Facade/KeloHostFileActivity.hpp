#pragma once

// What the host's transfer panel shows of each file a viewer moves, and the in-process
// notification that carries it to the main thread: a plain value type of the files layer.
#include "KeloMacCore/Files/PSCHostFileActivity.hpp"
