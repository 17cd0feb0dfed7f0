#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora::test {

// A viewer that speaks to a host only in relayed gateway messages: its "session.init" carries a
// real end-to-end offer and password proof from its own store, and it checks the host's answer.
class ScriptedIncomingViewer {
 public:
  ScriptedIncomingViewer(std::uint32_t viewer, std::uint32_t host, const Clock& clock);

  // A "session.init" for the password ("" proves none), with extra fields added before the offer.
  GatewayEvent init(std::uint32_t sid, std::string_view password, JSONValue::Object extra = {},
                    std::string_view route = "direct", std::string_view transport = "tcp");
  // Any other relayed message from this viewer.
  GatewayEvent message(std::string_view kind, std::uint32_t sid, JSONValue::Object extra = {}) const;
  // Checks the host's end-to-end answer in an acknowledgement and derives the root.
  std::expected<void, SessionE2EError> finish(const JSONValue::Object& ack);

  SessionE2EStore& store() { return store_; }
  std::uint32_t code() const { return viewer_; }

 private:
  std::uint32_t viewer_;
  std::uint32_t host_;
  SessionE2EStore store_;
};

}  // namespace velmora::test
