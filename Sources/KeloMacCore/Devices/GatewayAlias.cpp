/*
 * Decides what counts as an access code or an alias, builds the look-up request and judges the
 * reply. The two kinds of text are kept apart: alias() refuses whatever accessCode() would accept,
 * so one input cannot be both. A look-up takes a validated alias and a fresh request id to
 * request(), and the same pair goes to reply() to pick out its own answer. Nothing is stored
 * between calls, so the caller must keep both values while it waits.
 */
#include "KeloMacCore/Devices/GatewayAlias.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The switch has no default, which lets compiler warnings point out a case that was added without
// a text. The final return serves only values outside the enumeration. The views refer to string
// literals and stay valid for the whole run.
std::string_view message(GatewayAliasError error) noexcept {
  switch (error) {
    case GatewayAliasError::invalidAlias:
      return "별칭은 공백 없이 UTF-8 2~32바이트로 입력하세요. 접속번호는 사용할 수 없습니다.";
    case GatewayAliasError::invalidReply:
      return "별칭 응답의 대상 또는 접속번호가 올바르지 않습니다.";
    case GatewayAliasError::notFound:
      return "등록되지 않은 별칭입니다.";
    case GatewayAliasError::offline:
      return "해당 별칭의 기기가 오프라인입니다.";
    case GatewayAliasError::timeout:
      return "별칭 확인 시간이 초과되었습니다. 다시 시도해 주세요.";
    case GatewayAliasError::unavailable:
      return "서버 연결을 확인하고 별칭 조회를 다시 시도하세요.";
    case GatewayAliasError::busy:
      return "현재 연결 또는 별칭 조회를 먼저 종료하세요.";
    case GatewayAliasError::cancelled:
      return "별칭 조회를 취소했습니다.";
    case GatewayAliasError::rejected:
      return "별칭 요청을 처리하지 못했습니다. 다시 시도해 주세요.";
    case GatewayAliasError::invalidPassword:
      return "별칭 관리 비밀번호를 1~64자로 입력하세요. 줄바꿈은 사용할 수 없습니다.";
    case GatewayAliasError::aliasInUse:
      return "이미 사용 중인 별칭입니다.";
    case GatewayAliasError::badPassword:
      return "별칭 관리 비밀번호가 일치하지 않습니다.";
    case GatewayAliasError::notOwner:
      return "이 기기에 등록된 별칭이 아닙니다.";
    case GatewayAliasError::uncertain:
      return "별칭 요청의 재사용 또는 결과가 불명확합니다. 서버에 다시 연결한 뒤 별칭을 확인하세요.";
    case GatewayAliasError::unprotectedConnection:
      return "별칭 관리에는 인증서가 검증된 TLS 서버 연결이 필요합니다. 관리 비밀번호와 해시는 현재 TCP 연결로 "
             "보내지 않았습니다.";
  }
  return "";
}

// The strings repeat the enumerators letter for letter, so renaming a case means changing its
// string too.
std::string_view name(GatewayAliasError error) noexcept {
  switch (error) {
    case GatewayAliasError::invalidAlias: return "invalidAlias";
    case GatewayAliasError::invalidReply: return "invalidReply";
    case GatewayAliasError::notFound: return "notFound";
    case GatewayAliasError::offline: return "offline";
    case GatewayAliasError::timeout: return "timeout";
    case GatewayAliasError::unavailable: return "unavailable";
    case GatewayAliasError::busy: return "busy";
    case GatewayAliasError::cancelled: return "cancelled";
    case GatewayAliasError::rejected: return "rejected";
    case GatewayAliasError::invalidPassword: return "invalidPassword";
    case GatewayAliasError::aliasInUse: return "aliasInUse";
    case GatewayAliasError::badPassword: return "badPassword";
    case GatewayAliasError::notOwner: return "notOwner";
    case GatewayAliasError::uncertain: return "uncertain";
    case GatewayAliasError::unprotectedConnection: return "unprotectedConnection";
  }
  return "";
}

namespace {

// Accepts ASCII digits only, whatever the locale, so full-width digits do not count in a code.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWhiteSpace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0; }

// Covers the embedding, override and isolate controls and the single direction marks. They are
// invisible but can reorder text, so aliases with different bytes could look the same on screen.
bool isDirectionalFormatting(char32_t scalar) {
  return (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069) || scalar == 0x061C ||
         scalar == 0x200E || scalar == 0x200F;
}

// Trims white space and line breaks from both ends; the text must be valid UTF-8.
std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Scan forward for the first non-blank scalar and remember where the last one ends.
  std::size_t index = 0;
  bool seen = false;
  PSCUnicode::everyScalar(text, [&](char32_t scalar) {
    std::size_t start = index;
    // everyScalar does not report offsets: re-walk by the scalar's encoded length.
    std::size_t length = scalar < 0x80 ? 1 : scalar < 0x800 ? 2 : scalar < 0x10000 ? 3 : 4;
    index += length;
    // Blanks inside the text survive, because end moves on with each later non-blank scalar. For a
    // space, one three-byte Hangul syllable and a space, begin becomes 1 and end 4, which leaves
    // the syllable's 3 bytes.
    if (!isWhiteSpace(scalar)) {
      if (!seen) begin = start;
      seen = true;
      end = index;
    }
    return true;
  });
  // Empty or entirely blank text gives an empty view, which alias() then refuses for its length.
  if (!seen) return {};
  return text.substr(begin, end - begin);
}

}  // namespace

// Separators may stand anywhere between the digits and are dropped, so " 123-456 789 " gives
// "123456789".
std::optional<std::string> GatewayAliasRules::accessCode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c != ' ' && c != '-' && !isDigit(c)) return std::nullopt;
  }
  auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  auto last = text.find_last_not_of(' ');
  // Outer spaces are ignored, but a hyphen may not lead or trail: "-123456789" is refused.
  if (!isDigit(text[first]) || !isDigit(text[last])) return std::nullopt;
  std::string digits;
  for (char c : text.substr(first, last - first + 1)) {
    if (isDigit(c)) digits.push_back(c);
  }
  // No leading zero means that a code sent as an integer prints back with all nine digits.
  if (digits.size() != 9 || digits.front() == '0') return std::nullopt;
  return digits;
}

std::expected<std::string, GatewayAliasError> GatewayAliasRules::alias(std::string_view text) {
  // Must come first, since trimming and the scalar checks below rely on valid UTF-8.
  if (!PSCUnicode::isValidUTF8(text)) return std::unexpected(GatewayAliasError::invalidAlias);
  std::string_view trimmed = trimWhiteSpace(text);
  // The limits count bytes, not characters: one Hangul syllable (3 bytes) passes, while eleven (33
  // bytes) fail.
  if (trimmed.size() < 2 || trimmed.size() > 32) return std::unexpected(GatewayAliasError::invalidAlias);
  // Nine bare digits are refused even where accessCode() finds no code, as in "012345678" with its
  // leading zero. The accessCode() call below catches the separated form, such as "123-456-789".
  bool nineDigits = trimmed.size() == 9;
  for (char c : trimmed) nineDigits = nineDigits && isDigit(c);
  if (nineDigits || accessCode(trimmed)) return std::unexpected(GatewayAliasError::invalidAlias);
  // The ends are already trimmed, so a blank found here lies inside the alias.
  bool clean = PSCUnicode::everyScalar(trimmed, [](char32_t scalar) {
    return !isWhiteSpace(scalar) && u_charType(static_cast<UChar32>(scalar)) != U_CONTROL_CHAR &&
           !isDirectionalFormatting(scalar);
  });
  if (!clean) return std::unexpected(GatewayAliasError::invalidAlias);
  return std::string(trimmed);
}

std::string GatewayAliasRules::lowercased(std::string_view text) {
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

bool GatewayAliasRules::sameAlias(std::string_view a, std::string_view b) {
  // ICU replaces malformed bytes with a substitute character, so without this check two different
  // broken strings could compare equal. Canonical forms are not unified, so composed and
  // decomposed Hangul remain different aliases.
  if (!PSCUnicode::isValidUTF8(a) || !PSCUnicode::isValidUTF8(b)) return false;
  return lowercased(a) == lowercased(b);
}

std::optional<std::string> GatewayAliasRules::newRequestID(std::string_view prefix) {
  auto uuid = UUID::random();
  if (!uuid) return std::nullopt;
  return std::string(prefix) + uuid->lowercaseString();
}

GatewayEvent GatewayAliasRules::request(std::string_view alias, std::string_view requestID) {
  return {std::string(resolveEvent), JSONValue::Object{{"alias", alias}, {"requestId", requestID}}};
}

std::optional<std::expected<std::string, GatewayAliasError>> GatewayAliasRules::codeMember(const JSONValue& data,
                                                                                          std::string_view key) {
  const JSONValue* member = data.find(key);
  if (!member) return std::nullopt;
  if (const std::string* text = member->asString()) return *text;
  // An integer under any other key falls through to invalidReply. Its range is not checked here: a
  // negative or short number becomes text that accessCode() refuses.
  if (auto number = member->asInteger(); number && key == "accessCode") return std::to_string(*number);
  return std::unexpected(GatewayAliasError::invalidReply);
}

// The checks up to the alias decide whose reply this is and return none on a mismatch. After them
// the reply belongs to this look-up, so a defect becomes an error instead.
std::optional<GatewayAliasRules::Result> GatewayAliasRules::reply(const GatewayEvent& event,
                                                                 std::string_view requestID, std::string_view alias) {
  const JSONValue& data = event.data;
  if (event.event != resolveEvent || !data.isObject()) return std::nullopt;
  const std::string* echoed = data.findString("requestId");
  if (!echoed || *echoed != requestID) return std::nullopt;
  // The alias may be missing, but one that is present must match, ignoring case.
  if (const JSONValue* named = data.find("alias")) {
    if (!named->isString() || !sameAlias(*named->asString(), alias)) return std::nullopt;
  }
  auto ok = data.findBool("ok");
  if (!ok) return std::unexpected(GatewayAliasError::invalidReply);
  if (!*ok) {
    const std::string* reason = data.findString("reason");
    return std::unexpected(reason && *reason == "alias-not-found" ? GatewayAliasError::notFound
                                                                    : GatewayAliasError::rejected);
  }
  auto online = data.findBool("online");
  if (!online) return std::unexpected(GatewayAliasError::invalidReply);
  // Decided before the code is read, so an offline reply needs no code and a malformed one goes
  // unnoticed.
  if (!*online) return std::unexpected(GatewayAliasError::offline);
  std::optional<std::string> found;
  for (std::string_view key : {"accessCode", "accessCodeText"}) {
    auto text = codeMember(data, key);
    if (!text) continue;
    if (!*text) return std::unexpected(text->error());
    auto code = accessCode(**text);
    // Both members may be present if they agree once normalized: the integer 123456789 and the
    // text "123-456-789" do. Empty text is no code and fails here.
    if (!code || (found && *found != *code)) return std::unexpected(GatewayAliasError::invalidReply);
    found = std::move(code);
  }
  if (!found) return std::unexpected(GatewayAliasError::invalidReply);
  return *found;
}

}  // namespace velmora
