#pragma once

// A file transfer's unconfirmed final step and the saved address of the device it went to: plain
// value types of the files and devices layers, given as they are.
#include "KeloMacCore/Devices/SavedDeviceAddress.hpp"
#include "KeloMacCore/Files/PSCFileTreeFinalization.hpp"
