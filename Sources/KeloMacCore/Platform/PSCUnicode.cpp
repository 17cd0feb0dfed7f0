/*
 * Checks and walks UTF-8 with its own decoder, and leaves normalising, case mapping and the
 * white-space test to ICU, converting to ICU's UTF-16 strings and back where needed. The decoder
 * moves its index only on success, while next() steps over a bad byte, so loops over scalars
 * always end.
 */
#include "KeloMacCore/Platform/PSCUnicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <optional>

namespace velmora {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  // ICU puts U+FFFD in place of ill-formed sequences instead of failing, so invalid input would
  // come back changed.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool PSCUnicode::isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
    } else if (!decode(text, i)) {
      return false;
    }
  }
  return true;
}

std::optional<char32_t> PSCUnicode::decode(std::string_view text, std::size_t& index) {
  // RFC 3629 well-formed sequences: the second byte's range depends on the lead byte.
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  // The lead byte is read without a bounds check, so index must be below text.size().
  std::uint8_t lead = byte(index);
  std::size_t length;
  // Bounds for the second byte only. Raising low for E0 and F0 shuts out overlong forms, lowering
  // high for ED shuts out surrogates, and lowering it for F4 keeps the scalar within U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t scalar;
  if (lead < 0x80) {
    ++index;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Lands here for a stray continuation byte (80 to BF), for C0 and C1, which could only begin
    // overlong forms, and for F5 and above.
    return std::nullopt;
  }
  if (text.size() - index < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    std::uint8_t b = byte(index + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    scalar = (scalar << 6) | (b & 0x3F);
  }
  index += length;
  return scalar;
}

char32_t PSCUnicode::next(std::string_view text, std::size_t& index) {
  if (auto scalar = decode(text, index)) return *scalar;
  ++index;  // callers validate first; never loop on a bad byte
  return U'\uFFFD';
}

std::string PSCUnicode::nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString source = fromUTF8(text);
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls do nothing when status already holds an error, so one left by isNormalized must be
  // cleared before normalize.
  status = U_ZERO_ERROR;
  icu::UnicodeString normal = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  return toUTF8(normal);
}

std::string PSCUnicode::caseFold(std::string_view text) {
  icu::UnicodeString value = fromUTF8(text);
  // Full folding can change the length: U+00DF becomes "ss".
  value.foldCase(U_FOLD_CASE_DEFAULT);
  return toUTF8(value);
}

std::string PSCUnicode::upper(std::string_view text) {
  icu::UnicodeString value = fromUTF8(text);
  value.toUpper(icu::Locale::getRoot());
  return toUTF8(value);
}

bool PSCUnicode::isBlank(std::string_view text) {
  return everyScalar(text, [](char32_t scalar) {
    return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0;
  });
}

}  // namespace velmora
