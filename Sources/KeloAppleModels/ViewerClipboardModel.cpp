/*
 * Moves clipboard content between this computer and the viewed session along two separate paths.
 * Sending goes from send() through the reader to sendRead() and the engine; the generation and
 * engine taken at the press are compared again when the read result arrives, so content read for a
 * replaced session is not sent. Receiving only stores the content in state_, and applyReceived()
 * writes it out later. refresh() has to run whenever the viewer, its grants or local input may
 * have changed, because it drops received content and invalidates the read.
 */
#include "KeloAppleModels/ViewerClipboardModel.hpp"

#include <QPointer>

#include <utility>

#include "KeloAppleModels/MainThreadPost.hpp"

namespace velmora {

namespace {

constexpr const char* kFormatNotice =
    "클립보드 형식·용량을 확인하세요. 텍스트 100KiB · PNG 5MiB. TIFF는 72MiB·8192px·16MP 이내에서 PNG 5MiB로 "
    "변환합니다. 파일·여러 항목은 파일 전송을 이용하세요.";

}  // namespace

ViewerClipboardModel::ViewerClipboardModel(Context context, ClipboardAccess access, QObject* parent)
    : QObject(parent), context_(std::move(context)), access_(std::move(access)) {}

// The reader may report its last busy change as it goes; nobody hears of it any more.
ViewerClipboardModel::~ViewerClipboardModel() {
  // Signals are blocked first because the QPointer in the reader's busy callback is still set
  // during this destructor, so resetting the reader could otherwise emit changed().
  blockSignals(true);
  reader_.reset();
}

void ViewerClipboardModel::publish() { emit changed(); }

void ViewerClipboardModel::setMessage(const char* text) {
  const auto message = QString::fromUtf8(text);
  if (state_.message == message) return;
  state_.message = message;
  publish();
}

// Engines are compared by pointer, so a different engine under the same generation number fails
// too.
bool ViewerClipboardModel::current(std::uint64_t generation, const std::shared_ptr<KeloEngineFacade>& engine) const {
  return context_.generation() == generation && context_.engine() == engine && context_.visible() &&
         context_.allowed() && context_.localInputAvailable();
}

// ---- the user's actions

void ViewerClipboardModel::send() {
  const auto engine = context_.engine();
  if (!context_.visible() || !context_.allowed() || !context_.localInputAvailable() || !engine) return;
  if (context_.cancelPendingFiles) context_.cancelPendingFiles();
  QPointer<ViewerClipboardModel> weak(this);
  // Created by the first send and kept, so that refresh() and pause() have the same reader to
  // invalidate later.
  if (!reader_) {
    if (!access_.reader) return setMessage(kFormatNotice);
    reader_ = access_.reader([weak](bool busy) {
      auto* model = weak.data();
      if (!model || model->state_.readPending == busy) return;
      model->state_.readPending = busy;
      model->publish();
    });
  }
  const auto generation = context_.generation();
  // Held weakly so that a slow read does not keep a retired engine alive; a failed lock() counts
  // as no longer current.
  const std::weak_ptr<KeloEngineFacade> weakEngine = engine;
  auto owner = [weak, generation, weakEngine] {
    auto* model = weak.data();
    const auto engine = weakEngine.lock();
    return model && engine && model->current(generation, engine);
  };
  // While an earlier read winds down nothing starts: the user presses again.
  reader_->read(owner, [weak, generation, weakEngine](ClipboardReader::Result result) {
    auto* model = weak.data();
    const auto engine = weakEngine.lock();
    if (!model || !engine || !model->current(generation, engine)) return;
    model->sendRead(generation, engine, std::move(result));
  });
}

void ViewerClipboardModel::sendRead(std::uint64_t generation, const std::shared_ptr<KeloEngineFacade>& engine,
                                    ClipboardReader::Result result) {
  if (!result) return setMessage(kFormatNotice);
  QPointer<ViewerClipboardModel> weak(this);
  engine->sendClipboard(std::move(*result), [weak, generation](KeloCommandResult sent) {
    // Only the generation is compared after the send: the content has already gone to the engine,
    // so losing the grant or local input meanwhile does not hide the outcome.
    postToMain([weak, generation, sent] {
      auto* model = weak.data();
      if (!model || model->context_.generation() != generation) return;
      model->setMessage(sent == KeloCommandResult::done ? "클립보드 전송 완료 · 상대 적용 여부는 별도 확인이 필요합니다."
                                                        : "클립보드를 전송하지 못했습니다.");
    });
  });
}

void ViewerClipboardModel::applyReceived() {
  if (!context_.visible() || !context_.allowed() || !state_.received) return;
  // The content stays either way: the user may try again.
  const auto written = access_.write ? access_.write(*state_.received) : std::unexpected(PSCDataError::io);
  setMessage(written ? "상대 클립보드를 이 기기에 복사했습니다." : "이 기기의 클립보드에 복사하지 못했습니다.");
}

// ---- the engine's reports

void ViewerClipboardModel::receive(std::uint32_t sessionID, const PSCClipboardContent& content) {
  if (context_.sessionID() != sessionID || !context_.allowed()) return;
  // Copied once into shared storage, so the State copy that refresh() makes costs a pointer, not
  // the content.
  state_.received = std::make_shared<const PSCClipboardContent>(content);
  state_.message = QStringLiteral("상대 클립보드 수신 · 적용 버튼을 누르면 이 기기에 복사됩니다.");
  publish();
}

void ViewerClipboardModel::receiveFailed(std::uint32_t sessionID) {
  if (context_.sessionID() != sessionID) return;
  setMessage("지원하지 않거나 잘못된 클립보드 형식입니다. 파일은 파일 전송을 이용하세요.");
}

// ---- the rest of the application

void ViewerClipboardModel::refresh() {
  State next = state_;
  const auto generation = context_.generation();
  const bool allowed = context_.allowed();
  const bool local = context_.localInputAvailable();
  // seenGeneration_ starts empty, so the first call takes this branch as well.
  if (seenGeneration_ != generation) {
    // Another session, a recovered one or none: nothing of the old one is sent or applied.
    seenGeneration_ = generation;
    if (reader_) reader_->invalidate();
    next.received.reset();
    if (!context_.visible()) next.message.clear();
  }
  if (!allowed) {
    // The reader is invalidated only on the step from allowed to refused, while received content
    // is cleared on each refresh without the grant.
    if (state_.allowed && reader_) reader_->invalidate();
    next.received.reset();
  }
  if (state_.localInputAvailable && !local) pause();
  next.allowed = allowed;
  next.localInputAvailable = local;
  next.readPending = state_.readPending;  // the reader reports its own winding down
  if (next == state_) return;
  state_ = std::move(next);
  publish();
}

void ViewerClipboardModel::pause() {
  if (reader_) reader_->invalidate();
}

}  // namespace velmora
