#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloClipboard.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// Files copied on this computer (a file manager's copy), captured for a paste on the peer.
struct ClipboardFiles {
  std::vector<std::filesystem::path> files;
  UUID id;                     // this capture
  std::uint64_t revision = 0;  // the clipboard's change count when it was captured
  std::string clipboardName;
};

// Reads this computer's text or image clipboard, one read at a time: captured on the main thread,
// converted and checked off it.
class ClipboardReader {
 public:
  using Result = std::expected<PSCClipboardContent, PSCDataError>;

  virtual ~ClipboardReader() = default;
  // False, doing nothing, while a read is still winding down. The completion runs on the main
  // thread, and only while `ownerIsCurrent` holds there.
  virtual bool read(std::function<bool()> ownerIsCurrent, std::function<void(Result)> completion) = 0;
  // The read in progress ends without its completion.
  virtual void invalidate() = 0;
};

// This computer's clipboard as the clipboard models reach it; main thread. The application gives
// the desktop's clipboard, tests a stand-in. A missing operation fails as the clipboard refusing.
struct ClipboardAccess {
  // A reader; `onBusyChange` hears when a read starts and when it has wound down.
  std::function<std::unique_ptr<ClipboardReader>(std::function<void(bool busy)> onBusyChange)> reader;
  // Writes the peer's content as one representation, after the checks the wire makes and the
  // clipboard's own.
  std::function<std::expected<void, PSCDataError>(const PSCClipboardContent&)> write;
  // The 1 to 32 local files or folders copied in a file manager.
  std::function<std::expected<ClipboardFiles, PSCDataError>()> captureFiles;
  // The clipboard still holds what was captured.
  std::function<bool(const ClipboardFiles&)> filesCurrent;
  // Puts local files, already verified, on the clipboard.
  std::function<std::expected<void, PSCDataError>(const std::vector<std::filesystem::path>&)> writeFiles;
};

}  // namespace velmora
