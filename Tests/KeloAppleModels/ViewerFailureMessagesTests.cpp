/*
 * Checks, word for word, the Korean text that three functions give for a failure. One maps a
 * connection's reason string to a sentence, one builds a sentence around a keychain status number,
 * and one combines a gateway reason with the dial outcome, host and port. The last falls back on
 * the first for reasons it has no text for, so both share the constants below. Each test is a
 * table of inputs and expected texts, and the order in which the functions try their rules shows
 * only in rows that could match more than one.
 */
#include <gtest/gtest.h>

#include <string>

#include "KeloAppleModels/ViewerFailureMessages.hpp"

namespace velmora {
namespace {

// Constants stand for texts that several reasons share, or that both the connection and the
// registration tables expect; a text used in one table only may stand there as a literal.
const std::string kBusy = "상대 기기가 다른 연결을 처리하고 있습니다. 이전 연결이 정리된 뒤 잠시 후 다시 시도하세요.";
const std::string kApproval =
    "상대 기기에서 승인하지 않아 요청 시간이 지났습니다. 상대에게 승인을 부탁한 뒤 다시 연결하세요.";
// The number of users is part of the sentence, so a different limit needs a different text here.
const std::string kLimit = "원격 PC의 동시 접속 한도(4명)에 도달했습니다. 다른 사용자가 연결을 끝낸 뒤 다시 연결하세요.";
const std::string kEncryption =
    "상대 앱을 업데이트하세요. 암호화된 연결이 필요합니다. 상대 앱을 업데이트한 뒤 다시 연결하세요.";
const std::string kPolicy = "원격 PC의 정책으로 접속이 거부되었습니다.";
const std::string kPermission =
    "상대 기기에서 화면 공유 권한을 허용하지 않았습니다. 상대 기기에서 화면 캡처가 가능한지(Linux는 X11 세션) "
    "확인한 뒤 다시 연결하세요.";
// Expected both when sharing was not started and when the peer reports its platform as
// unsupported.
const std::string kNotStarted =
    "상대 iPhone·iPad에서 화면 공유를 시작하지 않았습니다. 상대가 Velmora 앱에서 [화면 공유 시작]을 누른 뒤, 화면에 "
    "보이는 임시 비밀번호로 연결하세요. (보기 전용)";
const std::string kOffline =
    "상대 장치가 오프라인입니다. 상대 장치에서 Velmora가 실행 중인지, 접속번호가 맞는지 확인하세요.";
const std::string kUnavailable = "서버가 연결 요청을 처리하지 못했습니다. 잠시 후 다시 시도하세요.";
const std::string kAuth =
    "상대 장치가 접속 인증을 거절했습니다. 상대에 표시된 현재 접속용 비밀번호를 확인하고 직접 다시 입력하세요. "
    "인증을 건너뛰거나 비밀번호 없이 자동 재시도하지 않습니다.";
const std::string kPassword =
    "상대 장치에 접속용 비밀번호가 필요합니다. 상대의 현재 비밀번호를 확인하고 직접 입력한 뒤 연결하세요.";
const std::string kRejected =
    "상대 장치가 연결 요청을 거절했습니다. 상대 사용자에게 원격 지원 승인 여부를 확인한 뒤 직접 다시 연결하세요.";
const std::string kTCPAuth =
    "상대 장치의 TCP 인증을 확인하지 못했습니다. 인증 없는 연결로 대체하지 않았습니다. 새 연결 승인을 받아 다시 "
    "시도하세요.";
const std::string kHeartbeat = "서버의 응답이 끊겼습니다. 서버 등록을 다시 시도하세요.";
const std::string kManagedTimeout = "통합 릴레이 준비 응답이 없습니다. 서버 등록을 다시 시도하세요.";
const std::string kManagedRejected =
    "통합 릴레이 요청을 수락할 수 없습니다. 서버 등록을 다시 시도하세요. 기존 장치 번호와 설정은 초기화하지 "
    "않습니다.";
// The fallback for a reason that no row matches, the empty one included.
const std::string kGeneral = "연결하지 못했습니다. 서버 상태와 상대 장치의 승인·권한을 확인하세요.";

// Some reasons match exactly, some by their ending and some anywhere in the string. "media: busy"
// ends with busy yet gets the general text, while "gateway: heartbeat_timeout (3)" is recognised
// by its middle. "heartbeat_timeout then permission_denied" fits two rules and takes the ending's
// text, so the ending has to be tried before the search inside the string.
TEST(ConnectionFailureMessage, EveryReasonGetsItsRowInOrder) {
  const struct {
    // A prefix can decide the result: "media: tcp_auth_failed" has its own text, but
    // "tcp_auth_failed" alone is general. That also shows auth_failed is no ending rule, or both
    // would get the password text.
    const char* reason;
    // A reference avoids copying the shared constants. Rows with a literal bind it to a temporary
    // string, which brace initialization of the aggregate keeps alive as long as the array.
    const std::string& message;
  } cases[] = {
      {"busy", kBusy},
      {"peer_rejected: busy", kBusy},
      {"media: busy", kGeneral},  // an exact row: ending with busy is not enough
      {"media: peer_closed", "상대 장치가 연결을 종료했습니다."},
      {"media: tcp_cancelled", "상대 장치가 연결을 종료했습니다."},
      {"media: tcp: Connection reset by peer", kGeneral},
      {"approval_timeout", kApproval},
      {"peer_rejected: approval_timeout", kApproval},
      {"peer_rejected: session_limit", kLimit},
      {"session_limit_reached", kGeneral},
      {"encryption_required", kEncryption},
      {"media: encryption_required", kEncryption},
      {"peer_rejected: policy_denied", kPolicy},
      {"peer_rejected: permission_denied", kPermission},
      {"heartbeat_timeout then permission_denied", kPermission},  // suffix rows come first
      {"screen_share_not_started", kNotStarted},
      {"peer_rejected: host_platform_unsupported", kNotStarted},
      {"peer_offline", kOffline},
      {"peer_unavailable", kUnavailable},
      {"auth_failed", kAuth},
      {"peer_rejected: auth_failed", kAuth},
      {"password_required", kPassword},
      {"peer_rejected: password_required", kPassword},
      {"rejected", kRejected},
      {"peer_rejected: rejected", kRejected},
      {"tcp_auth_invalid", kTCPAuth},
      {"media: tcp_auth_failed", kTCPAuth},
      {"tcp_auth_failed", kGeneral},
      {"heartbeat_timeout", kHeartbeat},
      {"gateway: heartbeat_timeout (3)", kHeartbeat},
      {"managed_registration_timeout", kManagedTimeout},
      {"x managed_registration_rejected y", kManagedRejected},
      {"managed_session_unavailable_reconnect", kManagedRejected},
      {"gateway_quiescence_unconfirmed", kGeneral},
      {"", kGeneral},
      {"BUSY", kGeneral},  // no case folding
      {" busy", kGeneral},  // no trimming
  };
  for (const auto& c : cases) EXPECT_EQ(connectionFailureMessage(c.reason), c.message) << c.reason;
}

TEST(IdentityFailureMessage, StatusNumberThenItsExplanationThenTheClosingSentence) {
  // Begins with a space because it is appended directly to an explanation that ends in a full
  // stop.
  const std::string closing = " 기존 식별자는 초기화하지 않았습니다.";
  // The keychain here is the desktop's Secret Service, the login keyring ("키링"): no signature, no
  // system prompt, one name for it in every text.
  const std::string service = "비밀 서비스(키링)가 실행 중인지와 접근 권한을 확인한 뒤 서버 등록을 다시 시도하세요.";
  // Expected for authFailed whatever the device flag is: true, false or not given.
  const std::string denied =
      "키링 접근 인증이 실패했습니다. 비밀 서비스가 접근을 거부했습니다. 로그인 키링의 상태를 확인한 뒤 서버 등록을 "
      "다시 시도하세요.";
  const struct {
    KeychainStatus status;
    // Left empty where the caller has nothing to say about it, which is different from false.
    std::optional<bool> device;
    std::string explanation;
  } cases[] = {
      {keychain_status::interactionNotAllowed, std::nullopt,
       "키링 잠금 해제가 필요합니다. 데스크톱의 로그인 키링 잠금을 해제한 뒤 서버 등록을 다시 시도하세요."},
      {keychain_status::itemNotFound, true,
       "기존 장치 식별자를 찾지 못했습니다. 로그인 키링에 기존 항목이 남아 있는지 확인하세요. 새 식별자는 생성하지 "
       "않았습니다."},
      {keychain_status::authFailed, true, denied},
      {keychain_status::authFailed, false, denied},
      {keychain_status::authFailed, std::nullopt, denied},
      {keychain_status::notAvailable, std::nullopt, service},
      {keychain_status::duplicateItem, std::nullopt, service},
      {0, std::nullopt, service},
      {7, std::nullopt, service},
  };
  // The expected text is assembled from its parts: status 7 gives "장치 키링 접근 실패(7). ", then the
  // service explanation, then the closing sentence. Statuses without an explanation of their own,
  // 0 among them, take the service one, so even a zero status yields a failure text.
  for (const auto& c : cases) {
    EXPECT_EQ(identityFailureMessage(c.status, c.device),
              "장치 키링 접근 실패(" + std::to_string(c.status) + "). " + c.explanation + closing)
        << c.status;
  }
  // Leaves out the second argument and spells the sentence out in full, so a slip in how the loop
  // above joins the parts cannot hide. The explanation is the one from the itemNotFound row.
  EXPECT_EQ(identityFailureMessage(-25300),
            "장치 키링 접근 실패(-25300). 기존 장치 식별자를 찾지 못했습니다. 로그인 키링에 기존 항목이 남아 있는지 "
            "확인하세요. 새 식별자는 생성하지 않았습니다. 기존 식별자는 초기화하지 않았습니다.");
}

// A failed registration names the server and says what went wrong with it; the texts the table
// above gives for a reason still win, and a reason that is not the gateway's is left to it.
TEST(RegistrationFailureMessage, NamesTheServerAndWhatWentWrong) {
  using Dial = GatewayDialOutcome;
  const struct {
    const char* name;
    // The reason is looked at first. For transport_failed the dial outcome then picks the text;
    // for registration_timeout a refused dial still wins, while unknown and connected both read as
    // no answer in time. An unknown gateway kind gets the general text even when the dial was
    // refused.
    const char* reason;
    Dial dial;
    // Appears in the text together with the port. It can also change the choice: an unresolved
    // placeholder host leads to advice to set a server, where another unresolved name leads to
    // advice about DNS.
    const char* host;
    // Held by value, unlike in the connection table, so the rows taken from shared constants are
    // copies.
    std::string message;
  } cases[] = {
      {"refused", "gateway: transport_failed", Dial::refused, "127.0.0.1",
       "서버(127.0.0.1:17984)가 연결을 거부했습니다. 서버가 실행 중인지, 주소와 포트가 맞는지 확인하세요."},
      {"refused before the registration timer", "gateway: registration_timeout", Dial::refused, "127.0.0.1",
       "서버(127.0.0.1:17984)가 연결을 거부했습니다. 서버가 실행 중인지, 주소와 포트가 맞는지 확인하세요."},
      {"unresolvable", "gateway: transport_failed", Dial::unresolved, "gw.example.test",
       "서버(gw.example.test:17984)의 이름을 찾을 수 없습니다. 서버 주소와 네트워크의 이름 확인(DNS)을 확인하세요."},
      {"unset: the installation's placeholder", "gateway: transport_failed", Dial::unresolved,
       "gateway.velmora.invalid",
       "연결할 서버가 설정되지 않았습니다. 서버(gateway.velmora.invalid:17984)는 설치 설정의 자리표시 이름입니다. "
       "설정에서 서버 주소를 입력하거나 설치 설정의 기본 서버를 지정하세요."},
      {"timed out connecting", "gateway: transport_failed", Dial::timedOut, "10.0.0.9",
       "서버(10.0.0.9:17984)가 제시간에 응답하지 않았습니다. 네트워크 연결과 서버 상태를 확인하세요."},
      {"timed out registering", "gateway: registration_timeout", Dial::unknown, "10.0.0.9",
       "서버(10.0.0.9:17984)가 제시간에 응답하지 않았습니다. 네트워크 연결과 서버 상태를 확인하세요."},
      {"connected, then registration unanswered", "gateway: registration_timeout", Dial::connected, "10.0.0.9",
       "서버(10.0.0.9:17984)가 제시간에 응답하지 않았습니다. 네트워크 연결과 서버 상태를 확인하세요."},
      {"another dial failure", "gateway: transport_failed", Dial::unknown, "10.0.0.9",
       "서버(10.0.0.9:17984)에 연결하지 못했습니다. 네트워크 연결과 서버 상태를 확인하세요."},
      {"a live connection lost", "gateway: transport_failed", Dial::connected, "10.0.0.9",
       "서버(10.0.0.9:17984)와의 연결이 끊겼습니다. 네트워크 연결과 서버 상태를 확인하세요."},
      {"closed by the server", "gateway_closed", Dial::connected, "10.0.0.9",
       "서버(10.0.0.9:17984)와의 연결이 끊겼습니다. 네트워크 연결과 서버 상태를 확인하세요."},
      {"registration refused", "gateway: registration_rejected", Dial::connected, "10.0.0.9",
       "서버(10.0.0.9:17984)가 이 장치의 등록을 거절했습니다. 서버 관리자에게 문의하세요."},
      {"registration unusable", "gateway: registration_invalid", Dial::connected, "10.0.0.9",
       "서버(10.0.0.9:17984)에 등록할 수 없습니다. 서버 주소와 설정을 확인하세요."},
      {"code changed by the server", "gateway: registration_code_changed", Dial::connected, "10.0.0.9",
       "서버(10.0.0.9:17984)가 이 장치의 접속 코드를 예고 없이 바꾸려 해서 등록을 끝냈습니다."},
      {"the table's own text wins", "gateway: heartbeat_timeout", Dial::connected, "10.0.0.9", kHeartbeat},
      {"the table's managed text wins", "gateway: managed_registration_timeout", Dial::connected, "10.0.0.9",
       kManagedTimeout},
      {"not the gateway's", "peer_rejected: busy", Dial::refused, "10.0.0.9", kBusy},
      {"not the gateway's, general", "gateway_quiescence_unconfirmed", Dial::refused, "10.0.0.9", kGeneral},
      {"an unknown gateway kind", "gateway: something_new", Dial::refused, "10.0.0.9", kGeneral},
  };
  for (const auto& c : cases) {
    // Several rows share a reason, so the row's name is what tells them apart when one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrationFailureMessage(c.reason, c.dial, c.host, 17984), c.message);
  }
}

}  // namespace
}  // namespace velmora
