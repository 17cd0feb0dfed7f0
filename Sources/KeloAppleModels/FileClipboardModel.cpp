/*
 * Runs two user-driven flows over asynchronous engine calls. To paste, requestLocalFileClipboard()
 * captures files and asks for a target, targetAnswered() stores the query's id, the target arrives
 * through applyFileClipboard(), and confirmLocalFileClipboard() sends the files once id and target
 * match. To receive, downloadFileClipboard() starts the transfer, and prepareDownloadedFiles()
 * later checks the saved files on a worker before they go on the clipboard. Engine answers hop to
 * the main thread and are compared with the generation captured at the start, so a late one cannot
 * touch newer state.
 */
#include "KeloAppleModels/FileClipboardModel.hpp"

#include <QPointer>

#include <string>
#include <utility>

#include "KeloAppleModels/LatestFileClipboardState.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"

namespace velmora {

namespace {

using Phase = KeloFileClipboardState::Phase;

// A failure can overtake the answer that carries the query's id. Such a snapshot has no queryID to
// match by number, so it is recognised by its phase alone.
bool endedBeforeItsID(const KeloFileClipboardState& exchange) {
  return !exchange.queryID && (exchange.phase == Phase::targetUnavailable || exchange.phase == Phase::failed);
}

}  // namespace

// ---- state

bool FileClipboardModel::State::blocked() const {
  return !fileAllowed || !clipboardAllowed || files.busy || files.reconnectRequired;
}

std::optional<KeloFileClipboardOffer> FileClipboardModel::State::availableOffer() const {
  if (!exchange || !exchange->offer || !exchange->offer->available()) return std::nullopt;
  return exchange->offer;
}

std::optional<KeloFileClipboardTarget> FileClipboardModel::State::availableTarget() const {
  // A target counts only while local files wait, so one that is still in the last snapshot after a
  // cancel is not offered.
  if (localFileCount < 1 || !exchange || !exchange->target || !exchange->target->available()) return std::nullopt;
  return exchange->target;
}

bool FileClipboardModel::State::downloadedAvailable() const {
  return files.downloadedSelection && files.downloadedSelection->available();
}

// ---- the model

FileClipboardModel::FileClipboardModel(Context context, ClipboardAccess access, QObject* parent)
    : QObject(parent),
      context_(std::move(context)),
      access_(std::move(access)),
      worker_("velmora.apple.clipboard.saved-file-check") {}

FileClipboardModel::~FileClipboardModel() {
  // The sink handed to the engine shares ownership of the mailbox, which can therefore outlive the
  // model.
  if (mailbox_) mailbox_->setContext(std::nullopt);
}

void FileClipboardModel::publish() { emit changed(); }

void FileClipboardModel::setMessage(const char* text) {
  const auto message = QString::fromUtf8(text);
  // An unchanged text emits nothing, so a caller that also changed other state has to publish that
  // itself.
  if (state_.message == message) return;
  state_.message = message;
  publish();
}

bool FileClipboardModel::sessionUsable() const {
  return context_.visible() && context_.fileAllowed() && context_.clipboardAllowed() &&
         context_.localInputAvailable();
}

// Clears files, query id and count together, as they describe one request. It neither tells the
// host nor publishes; that is left to the caller.
void FileClipboardModel::dropPending() {
  pending_.reset();
  queryID_.reset();
  state_.localFileCount = 0;
}

// ---- pasting local files into the host's folder

void FileClipboardModel::requestLocalFileClipboard() {
  const auto engine = context_.engine();
  if (!sessionUsable() || !filesIdle() || !engine) return;
  // Withdraws the earlier question first, so that at most one capture and one query id are held.
  cancelPendingFileClipboard();
  const auto generation = context_.generation();
  const auto exchangeContext = context_.exchangeContext();
  auto captured = access_.captureFiles ? access_.captureFiles() : std::unexpected(PSCDataError::io);
  if (!captured) {
    return setMessage(
        "파일 관리자에서 복사한 파일 URL 1~32개가 필요합니다. 파일 promise·다른 형식은 자동 변환하지 않습니다.");
  }
  // The capture reads the clipboard; the session may have moved on meanwhile.
  if (context_.generation() != generation || context_.exchangeContext() != exchangeContext || !sessionUsable()) return;
  // Read before the move below. This id tells the capture from a later one made under the same
  // generation.
  const UUID capture = captured->id;
  state_.localFileCount = static_cast<int>(captured->files.size());
  pending_ = std::move(*captured);
  publish();
  QPointer<FileClipboardModel> weak(this);
  // Held weakly, so that an unanswered question does not keep the engine alive.
  const std::weak_ptr<KeloEngineFacade> weakEngine = engine;
  engine->requestFileClipboardTarget(
      [weak, weakEngine, generation, exchangeContext, capture](std::expected<std::uint64_t, PSCDataError> id) {
        postToMain([weak, weakEngine, generation, exchangeContext, capture, id] {
          const auto engine = weakEngine.lock();
          if (auto* model = weak.data()) {
            model->targetAnswered(generation, exchangeContext, capture, engine, id);
          } else if (engine && id) {
            // With the model gone nobody can use the target, so the question is withdrawn at the
            // engine directly.
            engine->cancelFileClipboardTarget(*id);
          }
        });
      });
}

void FileClipboardModel::targetAnswered(std::uint64_t generation, std::optional<UUID> exchangeContext, UUID capture,
                                        const std::shared_ptr<KeloEngineFacade>& engine,
                                        std::expected<std::uint64_t, PSCDataError> id) {
  // The capture id covers a repeated request within one session: if the user asks for capture A
  // and then B, A's answer finds B in pending_, fails this test and has its query cancelled, while
  // B goes on waiting.
  const bool current = engine && context_.engine() == engine && context_.generation() == generation &&
                       context_.exchangeContext() == exchangeContext && pending_ && pending_->id == capture;
  if (!current) {
    // A question nobody waits for any more must not stay open at the host.
    if (id && engine) engine->cancelFileClipboardTarget(*id);
    return;
  }
  if (!id) {
    // The message is assigned directly here, so that the dropped files and the notice go out in
    // one signal.
    dropPending();
    state_.message = QStringLiteral("원격 붙여넣기 위치를 요청하지 못했습니다.");
    return publish();
  }
  queryID_ = *id;
  // The query may have ended before its id arrived here.
  if (state_.exchange && endedBeforeItsID(*state_.exchange)) dropPending();
  publish();
}

void FileClipboardModel::confirmLocalFileClipboard() {
  const auto engine = context_.engine();
  if (!sessionUsable() || !filesIdle() || !engine || !pending_) return;
  if (!state_.exchange || !state_.exchange->target) return;
  const auto target = *state_.exchange->target;
  // A used or expired target, or one answering another question, pastes nothing.
  if (!queryID_ || *queryID_ != target.id || !target.available()) return;
  if (!access_.filesCurrent || !access_.filesCurrent(*pending_)) {
    // Cancelled rather than just dropped, because the host still holds the question open.
    cancelPendingFileClipboard();
    return setMessage("클립보드가 바뀌었습니다. 새 목록으로 다시 시도하세요.");
  }
  const auto generation = context_.generation();
  // The files are moved out before dropPending() destroys their holder. Since the pending state is
  // gone before the engine is called, a second confirmation finds nothing waiting and cannot send
  // the same files twice.
  auto files = std::move(pending_->files);
  dropPending();
  publish();
  QPointer<FileClipboardModel> weak(this);
  engine->pasteClipboardFiles(std::move(files), target, [weak, generation](bool accepted) {
    postToMain([weak, generation, accepted] {
      auto* model = weak.data();
      if (!model || model->context_.generation() != generation) return;
      model->setMessage(accepted ? "파일 복사 요청을 수락했습니다. 파일 창에서 완료·부분 저장 결과를 확인하세요."
                                 : "파일 복사를 수락하지 않았습니다.");
    });
  });
}

void FileClipboardModel::cancelPendingFileClipboard() {
  // The engine needs the id, so it is told before dropPending() forgets it. A request whose id has
  // not arrived yet is covered later: targetAnswered() finds no matching capture and cancels the
  // query then.
  if (queryID_) {
    if (const auto engine = context_.engine()) engine->cancelFileClipboardTarget(*queryID_);
  }
  // Nothing was waiting, so no change is announced.
  if (!pending_ && !queryID_ && state_.localFileCount == 0) return;
  dropPending();
  publish();
}

// ---- receiving the host's files

void FileClipboardModel::downloadFileClipboard(const KeloFileClipboardOffer& offer,
                                               const std::filesystem::path& folder, std::uint64_t generation) {
  const auto engine = context_.engine();
  // Unlike sessionUsable(), this does not ask for local input, since receiving needs only the
  // grants. The generation test refuses a choice made in a panel that showed an earlier
  // connection.
  if (generation != context_.generation() || !context_.visible() || !context_.fileAllowed() ||
      !context_.clipboardAllowed() || !filesIdle() || !offer.available() || !engine) {
    return setMessage("연결·목록이 바뀌어 파일 받기를 시작하지 않았습니다.");
  }
  QPointer<FileClipboardModel> weak(this);
  engine->downloadClipboardFiles(offer, folder, [weak, generation](bool accepted) {
    postToMain([weak, generation, accepted] {
      auto* model = weak.data();
      if (!model || model->context_.generation() != generation) return;
      model->setMessage(accepted ? "파일 받기를 접수했습니다. 파일 창에서 저장 결과를 확인하세요."
                                 : "파일 받기를 수락하지 않았습니다.");
    });
  });
}

// Runs one check at a time, marked by copyInFlight_. The completion is called on the main thread
// and only with verified files; when the check is refused or outdated it is dropped without a
// call.
void FileClipboardModel::prepareDownloadedFiles(std::function<void(std::vector<std::filesystem::path>)> completion) {
  const auto engine = context_.engine();
  if (!sessionUsable() || copyInFlight_ || !state_.downloadedAvailable() || !engine) return;
  const auto token = UUID::random();
  if (!token) return;
  const auto generation = context_.generation();
  const auto selection = state_.files.downloadedSelection;
  copyInFlight_ = *token;
  state_.localBusy = true;
  publish();
  QPointer<FileClipboardModel> weak(this);
  const std::weak_ptr<KeloEngineFacade> weakEngine = engine;
  // Checking the files reads the file system: never on the main thread.
  worker_.async([weak, weakEngine, selection, token = *token, generation, completion = std::move(completion)] {
    auto verified = selection->verifiedFiles();
    postToMain([weak, weakEngine, selection, token, generation, completion, verified = std::move(verified)] {
      auto* model = weak.data();
      // A different or absent token means refresh() discarded this check, perhaps with another
      // begun since, so the busy flag is no longer this one's to clear.
      if (!model || model->copyInFlight_ != token) return;
      // The flag is cleared before the remaining tests, so that a check whose result is discarded
      // does not leave the panel busy.
      model->copyInFlight_.reset();
      model->state_.localBusy = false;
      model->publish();
      const auto engine = weakEngine.lock();
      const auto& now = model->state_.files.downloadedSelection;
      // The check took time off the main thread, so its result must still fit what is shown. If
      // another download finished meanwhile, the selection ids differ and the older files stay off
      // the clipboard.
      if (!engine || model->context_.engine() != engine || model->context_.generation() != generation ||
          !model->sessionUsable() || !now || now->id() != selection->id() || !now->available()) {
        return;
      }
      if (!verified) return model->setMessage("저장 항목이 바뀌었거나 권한을 확인할 수 없습니다.");
      completion(*verified);
    });
  });
}

void FileClipboardModel::copyDownloadedFilesToClipboard() {
  QPointer<FileClipboardModel> weak(this);
  prepareDownloadedFiles([weak](std::vector<std::filesystem::path> files) {
    auto* model = weak.data();
    if (!model || !model->state_.downloadedAvailable()) return;
    const auto written =
        model->access_.writeFiles ? model->access_.writeFiles(files) : std::unexpected(PSCDataError::io);
    model->setMessage(written ? "저장한 파일 URL을 이 기기 클립보드에 복사했습니다. 파일 관리자에서 붙여넣을 수 있습니다."
                              : "이 기기 파일 클립보드에 적용하지 못했습니다.");
  });
}

void FileClipboardModel::cancelFileTransfer() {
  if (const auto engine = context_.engine()) engine->cancelFileTransfer();
}

// ---- the engine's reports

std::function<void(const KeloFileClipboardState&)> FileClipboardModel::stateSink(std::function<bool()> current) {
  if (mailbox_) mailbox_->setContext(std::nullopt);
  QPointer<FileClipboardModel> weak(this);
  mailbox_ = LatestFileClipboardState::make([](LatestFileClipboardState::Work work) { postToMain(std::move(work)); },
                                            [weak, current](const KeloFileClipboardState& exchange) {
                                              auto* model = weak.data();
                                              if (model && current && current()) model->applyFileClipboard(exchange);
                                            });
  // A new mailbox starts with the present context; later changes reach it through refresh().
  mailbox_->setContext(context_.exchangeContext());
  // The sink captures the mailbox and not the model, so the engine may still call it after the
  // model is gone.
  return [mailbox = mailbox_](const KeloFileClipboardState& exchange) { mailbox->submit(exchange); };
}

void FileClipboardModel::applyFileClipboard(const KeloFileClipboardState& exchange) {
  const auto exchangeContext = context_.exchangeContext();
  // Both the session and the exchange context must match, so a snapshot from before a reconnect is
  // ignored even if the session id stayed the same.
  if (!context_.visible() || context_.sessionID() != exchange.sessionID || !exchangeContext ||
      exchange.context != exchangeContext || !exchange.ownerValid()) {
    return;
  }
  state_.exchange = exchange;
  setPhaseMessage(exchange);
  // Without the permissions a waiting paste cannot go on, so its question is withdrawn too.
  if (exchange.phase == Phase::unavailable) cancelPendingFileClipboard();
  // Counterpart of the test in targetAnswered(): here the id came first and the failure second,
  // there the other way round.
  if (queryID_ && endedBeforeItsID(exchange)) dropPending();
  publish();
}

void FileClipboardModel::setPhaseMessage(const KeloFileClipboardState& exchange) {
  std::string text;
  switch (exchange.phase) {
    case Phase::unavailable: text = "파일과 클립보드 권한이 모두 필요합니다."; break;
    case Phase::ready: text = "클립보드 파일 복사 대기"; break;
    case Phase::offered:
      // A snapshot in this phase without an offer is shown as 0 items.
      text = "상대 파일 클립보드 " + std::to_string(exchange.offer ? exchange.offer->items.size() : 0) +
             "개 · 받기 버튼으로 저장 위치를 고르세요.";
      break;
    case Phase::cleared: text = "상대 파일 클립보드 목록이 비었습니다."; break;
    case Phase::querying: text = "원격 붙여넣을 폴더 확인 중…"; break;
    case Phase::targetReady: text = "원격 폴더를 확인했습니다. 10초 안에 목록을 확인하고 전송하세요."; break;
    case Phase::targetUnavailable: text = "원격 바탕화면 또는 탐색기 폴더를 열고 다시 시도하세요."; break;
    case Phase::failed: text = "파일 클립보드 요청이 실패·만료됐습니다. 자동 재시도하지 않습니다."; break;
    case Phase::stopped: text = "파일 클립보드 연결 종료"; break;
  }
  state_.message = QString::fromStdString(text);
}

void FileClipboardModel::applyFileState(const KeloFileTransferState& files) {
  if (!context_.sessionID() || *context_.sessionID() != files.sessionID) return;
  // Repeated equal reports emit nothing.
  if (state_.files == files) return;
  state_.files = files;
  publish();
}

// ---- the rest of the application

void FileClipboardModel::refresh() {
  // Compared at the end, so a refresh that alters nothing stays silent.
  // cancelPendingFileClipboard() may already have published once on the way.
  const State before = state_;
  const auto exchangeContext = context_.exchangeContext();
  // contextSeen_ is needed because seenContext_ starts empty: a first refresh without a connection
  // would otherwise look unchanged and skip the reset.
  if (!contextSeen_ || exchangeContext != seenContext_) {
    // Another connection (a new one, a recovered one, or none): nothing of the last one stays.
    contextSeen_ = true;
    seenContext_ = exchangeContext;
    if (mailbox_) mailbox_->setContext(exchangeContext);
    cancelPendingFileClipboard();
    state_.exchange.reset();
    state_.files = KeloFileTransferState{};
    // Forgetting the token makes a check still running on the worker discard its result.
    copyInFlight_.reset();
    state_.localBusy = false;
    if (!context_.visible()) state_.message.clear();
  }
  const bool local = context_.localInputAvailable();
  // Compares the previous value with the new one, so it has to run before the field is overwritten
  // below.
  if (state_.localInputAvailable && !local) cancelPendingFileClipboard();
  state_.clipboardAllowed = context_.clipboardAllowed();
  state_.fileAllowed = context_.fileAllowed();
  state_.localInputAvailable = local;
  state_.generation = context_.generation();
  if (!(state_ == before)) publish();
}

}  // namespace velmora
