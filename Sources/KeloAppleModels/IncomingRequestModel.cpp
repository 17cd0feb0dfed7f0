/*
 * Turns the engine's snapshots into a published request state with Korean status and notice texts,
 * and hands the local user's decisions back to the engine. apply() fills a copy of the state and
 * publish() swaps it in, emitting changed() only when something differs. Clipboard sharing ties
 * both directions together: approve() prepares the clipboard model before the engine hears of the
 * approval, the resulting session comes back through a post to the main thread, and the clipboard
 * model's own changes rewrite the sending notice.
 */
#include "KeloAppleModels/IncomingRequestModel.hpp"

#include <QPointer>

#include <string>
#include <utility>

#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"

namespace velmora {

namespace {

using Case = KeloIncomingState::Case;

// An end without a failure yields an empty text, so no notice is shown; failures without a case of
// their own share the general one.
std::string endedNotice(const std::optional<KeloIncomingFailure>& failure) {
  if (!failure) return {};
  switch (*failure) {
    case KeloIncomingFailure::rejected: return "요청을 거절했습니다.";
    case KeloIncomingFailure::approvalTimeout: return "승인 대기 시간이 지나 요청을 종료했습니다.";
    case KeloIncomingFailure::listenerFailed: return "화면 송신기가 아직 준비되지 않아 연결을 시작하지 않았습니다.";
    case KeloIncomingFailure::permissionDenied: return "이 컴퓨터의 화면 공유 권한이 없어 요청을 종료했습니다.";
    default: return "수신 연결을 시작하지 못했습니다. 상대 권한과 연결 상태를 확인하세요.";
  }
}

// Null unless the request is active and its activity is the sending one. The pointer leads into
// the request passed in, so it must not outlive that object or a change of it.
const KeloIncomingActivity::Sending* sendingOf(const KeloIncomingState& request) {
  if (request.kind != Case::active || !request.activity) return nullptr;
  return std::get_if<KeloIncomingActivity::Sending>(&request.activity->value);
}

std::string sendingText(const KeloIncomingActivity::Sending& sending, bool clipboardShared) {
  std::string notice = "상대 화면의 실제 표시 여부는 확인되지 않았습니다. ";
  notice += sending.inputEnabled ? "이번 세션의 키보드·마우스 입력을 허용합니다. " : "키보드·마우스 입력을 허용하지 않습니다. ";
  // A password admission shares the home folder without a prompt: the line holds for both.
  notice += "파일은 승인 창에서 고른 폴더만, 비밀번호로 접속한 경우 홈 폴더를 쓰기 가능으로 제공하며, ";
  // Approved with the clipboard, the session shares it: saying otherwise would mislead the user.
  notice += clipboardShared ? "텍스트·PNG 클립보드는 설정의 ‘보내기’·‘적용’ 버튼을 누를 때만 주고받습니다."
                            : "클립보드 수신 권한은 허용하지 않습니다.";
  if (sending.cleanupIncomplete) {
    notice += " OS 권한 때문에 일부 눌린 키·버튼의 해제를 확인할 수 없습니다. 로컬에서 키 상태와 입력 제어(XTEST)를 확인하세요.";
  }
  return notice;
}

// An ended request has no peer even if its prompt value is still filled in; busy() draws the same
// line.
std::optional<KeloIncomingPrompt> peerOf(const KeloIncomingState& state) {
  if (state.kind == Case::ended || state.kind == Case::idle) return std::nullopt;
  return state.promptValue;
}

}  // namespace

IncomingRequestModel::IncomingRequestModel(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
  if (context_.clipboard) {
    connect(context_.clipboard, &IncomingClipboardModel::changed, this, &IncomingRequestModel::clipboardChanged);
  }
}

QString IncomingRequestModel::sendingNotice(const KeloIncomingState& request) const {
  const auto* sending = sendingOf(request);
  if (!sending) return {};
  const bool shared = context_.clipboard && context_.clipboard->state().enabled;
  return QString::fromStdString(sendingText(*sending, shared));
}

void IncomingRequestModel::clipboardChanged() {
  // Only the sending notice mentions the clipboard; in other states a clipboard change must not
  // overwrite the message, such as the reason a request ended.
  if (!sendingOf(state_.request)) return;
  State next = state_;
  next.message = sendingNotice(state_.request);
  publish(std::move(next));
}

bool IncomingRequestModel::busy() const {
  return state_.request.kind != Case::ended && state_.request.kind != Case::idle;
}

bool IncomingRequestModel::sessionActive() const {
  // Unlike busy(), this leaves out a request still awaiting approval.
  const auto kind = state_.request.kind;
  return kind == Case::preparing || kind == Case::listening || kind == Case::active || kind == Case::punchWaiting ||
         kind == Case::punching;
}

std::optional<KeloIncomingPrompt> IncomingRequestModel::peer() const { return peerOf(state_.request); }

std::optional<KeloIncomingBrowser> IncomingRequestModel::browser() const {
  return peer() ? state_.request.browser : std::nullopt;
}

void IncomingRequestModel::publish(State next) {
  // An unchanged state stays silent, so repeated reports of the same thing cost listeners nothing.
  // The new state is stored before the signal, since listeners read it from there.
  if (next == state_) return;
  state_ = std::move(next);
  emit changed();
}

void IncomingRequestModel::apply(const KeloIncomingSnapshot& snapshot) {
  const auto& request = snapshot.state;
  // Taken before state_ is replaced, as the comparison below needs the peer of the last published
  // request.
  const auto previous = peer();
  const auto owner = peerOf(request);
  State next = state_;
  // A request's start and code are published with the request itself: a window built on its
  // change reads them at once.
  if (!owner) {
    next.startedAt = QDateTime();
    next.securityCode.clear();
    next.inputEnabled = false;
  } else if (!previous || previous->id != owner->id) {
    // Set once per request id: a request first seen at 10:00 keeps that start, and its first code,
    // through all later reports with the same id.
    next.startedAt = QDateTime::currentDateTime();
    next.securityCode = QString::fromStdString(snapshot.verificationCode);
    next.inputEnabled = false;
  }
  next.request = request;
  next.message.clear();
  const KeloIncomingActivity::Sending* sending = sendingOf(request);
  // Outside sending the flag keeps its last value for the same request; only a new request or the
  // end of this one resets it.
  if (owner && sending) next.inputEnabled = sending->inputEnabled;
  // The clipboard binding serves only the request that owns the host side.
  if (context_.clipboard) context_.clipboard->clearUnlessOwner(owner);

  std::string status;
  switch (request.kind) {
    case Case::awaitingApproval: status = "원격 요청 · 사용자 승인 대기"; break;
    case Case::preparing: status = "승인 완료 · 화면 송신기 준비 중"; break;
    case Case::listening: status = "수신기 준비됨 · 상대 인증 대기"; break;
    case Case::active:
      // The display index counts from zero and is shown from one: display 0 of 2 reads 1/2.
      if (sending) {
        // The encoded size, which need not be the screen's.
        status = "화면 송신 중 · 스트림 " + std::to_string(sending->width) + "×" + std::to_string(sending->height) +
                 " · 모니터 " + std::to_string(sending->display + 1) + "/" + std::to_string(sending->displays);
        // Built after the clipboard model was told the current owner, so the notice reflects what
        // that call left enabled.
        next.message = sendingNotice(request);
      } else if (request.activity &&
                 std::holds_alternative<KeloIncomingActivity::Authenticated>(request.activity->value)) {
        status = std::to_string(owner ? owner->viewerCode : 0) + " 인증 완료 · 화면 공유 준비 중";
      } else {
        status = "화면 캡처 시작 중";
      }
      break;
    case Case::punchWaiting: status = "TCP 후보 준비됨 · 상대 후보 대기"; break;
    case Case::punching: status = "승인된 TCP 직접 연결 시도 중"; break;
    case Case::ended:
      status = "수신 요청 종료";
      next.message = QString::fromStdString(endedNotice(request.failure));
      break;
    case Case::idle: status = "수신 대기"; break;
  }
  next.status = QString::fromStdString(status);
  // Published first, because busy() below reads state_. The callback then runs on each report of a
  // busy request, not just the first, so it has to bear repetition.
  publish(std::move(next));
  // Gateway work of the viewer side would compete with the request.
  if (busy() && context_.becameBusy) context_.becameBusy();
}

void IncomingRequestModel::reset() {
  // The binding goes first, then an idle snapshot takes the normal path, which also clears the
  // start time, code and input flag.
  clearClipboard();
  apply(KeloIncomingSnapshot{KeloIncomingState::idle(), {}});
}

void IncomingRequestModel::clearClipboard() {
  if (context_.clipboard) context_.clipboard->clear();
}

void IncomingRequestModel::approve(UUID promptID, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                                   bool clipboardRequested) {
  std::optional<KeloIncomingClipboardSelection> clipboard;
  if (clipboardRequested) {
    const auto request = prompt();
    // The prompt on screen may be out of date by the time the button is pressed: another id, or a
    // user no longer present, returns before the engine or the clipboard is touched.
    if (!request || request->id != promptID || !context_.localInputAvailable()) return;
    // The generation at approval time; if it was 4 and is 5 when a session arrives, that session
    // belongs to an earlier registration and is dropped.
    const auto registration = context_.registration();
    QPointer<IncomingRequestModel> weak(this);
    const auto owner = *request;
    // Only for the request it was granted to, in this registration, while this user is here.
    if (context_.clipboard) {
      // Prepared before the engine is asked, so that the owner is known when the session arrives.
      // The check is evaluated anew at each call and turns false as soon as the model,
      // registration, user or peer no longer matches.
      context_.clipboard->prepare(owner, [weak, registration, owner] {
        auto* model = weak.data();
        return model && model->context_.registration() == registration && model->context_.localInputAvailable() &&
               model->peer() == owner;
      });
    }
    // The engine's callback only copies its captures and posts; the model is looked up and checked
    // on the main thread, where it lives and where the registration may have moved on meanwhile.
    clipboard.emplace(owner, [weak, registration, owner](std::shared_ptr<KeloIncomingClipboardSession> session) {
      postToMain([weak, registration, owner, session = std::move(session)] {
        auto* model = weak.data();
        if (!model || model->context_.registration() != registration || !model->context_.clipboard) return;
        model->context_.clipboard->update(KeloIncomingClipboard(session), owner);
      });
    });
  } else {
    // Approving without the clipboard also drops any binding left from before.
    clearClipboard();
  }
  if (auto engine = context_.engine()) {
    engine->approveIncoming(promptID, inputRequested, std::move(files), std::move(clipboard));
  }
}

void IncomingRequestModel::reject(UUID promptID) {
  if (auto engine = context_.engine()) engine->rejectIncoming(promptID);
}

void IncomingRequestModel::stop() {
  // Local sharing ends at once, with or without an engine; the request state itself changes only
  // with a later report or reset().
  clearClipboard();
  if (auto engine = context_.engine()) engine->stopIncoming();
}

void IncomingRequestModel::stopFiles() {
  if (auto engine = context_.engine()) engine->stopIncomingFiles();
}

void IncomingRequestModel::stopClipboard() {
  clearClipboard();
  if (auto engine = context_.engine()) engine->stopIncomingClipboard();
}

}  // namespace velmora
