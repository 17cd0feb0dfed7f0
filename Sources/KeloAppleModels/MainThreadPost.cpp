#include "KeloAppleModels/MainThreadPost.hpp"

#include <QCoreApplication>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TSAN 1
#endif
#endif

#ifdef VELMORA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace velmora {

#ifdef VELMORA_TSAN
namespace {
// Qt's event queue hands the work to the main thread under a lock the thread sanitizer cannot see
// (Qt is not built with it), so the work's own fields would read as racing. Each item announces its
// own hand-over instead: its move into Qt's slot object is the last write of the post, so it
// releases on the address it lands at, and the main thread acquires there before it runs it. The
// slot object is shared: whichever thread drops Qt's last reference destroys it, the poster too
// once the run is over, so the run releases again and the destruction acquires. Only the poster
// and that one item's run are ordered; posters stay unordered with each other, so races between
// worker threads still show.
class HandedOver {
 public:
  explicit HandedOver(std::function<void()> work) : work_(std::move(work)) {}
  HandedOver(HandedOver&& other) noexcept : work_(std::move(other.work_)) { __tsan_release(this); }
  HandedOver(const HandedOver&) = delete;
  HandedOver& operator=(const HandedOver&) = delete;
  HandedOver& operator=(HandedOver&&) = delete;
  ~HandedOver() { __tsan_acquire(this); }

  void operator()() {
    __tsan_acquire(this);
    work_();
    __tsan_release(this);
  }

 private:
  std::function<void()> work_;
};
}  // namespace
#endif

void postToMain(std::function<void()> work) {
  auto* application = QCoreApplication::instance();
  if (!application) return;  // the process is ending
#ifdef VELMORA_TSAN
  QMetaObject::invokeMethod(application, HandedOver(std::move(work)), Qt::QueuedConnection);
#else
  QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
#endif
}

}  // namespace velmora
