/*
 * Runs a real file client against a real file host service in one process, with this link as the
 * wire. Client messages are recorded, offered to the test's filter and queued for the service on a
 * dispatch queue; the service's answers go straight into the client, stamped with the current
 * session. Callbacks and test threads meet in Shared, whose condition variable wakes the waiting
 * methods as states and messages are added. A test calls grant() before it expects traffic, since
 * that sets the session on both sides.
 */
#include "Support/FileClientLink.hpp"

#include <utility>

#include "KeloMacCore/Files/PSCFileAdmission.hpp"
#include "KeloMacCore/Files/PSCFileHostService.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "Support/Gate.hpp"

namespace velmora::test {

// Held by the callbacks of both sides, which may run after the link is gone.
struct FileClientLink::Shared {
  // Guards the fields shared between test threads and callbacks. It is not recursive, so code run
  // while it is held must not call back into the link.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<State> states;
  std::vector<Message> sent;
  Filter filter;
  bool holdNext = false;
  std::shared_ptr<Gate> hold;  // shared: the queue may still wait at it while the link goes
  std::deque<Bytes> backlog;  // waiting for room in the service; touched on `link` only
  bool offering = false;
  // Weak because the callbacks of service and client hold this struct; strong pointers would form
  // a cycle and neither would be destroyed.
  std::weak_ptr<PSCFileHostService> service;
  std::weak_ptr<PSCFileClient> client;
  std::uint32_t session = 0;
  DispatchQueue link{"test.file-client-link"};

  // On `link`: offers the backlog in order until the service says busy.
  void pump(const std::shared_ptr<Shared>& self) {
    while (!backlog.empty()) {
      std::shared_ptr<PSCFileHostService> service;
      {
        std::lock_guard lock(mutex);
        service = this->service.lock();
      }
      if (!service) return backlog.clear();
      // The callback runs when the service has room again. It posts to `link` instead of pumping
      // directly, because the backlog may be touched only there.
      auto admission = service->receive(backlog.front(), [weak = std::weak_ptr<Shared>(self)] {
        if (auto shared = weak.lock()) shared->link.async([shared] { shared->pump(shared); });
      });
      // The refused message stays at the front and is offered again first, which preserves the
      // order. Any other admission result counts as delivered.
      if (admission == PSCFileHostService::Admission::busy) return;
      backlog.pop_front();
    }
  }
};

FileClientLink::FileClientLink(const std::filesystem::path& shared, PSCFileClient::Timing timing, bool writable)
    : shared_(std::make_shared<Shared>()), folder_(shared), writable_(writable) {
  auto state = shared_;
  // The service has to exist before the client, whose first message would otherwise find none and
  // be dropped by pump().
  connect();
  client_ = std::make_shared<PSCFileClient>(
      [state](std::uint32_t, Bytes message, PSCFileClient::Completion completion) {
        auto parsed = PSCFileWire::parse(message);
        bool pass = true;
        {
          std::lock_guard lock(state->mutex);
          // A message that does not parse is neither recorded nor filtered, but still reaches the
          // service, so malformed input can be tested.
          if (parsed) {
            state->sent.push_back(*parsed);
            // Runs under the mutex: a filter that calls sent() or waitFor() would deadlock.
            if (state->filter) pass = state->filter(*parsed);
          }
          state->changed.notify_all();
        }
        if (pass) {
          state->link.async([state, message = std::move(message)]() mutable {
            state->backlog.push_back(std::move(message));
            state->pump(state);
          });
        }
        // Completes the same way when the filter dropped the message, so to the client it looks
        // lost in transit and not like a failed send.
        completion({});
      },
      [state](const State& published) {
        std::shared_ptr<Gate> hold;
        {
          std::lock_guard lock(state->mutex);
          state->states.push_back(published);
          state->changed.notify_all();
          // One-shot: the exchange clears the flag, so only a single publication is held. That
          // state is already recorded, so waitFor() can see it while the client is blocked.
          if (std::exchange(state->holdNext, false)) hold = state->hold;
        }
        // Waits without the mutex; otherwise the test could not get in to release it.
        if (hold) hold->wait();
      },
      std::move(timing));
  state->client = client_;
}

// Nothing the test handed in runs after the link: the filter may capture the fixture, which goes
// next. A test that failed while holding the queue must not leave it held.
FileClientLink::~FileClientLink() {
  {
    std::lock_guard lock(shared_->mutex);
    // The filter is called under this same mutex, so once it is cleared here no call to it can
    // still be running.
    shared_->filter = nullptr;
  }
  releasePublication();
  client_->stop();
}

// Builds a fresh service on the folder, replacing the previous one. A folder that cannot be opened
// leaves root_ null, and the service is made with that.
void FileClientLink::connect() {
  auto opened = PSCSharedFileRoot::open(folder_, writable_, [] { return true; });
  root_ = opened ? *opened : nullptr;
  auto state = shared_;
  service_ = PSCFileHostService::make(
      root_,
      [state](Bytes message, std::function<void(bool)> completion) {
        std::uint32_t session = 0;
        {
          std::lock_guard lock(state->mutex);
          // Read for each answer and not captured once, so answers follow the session that grant()
          // set last.
          session = state->session;
        }
        if (auto client = state->client.lock()) client->receive(message, session);
        completion(true);
      },
      [] {}, PSCFileHostService::uptimeNanos);
  std::lock_guard lock(state->mutex);
  state->service = service_;
}

bool FileClientLink::grant(std::uint32_t session) {
  // A new session gets a new service, as a new connection would. The first grant uses the one from
  // the constructor, and granting the same session again keeps it.
  if (session_ != 0 && session != session_) connect();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->session = session;
  }
  session_ = session;
  // Counted before the permission changes, or a state published at once would pass for an old one.
  const std::size_t before = published();
  client_->setPermission(session, true);
  return waitFor([&](const State& state) { return state.sessionID == session; }, std::chrono::seconds(10)) &&
         published() > before;
}

// session_ keeps its value, so inject() still uses it and a later grant of the same number does
// not reconnect.
void FileClientLink::revoke() { client_->setPermission(session_, false); }

std::optional<FileClientLink::State> FileClientLink::waitFor(const std::function<bool(const State&)>& holds,
                                                             std::chrono::seconds limit) {
  std::unique_lock lock(shared_->mutex);
  // Starts at the oldest state, so one published before the call also matches. The index survives
  // wake-ups: after three misses, a fourth state is the only one tested. `holds` runs under the
  // mutex.
  std::size_t seen = 0;
  std::optional<State> found;
  shared_->changed.wait_for(lock, limit, [&] {
    for (; seen < shared_->states.size(); ++seen) {
      if (holds(shared_->states[seen])) {
        found = shared_->states[seen];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t FileClientLink::published() {
  std::lock_guard lock(shared_->mutex);
  return shared_->states.size();
}

std::vector<FileClientLink::State> FileClientLink::states() {
  std::lock_guard lock(shared_->mutex);
  return shared_->states;
}

FileClientLink::State FileClientLink::last() {
  std::lock_guard lock(shared_->mutex);
  return shared_->states.empty() ? State{} : shared_->states.back();
}

void FileClientLink::filter(Filter toHost) {
  std::lock_guard lock(shared_->mutex);
  shared_->filter = std::move(toHost);
}

void FileClientLink::holdNextPublication() {
  std::lock_guard lock(shared_->mutex);
  // A new gate each time, so one opened by an earlier release cannot let this publication through.
  shared_->hold = std::make_shared<Gate>();
  shared_->holdNext = true;
}

bool FileClientLink::publicationHeld() {
  std::shared_ptr<Gate> hold;
  {
    std::lock_guard lock(shared_->mutex);
    hold = shared_->hold;
  }
  // Waited on outside the mutex, which the client's callback needs before it can reach the gate.
  return hold && hold->waitUntilBlocked();
}

void FileClientLink::releasePublication() {
  std::shared_ptr<Gate> hold;
  {
    std::lock_guard lock(shared_->mutex);
    // Also cancels a hold that no publication has claimed yet.
    shared_->holdNext = false;
    hold = shared_->hold;
  }
  if (hold) hold->open();
}

std::vector<FileClientLink::Message> FileClientLink::sent() {
  std::lock_guard lock(shared_->mutex);
  return shared_->sent;
}

std::optional<FileClientLink::Message> FileClientLink::waitSent(const std::function<bool(const Message&)>& holds,
                                                                std::chrono::seconds limit) {
  std::unique_lock lock(shared_->mutex);
  std::optional<Message> found;
  shared_->changed.wait_for(lock, limit, [&] {
    // Includes messages the filter dropped, since they are recorded before it is asked.
    for (const auto& message : shared_->sent) {
      if (holds(message)) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Bypasses the service and the queue: the client receives this on the caller's thread, as if the
// host had sent it in the current session.
void FileClientLink::inject(const Bytes& message) { client_->receive(message, session_); }

PSCFileClient::Timing ManualUptime::timing() const {
  PSCFileClient::Timing timing;
  timing.tick = std::chrono::milliseconds(2);
  // Captures copies of the two members, not `this`, so the clock function does not refer back to
  // this object. Ticks come every 2 ms of real time, while the uptime they read moves only when
  // the stored value changes.
  timing.uptimeNanos = [now = now_, reads = reads_] {
    ++*reads;
    return now->load();
  };
  return timing;
}

bool ManualUptime::ticked() const {
  const int seen = reads_->load();
  // Waits for more than 20 further clock reads, so from 100 the count must reach 121. The margin
  // allows for several reads in one tick and for one that was under way when the test moved the
  // time.
  return eventually([&] { return reads_->load() > seen + 20; }, std::chrono::seconds(20));
}

}  // namespace velmora::test
