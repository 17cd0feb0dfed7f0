/*
 * Supplies a loopback port that was free a moment ago, and parks a dispatch queue on a future
 * until it is released.
 */
#include "Support/NetTestSupport.hpp"

#include "Support/TestIoThread.hpp"
#include "Support/Waiter.hpp"

namespace velmora::testing {

// The acceptor closes on return, so nothing reserves the port afterwards.
std::uint16_t unusedLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  listenOnLoopback(acceptor);
  return acceptor.local_endpoint().port();
}

QueueBlocker::QueueBlocker(const DispatchQueue& queue) {
  std::promise<void> entered;
  auto inside = entered.get_future();
  queue.async([gate = gate_.get_future().share(), entered = std::move(entered)]() mutable {
    entered.set_value();
    gate.wait_for(std::chrono::seconds(60));  // released by the destructor at the latest
  });
  // Waiting for entry means that work queued after construction lands behind the blocker.
  if (!arrives(inside)) ADD_FAILURE() << "the queue did not reach the blocker in time";
}

QueueBlocker::~QueueBlocker() { release(); }

void QueueBlocker::release() {
  // A promise may be set only once, and the destructor calls this too.
  if (released_) return;
  released_ = true;
  gate_.set_value();
}

}  // namespace velmora::testing
