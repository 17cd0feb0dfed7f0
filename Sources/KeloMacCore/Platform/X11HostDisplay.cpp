#include "KeloMacCore/Platform/X11HostDisplay.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

struct X11HostDisplay::Shared final : Link {
  explicit Shared(std::string name) : display(std::move(name)) {}

  const std::string display;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Work> work;                // guarded by mutex
  bool closing = false;                 // guarded by mutex
  bool interrupted = false;             // guarded by mutex: no connection opens any more
  bool ended = false;                   // guarded by mutex
  std::shared_ptr<X11Connection> held;  // written on the display's thread, under mutex

  std::shared_ptr<X11Connection> connection() override {
    {
      std::lock_guard lock(mutex);
      if (held && held->failed()) held.reset();
      if (held || interrupted) return held;
    }
    auto opened = X11Connection::open(display);
    std::lock_guard lock(mutex);
    if (opened && !interrupted) held = std::move(*opened);
    return held;
  }

  std::shared_ptr<X11Connection> reconnect() override {
    {
      std::lock_guard lock(mutex);
      held.reset();
    }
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
    std::shared_ptr<X11Connection> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(held);
    }
    last.reset();
    std::lock_guard lock(mutex);
    ended = true;
    wake.notify_all();
  }

  bool waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, limit, [&] { return ended; });
  }

  // Whatever the thread waits on the server for fails now, and it opens nothing new.
  void interrupt() {
    std::shared_ptr<X11Connection> current;
    {
      std::lock_guard lock(mutex);
      interrupted = true;
      current = held;
    }
    if (current) current->interrupt();
  }
};

bool X11HostDisplay::Link::broken(const std::shared_ptr<X11Connection>& connection) {
  return !connection || connection->failed();
}

std::shared_ptr<X11HostDisplay> X11HostDisplay::open(std::string display) {
  auto shared = std::make_shared<Shared>(std::move(display));
  // The thread shares its state, so that it may end after a handle that gave up waiting for it.
  std::thread thread([shared] { shared->run(); });
  return std::shared_ptr<X11HostDisplay>(new X11HostDisplay(shared, std::move(thread)));
}

X11HostDisplay::X11HostDisplay(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

X11HostDisplay::~X11HostDisplay() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->wake.notify_all();
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  if (!shared_->waitEnded(finishLimit)) {
    shared_->interrupt();
    if (!shared_->waitEnded(interruptLimit)) {
      UnifiedLog(std::string(UnifiedLog::engineSubsystem), "display")
          .error("x11: the display " + shared_->display + " does not answer; its thread ends on its own");
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

const std::string& X11HostDisplay::display() const { return shared_->display; }

void X11HostDisplay::perform(Work work) {
  if (!work) return;
  std::lock_guard lock(shared_->mutex);
  shared_->work.push_back(std::move(work));
  shared_->wake.notify_all();
}

}  // namespace velmora
