#include "KeloMacCore/Platform/X11HostDisplay.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

struct X11HostDisplay::Shared final : Link {
  explicit Shared(std::string name) : display(std::move(name)) {}

  const std::string display;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Work> work;     // guarded by mutex
  bool closing = false;      // guarded by mutex
  std::shared_ptr<X11Connection> held;  // the display's thread only

  std::shared_ptr<X11Connection> connection() override {
    if (held && held->failed()) held.reset();
    if (!held) {
      if (auto opened = X11Connection::open(display)) held = std::move(*opened);
    }
    return held;
  }

  std::shared_ptr<X11Connection> reconnect() override {
    held.reset();
    return connection();
  }

  void run() {
    pthread_setname_np(pthread_self(), std::string(threadName).c_str());
    connection();  // held from the start, not only once a session comes
    for (;;) {
      Work next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return closing || !work.empty(); });
        if (work.empty()) break;
        next = std::move(work.front());
        work.pop_front();
      }
      next(*this);
    }
    held.reset();
  }
};

bool X11HostDisplay::Link::broken(const std::shared_ptr<X11Connection>& connection) {
  return !connection || connection->failed();
}

std::shared_ptr<X11HostDisplay> X11HostDisplay::open(std::string display) {
  auto shared = std::make_shared<Shared>(std::move(display));
  // The thread owns the shared part, so it may outlive the handle that started it.
  std::thread([shared] { shared->run(); }).detach();
  return std::shared_ptr<X11HostDisplay>(new X11HostDisplay(std::move(shared)));
}

X11HostDisplay::X11HostDisplay(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

X11HostDisplay::~X11HostDisplay() {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->wake.notify_all();
}

const std::string& X11HostDisplay::display() const { return shared_->display; }

void X11HostDisplay::perform(Work work) {
  if (!work) return;
  std::lock_guard lock(shared_->mutex);
  shared_->work.push_back(std::move(work));
  shared_->wake.notify_all();
}

}  // namespace velmora
