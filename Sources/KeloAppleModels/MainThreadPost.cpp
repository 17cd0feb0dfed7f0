#include "KeloAppleModels/MainThreadPost.hpp"

#include <QCoreApplication>

namespace velmora {

void postToMain(std::function<void()> work) {
  auto* application = QCoreApplication::instance();
  if (!application) return;  // the process is ending
  QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

}  // namespace velmora
