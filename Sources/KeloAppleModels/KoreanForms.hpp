#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>

namespace velmora::KoreanForms {

// The application speaks Korean whatever the session's locale (often C): sizes and dates are
// written the Korean way, never in the process's own forms.
QLocale locale();

// "0 바이트", "999 바이트", "1.5 kB", "3.2 MB": SI units past 999 bytes, one decimal.
QString byteCount(std::uint64_t bytes);

// The short Korean date and time, "26. 12. 18. 오후 2:05".
QString shortDateTime(const QDateTime& when);

}  // namespace velmora::KoreanForms
