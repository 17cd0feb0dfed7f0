#include "KeloAppleModels/QtMainQueue.hpp"

#include "KeloAppleModels/MainThreadPost.hpp"

#include <QCoreApplication>
#include <QThread>

#include <memory>

namespace velmora {

void QtMainQueue::post(Work work) {
  // Posted functions must be copyable; the work is not.
  auto held = std::make_shared<Work>(std::move(work));
  postToMain([held] { (*held)(); });
}

bool QtMainQueue::isCurrent() const {
  auto* application = QCoreApplication::instance();
  return application && QThread::currentThread() == application->thread();
}

}  // namespace velmora
