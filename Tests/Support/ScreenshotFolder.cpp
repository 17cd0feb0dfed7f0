/*
 * Joins a file name to the compiled-in screenshot folder, which may already exist.
 */
#include "Support/ScreenshotFolder.hpp"

namespace velmora::testing {

std::filesystem::path screenshotPath(std::string_view name) {
  const std::filesystem::path folder(VELMORA_SCREENSHOT_DIR);
  std::filesystem::create_directories(folder);
  return folder / name;
}

}  // namespace velmora::testing
