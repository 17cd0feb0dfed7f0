#pragma once

// The device book: its values, its stored document and the read-change-write cycle the
// application's saved-devices model runs. Plain values and the store; the engine holds none of them.
#include "KeloMacCore/Devices/SavedDeviceAddress.hpp"
#include "KeloMacCore/Devices/SavedDevicesBook.hpp"
#include "KeloMacCore/Devices/SavedDevicesPersistence.hpp"
#include "KeloMacCore/Devices/SavedDevicesStore.hpp"
