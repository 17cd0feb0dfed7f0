#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "KeloMacCore/Engine/Facade/KeloClipboard.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

class QClipboard;

namespace velmora {

// Text and images on this computer's clipboard for clipboard sharing: bounded capture, the checks
// of what may be written, and writing one representation. Main thread only; `clipboard` none
// means the application's (QGuiApplication::clipboard()), always in its Clipboard mode.
namespace AppleClipboardAdapter {

// What a capture found, before any conversion.
struct Snapshot {
  enum class Kind : std::uint8_t { text, png, tiff } kind = Kind::text;
  std::string text;  // kind text: UTF-8
  Bytes data;        // kind png or tiff
};

// The clipboard's first kind in the order PNG, TIFF, text, within its byte limit. A clipboard that
// carries copied files is refused (invalidPath): files go through file transfer.
std::expected<Snapshot, PSCDataError> capture(QClipboard* clipboard = nullptr);
// Whether received or captured content may be written: PNG of 33 to 5,242,880 bytes, text of at
// most 102,400 UTF-8 bytes without NUL; limit otherwise.
std::expected<void, PSCDataError> admitted(const PSCClipboardContent& content);
// Replaces the clipboard's contents with `content` alone: text, or "image/png", nothing else.
std::expected<void, PSCDataError> writeValidated(const PSCClipboardContent& content, QClipboard* clipboard = nullptr);
// Capture, TIFF to PNG (on the calling thread, never cancelled) and the channel's checks.
std::expected<PSCClipboardContent, PSCDataError> read();
// The channel's checks, admitted, then writeValidated on the application's clipboard.
std::expected<void, PSCDataError> write(const PSCClipboardContent& content);
// QClipboard has no change counter: the number of dataChanged signals seen since first use.
std::uint64_t changeCount(QClipboard* clipboard = nullptr);

// A snapshot as content: text as it is, PNG after its header check, TIFF converted to PNG; then
// the channel's checks. Any thread; `isCancelled` as for AppleClipboardImage::pngFromTIFF.
std::expected<PSCClipboardContent, PSCDataError> content(Snapshot snapshot, const std::function<bool()>& isCancelled);

}  // namespace AppleClipboardAdapter

}  // namespace velmora
