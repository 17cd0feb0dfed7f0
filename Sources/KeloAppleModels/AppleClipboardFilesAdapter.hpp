#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloClipboard.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

class QClipboard;

namespace velmora {

// Files copied in a file manager, which travel on the X clipboard as a "text/uri-list" of local
// file URLs. Main thread only; `clipboard` none means the application's.
namespace AppleClipboardFilesAdapter {

// The clipboard name of snapshots taken from the application's clipboard (the X selection).
inline constexpr const char* applicationClipboardName = "CLIPBOARD";

struct Snapshot {
  std::vector<std::filesystem::path> urls;  // local paths, in the list's order
  UUID id;                                  // new for every capture
  std::uint64_t revision = 0;               // AppleClipboardAdapter::changeCount at the capture
  std::string clipboardName;
};

// 1 to 32 existing local files or folders (limit for another count or no list), each a file URL
// with an empty or "localhost" host, no user, port, query or fragment, an absolute path without
// NUL or "." and ".." components (invalidPath), whose last component the file wire accepts (its
// error); stale when the clipboard changed meanwhile.
std::expected<Snapshot, PSCDataError> capture(QClipboard* clipboard = nullptr);
// True while nothing was copied on the application's clipboard since the snapshot, not even the
// same files again.
bool isCurrent(const Snapshot& snapshot);
// Puts 1 to 32 absolute local paths on the clipboard as file URLs with an empty host, in the forms
// file managers paste; invalidPath for anything else.
std::expected<void, PSCDataError> writeVerifiedURLs(const std::vector<std::filesystem::path>& files,
                                                    QClipboard* clipboard = nullptr);

}  // namespace AppleClipboardFilesAdapter

}  // namespace velmora
