/*
 * Decodes to UTF-32 before filtering, so that the limit counts whole code points and a cut never
 * splits a surrogate pair.
 */
#include "KeloAppleModels/DisplayedPeerText.hpp"

#include <QList>

namespace velmora {

namespace {

bool hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;               // C0, DEL, C1
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;          // direction marks
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;  // embeddings, isolates
  return c == 0x2028 || c == 0x2029;                                   // line and paragraph separators
}

}  // namespace

QString displayedPeerText(std::string_view utf8, qsizetype limit) {
  const auto decoded = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUcs4();
  QString shown;
  qsizetype kept = 0;
  for (const auto unit : decoded) {
    const auto c = static_cast<char32_t>(unit);
    if (hidden(c)) continue;
    // Reached only when another visible character follows, so text of exactly the limit gets no
    // ellipsis: with limit 3, "abc" stays and "abcd" becomes "abc…".
    if (kept == limit) {
      shown += QChar(0x2026);
      break;
    }
    shown += QString::fromUcs4(&c, 1);
    ++kept;
  }
  return shown;
}

}  // namespace velmora
