#include "KeloAppleModels/ViewerFailureMessages.hpp"

#include <array>

#include "KeloMacCore/Engine/Facade/KeloGatewayReconnect.hpp"

namespace velmora {

namespace {

enum class Test { is, endsWith, contains };

struct Row {
  Test test;
  std::array<std::string_view, 2> reasons;  // an empty second reason is no reason
  std::string_view message;
};

// Tested strictly in this order: a reason that ends with one row's reason and contains another's
// gets the earlier row.
constexpr std::array<Row, 17> kRows{{
    {Test::is, {"busy", "peer_rejected: busy"},
     "상대 기기가 다른 연결을 처리하고 있습니다. 이전 연결이 정리된 뒤 잠시 후 다시 시도하세요."},
    {Test::is, {"approval_timeout", "peer_rejected: approval_timeout"},
     "상대 기기에서 승인하지 않아 요청 시간이 지났습니다. 상대에게 승인을 부탁한 뒤 다시 연결하세요."},
    {Test::endsWith, {"session_limit", ""},
     "원격 PC의 동시 접속 한도(4명)에 도달했습니다. 다른 사용자가 연결을 끝낸 뒤 다시 연결하세요."},
    {Test::endsWith, {"encryption_required", ""},
     "상대 앱을 업데이트하세요. 암호화된 연결이 필요합니다. 상대 앱을 업데이트한 뒤 다시 연결하세요."},
    {Test::endsWith, {"policy_denied", ""}, "원격 PC의 정책으로 접속이 거부되었습니다."},
    {Test::endsWith, {"permission_denied", ""},
     "상대 기기에서 화면 공유 권한을 허용하지 않았습니다. 상대 기기에서 화면 캡처가 가능한지(Linux는 X11 세션) "
     "확인한 뒤 다시 연결하세요."},
    {Test::endsWith, {"screen_share_not_started", "host_platform_unsupported"},
     "상대 iPhone·iPad에서 화면 공유를 시작하지 않았습니다. 상대가 Velmora 앱에서 [화면 공유 시작]을 누른 뒤, "
     "화면에 보이는 임시 비밀번호로 연결하세요. (보기 전용)"},
    {Test::is, {"peer_offline", ""},
     "상대 장치가 오프라인입니다. 상대 장치에서 Velmora가 실행 중인지, 접속번호가 맞는지 확인하세요."},
    {Test::is, {"peer_unavailable", ""}, "서버가 연결 요청을 처리하지 못했습니다. 잠시 후 다시 시도하세요."},
    {Test::is, {"auth_failed", "peer_rejected: auth_failed"},
     "상대 장치가 접속 인증을 거절했습니다. 상대에 표시된 현재 접속용 비밀번호를 확인하고 직접 다시 입력하세요. "
     "인증을 건너뛰거나 비밀번호 없이 자동 재시도하지 않습니다."},
    {Test::is, {"password_required", "peer_rejected: password_required"},
     "상대 장치에 접속용 비밀번호가 필요합니다. 상대의 현재 비밀번호를 확인하고 직접 입력한 뒤 연결하세요."},
    {Test::is, {"rejected", "peer_rejected: rejected"},
     "상대 장치가 연결 요청을 거절했습니다. 상대 사용자에게 원격 지원 승인 여부를 확인한 뒤 직접 다시 연결하세요."},
    // The host ending a session closes its socket, which usually reaches the viewer before the
    // gateway's end message; the general "could not connect" text would be false here. A punched
    // socket reports the same close as cancelled.
    {Test::is, {"media: peer_closed", "media: tcp_cancelled"}, "상대 장치가 연결을 종료했습니다."},
    {Test::is, {"tcp_auth_invalid", "media: tcp_auth_failed"},
     "상대 장치의 TCP 인증을 확인하지 못했습니다. 인증 없는 연결로 대체하지 않았습니다. 새 연결 승인을 받아 다시 "
     "시도하세요."},
    {Test::contains, {"heartbeat_timeout", ""}, "서버의 응답이 끊겼습니다. 서버 등록을 다시 시도하세요."},
    {Test::contains, {"managed_registration_timeout", ""},
     "통합 릴레이 준비 응답이 없습니다. 서버 등록을 다시 시도하세요."},
    {Test::contains, {"managed_registration_rejected", "managed_session_unavailable_reconnect"},
     "통합 릴레이 요청을 수락할 수 없습니다. 서버 등록을 다시 시도하세요. 기존 장치 번호와 설정은 초기화하지 "
     "않습니다."},
}};

constexpr std::string_view kGeneral = "연결하지 못했습니다. 서버 상태와 상대 장치의 승인·권한을 확인하세요.";

bool matches(Test test, std::string_view reason, std::string_view literal) {
  if (literal.empty()) return false;
  switch (test) {
    case Test::is:
      return reason == literal;
    case Test::endsWith:
      return reason.ends_with(literal);
    case Test::contains:
      return reason.find(literal) != std::string_view::npos;
  }
  return false;
}

std::string_view identityExplanation(KeychainStatus status) {
  switch (status) {
    // On this system the device's and the login keychain are one Secret Service: a locked keyring
    // is refused, never prompted for, and there is no signature to check.
    case keychain_status::interactionNotAllowed:
      return "키링 잠금 해제가 필요합니다. 데스크톱의 로그인 키링 잠금을 해제한 뒤 서버 등록을 다시 시도하세요.";
    case keychain_status::itemNotFound:
      return "기존 장치 식별자를 찾지 못했습니다. 로그인 키링에 기존 항목이 남아 있는지 확인하세요. 새 식별자는 생성하지 "
             "않았습니다.";
    case keychain_status::authFailed:
      return "키링 접근 인증이 실패했습니다. 비밀 서비스가 접근을 거부했습니다. 로그인 키링의 상태를 확인한 뒤 서버 "
             "등록을 다시 시도하세요.";
    default:
      return "비밀 서비스(키링)가 실행 중인지와 접근 권한을 확인한 뒤 서버 등록을 다시 시도하세요.";
  }
}

}  // namespace

std::string connectionFailureMessage(std::string_view reason) {
  for (const auto& row : kRows) {
    for (auto literal : row.reasons) {
      if (matches(row.test, reason, literal)) return std::string(row.message);
    }
  }
  return std::string(kGeneral);
}

std::string registrationFailureMessage(std::string_view reason, GatewayDialOutcome dial, std::string_view host,
                                       std::uint16_t port) {
  std::string message = connectionFailureMessage(reason);
  const auto failure = gatewayFailureFromSessionReason(reason);
  if (!failure || message != kGeneral) return message;
  // Named in parentheses after the word, so that the particle follows the word.
  const std::string server = "서버(" + std::string(host) + ":" + std::to_string(port) + ")";
  using enum GatewayConnectionFailure;
  if (*failure == transport_failed || *failure == registration_timeout) {
    switch (dial) {
      case GatewayDialOutcome::refused:
        return server + "가 연결을 거부했습니다. 서버가 실행 중인지, 주소와 포트가 맞는지 확인하세요.";
      case GatewayDialOutcome::unresolved:
        // A name under .invalid never resolves: it is the placeholder of an installation that
        // names no server.
        if (host.ends_with(".invalid"))
          return "연결할 서버가 설정되지 않았습니다. " + server +
                 "는 설치 설정의 자리표시 이름입니다. 설정에서 서버 주소를 입력하거나 설치 설정의 기본 "
                 "서버를 지정하세요.";
        return server + "의 이름을 찾을 수 없습니다. 서버 주소와 네트워크의 이름 확인(DNS)을 확인하세요.";
      case GatewayDialOutcome::timedOut:
        return server + "가 제시간에 응답하지 않았습니다. 네트워크 연결과 서버 상태를 확인하세요.";
      case GatewayDialOutcome::connected:
        if (*failure == transport_failed)
          return server + "와의 연결이 끊겼습니다. 네트워크 연결과 서버 상태를 확인하세요.";
        break;
      case GatewayDialOutcome::unknown: break;
    }
    if (*failure == registration_timeout)
      return server + "가 제시간에 응답하지 않았습니다. 네트워크 연결과 서버 상태를 확인하세요.";
    return server + "에 연결하지 못했습니다. 네트워크 연결과 서버 상태를 확인하세요.";
  }
  switch (*failure) {
    case registration_rejected:
      return server + "가 이 장치의 등록을 거절했습니다. 서버 관리자에게 문의하세요.";
    case registration_invalid:
    case invalid_endpoint:
      return server + "에 등록할 수 없습니다. 서버 주소와 설정을 확인하세요.";
    case registration_code_changed:
      return server + "가 이 장치의 접속 코드를 예고 없이 바꾸려 해서 등록을 끝냈습니다.";
    default:
      return server + "와의 연결이 끊겼습니다. 네트워크 연결과 서버 상태를 확인하세요.";
  }
}

std::string identityFailureMessage(KeychainStatus status, std::optional<bool> /*device*/) {
  std::string message = "장치 키링 접근 실패(";
  message += std::to_string(status);
  message += "). ";
  message += identityExplanation(status);
  message += " 기존 식별자는 초기화하지 않았습니다.";
  return message;
}

}  // namespace velmora
