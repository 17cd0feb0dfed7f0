// The host's check of a viewer's end-to-end offer. The first byte picks the PSK a viewer offers
// with; the rest is the relayed request as a JSON object, optionally followed by a line whose
// members replace the request's. "e2e": "$" in the request stands for a real viewer's offer made
// with that PSK (before the replacements), so the fuzzer reaches the matching path.
// Without a real offer nothing is accepted except an offer with no PSK; a real offer is accepted
// exactly when its PSK is one of the host's and nothing it is bound to was replaced.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ManualClock.hpp"

using namespace velmora;
using Object = JSONValue::Object;

namespace {

constexpr std::uint32_t kHost = fuzz::kHostCode;
const std::string kFirst(64, 'c');
const std::string kSecond = "0f1e2d3c4b5a69788796a5b4c3d2e1f05f1e0c2d3b4a69788796a5b4c3d2e1f0";
const std::string kOther(64, 'd');

std::optional<Object> object(std::string_view text) {
  auto value = JSONValue::parse(text);
  if (!value || !value->asObject()) return std::nullopt;
  return *value->asObject();
}

std::string text(const Object& fields, std::string_view key, std::string_view fallback) {
  auto it = fields.find(key);
  const std::string* value = it == fields.end() ? nullptr : it->second.asString();
  return std::string(value ? *value : fallback);
}

// What a proof is bound to: the binding's inputs and the offer itself.
auto bound(const Object& fields) {
  auto e2e = fields.find("e2e");
  return std::tuple(SessionE2EStore::uint32(fields, "sessionId"), SessionE2EStore::uint32(fields, "srcUniqueId"),
                    text(fields, "route", "direct"), text(fields, "transport", "tcp"),
                    e2e == fields.end() ? JSONValue() : e2e->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(fuzz::input(data, size));
  const std::array<std::string, 4> offered{"", kFirst, kSecond, kOther};
  const std::string& psk = offered[script.u8() % offered.size()];
  const ByteView rest = script.rest();
  const std::string_view input(reinterpret_cast<const char*>(rest.data()), rest.size());
  const std::size_t split = std::min(input.find('\n'), input.size());
  auto fields = object(input.substr(0, split));
  if (!fields) return 0;

  ManualClock clock;
  std::optional<decltype(bound(*fields))> real;
  if (auto it = fields->find("e2e"); it != fields->end() && it->second.asString() && *it->second.asString() == "$") {
    // A real viewer's offer: "session.init" from the request's viewer to this host.
    SessionE2EStore viewer(SessionE2EStore::Limits{}, clock);
    Object request = *fields;
    request.erase("e2e");
    request["kind"] = "session.init";
    request["destUniqueId"] = kHost;
    request["pskHex"] = psk;
    const auto self = SessionE2EStore::uint32(request, "srcUniqueId");
    if (!self || !viewer.offer(request, *self).has_value()) return 0;
    *fields = request;
    real = bound(*fields);
  }
  if (split < input.size()) {
    auto replacements = object(input.substr(split + 1));
    if (!replacements) return 0;
    for (auto& [key, value] : *replacements) (*fields)[key] = value;
  }

  SessionE2EStore host(SessionE2EStore::Limits{}, clock);
  const std::vector<std::string> passwords{kFirst, "", kSecond};
  auto accepted = host.verify(*fields, kHost, passwords);
  const bool intact = real && *real == bound(*fields);
  if (intact && !psk.empty()) FUZZ_CHECK(accepted.has_value() == (psk != kOther));
  if (intact && psk.empty()) FUZZ_CHECK(accepted.has_value());
  if (!accepted) return 0;

  const std::string password = accepted->password();
  if (!password.empty()) {
    // Never a PSK without a real offer made with it, nor after anything it binds was replaced.
    FUZZ_CHECK(intact && password == psk);
  }
  const std::string* proof = fields->at("e2e").findString("proof");
  FUZZ_CHECK(proof && proof->empty() == password.empty());
  FUZZ_CHECK(accepted->sessionID() == SessionE2EStore::uint32(*fields, "sessionId"));
  FUZZ_CHECK(accepted->viewer() == SessionE2EStore::uint32(*fields, "srcUniqueId"));
  FUZZ_CHECK(accepted->verificationCode().size() == 6);
  // The prepared answer is stored and sent only by commit; verify keeps nothing.
  FUZZ_CHECK(host.secret(accepted->sessionID(), true).empty());
  return 0;
}
