#include <gtest/gtest.h>

#include <string>

#include "KeloAppleModels/DisplayedPeerText.hpp"

namespace velmora {
namespace {

TEST(DisplayedPeerText, HiddenCharactersGoAndLongTextIsCut) {
  struct Case {
    std::string input;
    qsizetype limit;
    QString shown;
  } cases[] = {
      {"123456789", 128, "123456789"},
      {"사무실 PC", 128, "사무실 PC"},
      {"line\nbreak\ttab\x1b[31m", 128, "linebreaktab[31m"},
      // A right-to-left override would make "exe.txt" read as "txt.exe".
      {"report\u202Etxt.exe", 128, "reporttxt.exe"},
      {"a\u2066b\u2069c\u200Fd\u061Ce", 128, "abcde"},
      {"\xC3\x28ok", 128, QString::fromUtf8("\xEF\xBF\xBD(ok")},
      {"abcdef", 3, QString::fromUtf8("abc…")},
      {"가나다라", 4, "가나다라"},
      // Characters outside the basic plane count once and are never split.
      {"\U0001F600\U0001F600\U0001F600", 2, QString::fromUtf8("\U0001F600\U0001F600…")},
      {"", 8, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(displayedPeerText(c.input, c.limit), c.shown) << c.input;
}

}  // namespace
}  // namespace velmora
