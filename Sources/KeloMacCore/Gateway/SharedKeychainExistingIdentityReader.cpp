/*
 * Checks the parts that locate a shared identity and then reads that identity through an ordinary
 * identity store. make() turns optional inputs into a scope only after shape, domain and
 * permission checks, and the scope's constructor is private, so the reader receives names that
 * passed them. The reader builds its store on a keychain for the scope's group and exposes just
 * the store's loadExisting().
 */
#include "KeloMacCore/Gateway/SharedKeychainExistingIdentityReader.hpp"

#include <algorithm>
#include <array>

#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"

namespace velmora {

namespace {

constexpr std::size_t maxGroupBytes = 255;
constexpr std::size_t maxNameBytes = 1024;

bool groupCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// ASCII white space and line breaks, and the Unicode ones as UTF-8 (NEL, NBSP, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::size_t spaceAt(std::string_view text, std::size_t at) {
  // Returns the byte length of the white space starting at `at`, or 0. `at` must lie inside the
  // text, since its byte is read unconditionally. The unsigned cast lets bytes such as 0xC2
  // compare correctly where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - at;
  const unsigned char first = byte(at);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  if (left >= 2 && first == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned char second = byte(at + 1);
  const unsigned char third = byte(at + 2);
  if (first == 0xE1 && second == 0x9A && third == 0x80) return 3;
  // The last bytes 80 to 8A cover U+2000 to U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F.
  if (first == 0xE2 && second == 0x80 && (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF)) return 3;
  if (first == 0xE2 && second == 0x81 && third == 0x9F) return 3;
  if (first == 0xE3 && second == 0x80 && third == 0x80) return 3;
  return 0;
}

bool endsInSpace(std::string_view text) {
  // Tries each possible encoded length back from the end and requires the match to fill it
  // exactly. For "a" followed by C2 A0, width 1 sees only A0 and fails, and width 2 finds the
  // no-break space.
  for (std::size_t width : {1u, 2u, 3u}) {
    if (text.size() >= width && spaceAt(text, text.size() - width) == width) return true;
  }
  return false;
}

// C0, DEL and the C1 controls (U+0080 to U+009F, written C2 80 to C2 9F).
bool hasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The second byte decides: C2 85 is a control, while C2 A0 is a no-break space and may stand
    // inside a name.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool AppleSharedExistingIdentityScope::validGroup(std::string_view group) {
  if (group.size() > maxGroupBytes) return false;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = group.find('.', start);
    const std::string_view piece = group.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty piece refuses ".a", "a." and "a..b", and also the empty group. "abc" passes here
    // but fails the two-piece minimum at the end.
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), groupCharacter)) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces >= 2;
}

bool AppleSharedExistingIdentityScope::validName(std::string_view name) {
  if (name.empty() || name.size() > maxNameBytes) return false;
  // Needs the empty check above, because spaceAt() reads the first byte. Plain spaces inside a
  // name are allowed, so "My App" passes, but an inner tab is refused as a control character.
  if (spaceAt(name, 0) != 0 || endsInSpace(name) || hasControl(name)) return false;
  constexpr std::array<std::string_view, 6> forbidden{"*", "?", "$(", "${", "<", ">"};
  return std::none_of(forbidden.begin(), forbidden.end(),
                      [&](std::string_view part) { return name.find(part) != std::string_view::npos; });
}

std::expected<AppleSharedExistingIdentityScope, AppleSharedIdentityScopeError> AppleSharedExistingIdentityScope::make(
    std::optional<std::string> accessGroup, std::optional<std::string> service, std::optional<std::string> account,
    std::optional<Domain> domain, const std::set<std::string, std::less<>>& permittedAccessGroups) {
  // The presence tests come first, so that short-circuiting protects the dereferences after them.
  if (!accessGroup || !service || !account || !domain || !validGroup(*accessGroup) || !validName(*service) ||
      !validName(*account)) {
    return std::unexpected(AppleSharedIdentityScopeError::invalidScope);
  }
  // Tested after the shape of the parts, so a malformed scope reports invalidScope even when its
  // domain is unsupported too.
  if (*domain == Domain::legacyFileKeychain) return std::unexpected(AppleSharedIdentityScopeError::unsupportedDomain);
  // Membership is by exact text; no prefix or pattern of a permitted group is enough.
  if (!permittedAccessGroups.contains(*accessGroup)) {
    return std::unexpected(AppleSharedIdentityScopeError::scopeNotPermitted);
  }
  return AppleSharedExistingIdentityScope(std::move(*accessGroup), std::move(*service), std::move(*account));
}

SharedKeychainExistingIdentityReader::SharedKeychainExistingIdentityReader(const AppleSharedExistingIdentityScope& scope)
    : SharedKeychainExistingIdentityReader(scope, std::make_shared<SecretServiceKeychain>("", scope.accessGroup())) {}

SharedKeychainExistingIdentityReader::SharedKeychainExistingIdentityReader(const AppleSharedExistingIdentityScope& scope,
                                                                           std::shared_ptr<Keychain> groupKeychain)
    : store_(scope.service(), scope.account(), groupKeychain, ExistingIdentityKeychainAPI::system(groupKeychain),
             UserKeychainDeviceIdentityStore::Environment{}) {}

std::expected<AppleDeviceIdentity, AppleIdentityError> SharedKeychainExistingIdentityReader::loadExisting() {
  return store_.loadExisting();
}

}  // namespace velmora
