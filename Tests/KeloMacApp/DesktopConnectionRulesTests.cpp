/*
 * Checks the rules behind the connect page and the settings page as plain functions, with no
 * window, model or event loop. A target goes through readiness for the line shown to the user,
 * startEnabled and returnStarts for whether a connect may begin, and connectRequest for the
 * request or the error text that comes of it. The port, password and version rules stand on their
 * own. Most tests are tables whose rows sit on a boundary or match two rules at once, so a row
 * added to a rule has to keep the order of precedence these tables fix.
 */
#include <gtest/gtest.h>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopConnectionRules.hpp"

namespace velmora {
namespace {

using Rules = DesktopConnectionRules;

// The rows overlap on purpose, since the order of the checks is the rule. A blank target wins even
// while an alias is loading, loading wins over the digit count and a missing registration, and
// only a target that passes those is judged by the gateway being ready. For a code, blanks and
// hyphens do not count: "123-456-789" has nine digits and gets as far as the server check.
TEST(DesktopConnectionRules, ReadinessTakesTheFirstRowThatApplies) {
  struct Case {
    const char* target;
    int mode;
    bool aliasLoading;
    bool ready;
    const char* title;
    QColor color;
  };
  const Case cases[] = {
      {"", 0, false, true, "연결할 대상을 선택하세요", Win::muted},
      {" \t ", 0, true, true, "연결할 대상을 선택하세요", Win::muted},
      {"12", 0, true, false, "별칭 확인 중", Win::blue},  // before the digit count
      {"12345678", 0, false, true, "입력 내용을 확인하세요", Win::amber},
      {"1234567890", 0, false, true, "입력 내용을 확인하세요", Win::amber},
      {" 123 456 789 ", 0, false, true, "상대 상태 확인 전", Win::blue},
      {"123-456-789", 0, false, false, "서버 연결 대기", Win::amber},
      {"１２３４５６７８９", 0, false, true, "상대 상태 확인 전", Win::blue},  // full-width digits count
      {"ab", 1, false, true, "상대 상태 확인 전", Win::blue},                    // an alias is not counted
      {"ab", 1, false, false, "서버 연결 대기", Win::amber},
  };
  for (const auto& c : cases) {
    const auto verdict = Rules::readiness(QString::fromUtf8(c.target), c.mode, c.aliasLoading, c.ready);
    EXPECT_EQ(verdict.title, QString::fromUtf8(c.title)) << c.target;
    EXPECT_EQ(verdict.color, c.color) << c.target;
  }
  EXPECT_EQ(Rules::readiness("123456789", 0, false, true).detail, "연결 시 온라인 상태와 최적 경로를 확인합니다");
}

// Each bit of the counter is one fact, so 0 to 15 covers every combination. Only 1 (gateway ready,
// the rest false) may enable the button; 3, for example, adds a visible viewer and must disable
// it.
TEST(DesktopConnectionRules, StartButtonNeedsATargetARegistrationAndNothingElseRunning) {
  // Every combination of the four model facts, with and without a target.
  for (int bits = 0; bits < 16; ++bits) {
    const Rules::ConnectFacts facts{.gatewayReady = (bits & 1) != 0,
                                    .viewerVisible = (bits & 2) != 0,
                                    .incomingBusy = (bits & 4) != 0,
                                    .aliasLoading = (bits & 8) != 0};
    EXPECT_FALSE(Rules::startEnabled("", facts)) << bits;
    EXPECT_EQ(Rules::startEnabled("123456789", facts), bits == 1) << bits;
    // Only emptiness counts: blanks enable it while the readiness still asks for a target.
    EXPECT_EQ(Rules::startEnabled("   ", facts), bits == 1) << bits;
  }
  // Return needs both a non-empty text and the flag in the second argument; either one missing
  // stops it.
  EXPECT_TRUE(Rules::returnStarts("1", true));
  EXPECT_FALSE(Rules::returnStarts("1", false));
  EXPECT_FALSE(Rules::returnStarts("", true));
}

// A leading plus sign and leading zeros are accepted and the value must lie in 1 to 65535. Blanks
// on either side, exponents and full-width digits are refused rather than trimmed or converted,
// unlike the target field, where full-width digits count.
TEST(DesktopConnectionRules, GatewayPortTable) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"17984", 17984}, {"+17984", 17984}, {"017984", 17984}, {"0017984", 17984}, {"1", 1},
      {"65535", 65535}, {"0", std::nullopt}, {"-0", std::nullopt}, {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"17984 ", std::nullopt}, {" 17984", std::nullopt}, {"1e3", std::nullopt}, {"０１", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(Rules::gatewayPort(QString::fromUtf8(text)), port) << text;
}

// The "X" row also has a bad frame rate and still reports the route, which fixes that the route is
// looked at first. Route names are case-sensitive, so "auto" is unknown even with an observer. 256
// + 30 is 286, whose low eight bits are 30, so the range check must come before any narrowing to a
// byte.
TEST(DesktopConnectionRules, ConnectRequestChecksRouteThenObserverThenVideo) {
  struct Case {
    const char* route;
    const char* codec;
    int fps;
    bool punch;
    const char* error;  // null: a request
  };
  const char* route = "지원하지 않는 연결 경로입니다.";
  const char* observer = "이 서버에는 DP 관측점이 설정되지 않았습니다.";
  const char* video = "영상 옵션이 올바르지 않습니다.";
  const Case cases[] = {
      {"AUTO", "H264", 60, false, observer}, {"DP", "H264", 60, false, observer}, {"D", "H264", 60, false, nullptr},
      {"R", "HEVC", 30, false, nullptr},     {"AUTO", "H264", 60, true, nullptr}, {"auto", "H264", 60, true, route},
      {"X", "H264", 7, true, route},         {"D", "H264", 50, false, video},     {"D", "H264", -1, false, video},
      {"D", "H264", 256 + 30, false, video},  // would narrow to a valid 30
      {"D", "H264", 20, false, nullptr},     {"D", "H264", 45, false, nullptr},
  };
  for (const auto& c : cases) {
    const auto request = Rules::connectRequest(" 123 456 789", 0, c.route, c.codec, c.fps, c.punch);
    if (c.error) {
      ASSERT_FALSE(request) << c.route << " " << c.fps;
      EXPECT_EQ(request.error(), QString::fromUtf8(c.error)) << c.route << " " << c.fps;
    } else {
      ASSERT_TRUE(request) << c.route << " " << c.fps << " " << request.error().toStdString();
      EXPECT_EQ(request->target, " 123 456 789") << "handed on as typed";
      EXPECT_EQ(request->options.fps(), c.fps);
      // Quality, encoder and bitrate are not inputs of connectRequest; each accepted row must come
      // out with these same values.
      EXPECT_EQ(request->options.quality(), 2);
      EXPECT_EQ(request->options.encoder(), 0);
      EXPECT_EQ(request->options.bitrate(), 8);
    }
  }
  EXPECT_EQ(Rules::connectRequest("t", 1, "D", "HEVC", 60, false)->options.codec(), 1);
  EXPECT_TRUE(Rules::connectRequest("t", 1, "D", "HEVC", 60, false)->asAlias);
  // Only the exact spelling "HEVC" selects codec 1; anything else falls back to 0 without an
  // error.
  for (const char* other : {"H264", "", "hevc"})
    EXPECT_EQ(Rules::connectRequest("t", 0, "D", other, 60, false)->options.codec(), 0) << other;
  EXPECT_EQ(Rules::connectRequest("t", 0, "R", "H264", 60, false)->policy, SessionRoutePolicy::relay);
}

// Blanks are not trimmed, so eight of them pass. The emoji string is 14 UTF-16 units but seven
// characters, so QString::size() alone would wrongly accept it.
TEST(DesktopConnectionRules, FixedPasswordNeedsEightCharacters) {
  EXPECT_FALSE(Rules::fixedPasswordAcceptable(""));
  EXPECT_FALSE(Rules::fixedPasswordAcceptable("1234567"));
  EXPECT_TRUE(Rules::fixedPasswordAcceptable("12345678"));
  EXPECT_TRUE(Rules::fixedPasswordAcceptable("        "));
  // Characters, not UTF-16 units: seven astral characters are seven.
  EXPECT_FALSE(Rules::fixedPasswordAcceptable(QString::fromUtf8("😀😀😀😀😀😀😀")));
  EXPECT_TRUE(Rules::fixedPasswordAcceptable(QString::fromUtf8("비밀번호여덟글자")));
}

// An empty build text is treated like a missing one, so no separator is left dangling after the
// version.
TEST(DesktopConnectionRules, VersionText) {
  EXPECT_EQ(Rules::versionText("1.2.3", std::nullopt), "v 1.2.3");
  EXPECT_EQ(Rules::versionText(std::nullopt, std::nullopt), "v dev");
  EXPECT_EQ(Rules::versionText("1.2.3", ""), "v 1.2.3");
  EXPECT_EQ(Rules::versionText("1.2.3", "abc123"), "v 1.2.3  |  빌드 abc123");
  EXPECT_EQ(Rules::versionText(std::nullopt, "abc"), "v dev  |  빌드 abc");
}

}  // namespace
}  // namespace velmora
