/*
 * Reduces the system's interface list to one IPv4 address to listen on. primary() collects the
 * entries and their flags, and choose() filters and ranks them without asking the system, so it
 * can also work on a list made by hand.
 */
#include "KeloMacCore/Host/HostListenAddress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "KeloMacCore/Platform/IPv4Text.hpp"

namespace velmora {
namespace {

// Refuses 127.x.x.x by its number as well, whatever the interface's loopback flag says.
bool usable(const std::string& text) {
  auto address = parseCanonicalIPv4(text);
  if (!address || *address == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
  if ((*address)[0] == 169 && (*address)[1] == 254) return false;  // link-local: not reachable from elsewhere
  return (*address)[0] != 127;
}

}  // namespace

std::optional<std::string> HostListenAddress::choose(const std::vector<Interface>& interfaces) {
  const Interface* best = nullptr;
  for (const auto& candidate : interfaces) {
    if (!candidate.up || candidate.loopback || !usable(candidate.ipv4)) continue;
    // Strictly earlier only: the first listed address of an interface wins.
    if (!best || std::tie(candidate.index, candidate.name) < std::tie(best->index, best->name)) best = &candidate;
  }
  if (!best) return std::nullopt;
  return best->ipv4;
}

std::optional<std::string> HostListenAddress::primary() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Interface> interfaces;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry may come without an address, so the pointer is tested before its family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    Interface item;
    item.name = entry->ifa_name;
    item.index = if_nametoindex(entry->ifa_name);
    item.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    item.loopback = entry->ifa_flags & IFF_LOOPBACK;
    item.ipv4 = text;
    interfaces.push_back(std::move(item));
  }
  // Names and addresses were copied into strings above, so nothing in `interfaces` points into the
  // freed list.
  freeifaddrs(list);
  return choose(interfaces);
}

}  // namespace velmora
