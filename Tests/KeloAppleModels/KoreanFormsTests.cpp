#include <gtest/gtest.h>

#include <QLocale>

#include <cstdint>

#include "KeloAppleModels/KoreanForms.hpp"

namespace velmora {
namespace {

// Korean whatever the process's locale: a session started under C wrote "bytes" and "18 Dec".
class KoreanFormsTest : public ::testing::Test {
 protected:
  void SetUp() override { QLocale::setDefault(QLocale::c()); }
  void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(KoreanFormsTest, SizesReadInKoreanUnits) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 바이트"},
      {12, "12 바이트"},
      {999, "999 바이트"},
      {1000, "1.0 kB"},
      {1234, "1.2 kB"},
      {100'000'000, "100.0 MB"},
      {5'000'000'000'000, "5.0 TB"},
      {UINT64_MAX, "9.2 EB"},  // beyond what a size can be, held at the largest one
  };
  for (const auto& c : cases) EXPECT_EQ(KoreanForms::byteCount(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST_F(KoreanFormsTest, DatesReadInTheShortKoreanForm) {
  EXPECT_EQ(KoreanForms::shortDateTime(QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9))), "26. 12. 18. 오후 2:05");
  EXPECT_EQ(KoreanForms::shortDateTime(QDateTime(QDate(2026, 1, 2), QTime(9, 30))), "26. 1. 2. 오전 9:30");
}

}  // namespace
}  // namespace velmora
