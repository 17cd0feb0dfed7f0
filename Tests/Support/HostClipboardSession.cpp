/*
 * Brings up the host end of a clipboard session in steps, each needing the one before, and stops
 * at the first that fails. From then on the service reports through two closures that write into
 * the shared block under its lock and signal its condition variable. Waiting calls sleep on that
 * variable, while answers and the destructor take write completions out of the block and call
 * them.
 */
#include "Support/HostClipboardSession.hpp"

#include <utility>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"
#include "KeloMacCore/Clipboard/PSCClipboardHostService.hpp"
#include "KeloMacCore/Host/PSCClipboardHostAccess.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "Support/Waiter.hpp"

namespace velmora::testing {

HostClipboardSession::HostClipboardSession(const KeloIncomingClipboardSelection& selection)
    : permit_(KeloIncomingAuthorization::approved(selection.prompt(), false, "")) {
  if (!permit_->bindClipboard(selection)) return;
  auto access = PSCClipboardHostAccess::make(permit_);
  if (!access || !(*access)->claimGrant(*permit_)) return;
  access_ = *access;
  auto sender = [shared = shared_](Bytes message, std::function<void(bool)> done) {
    {
      std::lock_guard guard(shared->lock);
      shared->sent.push_back(std::move(message));
      shared->writes.push_back(std::move(done));
    }
    shared->changed.notify_all();
  };
  auto held = [shared = shared_] {
    {
      std::lock_guard guard(shared->lock);
      ++shared->held;
    }
    shared->changed.notify_all();
  };
  auto service = access_->service(*permit_, sender, held, [shared = shared_] { return shared->now.load(); });
  if (!service) return;
  service_ = *service;
  if (auto session = access_->activate(*permit_, service_)) session_ = *session;
}

// Pending writes are answered before the grant is revoked. They are called with the lock released,
// since a completion that led to another send would need the same non-recursive mutex.
HostClipboardSession::~HostClipboardSession() {
  // Writes nobody answered fail, as a finished transport's do.
  std::vector<std::function<void(bool)>> writes;
  {
    std::lock_guard guard(shared_->lock);
    writes = std::move(shared_->writes);
  }
  for (auto& write : writes)
    if (write) write(false);
  end();
}

bool HostClipboardSession::available() const { return session_ && session_->available(); }

// The count is read before the message goes in, so a callback that runs inside the service's
// receive still counts: from 2 it becomes 3 and the wait ends at once.
bool HostClipboardSession::receive(const PSCClipboardContent& content) {
  int before = 0;
  {
    std::lock_guard guard(shared_->lock);
    before = shared_->held;
  }
  auto message = PSCClipboardWire::encode(content);
  if (!service_ || !message || !service_->receive(*message)) return false;
  std::unique_lock guard(shared_->lock);
  return shared_->changed.wait_for(guard, kWaitLimit, [&] { return shared_->held > before; });
}

std::vector<Bytes> HostClipboardSession::sent() const {
  std::lock_guard guard(shared_->lock);
  return shared_->sent;
}

bool HostClipboardSession::waitForSends(std::size_t count) const {
  std::unique_lock guard(shared_->lock);
  return shared_->changed.wait_for(guard, kWaitLimit, [&] { return shared_->sent.size() >= count; });
}

void HostClipboardSession::answerSend(bool written) {
  std::function<void(bool)> write;
  {
    std::lock_guard guard(shared_->lock);
    // An answered entry stays in the list as an empty function, so with the first of three
    // answered the next call takes the second. With none pending the call does nothing.
    for (auto& pending : shared_->writes) {
      if (pending) {
        write = std::exchange(pending, nullptr);
        break;
      }
    }
  }
  if (write) write(written);
}

void HostClipboardSession::end() {
  if (permit_) permit_->revokeClipboard();
}

}  // namespace velmora::testing
