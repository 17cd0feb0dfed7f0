/*
 * Turns the typed target, the chosen options and the current connection facts into verdicts:
 * readiness text, button states, a checked request, a port or a version line. The functions keep
 * no state and touch no widget. A connect attempt passes the route check first and the video
 * option check second, and the first failure comes back as a Korean notice in place of a result.
 */
#include "KeloMacApp/DesktopConnectionRules.hpp"

#include <QChar>
#include <QStringView>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

namespace {

// Strips spaces and tabs only, so a line break at either end stays. Text made of blanks alone
// gives an empty string.
QString trimmedBlanks(const QString& text) {
  qsizetype begin = 0, end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// Counts by code point and skips everything that is not a number, so "123 456-789" gives 9.
int numericCount(const QString& text) {
  int count = 0;
  for (char32_t c : text.toUcs4()) {
    if (QChar::isNumber(c)) ++count;
  }
  return count;
}

}  // namespace

// The order of the tests decides which text wins: an empty target hides a running lookup, and a
// running lookup hides a wrong digit count.
DesktopReadiness DesktopConnectionRules::readiness(const QString& target, int targetMode, bool aliasLoading,
                                                   bool gatewayReady) {
  if (trimmedBlanks(target).isEmpty())
    return {QStringLiteral("연결할 대상을 선택하세요"), QStringLiteral("접속번호 또는 별칭을 입력하면 준비 상태를 표시합니다"),
            Win::muted};
  if (aliasLoading)
    return {QStringLiteral("별칭 확인 중"), QStringLiteral("등록된 별칭의 접속번호를 확인하고 있습니다"), Win::blue};
  if (targetMode == codeMode && numericCount(trimmedBlanks(target)) != 9)
    return {QStringLiteral("입력 내용을 확인하세요"), QStringLiteral("접속번호 9자리를 입력하세요"), Win::amber};
  if (gatewayReady)
    return {QStringLiteral("상대 상태 확인 전"), QStringLiteral("연결 시 온라인 상태와 최적 경로를 확인합니다"), Win::blue};
  return {QStringLiteral("서버 연결 대기"), QStringLiteral("서버에 연결되면 바로 시작할 수 있습니다"), Win::amber};
}

bool DesktopConnectionRules::startEnabled(const QString& target, const ConnectFacts& facts) {
  return !target.isEmpty() && facts.gatewayReady && !facts.viewerVisible && !facts.incomingBusy &&
         !facts.aliasLoading;
}

bool DesktopConnectionRules::returnStarts(const QString& target, bool gatewayReady) {
  return !target.isEmpty() && gatewayReady;
}

std::expected<SessionRoutePolicy, QString> DesktopConnectionRules::routePolicy(const QString& route,
                                                                               bool tcpPunchAvailable) {
  const auto policy = sessionRoutePolicy(route.toStdString());
  if (!policy) return std::unexpected(QStringLiteral("지원하지 않는 연결 경로입니다."));
  // The automatic route is refused here too; it does not fall back to another route.
  if ((*policy == SessionRoutePolicy::tcpPunch || *policy == SessionRoutePolicy::automatic) && !tcpPunchAvailable)
    return std::unexpected(QStringLiteral("이 서버에는 DP 관측점이 설정되지 않았습니다."));
  return *policy;
}

std::expected<DesktopConnectRequest, QString> DesktopConnectionRules::connectRequest(
    const QString& target, int targetMode, const QString& route, const QString& codec, int fps,
    bool tcpPunchAvailable) {
  const auto policy = routePolicy(route, tcpPunchAvailable);
  if (!policy) return std::unexpected(policy.error());
  // Range first: narrowing 286 to eight bits would read as a valid 30.
  const QString badVideo = QStringLiteral("영상 옵션이 올바르지 않습니다.");
  if (fps < 0 || fps > 255) return std::unexpected(badVideo);
  // Any codec text other than exactly "HEVC" selects 0. The cast is lossless after the range test
  // above.
  auto options = KeloViewerOptions::make(codec == QStringLiteral("HEVC") ? 1 : 0, static_cast<std::uint8_t>(fps), 2,
                                         0, 8);
  if (!options) return std::unexpected(badVideo);
  return DesktopConnectRequest{target, targetMode == aliasMode, *policy, *options};
}

std::optional<std::uint16_t> DesktopConnectionRules::gatewayPort(const QString& text) {
  QStringView digits(text);
  bool negative = false;
  if (!digits.isEmpty() && (digits.front() == u'+' || digits.front() == u'-')) {
    negative = digits.front() == u'-';
    digits = digits.mid(1);
  }
  if (digits.isEmpty()) return std::nullopt;
  std::uint32_t value = 0;
  for (QChar c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c.unicode() - u'0');
    // Tested after each digit, so value never passes 655359 and cannot overflow, however long the
    // text is. "65536" fails at its last digit, while "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  // "-0" parses, as zero, and zero is refused like a failed parse.
  if (negative && value != 0) return std::nullopt;
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool DesktopConnectionRules::fixedPasswordAcceptable(const QString& draft) {
  // Counts code points, so a character stored as a surrogate pair counts once, not twice.
  return draft.toUcs4().size() >= fixedPasswordMinimumLength;
}

QString DesktopConnectionRules::versionText(const std::optional<QString>& version, const std::optional<QString>& stamp) {
  // An empty version counts as a missing one; the stamp below is treated the same way.
  QString text = QStringLiteral("v ") + (version && !version->isEmpty() ? *version : QStringLiteral("dev"));
  if (stamp && !stamp->isEmpty()) text += QStringLiteral("  |  빌드 ") + *stamp;
  return text;
}

}  // namespace velmora
