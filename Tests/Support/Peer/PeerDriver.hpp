#pragma once

#include <span>
#include <stop_token>
#include <string_view>

#include "Support/Peer/PeerCommandLine.hpp"
#include "Support/Peer/PeerEventLog.hpp"
#include "Support/Peer/PeerSessionEngine.hpp"

namespace velmora::peer {

// Runs one command of the driver: the gateway itself, or host and view through `engine` (null:
// not available in this build). Returns the exit status.
PeerExit runPeerCommand(const PeerCommand& command, PeerEventLog& log, std::stop_token stop,
                        PeerSessionEngine* engine);

// The whole driver over its arguments (without the program name); usage text goes to `usage`.
PeerExit runPeer(std::span<const std::string_view> arguments, PeerEventLog& log, std::stop_token stop,
                 PeerSessionEngine* engine, const PeerEventLog::Sink& usage);

}  // namespace velmora::peer
