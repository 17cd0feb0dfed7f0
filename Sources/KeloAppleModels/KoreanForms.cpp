/*
 * Formats sizes and dates with one fixed Korean locale, independent of the process default.
 */
#include "KeloAppleModels/KoreanForms.hpp"

#include <algorithm>
#include <limits>

namespace velmora::KoreanForms {

QLocale locale() { return QLocale(QLocale::Korean, QLocale::SouthKorea); }

QString byteCount(std::uint64_t bytes) {
  // Qt takes a signed size: without the clamp, values above the signed maximum would turn
  // negative.
  const auto clamped = std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max());
  return locale().formattedDataSize(static_cast<qint64>(clamped), 1, QLocale::DataSizeSIFormat);
}

QString shortDateTime(const QDateTime& when) { return locale().toString(when, QLocale::ShortFormat); }

}  // namespace velmora::KoreanForms
