#pragma once

#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"

namespace velmora {

// Builds the real session engine of each registration with what the application decided: the
// installation's settings and this computer as a host. The default is an engine of the engine's
// own defaults that hosts nothing.
KeloEngineFacadeFactory makeKeloEngineFactory(KeloEngineFacade::Environment environment = {});

// Where this computer's host file service reports each file a viewer moves: posted to the main
// thread as the in-process notification the transfer panel observes. Any thread.
std::function<void(const PSCHostFileActivity&)> hostFileActivityNotifier();

}  // namespace velmora
