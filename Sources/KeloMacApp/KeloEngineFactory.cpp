#include "KeloMacApp/KeloEngineFactory.hpp"

#include <utility>

namespace velmora {

KeloEngineFacadeFactory makeKeloEngineFactory(KeloEngineFacade::Environment environment) {
  return [environment = std::move(environment)](KeloEngineFacade::Setup setup) {
    return KeloEngineFacade::make(std::move(setup), environment);
  };
}

}  // namespace velmora
