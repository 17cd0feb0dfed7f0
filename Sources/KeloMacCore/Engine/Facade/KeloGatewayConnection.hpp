#pragma once

namespace velmora {

// How the engine's live gateway connection is protected. It withdraws itself (valid() turns false)
// when that connection ends, so a holder can ask at any time whether it still describes the
// connection in use. Any thread.
class KeloGatewayConnection {
 public:
  virtual ~KeloGatewayConnection() = default;

  virtual bool valid() const = 0;
  // Valid, and TLS whose certificate was verified: what alias changes and wake requests require.
  virtual bool certificateVerified() const = 0;
};

}  // namespace velmora
