#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Where route D listens: this machine's primary IPv4 address.
struct HostListenAddress {
  HostListenAddress() = delete;

  struct Interface {
    std::string name;
    unsigned index = 0;  // the kernel's interface index
    bool up = false;     // administratively up and running
    bool loopback = false;
    std::string ipv4;    // dotted quad
  };

  // The first IPv4 address of the up, non-loopback interface with the lowest index (then name);
  // addresses of one interface keep the order the system listed them in. Unspecified and
  // link-local addresses are skipped. None when no interface qualifies.
  static std::optional<std::string> choose(const std::vector<Interface>& interfaces);

  // choose() over this machine's interfaces.
  static std::optional<std::string> primary();

  // Tests listen here.
  static constexpr const char* loopback = "127.0.0.1";
};

}  // namespace velmora
