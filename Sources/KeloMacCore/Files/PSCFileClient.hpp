#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "KeloMacCore/Files/PSCFileClientState.hpp"
#include "KeloMacCore/Files/PSCFileTreeFinalization.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

class PSCFileAdmission;
class PSCFileClipboard;
class PSCFileClipboardLease;
class PSCFileClipboardOffer;

// The viewer's side of file transfer, one per session engine: browses the folder the host shared,
// uploads files, batches and folder trees into it and downloads out of it, for the session whose
// file permission it last applied. At most one request is outstanding at a time; replies are
// matched to it by state, never by sequence number. Runs on its queue "velmora.apple.files" and
// reports a full state copy after every change through `onState`, on that queue.
class PSCFileClient {
 public:
  using Completion = std::function<void(std::error_code)>;
  using Send = std::function<void(std::uint32_t sessionID, Bytes message, Completion)>;
  using Publish = std::function<void(const PSCFileClientState&)>;
  using Authorize = std::function<std::expected<std::shared_ptr<PSCFileClipboardLease>, PSCDataError>()>;

  static constexpr std::string_view queueLabel = "velmora.apple.files";
  static constexpr std::uint16_t firstUploadJob = 30000;
  static constexpr std::uint16_t lastUploadJob = 60000;
  static constexpr std::uint64_t window = 1048575;
  static constexpr int maxBatch = 32;

  // The limits tests shorten or drive by hand.
  struct Timing {
    std::chrono::nanoseconds tick = std::chrono::seconds(1);
    // Busy with no traffic either way for longer than this fails with `stale`.
    std::uint64_t idleNanos = 30'000'000'000;
    std::function<std::uint64_t()> uptimeNanos;  // empty: the monotonic clock
  };

  PSCFileClient(Send sender, Publish onState);
  PSCFileClient(Send sender, Publish onState, Timing timing);
  // Cancels the timer and removes a download's staged file; sends nothing.
  ~PSCFileClient();
  PSCFileClient(const PSCFileClient&) = delete;
  PSCFileClient& operator=(const PSCFileClient&) = delete;

  // ---- the session engine (its queue)
  void receive(ByteView body, std::uint32_t sessionID);
  void setPermission(std::uint32_t sessionID, bool allowed);
  // The media closed or the engine recovers: ends the work and the finalization owner.
  void stop();
  std::optional<PSCFileTreeFinalization> stopAndTreeFinalization();
  std::optional<PSCFileTreeFinalization> treeFinalizationSnapshot() const;

  // ---- the application model (main thread). False: the admission gate refused the command.
  bool home();
  bool list(std::string path);
  void cancel();
  bool upload(std::filesystem::path source, std::string folder);
  bool uploadMany(std::vector<std::filesystem::path> sources, std::string folder);
  bool uploadTree(std::vector<std::filesystem::path> sources, std::string folder);
  // A tree upload whose `authorize` step (a paste target) runs first on the client's queue.
  bool enqueueTreeUpload(std::vector<std::filesystem::path> sources, std::string folder, Authorize authorize);

  // ---- downloads
  bool download(PSCFileWire::Entry entry, std::string folder, std::filesystem::path destination,
                std::optional<std::filesystem::path> securityScopedAccess);
  bool downloadTree(std::vector<PSCFileWire::Entry> entries, std::string folder,
                    std::filesystem::path destinationFolder,
                    std::optional<std::filesystem::path> securityScopedAccess);
  bool downloadClipboard(const std::shared_ptr<PSCFileClipboardOffer>& offer,
                         const std::shared_ptr<PSCFileClipboard>& controller, std::filesystem::path destinationFolder,
                         std::optional<std::filesystem::path> securityScopedAccess);

  PSCFileAdmission& admission();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
