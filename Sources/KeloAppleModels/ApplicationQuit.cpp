/*
 * Requests the end of the event loop from the engine shutdown's callback, so exit follows whether
 * or not the engines went quiet.
 */
#include "KeloAppleModels/ApplicationQuit.hpp"

#include <QCoreApplication>

#include <utility>

#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Engine/Facade/KeloDiagnostics.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

void quitAfterShutdown(ViewerSessionModel& model, double timeoutSeconds, std::function<void(bool)> finished) {
  model.registration().shutdown(timeoutSeconds, [finished = std::move(finished)](bool quiesced) {
    if (!quiesced) {
      KeloControlLog::logger().error("quit: engines did not go quiet in time");
    }
    // Calling an empty std::function would throw, and the default argument is empty.
    if (finished) finished(quiesced);
    QCoreApplication::exit(0);
  });
}

}  // namespace velmora
