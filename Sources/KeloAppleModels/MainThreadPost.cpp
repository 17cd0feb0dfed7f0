#include "KeloAppleModels/MainThreadPost.hpp"

#include <QCoreApplication>

#if defined(__SANITIZE_THREAD__)
#define VELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TSAN 1
#endif
#endif

#ifdef VELMORA_TSAN
#include <mutex>
#endif

namespace velmora {

#ifdef VELMORA_TSAN
namespace {
// Qt's event queue hands the work to the main thread under a lock the thread sanitizer cannot see
// (Qt is not built with it), so the work's own fields would read as racing. A lock it does see,
// held over the post and taken again before the run, makes the hand-over visible and leaves every
// other access to the work's data checked.
std::mutex& handOver() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace
#endif

void postToMain(std::function<void()> work) {
  auto* application = QCoreApplication::instance();
  if (!application) return;  // the process is ending
#ifdef VELMORA_TSAN
  std::lock_guard lock(handOver());
  QMetaObject::invokeMethod(
      application,
      [work = std::move(work)] {
        { std::lock_guard received(handOver()); }
        work();
      },
      Qt::QueuedConnection);
#else
  QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
#endif
}

}  // namespace velmora
