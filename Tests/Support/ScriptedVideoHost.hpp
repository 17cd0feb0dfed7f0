#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora::testing {

class ScriptedPSCHost;
class ScriptedSessionPeer;

// A host device a viewer application connects to by its access code through a TestGateway
// (registry mode): it registers as a ScriptedSessionPeer, answers every session request with a
// ScriptedPSCHost made for that session (its end-to-end root, its ticket, a welcome of the given
// size), and streams whatever access units the test hands it, exactly as they are.
class ScriptedVideoHost {
 public:
  struct Options {
    // The connection password the viewer must prove ("" for none).
    std::string password{};
    // What the welcome announces.
    int width = 1280;
    int height = 720;
    PSCVideoCodec codec = PSCVideoCodec::h264;
    std::string deviceID = "scripted-video-host";
  };

  ScriptedVideoHost(std::uint16_t gatewayPort, Options options);
  ~ScriptedVideoHost();
  ScriptedVideoHost(const ScriptedVideoHost&) = delete;
  ScriptedVideoHost& operator=(const ScriptedVideoHost&) = delete;

  // The host's access code once registered, or "" after the wait.
  std::string waitForCode(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // The media host of the latest acknowledged session; none before the first.
  std::shared_ptr<ScriptedPSCHost> media() const;
  // The viewer of the latest session said it is ready for video; never blocks, so that a test
  // can keep the viewer's event loop turning while it waits.
  bool viewerReady() const;
  // Sends the units as the host's video, in order; false when one could not be framed or sent.
  bool send(const std::vector<PSCVideoAccessUnit>& units) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ScriptedSessionPeer> peer_;
};

}  // namespace velmora::testing
