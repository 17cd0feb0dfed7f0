// This computer as a host: the engine's incoming states as published status, notice, start time,
// verification code and input flag, and the local user's decisions handed to the engine.
#include <QPointer>

#include "KeloAppleUI/ViewerSessionModel.hpp"

namespace velmora {

namespace {

using Case = KeloIncomingState::Case;

// A request that ended without a failure gives an empty text, so no notice is shown for it.
// Failures without a sentence of their own share the general one under default.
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

// The notice is put together from parts: the opening says that display on the other side is
// unconfirmed, the middle follows inputEnabled, and the warning about keys that may still be held
// is added when cleanupIncomplete is set. That warning starts with a space because the sentence
// before it ends without one.
std::string sendingNotice(const KeloIncomingActivity::Sending& sending) {
  std::string notice = "상대 화면의 실제 표시 여부는 확인되지 않았습니다. ";
  notice += sending.inputEnabled ? "이번 세션의 키보드·마우스 입력을 허용합니다. " : "키보드·마우스 입력을 허용하지 않습니다. ";
  notice += "파일은 이번 요청에서 직접 선택·승인한 폴더만 제공하며, 클립보드 수신 권한은 허용하지 않습니다.";
  if (sending.cleanupIncomplete) {
    notice += " OS 권한 때문에 일부 눌린 키·버튼의 해제를 확인할 수 없습니다. 로컬에서 키 상태와 손쉬운 사용 권한을 확인하세요.";
  }
  return notice;
}

}  // namespace

// These are the states that come after the local user's approval. awaitingApproval is left out
// because nothing has been granted yet, and idle and ended because no request is running.
bool ViewerSessionModel::incomingSessionActive() const {
  const auto kind = incomingState_.kind;
  return kind == Case::preparing || kind == Case::listening || kind == Case::active || kind == Case::punchWaiting ||
         kind == Case::punching;
}

namespace {

// An ended or idle state counts as having no peer even if it still carries a prompt. applyIncoming
// relies on this to clear the request's data as soon as the request ends.
std::optional<KeloIncomingPrompt> peerOf(const KeloIncomingState& state) {
  if (state.kind == Case::ended || state.kind == Case::idle) return std::nullopt;
  return state.promptValue;
}

}  // namespace

std::optional<KeloIncomingPrompt> ViewerSessionModel::incomingPeer() const { return peerOf(incomingState_); }

// Goes through incomingPeer so that a browser value still present in an ended state is not handed
// out.
std::optional<KeloIncomingBrowser> ViewerSessionModel::incomingBrowser() const {
  return incomingPeer() ? incomingState_.browser : std::nullopt;
}

// Compares the peer of the stored state with the peer of the new one to tell a new request, a
// continuing one and a finished one apart, then publishes state, flags, notice and status in that
// order. The previous peer has to be read before incomingState_ is overwritten below, or a new
// request would look like a continuing one.
void ViewerSessionModel::applyIncoming(const KeloIncomingSnapshot& snapshot) {
  const auto& state = snapshot.state;
  const auto previous = incomingPeer();
  const auto owner = peerOf(state);
  // A request's start and code are set before its state is published: a window built on the
  // state's change reads them at once.
  if (!owner) {
    assign(incomingStartedAt_, QDateTime(), &ViewerSessionModel::incomingStartedAtChanged);
    setText(incomingSecurityCode_, "", &ViewerSessionModel::incomingSecurityCodeChanged);
    assign(incomingInputEnabled_, false, &ViewerSessionModel::incomingInputEnabledChanged);
  } else if (!previous || previous->id != owner->id) {
    // Reached when the prompt id is new. A step such as awaitingApproval to preparing with the
    // same id skips this branch and keeps the first start time and code. The input flag starts at
    // false, so a grant from an earlier request does not carry over.
    assign(incomingStartedAt_, QDateTime::currentDateTime(), &ViewerSessionModel::incomingStartedAtChanged);
    setText(incomingSecurityCode_, snapshot.verificationCode, &ViewerSessionModel::incomingSecurityCodeChanged);
    assign(incomingInputEnabled_, false, &ViewerSessionModel::incomingInputEnabledChanged);
  }
  // An equal state raises no signals, but the steps below still run for it. willChange has to come
  // before the assignment and the other two signals after it, so that listeners can see both sides
  // of the change.
  if (incomingState_ != state) {
    emit willChange();
    incomingState_ = state;
    emit incomingStateChanged();
    emit changed();
  }
  // Cleared on each snapshot and filled again below for sending and ended, so the notice of an
  // ended request does not stay on show during the next one.
  setText(incomingMessage_, "", &ViewerSessionModel::incomingMessageChanged);
  const KeloIncomingActivity::Sending* sending = nullptr;
  // The pointer refers into the caller's snapshot, and stays null unless the state is active and
  // its activity is Sending.
  if (state.kind == Case::active && state.activity) sending = std::get_if<KeloIncomingActivity::Sending>(&state.activity->value);
  if (owner && sending) assign(incomingInputEnabled_, sending->inputEnabled, &ViewerSessionModel::incomingInputEnabledChanged);
  // The clipboard binding serves only the request that owns the host side.
  if (incomingClipboardOwner_ && incomingClipboardOwner_ != owner) setIncomingClipboard(std::nullopt, nullptr);
  if (incomingBusy()) {
    // Gateway work of the viewer side would compete with the request.
    cancelAliasLookup();
  }

  std::string status;
  switch (state.kind) {
    case Case::awaitingApproval: status = "원격 요청 · 사용자 승인 대기"; break;
    case Case::preparing: status = "승인 완료 · 화면 송신기 준비 중"; break;
    case Case::listening: status = "수신기 준비됨 · 상대 인증 대기"; break;
    case Case::active:
      if (sending) {
        // display counts from zero and is shown from one: display 0 with displays 2 reads as 1/2.
        status = "화면 송신 중 · " + std::to_string(sending->width) + "×" + std::to_string(sending->height) +
                 " · 모니터 " + std::to_string(sending->display + 1) + "/" + std::to_string(sending->displays);
        setText(incomingMessage_, sendingNotice(*sending), &ViewerSessionModel::incomingMessageChanged);
      } else if (state.activity && std::holds_alternative<KeloIncomingActivity::Authenticated>(state.activity->value)) {
        status = std::to_string(owner ? owner->viewerCode : 0) + " 인증 완료 · 화면 공유 준비 중";
      } else {
        status = "화면 캡처 시작 중";
      }
      break;
    case Case::punchWaiting: status = "TCP 후보 준비됨 · 상대 후보 대기"; break;
    case Case::punching: status = "승인된 TCP 직접 연결 시도 중"; break;
    case Case::ended:
      status = "수신 요청 종료";
      setText(incomingMessage_, endedNotice(state.failure), &ViewerSessionModel::incomingMessageChanged);
      break;
    case Case::idle: status = "수신 대기"; break;
  }
  // The status goes out after the notice, so a listener that reacts to the status already finds
  // the matching message.
  setText(incomingStatus_, status, &ViewerSessionModel::incomingStatusChanged);
}

// Sends an idle state through the normal path, which clears the start time, code, input flag and
// clipboard binding together.
void ViewerSessionModel::resetIncoming() {
  applyIncoming(KeloIncomingSnapshot{KeloIncomingState::idle(), {}});
}

// With clipboard sharing requested, the prompt must still be the current one and the local user
// present; otherwise the method returns before anything reaches the engine, so the approval as a
// whole is not sent.
void ViewerSessionModel::approveIncoming(UUID promptID, bool inputRequested,
                                         std::optional<KeloIncomingFileSelection> files, bool clipboardRequested) {
  std::optional<KeloIncomingClipboardSelection> clipboard;
  if (clipboardRequested) {
    const auto prompt = incomingPrompt();
    if (!prompt || prompt->id != promptID || !localInputActive_ || lifecycleSuspended_) return;
    const auto generation = gatewayGeneration_;
    // Records the owner before a session exists. The callback below compares against this record
    // and would discard the session without it.
    setIncomingClipboard(*prompt, nullptr);
    QPointer<ViewerSessionModel> weak(this);
    // The session arrives later, so the callback holds a weak pointer and copies of the generation
    // and prompt, and moves to the main thread before it touches the model.
    clipboard.emplace(*prompt, [weak, generation, owner = *prompt](std::shared_ptr<KeloIncomingClipboardSession> session) {
      postToMain([weak, generation, owner, session] {
        auto* model = weak.data();
        // Only for the request it was granted to, in this registration, while this user is here.
        if (!model || model->gatewayGeneration_ != generation || !model->localInputActive_ ||
            model->lifecycleSuspended_ || model->incomingPeer() != owner || model->incomingClipboardOwner_ != owner) {
          return;
        }
        model->setIncomingClipboard(owner, session);
      });
    });
  } else {
    setIncomingClipboard(std::nullopt, nullptr);
  }
  if (engine_) engine_->approveIncoming(promptID, inputRequested, std::move(files), std::move(clipboard));
}

void ViewerSessionModel::setIncomingClipboard(std::optional<KeloIncomingPrompt> owner,
                                              std::shared_ptr<KeloIncomingClipboardSession> session) {
  // The owner is stored before the signal, so a listener that reads it sees the new one. A change
  // of owner alone, with the same session pointer, raises no signal.
  incomingClipboardOwner_ = std::move(owner);
  if (incomingClipboardSession_ == session) return;
  incomingClipboardSession_ = std::move(session);
  emit incomingClipboardSessionChanged();
}

void ViewerSessionModel::rejectIncoming(UUID promptID) {
  if (engine_) engine_->rejectIncoming(promptID);
}

// The local binding is released first, which also works when there is no engine.
void ViewerSessionModel::stopIncoming() {
  setIncomingClipboard(std::nullopt, nullptr);
  if (engine_) engine_->stopIncoming();
}

void ViewerSessionModel::stopIncomingFiles() {
  if (engine_) engine_->stopIncomingFiles();
}

void ViewerSessionModel::stopIncomingClipboard() {
  setIncomingClipboard(std::nullopt, nullptr);
  if (engine_) engine_->stopIncomingClipboard();
}

}  // namespace velmora
