#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The file path of a QA run folder named by a file URL. Only the standard spelling is accepted:
// scheme "file", no host, an absolute path without ".", ".." or empty components, no query or
// fragment, and no escape that decodes to "/" or NUL. One trailing "/" is allowed.
struct NativeUIQARunPath {
  std::string path;    // decoded, without a trailing "/"
  std::string parent;  // path without its last component ("/" for a folder at the top)
  std::string name;    // last component

  static std::optional<NativeUIQARunPath> parse(std::string_view fileURL);

  std::string configurationFile(std::string_view fileName) const { return path + "/" + std::string(fileName); }
};

}  // namespace velmora
