#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "KeloMacCore/Files/PSCDataError.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

class PSCFileClipboard;
class PSCFileClipboardLease;
class PSCFileClipboardOffer;

// Whether file work is allowed, and for which session.
class PSCFileAdmission {
 public:
  // True when this changed the admission; `force` applies it even when unchanged.
  bool permission(std::uint32_t epoch, bool allowed, bool force);
  bool allowed(std::uint32_t epoch) const;

 private:
  mutable std::mutex lock_;
  std::uint32_t epoch_ = 0;
  bool allowed_ = false;
};

// The viewer's file client as far as this build has one: it keeps the host's file permission but
// transfers nothing. Every browse, upload and download is refused and received file messages are
// dropped, so no transfer ever looks started.
class PSCFileClient {
 public:
  using Send = std::function<void(std::uint32_t sessionID, Bytes message, std::function<void(std::error_code)>)>;
  using Authorize = std::function<std::expected<std::shared_ptr<PSCFileClipboardLease>, PSCDataError>()>;

  explicit PSCFileClient(Send send) : send_(std::move(send)) {}

  PSCFileAdmission& admission() { return admission_; }
  void receive(ByteView body, std::uint32_t sessionID);
  void schedulePermission();
  void endFinalizationOwner();
  // Refused: returns false.
  bool enqueueTreeUpload(std::vector<std::filesystem::path> sources, std::string folder, Authorize authorize);
  // Refused: returns false.
  bool downloadClipboard(const std::shared_ptr<PSCFileClipboardOffer>& offer,
                         const std::shared_ptr<PSCFileClipboard>& controller, std::filesystem::path destinationFolder,
                         std::optional<std::filesystem::path> securityScopedAccess);

 private:
  Send send_;
  PSCFileAdmission admission_;
};

}  // namespace velmora
