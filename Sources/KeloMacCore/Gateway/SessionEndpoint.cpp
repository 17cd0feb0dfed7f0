#include "KeloMacCore/Gateway/SessionEndpoint.hpp"

#include <algorithm>

#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> SessionEndpoint::addresses(std::string_view list) {
  std::vector<std::string> entries;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view entry = trimmed(list.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

std::vector<std::string> SessionEndpoint::dialCandidates() const {
  std::vector<std::string> candidates;
  auto add = [&](std::string address) {
    if (std::find(candidates.begin(), candidates.end(), address) == candidates.end())
      candidates.push_back(std::move(address));
  };
  for (auto& address : addresses(insideIP)) add(std::move(address));
  for (auto& address : addresses(publicIP)) add(std::move(address));
  return candidates;
}

}  // namespace velmora
