#pragma once

// This computer's one-time and fixed host passwords, which the application shows and changes and
// the engine's host side reads as password keys. The engine holds no store: it is handed on as the
// host layer keeps it.
#include "KeloMacCore/Host/KeloHostPasswords.hpp"
