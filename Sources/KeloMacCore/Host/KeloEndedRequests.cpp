/*
 * Remembers ended requests until they expire, in a map by key and a count per viewer that must
 * change together. verdict() purges first, so its limits and its repeat test see only live
 * entries; add() does not purge.
 */
#include "KeloMacCore/Host/KeloEndedRequests.hpp"

namespace velmora {

KeloEndedRequests::Verdict KeloEndedRequests::verdict(const std::string& key, std::uint32_t viewer, bool proven,
                                                      Clock::TimePoint now) {
  purge(now);
  if (!proven) {
    const auto mine = perViewer_.find(viewer);
    if (mine != perViewer_.end() && mine->second > limits_.perViewer) return Verdict::busy;
    if (entries_.size() > limits_.total) return Verdict::busy;
  }
  return entries_.contains(key) ? Verdict::repeated : Verdict::admit;
}

void KeloEndedRequests::add(const std::string& key, std::uint32_t viewer, Clock::TimePoint now) {
  const auto [entry, added] = entries_.insert_or_assign(key, Entry{now + limits_.lifetime, viewer});
  // A key added again only renews its expiry and is not counted twice. With the default limit of
  // 32, a 33rd entry stays, which is what makes verdict() say busy; a 34th evicts one, back to 33.
  if (!added || ++perViewer_[viewer] <= limits_.perViewer + 1) return;
  // Only a viewer that proved the password gets this far: its oldest entry goes.
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.viewer == viewer && it != entry && (oldest == entries_.end() || it->second.expires < oldest->second.expires))
      oldest = it;
  }
  if (oldest == entries_.end()) return;
  entries_.erase(oldest);
  --perViewer_[viewer];
}

void KeloEndedRequests::clear() {
  entries_.clear();
  perViewer_.clear();
}

void KeloEndedRequests::purge(Clock::TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    // A viewer's count goes once its last entry expires.
    if (auto count = perViewer_.find(it->second.viewer); count != perViewer_.end() && --count->second == 0)
      perViewer_.erase(count);
    it = entries_.erase(it);
  }
}

}  // namespace velmora
