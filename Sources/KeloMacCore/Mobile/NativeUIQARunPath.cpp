#include "KeloMacCore/Mobile/NativeUIQARunPath.hpp"

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

namespace {

std::optional<std::string> decodeComponent(std::string_view raw) {
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      decoded += c;
      continue;
    }
    // Two characters must follow the "%": "%4" is refused, "%41" gives "A".
    if (i + 2 >= raw.size()) return std::nullopt;
    int high = hexDigitValue(raw[i + 1]);
    int low = hexDigitValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char byte = static_cast<char>(high * 16 + low);
    // An escaped separator or NUL would change which file the path names.
    if (byte == '/' || byte == '\0') return std::nullopt;
    decoded += byte;
    i += 2;
  }
  // Tested after decoding, so "%2e%2e" is refused just like "..".
  if (decoded.empty() || decoded == "." || decoded == "..") return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<NativeUIQARunPath> NativeUIQARunPath::parse(std::string_view fileURL) {
  constexpr std::string_view scheme = "file://";
  if (!fileURL.starts_with(scheme)) return std::nullopt;
  auto rest = fileURL.substr(scheme.size());
  // Anything before the path's first "/" is a host, and any host is refused.
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  for (unsigned char c : rest) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  // Only one slash is dropped; "/a//" still ends in an empty component and is refused, as is "/"
  // alone.
  if (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);

  NativeUIQARunPath result;
  std::string_view remaining = rest.substr(1);
  while (true) {
    auto slash = remaining.find('/');
    auto component = decodeComponent(remaining.substr(0, slash));
    if (!component) return std::nullopt;
    // Taken before the component is appended, so after the last round it holds everything but the
    // name.
    result.parent = result.path.empty() ? "/" : result.path;
    result.path += "/" + *component;
    result.name = *component;
    if (slash == std::string_view::npos) break;
    remaining.remove_prefix(slash + 1);
  }
  return result;
}

}  // namespace velmora
