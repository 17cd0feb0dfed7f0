/*
 * Converts video NAL units from the Annex B form, where start codes separate them, to the form
 * with a four-byte length before each unit. unitViews() does the parsing, units() copies its
 * result, and both lengthPrefixed() overloads share one template. A single bad unit fails the
 * whole call.
 */
#include "KeloMacCore/Wire/AnnexB.hpp"

namespace velmora {

std::string_view toString(AnnexBError error) {
  switch (error) {
    case AnnexBError::invalidStartCode: return "invalidStartCode";
    case AnnexBError::emptyNAL: return "emptyNAL";
    case AnnexBError::oversized: return "oversized";
  }
  return "unknown";
}

// The views point into `stream`, which must outlive them. For 00 00 00 01 65 00 00 01 41 the codes
// are {0, 4} and {5, 8}, giving the units 65 and 41.
std::expected<std::vector<ByteView>, AnnexBError> AnnexB::unitViews(ByteView stream) {
  if (stream.size() > maxSize) return std::unexpected(AnnexBError::oversized);

  struct StartCode {
    std::size_t at;
    std::size_t begin;
  };
  std::vector<StartCode> codes;
  const std::size_t n = stream.size();
  std::size_t i = 0;
  // Written as a sum because n - 2 would wrap for streams shorter than two bytes.
  while (i + 2 < n) {
    if (stream[i] == 0 && stream[i + 1] == 0) {
      if (i + 3 < n && stream[i + 2] == 0 && stream[i + 3] == 1) {
        codes.push_back({i, i + 4});
        i += 4;
        continue;
      }
      if (stream[i + 2] == 1) {
        codes.push_back({i, i + 3});
        i += 3;
        continue;
      }
    }
    ++i;
  }
  if (codes.empty()) return std::unexpected(AnnexBError::invalidStartCode);
  // Zero padding may precede the first start code; any other byte there is an error.
  for (std::size_t k = 0; k < codes.front().at; ++k) {
    if (stream[k] != 0) return std::unexpected(AnnexBError::invalidStartCode);
  }

  std::vector<ByteView> result;
  result.reserve(codes.size());
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t begin = codes[k].begin;
    // Zeros before the next code are padding, as a NAL unit cannot end in a zero byte. In 65 00 00
    // 00 00 01 41 the code is found at offset 2 and the end moves back to 1.
    std::size_t end = k + 1 < codes.size() ? codes[k + 1].at : n;
    while (end > begin && stream[end - 1] == 0) --end;
    if (end <= begin) return std::unexpected(AnnexBError::emptyNAL);
    result.push_back(stream.subspan(begin, end - begin));
  }
  return result;
}

std::expected<std::vector<Bytes>, AnnexBError> AnnexB::units(ByteView stream) {
  auto views = unitViews(stream);
  if (!views) return std::unexpected(views.error());
  std::vector<Bytes> result;
  result.reserve(views->size());
  for (auto view : *views) result.emplace_back(view.begin(), view.end());
  return result;
}

namespace {

template <typename Unit>
std::expected<Bytes, AnnexBError> prefix(std::span<const Unit> units) {
  Bytes out;
  for (const auto& unit : units) {
    if (unit.empty()) return std::unexpected(AnnexBError::emptyNAL);
    // The unit's own size is tested first so the sum cannot wrap. The limit covers the output with
    // its prefixes.
    if (unit.size() > AnnexB::maxSize || out.size() + 4 + unit.size() > AnnexB::maxSize) {
      return std::unexpected(AnnexBError::oversized);
    }
    const auto length = static_cast<std::uint32_t>(unit.size());
    // Most significant byte first: a length of 300 is written as 00 00 01 2C.
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace

std::expected<Bytes, AnnexBError> AnnexB::lengthPrefixed(std::span<const Bytes> units) { return prefix(units); }

std::expected<Bytes, AnnexBError> AnnexB::lengthPrefixed(std::span<const ByteView> units) { return prefix(units); }

}  // namespace velmora
