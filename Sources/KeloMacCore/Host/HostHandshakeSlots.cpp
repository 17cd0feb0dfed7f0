/*
 * Picks the waiting socket that must give way by scanning the holders, testing the per-source cap
 * before the total; it returns only an index and changes nothing.
 */
#include "KeloMacCore/Host/HostHandshakeSlots.hpp"

namespace velmora {

std::optional<std::size_t> HostHandshakeSlots::displaced(std::span<const Holder> holders, std::string_view source,
                                                         std::size_t slots, std::size_t perSource) {
  // The longest waiting holder among those `among` picks.
  const auto longestWaiting = [&](auto among) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < holders.size(); ++i)
      if (among(holders[i]) && (!found || holders[i].waitingSince < holders[*found].waitingSince)) found = i;
    return found;
  };
  if (!source.empty()) {
    std::size_t own = 0;
    for (const auto& holder : holders) own += holder.source == source ? 1 : 0;
    // With perSource 2 and own 2, the older of the two goes even while slots are free; with
    // perSource 0, own > 0 guarantees a holder to pick.
    if (own > 0 && own >= perSource) return longestWaiting([&](const Holder& holder) { return holder.source == source; });
  }
  if (holders.size() < slots) return std::nullopt;
  return longestWaiting([](const Holder&) { return true; });
}

}  // namespace velmora
