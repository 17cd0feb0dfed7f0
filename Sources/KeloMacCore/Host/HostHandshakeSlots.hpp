#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

// Who keeps a handshake slot when a new socket arrives. Sockets that connect and stay silent
// would otherwise hold every slot until their deadlines and lock the viewer out, so a new socket
// always gets a slot: when its source address already holds `perSource` slots it replaces that
// source's socket waiting longest, and when every slot is taken it replaces the socket waiting
// longest of all. Every socket in the handshake owes one whole answer; bytes short of it are no
// progress, so one that trickles is as silent as one that sends nothing.
struct HostHandshakeSlots {
  struct Holder {
    std::string source;             // the peer's address; empty when unknown (no per-source cap)
    Clock::TimePoint waitingSince;  // accepted, and challenged at once
  };

  // The index of the holder the newcomer replaces; none when a slot is free.
  static std::optional<std::size_t> displaced(std::span<const Holder> holders, std::string_view source,
                                              std::size_t slots, std::size_t perSource);
};

}  // namespace velmora
