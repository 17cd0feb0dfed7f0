#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Admission/KeloIncomingPrompt.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// The folder and write permission chosen for one prompt in the approval dialog.
class KeloIncomingFileSelection {
 public:
  // Accepts only a "file:" URL with an empty or absent host and no user, password, query or
  // fragment; anything else is invalidPath. Existence and kind are checked when the folder opens.
  static std::expected<KeloIncomingFileSelection, PSCDataError> make(const KeloIncomingPrompt& prompt,
                                                                     std::string_view folderURL, bool writable);

  // The local path of a file URL as accepted above (percent escapes decoded); nothing otherwise.
  static std::optional<std::filesystem::path> localPath(std::string_view fileURL);

  const KeloIncomingPrompt& prompt() const { return prompt_; }
  const std::string& folderURL() const { return folderURL_; }
  const std::filesystem::path& folder() const { return folder_; }
  bool writable() const { return writable_; }

  // Never shows the path.
  std::string description() const;

 private:
  KeloIncomingFileSelection() = default;
  KeloIncomingPrompt prompt_;
  std::string folderURL_;
  std::filesystem::path folder_;
  bool writable_ = false;
};

}  // namespace velmora
