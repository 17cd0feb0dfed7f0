#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "KeloMacCore/Files/PSCFileClientState.hpp"
#include "Support/Peer/PeerCommandLine.hpp"
#include "Support/Peer/PeerRunLog.hpp"
#include "Support/Peer/PeerWait.hpp"

namespace velmora {
class PSCFileClient;
}

namespace velmora::peer {

// "file://" and the path with every byte outside the unreserved set and "/" escaped.
std::string peerFileURL(const std::string& path);

// One file operation of a viewer run, driven through the engine's file client: waits until the
// host grants file transfer for the session, runs the command and prints its events:
//   "files_ready"  session
//   "listing"      path, entries [{name, size, directory}]
//   "receipt"      name, size, sha256      one per file transferred
//   "transfer"     direction, files, bytes, seconds, message
//   "error"        reason "file_failed" (message: the client's), "file_timeout", "not_found"
class PeerFileOperation {
 public:
  PeerFileOperation(std::uint32_t session, std::shared_ptr<PeerRunLog> log) : session_(session), log_(std::move(log)) {}

  // The engine's reports, from its queues.
  void state(const PSCFileClientState& state);
  void permissions(std::uint32_t mask);
  void sessionOver();

  // True when the command did what was asked.
  bool run(PSCFileClient& client, const PeerFileCommand& command, std::stop_token stop);

 private:
  struct Outcome {
    bool done = false;
    PSCFileClientState state;
  };
  // Issues one command and waits for the client to finish it.
  Outcome perform(const std::function<bool()>& issue, std::stop_token stop);
  bool list(PSCFileClient& client, const std::string& path, std::stop_token stop,
            std::vector<PSCFileWire::Entry>* entries);
  void receipts(const Outcome& outcome, std::vector<PSCFileBatchReceipt> fallback, const char* direction,
                double seconds);

  const std::uint32_t session_;
  const std::shared_ptr<PeerRunLog> log_;
  PeerWait wait_;
  // A state that showed the client idle, with the number of the last busy state before it. A
  // transfer publishes a busy state per chunk: those are counted, not kept.
  struct Settled {
    std::uint64_t index = 0;
    std::uint64_t lastBusy = 0;
    PSCFileClientState state;
  };
  // Guarded by wait_.
  std::uint64_t published_ = 0;
  std::uint64_t lastBusy_ = 0;
  std::vector<Settled> settled_;
  std::uint32_t mask_ = 0;
  bool over_ = false;
};

}  // namespace velmora::peer
