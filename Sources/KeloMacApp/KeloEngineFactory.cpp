/*
 * Wraps engine construction and the reporting of host file activity in closures that callers can
 * keep and call later.
 */
#include "KeloMacApp/KeloEngineFactory.hpp"

#include <any>
#include <utility>

#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloMacCore/Platform/NotificationCenter.hpp"

namespace velmora {

KeloEngineFacadeFactory makeKeloEngineFactory(KeloEngineFacade::Environment environment) {
  return [environment = std::move(environment)](KeloEngineFacade::Setup setup) {
    return KeloEngineFacade::make(std::move(setup), environment);
  };
}

std::function<void(const PSCHostFileActivity&)> hostFileActivityNotifier() {
  return [](const PSCHostFileActivity& activity) {
    // The activity is captured by copy, because the caller's reference may no longer be valid when
    // the main thread runs this.
    postToMain([activity] { NotificationCenter::defaultCenter().post(keloHostFileActivity, std::any(activity)); });
  };
}

}  // namespace velmora
