/*
 * Binds the clipboard adapters to the function slots of ClipboardAccess, so that callers depend on
 * that struct alone. Content reads go through a reader object that wraps a coordinator; writes and
 * file operations are direct adapter calls. A file capture is later handed back to filesCurrent,
 * which asks the adapter whether it still holds.
 */
#include "KeloAppleModels/SystemClipboardAccess.hpp"

#include <utility>

#include "KeloAppleModels/AppleClipboardAdapter.hpp"
#include "KeloAppleModels/AppleClipboardFilesAdapter.hpp"
#include "KeloAppleModels/AppleClipboardReadCoordinator.hpp"

namespace velmora {

namespace {

class CoordinatedReader final : public ClipboardReader {
 public:
  explicit CoordinatedReader(std::function<void(bool)> onBusyChange) : coordinator_(std::move(onBusyChange)) {}

  // The coordinator's own capture: the application's clipboard.
  bool read(std::function<bool()> ownerIsCurrent, std::function<void(Result)> completion) override {
    return coordinator_.read(std::move(ownerIsCurrent), {}, std::move(completion));
  }
  void invalidate() override { coordinator_.invalidate(); }

 private:
  AppleClipboardReadCoordinator coordinator_;
};

}  // namespace

ClipboardAccess systemClipboardAccess() {
  ClipboardAccess access;
  // Each call makes a reader with a coordinator of its own, so invalidate() on one reader is not
  // forwarded to another's.
  access.reader = [](std::function<void(bool)> onBusyChange) -> std::unique_ptr<ClipboardReader> {
    return std::make_unique<CoordinatedReader>(std::move(onBusyChange));
  };
  access.write = [](const PSCClipboardContent& content) { return AppleClipboardAdapter::write(content); };
  access.captureFiles = []() -> std::expected<ClipboardFiles, PSCDataError> {
    auto captured = AppleClipboardFilesAdapter::capture();
    if (!captured) return std::unexpected(captured.error());
    return ClipboardFiles{std::move(captured->urls), captured->id, captured->revision,
                          std::move(captured->clipboardName)};
  };
  access.filesCurrent = [](const ClipboardFiles& files) {
    // Rebuilds the adapter's snapshot from the four values captureFiles stored; a field added to
    // one side must be carried through both.
    return AppleClipboardFilesAdapter::isCurrent(
        AppleClipboardFilesAdapter::Snapshot{files.files, files.id, files.revision, files.clipboardName});
  };
  access.writeFiles = [](const std::vector<std::filesystem::path>& files) {
    return AppleClipboardFilesAdapter::writeVerifiedURLs(files);
  };
  return access;
}

}  // namespace velmora
