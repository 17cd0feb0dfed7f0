#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::testing {

// build/<preset>/screenshots, created on first use: where interface tests leave their pictures
// for review. `name` is a file name such as "main-connect.png"; the result is its full path.
std::filesystem::path screenshotPath(std::string_view name);

}  // namespace velmora::testing
