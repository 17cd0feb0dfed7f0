/*
 * Lets the user exchange clipboard content with one approved incoming connection, touching the
 * local clipboard only when the user sends or applies. An owner prompt is prepared first, then
 * updates for that same prompt attach the session and enable the actions. Sending runs from the
 * clipboard reader to the session and back to the main thread, while applying hands the session a
 * write callback. Clearing raises a revision that the asynchronous steps carry along, so results
 * begun before it are dropped.
 */
#include "KeloAppleModels/IncomingClipboardModel.hpp"

#include <QPointer>

#include <utility>

#include "KeloAppleModels/MainThreadPost.hpp"

namespace velmora {

namespace {

constexpr const char* kCheckConnection = "현재 승인된 클립보드 연결과 로컬 활성 상태를 확인하세요.";
// Used both when no reader can be obtained and when a read fails, so it lists the limits together
// instead of naming the one that was hit.
constexpr const char* kFormatNotice =
    "클립보드 형식·용량을 확인하세요. 텍스트 100KiB · PNG 5MiB. TIFF는 72MiB·8192px·16MP 이내에서 PNG 5MiB로 "
    "변환합니다. 파일·여러 항목은 파일 전송을 이용하세요.";

}  // namespace

IncomingClipboardModel::IncomingClipboardModel(std::function<bool()> localInputAvailable, ClipboardAccess access,
                                               QObject* parent)
    : QObject(parent), localInputAvailable_(std::move(localInputAvailable)), access_(std::move(access)) {
  // A missing callback counts as unavailable. After this first sample the value changes only
  // through refresh().
  state_.localInputAvailable = localInputAvailable_ && localInputAvailable_();
}

// The reader may report its last busy change as it goes; nobody hears of it any more.
IncomingClipboardModel::~IncomingClipboardModel() {
  // QPointers to this object are cleared only in the QObject destructor, so the reader's busy
  // callback can still get in here. Signals are blocked first, and the reader goes while the state
  // it writes to still exists.
  blockSignals(true);
  reader_.reset();
}

void IncomingClipboardModel::publish() { emit changed(); }

void IncomingClipboardModel::setMessage(const char* text) {
  const auto message = QString::fromUtf8(text);
  // Repeating the same text emits nothing.
  if (state_.message == message) return;
  state_.message = message;
  publish();
}

// The owner callback is asked anew on each call, so approval that ended since the last update
// already blocks the action.
bool IncomingClipboardModel::canAct() const {
  return state_.enabled && handle_ && handle_->available() && ownerIsCurrent_ && ownerIsCurrent_();
}

// The revision catches what the handle alone cannot: if a read starts at revision 4 and clear()
// makes it 5, its result is refused even when an equal session has been attached again.
bool IncomingClipboardModel::owns(const KeloIncomingClipboard& session, std::uint64_t revision) const {
  return revision == revision_ && handle_ && *handle_ == session && owner_ && *owner_ == session.prompt();
}

// ---- the application model

void IncomingClipboardModel::prepare(const KeloIncomingPrompt& owner, std::function<bool()> ownerIsCurrent) {
  // Clearing comes first because it also drops the owner; the new one must be stored afterwards.
  clear();
  owner_ = owner;
  ownerIsCurrent_ = std::move(ownerIsCurrent);
  state_.message = QStringLiteral("승인한 연결의 인증·READY를 기다립니다.");
  publish();
}

void IncomingClipboardModel::clear() {
  ++revision_;
  // The handle is taken out before anything is published, so observers called from here already
  // find canAct() false. The local copy remains for the stop at the end.
  auto attached = std::exchange(handle_, std::nullopt);
  owner_.reset();
  ownerIsCurrent_ = nullptr;
  // A read in progress ends without its completion.
  if (reader_) reader_->invalidate();
  // The message is carried over unchanged, which lets callers decide whether the last outcome
  // stays visible. Clearing an idle model emits nothing.
  State next = state_;
  next.enabled = false;
  next.hasReceived = false;
  next.capturing = false;
  next.sending = false;
  if (!(next == state_)) {
    state_ = std::move(next);
    publish();
  }
  // Clearing the model withdraws sharing from that connection.
  if (attached) attached->stop();
}

void IncomingClipboardModel::clearUnlessOwner(const std::optional<KeloIncomingPrompt>& prompt) {
  // Two empty values are equal too, so nothing happens when there is neither a request nor an
  // owner.
  if (prompt == owner_) return;
  clear();
  // The last outcome belonged to the request before: a new one starts without it.
  if (prompt) setMessage("");
}

void IncomingClipboardModel::update(const KeloIncomingClipboard& session, const KeloIncomingPrompt& prompt) {
  // Reports for any prompt other than the prepared one are ignored, and so are those arriving
  // after clear() until the next prepare().
  if (!owner_ || *owner_ != prompt) return;
  if (session.valid() && session.prompt() == prompt && session.available()) {
    // The revision stays as it is, so repeated reports of the same session do not invalidate a
    // read or send under way.
    handle_ = session;
    state_.enabled = true;
    state_.hasReceived = session.received().has_value();
    // While busy the status line belongs to the action under way.
    if (!state_.busy()) {
      state_.message = state_.hasReceived
                           ? QStringLiteral("상대 내용 수신 · 적용 버튼을 눌러야 이 컴퓨터에 복사됩니다.")
                           : QStringLiteral("텍스트·PNG만 공유합니다. 보내기/적용 전 OS 클립보드에 접근하지 않습니다.");
    }
    return publish();
  }
  // The order matters: clear() also drops the owner, so a later update cannot re-enable sharing
  // without a new prepare(), and it leaves the message for the next line to set.
  clear();
  setMessage("이번 연결의 클립보드 공유가 중지됐습니다.");
}

void IncomingClipboardModel::pause() {
  // Only a read is interrupted; the session stays attached, and a send already handed to it goes
  // on.
  if (reader_) reader_->invalidate();
}

void IncomingClipboardModel::refresh() {
  const bool local = localInputAvailable_ && localInputAvailable_();
  if (local == state_.localInputAvailable) return;
  // The read is invalidated before observers learn that local input has gone.
  if (!local) pause();
  state_.localInputAvailable = local;
  publish();
}

// ---- the user's actions

void IncomingClipboardModel::sendFromClipboard() {
  if (!canAct() || state_.busy()) return setMessage(kCheckConnection);
  QPointer<IncomingClipboardModel> weak(this);
  if (!reader_) {
    if (!access_.reader) return setMessage(kFormatNotice);
    // The reader is created on first use and kept for later reads, so its busy callback holds only
    // a weak pointer and nothing tied to one session.
    reader_ = access_.reader([weak](bool busy) {
      auto* model = weak.data();
      if (!model || model->state_.capturing == busy) return;
      model->state_.capturing = busy;
      model->publish();
    });
  }
  // The session object holds its grant and service only weakly: keeping it here keeps nothing of
  // the connection alive.
  const KeloIncomingClipboard session = *handle_;
  const std::uint64_t revision = revision_;
  // Lets the reader ask whether the request still stands. The completion below checks again, since
  // the connection may change between the reader's last question and its result.
  auto owner = [weak, session, revision] {
    auto* model = weak.data();
    return model && model->owns(session, revision) && model->canAct();
  };
  const bool started = reader_->read(owner, [weak, session, revision](ClipboardReader::Result result) {
    auto* model = weak.data();
    if (!model || !model->owns(session, revision) || !model->canAct()) return;
    model->readDone(session, revision, std::move(result));
  });
  // An earlier read (one abandoned by a clear, say) is still winding down.
  if (!started) setMessage("이전 클립보드 변환이 끝난 뒤 다시 시도하세요.");
}

void IncomingClipboardModel::readDone(const KeloIncomingClipboard& session, std::uint64_t revision,
                                      ClipboardReader::Result result) {
  if (!result) return setMessage(kFormatNotice);
  // Raised before the call so that the model counts as busy while the session takes the content; a
  // refusal lowers it again below.
  state_.sending = true;
  publish();
  QPointer<IncomingClipboardModel> weak(this);
  const bool accepted = session.send(*result, [weak, session, revision](bool sent) {
    // The model is touched only after the hop to the main thread. Lost permission merely selects
    // the other text there, so the sending flag is still lowered as long as the session is owned.
    postToMain([weak, session, revision, sent] {
      auto* model = weak.data();
      if (!model || !model->owns(session, revision)) return;
      model->state_.sending = false;
      model->state_.message = sent && model->canAct()
                                  ? QStringLiteral("전송 완료 · 상대 OS 적용이나 붙여넣기 성공은 별도입니다.")
                                  : QStringLiteral("전송 결과를 확인하지 못했습니다. 권한·연결 상태를 확인하세요.");
      model->publish();
    });
  });
  if (!accepted) {
    state_.sending = false;
    state_.message = QStringLiteral("이전 전송이 끝나거나 권한을 확인한 뒤 다시 시도하세요.");
    publish();
  }
}

void IncomingClipboardModel::applyReceived() {
  if (!canAct() || state_.busy()) return setMessage(kCheckConnection);
  const KeloIncomingClipboard session = *handle_;
  const auto received = session.received();
  // The content can go between the last update and the click, so the flag is corrected here.
  if (!received) {
    state_.hasReceived = false;
    state_.message = QStringLiteral("현재 적용할 수신 내용이 없거나 만료됐습니다.");
    return publish();
  }
  const std::uint64_t revision = revision_;
  // The callback captures locals by reference and is meant to run within this call. It checks
  // ownership again directly before writing, so a session that was cleared meanwhile ends as stale
  // and the clipboard is left alone.
  const auto applied =
      session.apply(*received, [&](const PSCClipboardContent& content) -> std::expected<void, PSCDataError> {
        if (!owns(session, revision) || !canAct()) return std::unexpected(PSCDataError::stale);
        if (!access_.write) return std::unexpected(PSCDataError::io);
        return access_.write(content);
      });
  // If the model was cleared during the call, its state already belongs to what came after and
  // must not be overwritten with this outcome.
  if (!owns(session, revision)) return;
  // Applied or not, the content is used up: a failed apply is never repeated by itself.
  if (applied) {
    state_.hasReceived = false;
    state_.message = QStringLiteral("이 컴퓨터 클립보드에 복사했습니다. 앱에서의 붙여넣기는 별도입니다.");
  } else {
    state_.hasReceived = session.received().has_value();
    state_.message = QStringLiteral("클립보드 적용을 확인하지 못했습니다. 자동으로 다시 적용하지 않습니다.");
  }
  publish();
}

}  // namespace velmora
