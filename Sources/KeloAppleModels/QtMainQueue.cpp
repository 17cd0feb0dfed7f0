#include "KeloAppleModels/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QThread>

#include <memory>

namespace velmora {

void QtMainQueue::post(Work work) {
  auto* application = QCoreApplication::instance();
  if (!application) return;
  // Qt's functor slots must be copyable; the work is not.
  auto held = std::make_shared<Work>(std::move(work));
  QMetaObject::invokeMethod(application, [held] { (*held)(); }, Qt::QueuedConnection);
}

bool QtMainQueue::isCurrent() const {
  auto* application = QCoreApplication::instance();
  return application && QThread::currentThread() == application->thread();
}

}  // namespace velmora
