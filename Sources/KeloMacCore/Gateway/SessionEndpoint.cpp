#include "KeloMacCore/Gateway/SessionEndpoint.hpp"

#include <algorithm>

#include "KeloMacCore/Platform/IPv4Text.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Hands each entry of an address list to `take`, in order, until it returns false.
template <typename Take>
bool eachAddress(std::string_view list, Take take) {
  while (true) {
    const auto comma = list.find(',');
    const std::string_view entry = trimmed(list.substr(0, comma));
    if (!entry.empty() && !take(entry)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> SessionEndpoint::addresses(std::string_view list) {
  std::vector<std::string> entries;
  eachAddress(list, [&](std::string_view entry) {
    entries.emplace_back(entry);
    return true;
  });
  return entries;
}

std::vector<std::string> SessionEndpoint::dialCandidates() const {
  std::vector<std::string> candidates;
  // Stops at the limit, so a long hostile list is never split whole.
  auto add = [&](std::string_view address) {
    if (isDialableIPv4(address) && std::find(candidates.begin(), candidates.end(), address) == candidates.end())
      candidates.emplace_back(address);
    return candidates.size() < maxDialCandidates;
  };
  if (eachAddress(insideIP, add)) eachAddress(publicIP, add);
  return candidates;
}

}  // namespace velmora
