// Input of the streaming session, the host's input method, the host display shown and the audio.
#include <QPointer>

#include "KeloAppleUI/MainThreadPost.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {

namespace {

// Shared by inputHWPreferred and setInputBackend. Changing the text would make preferences stored
// under the old key unreadable.
constexpr std::string_view kInputHWKey = "viewerInputHW";

}  // namespace

// Uses the injected defaults when there are some and the standard ones otherwise. A preference
// that was never stored reads as false, meaning software input.
bool ViewerSessionModel::inputHWPreferred() const {
  auto& defaults = defaults_ ? *defaults_ : UserDefaults::standard();
  return defaults.boolValue(kInputHWKey).value_or(false);
}

// The caller passes the generation its events belong to. Events from an earlier session, or
// arriving while input is not permitted, are dropped without a message.
void ViewerSessionModel::sendInput(ViewerInputEvents events, quint64 generation) {
  if (generation != generation_ || !viewerVisible_ || !inputAllowed_ || !localInputActive_ || lifecycleSuspended_ ||
      !engine_ || events.empty()) {
    return;
  }
  QPointer<ViewerSessionModel> weak(this);
  for (auto& event : events) {
    // Each event has its own result callback, so a batch of three can report three failures. They
    // are posted to the main thread, where the model may be gone or the session replaced.
    engine_->sendInput(std::move(event), [weak, generation](KeloCommandResult result) {
      if (result == KeloCommandResult::done) return;
      postToMain([weak, generation, result] {
        if (auto* model = weak.data()) model->inputSendFailed(result, generation);
      });
    });
  }
}

void ViewerSessionModel::inputSendFailed(KeloCommandResult result, quint64 generation) {
  // A late failure of a previous session must not put an error on the current one or stop it.
  if (generation != generation_) return;
  setText(inputError_, "입력을 전송하지 못했습니다. 상대 권한과 연결 상태를 확인하세요.",
          &ViewerSessionModel::inputErrorChanged);
  // A full queue ends the session; other failures leave it running with just the input error
  // shown.
  if (result == KeloCommandResult::inputQueueFull) {
    setError("입력 대기열 한도를 초과해 원격 연결을 종료했습니다. 다시 연결하세요.");
    stopViewer();
  }
}

void ViewerSessionModel::setInputBackend(bool hw) {
  auto& defaults = defaults_ ? *defaults_ : UserDefaults::standard();
  // A preference that cannot be stored still applies to this session.
  (void)defaults.setBool(kInputHWKey, hw);
  requestInputBackend(hw);
}

// Without an engine or input permission only the notice changes; a preference already stored by
// setInputBackend stays.
void ViewerSessionModel::requestInputBackend(bool hw) {
  if (!engine_ || !inputAllowed_) {
    setText(inputBackendNotice_, "원격 제어 권한이 있을 때 입력방식을 바꿀 수 있습니다",
            &ViewerSessionModel::inputBackendNoticeChanged);
    return;
  }
  // The token ties the timeout to this request. If it is 4 here, an answer or a newer request
  // raises it to 5, and the timer holding 4 then does nothing.
  const auto token = ++inputBackendToken_;
  // Pending is set to hw, not to true: a request for software leaves it false, so the time limit
  // below has an effect for hardware requests alone.
  assign(inputHWPending_, hw, &ViewerSessionModel::inputHWPendingChanged);
  engine_->requestInputBackend(hw);
  QPointer<ViewerSessionModel> weak(this);
  timers_->schedule(inputBackendAnswerLimit, [weak, token] {
    auto* model = weak.data();
    if (!model || token != model->inputBackendToken_ || !model->inputHWPending_) return;
    model->assign(model->inputHWPending_, false, &ViewerSessionModel::inputHWPendingChanged);
    model->assign(model->inputHW_, false, &ViewerSessionModel::inputHWChanged);
    model->setText(model->inputBackendNotice_, "원격 PC가 입력방식 변경에 응답하지 않아 SW 로 유지합니다",
                   &ViewerSessionModel::inputBackendNoticeChanged);
  });
}

// Raising the token retires the running timeout, which could otherwise overwrite this answer. The
// reported hardware value is used for a switched outcome; the others fall back to software with a
// notice giving the reason.
void ViewerSessionModel::applyInputBackend(const KeloInputBackendAnswer& answer) {
  using Outcome = KeloInputBackendAnswer::Outcome;
  ++inputBackendToken_;
  assign(inputHWPending_, false, &ViewerSessionModel::inputHWPendingChanged);
  std::string notice;
  if (answer.outcome == Outcome::switched) {
    assign(inputHW_, answer.hardware, &ViewerSessionModel::inputHWChanged);
    notice = answer.hardware ? "HW — 하드웨어(HID) 입력으로 원격 PC를 제어합니다"
                             : "SW — 소프트웨어 입력으로 원격 PC를 제어합니다";
  } else {
    assign(inputHW_, false, &ViewerSessionModel::inputHWChanged);
    notice = answer.outcome == Outcome::noDevice      ? "원격 PC에 HW 입력 장치가 없어 SW 로 유지합니다"
             : answer.outcome == Outcome::unsupported ? "원격 PC가 입력방식 변경을 지원하지 않거나 제어 권한이 없습니다 (SW 유지)"
                                                      : "입력방식을 바꾸지 못했습니다 (SW 유지)";
  }
  setText(inputBackendNotice_, notice, &ViewerSessionModel::inputBackendNoticeChanged);
}

// Needs a visible viewer with a frame and an index below the display count: with two displays, 0
// and 1 pass and 2 is refused with a message.
void ViewerSessionModel::selectDisplay(int index) {
  if (!viewerVisible_ || !frame_ || !localInputActive_ || lifecycleSuspended_ || index < 0 ||
      index >= remoteDisplayCount_ || !engine_) {
    setText(displayMessage_, "화면 연결과 모니터 정보를 확인한 뒤 다시 선택하세요.",
            &ViewerSessionModel::displayMessageChanged);
    return;
  }
  // Runs before the request goes out, so that input held on the old display is not carried over to
  // the new one.
  inputReleases_.releaseAll(generation_);
  const auto generation = generation_;
  setText(displayMessage_, "모니터 " + std::to_string(index + 1) + " 전환 요청 중…",
          &ViewerSessionModel::displayMessageChanged);
  QPointer<ViewerSessionModel> weak(this);
  // A done result leaves the switching text as it is. A failure replaces it, provided the same
  // session is still visible.
  engine_->selectDisplay(index, [weak, generation](KeloCommandResult result) {
    if (result == KeloCommandResult::done) return;
    postToMain([weak, generation] {
      auto* model = weak.data();
      if (!model || model->generation_ != generation || !model->viewerVisible_) return;
      model->setText(model->displayMessage_, "모니터 전환 요청을 보내지 못했습니다. 다시 선택하세요.",
                     &ViewerSessionModel::displayMessageChanged);
    });
  });
}

// Turning audio on needs a visible session with a frame and the local user present; turning it off
// skips those checks. Without an engine, off is accepted and on refused. The flag changes only on
// acceptance, and the return value tells the caller which it was.
bool ViewerSessionModel::setAudioEnabled(bool enabled) {
  if (enabled && (!viewerVisible_ || !frame_ || !localInputActive_ || lifecycleSuspended_)) return false;
  const bool accepted = engine_ ? engine_->setAudioEnabled(enabled) : !enabled;
  if (accepted) assign(audioEnabled_, enabled, &ViewerSessionModel::audioEnabledChanged);
  refreshAudio();
  return accepted;
}

void ViewerSessionModel::refreshAudio() {
  // The engine reports playback through its own snapshot; here only whether it is on.
  if (!engine_) assign(audioEnabled_, false, &ViewerSessionModel::audioEnabledChanged);
}

}  // namespace velmora
