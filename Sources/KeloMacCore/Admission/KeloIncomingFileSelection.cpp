/*
 * Turns a file URL into a local path and bundles it with the prompt and the write permission. A
 * selection can only be built through make, so a refused URL never yields one.
 */
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"

#include <cctype>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

std::optional<std::filesystem::path> KeloIncomingFileSelection::localPath(std::string_view url) {
  constexpr std::string_view scheme = "file:";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  // Only literal marks are refused; an escaped "%3F" passes and becomes a question mark in the
  // path.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    // The authority holds the host and any user or password: all must be empty.
    if (slash != 0) return std::nullopt;
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // For "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, a slash. A cut-off escape such
    // as "%4" leaves low at -1 and refuses the whole URL.
    const int high = i + 1 < rest.size() ? hexDigitValue(rest[i + 1]) : -1;
    const int low = i + 2 < rest.size() ? hexDigitValue(rest[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    const char decoded = static_cast<char>(high * 16 + low);
    // A zero byte would end the path early in C file calls, which would then open a different
    // name.
    if (decoded == '\0') return std::nullopt;
    path.push_back(decoded);
    i += 2;
  }
  return std::filesystem::path(path);
}

std::expected<KeloIncomingFileSelection, PSCDataError> KeloIncomingFileSelection::make(
    const KeloIncomingPrompt& prompt, std::string_view folderURL, bool writable) {
  auto path = localPath(folderURL);
  if (!path) return std::unexpected(PSCDataError::invalidPath);
  KeloIncomingFileSelection selection;
  selection.prompt_ = prompt;
  selection.folderURL_ = std::string(folderURL);
  selection.folder_ = std::move(*path);
  selection.writable_ = writable;
  return selection;
}

std::string KeloIncomingFileSelection::description() const {
  return std::string("KeloIncomingFileSelection(folder: <selected folder>, writable: ") +
         (writable_ ? "true" : "false") + ")";
}

}  // namespace velmora
