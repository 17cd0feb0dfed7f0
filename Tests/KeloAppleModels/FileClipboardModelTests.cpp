// The viewer's file clipboard alone: a stand-in engine and clipboard, the engine's snapshots made
// by hand over objects whose availability the test sets, the viewer as plain values.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"

namespace velmora {
namespace {

using Phase = KeloFileClipboardState::Phase;
using testing::FakeExchangeObject;

// The session id shared by the panel and the snapshots made for it. A case that needs a foreign
// session uses kSession + 1.
constexpr std::uint32_t kSession = 77;

// The model reads its surroundings through closures over these members, so a test changes a plain
// field and the model meets the new value the next time it asks. Snapshots are built from the same
// fields, which makes them match the panel unless a test alters one side afterwards.
struct Panel {
  Panel() {
    testing::modelTestApplication();
    // The closures are matched by position, and four of them return a bool, so two swapped ones
    // would still compile and quietly test the wrong condition.
    model = std::make_unique<FileClipboardModel>(
        FileClipboardModel::Context{[this] { return engine; }, [this] { return visible; },
                                    [this] { return generation; }, [this] { return session; },
                                    [this] { return context; }, [this] { return clipboardAllowed; },
                                    [this] { return fileAllowed; }, [this] { return local; }},
        clipboard.access());
    // Lets the model take in the starting values before a test changes them. A test that changes a
    // field later calls refresh() itself when the model has to notice without another event.
    model->refresh();
  }
  // Results handed to a completion reach the state through the event loop, so tests flush before
  // reading it. Several rounds also cover a handler that posts a further event.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  const FileClipboardModel::State& state() const { return model->state(); }

  // A snapshot of this session's exchange.
  KeloFileClipboardState exchange(Phase phase) {
    // Session, owner and context are taken from the panel at this moment, and the sequence goes up
    // before use, so the first snapshot carries 1 and each later one is newer. The owner is shared
    // rather than copied: clearing its live flag also affects snapshots that were already made.
    KeloFileClipboardState state;
    state.sessionID = kSession;
    state.sequence = ++sequence;
    state.owner = owner;
    state.context = context;
    state.phase = phase;
    return state;
  }
  // The two entries give the count of 2 in the offered notice. The default argument is evaluated
  // on each call, so every offer gets its own object unless the test passes one in order to switch
  // it off later.
  KeloFileClipboardState offered(std::shared_ptr<FakeExchangeObject> object = std::make_shared<FakeExchangeObject>()) {
    auto state = exchange(Phase::offered);
    state.offer = KeloFileClipboardOffer{*UUID::random(), {{"Photos", true}, {"a.txt", false}}, std::move(object)};
    return state;
  }
  // The id goes into both the target and the query it answers. Passing an id other than the one
  // given to askForFolder() therefore yields a well-formed answer to a different question.
  KeloFileClipboardState targetReady(std::uint64_t id, std::shared_ptr<FakeExchangeObject> object) {
    auto state = exchange(Phase::targetReady);
    state.target = KeloFileClipboardTarget{id, "C:\\Users\\b\\Desktop", std::move(object)};
    state.queryID = id;
    return state;
  }
  // Local files copied, the host asked for a folder and answering `id`.
  void askForFolder(std::uint64_t id) {
    // Two paths are copied, which is the localFileCount of 2 that later expectations start from.
    clipboard.copyFiles({"/home/a/report.pdf", "/home/a/photos"});
    model->requestLocalFileClipboard();
    // A failed ASSERT returns from this helper only, and the calling test runs on. It still keeps
    // back() from being used on an empty list.
    ASSERT_FALSE(engine->targetRequests.empty());
    // Plays the engine accepting the request and naming it by id. The flush that follows lets the
    // model learn the id before a test sends a snapshot that refers to it.
    engine->targetRequests.back()(id);
    flush();
  }

  std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>(KeloEngineFacade::Setup{});
  bool visible = true;
  std::uint64_t generation = 5;
  std::optional<std::uint32_t> session = kSession;
  std::optional<UUID> context = *UUID::random();
  bool clipboardAllowed = true;
  bool fileAllowed = true;
  bool local = true;
  // The object behind each snapshot of this panel. Setting its live flag to false stands for an
  // exchange that has stopped.
  std::shared_ptr<FakeExchangeObject> owner = std::make_shared<FakeExchangeObject>();
  std::uint64_t sequence = 0;
  testing::FakeClipboard clipboard;
  // Declared last and so destroyed first, while the engine, clipboard and fields its closures
  // refer to still exist.
  std::unique_ptr<FileClipboardModel> model;
};

// Ties each phase to the exact text shown for it, so a changed wording or a phase mapped to the
// wrong notice fails here.
TEST(FileClipboardModel, EachPhaseHasItsNotice) {
  const std::pair<Phase, const char*> cases[] = {
      {Phase::unavailable, "파일과 클립보드 권한이 모두 필요합니다."},
      {Phase::ready, "클립보드 파일 복사 대기"},
      {Phase::offered, "상대 파일 클립보드 2개 · 받기 버튼으로 저장 위치를 고르세요."},
      {Phase::cleared, "상대 파일 클립보드 목록이 비었습니다."},
      {Phase::querying, "원격 붙여넣을 폴더 확인 중…"},
      {Phase::targetReady, "원격 폴더를 확인했습니다. 10초 안에 목록을 확인하고 전송하세요."},
      {Phase::targetUnavailable, "원격 바탕화면 또는 탐색기 폴더를 열고 다시 시도하세요."},
      {Phase::failed, "파일 클립보드 요청이 실패·만료됐습니다. 자동 재시도하지 않습니다."},
      {Phase::stopped, "파일 클립보드 연결 종료"},
  };
  // One panel serves all the phases, so each snapshot must also replace the notice left by the one
  // before. The rising sequence keeps the later ones newer.
  Panel p;
  for (const auto& [phase, notice] : cases) {
    // The offered phase needs an actual offer, because its notice counts the entries; the other
    // phases do without a payload.
    p.model->applyFileClipboard(phase == Phase::offered ? p.offered() : p.exchange(phase));
    EXPECT_EQ(p.state().message, QString::fromUtf8(notice)) << static_cast<int>(phase);
  }
}

// Each case starts from a snapshot that fits the panel and breaks exactly one condition, so a case
// that fails points at the check that is missing.
TEST(FileClipboardModel, OnlyTheShownConnectionsLiveExchangeIsTaken) {
  struct Case {
    const char* name;
    std::function<void(Panel&, KeloFileClipboardState&)> make;
  };
  const Case cases[] = {
      {"another session", [](Panel&, KeloFileClipboardState& s) { s.sessionID = kSession + 1; }},
      {"another connection", [](Panel&, KeloFileClipboardState& s) { s.context = *UUID::random(); }},
      {"a stopped exchange", [](Panel& p, KeloFileClipboardState&) { p.owner->live = false; }},
      {"no viewer", [](Panel& p, KeloFileClipboardState&) { p.visible = false; }},
  };
  for (const auto& c : cases) {
    Panel p;
    // The snapshot is made before the case runs. The last two cases leave it alone and change the
    // panel instead: the owner is reached through the shared pointer, the viewer through its
    // closure.
    auto state = p.offered();
    c.make(p, state);
    p.model->applyFileClipboard(state);
    // A rejected snapshot must leave no trace at all, neither a stored exchange nor a notice.
    EXPECT_FALSE(p.state().exchange) << c.name;
    EXPECT_TRUE(p.state().message.isEmpty()) << c.name;
  }
}

// The whole path of a paste: files copied, a folder asked for, the host's answer matched by id 9,
// the user's confirmation, and the engine's acceptance.
TEST(FileClipboardModel, CopiedFilesArePastedIntoTheFolderTheHostNamed) {
  Panel p;
  p.askForFolder(9);
  EXPECT_EQ(p.state().localFileCount, 2);
  p.model->applyFileClipboard(p.exchange(Phase::querying));
  // While the host is still being asked there is no target, so nothing can be confirmed yet.
  EXPECT_FALSE(p.state().availableTarget());
  auto target = std::make_shared<FakeExchangeObject>();
  p.model->applyFileClipboard(p.targetReady(9, target));
  ASSERT_TRUE(p.state().availableTarget());
  EXPECT_EQ(p.state().availableTarget()->path, "C:\\Users\\b\\Desktop");

  p.model->confirmLocalFileClipboard();
  // ASSERT rather than EXPECT, because the lines below index the first paste.
  ASSERT_EQ(p.engine->pastes.size(), 1u);
  EXPECT_EQ(p.engine->pastes[0].files, (std::vector<std::filesystem::path>{"/home/a/report.pdf", "/home/a/photos"}));
  EXPECT_EQ(p.engine->pastes[0].target.id, 9u);
  // The files are handed over with the paste, so the count falls from 2 to 0 at once, before the
  // engine has answered.
  EXPECT_EQ(p.state().localFileCount, 0);
  EXPECT_TRUE(p.engine->cancelledTargets.empty()) << "a confirmed paste cancels nothing";
  // The engine's answer only says that the request was accepted. The notice therefore sends the
  // user to the file window for the outcome.
  p.engine->pastes[0].completion(true);
  p.flush();
  EXPECT_EQ(p.state().message, "파일 복사 요청을 수락했습니다. 파일 창에서 완료·부분 저장 결과를 확인하세요.");
}

// Confirming needs a target that is still live and that answers the question asked with id 9. The
// first case breaks the former, the second brings id 8.
TEST(FileClipboardModel, ATargetExpiredUsedOrOfAnotherQuestionPastesNothing) {
  struct Case {
    const char* name;
    std::uint64_t targetID;
    bool live;
  };
  const Case cases[] = {
      {"its 10 s passed, or it was used", 9, false},
      {"it answers another question", 8, true},
  };
  for (const auto& c : cases) {
    Panel p;
    p.askForFolder(9);
    auto target = std::make_shared<FakeExchangeObject>();
    p.model->applyFileClipboard(p.targetReady(c.targetID, target));
    // Cleared only after the snapshot was applied, so the model has to look at the target again
    // when the user confirms, not just when it arrives.
    target->live = c.live;
    p.model->confirmLocalFileClipboard();
    EXPECT_TRUE(p.engine->pastes.empty()) << c.name;
    // The copied files stay in place after a refused confirmation: the count is still 2. Only the
    // paste is withheld.
    EXPECT_EQ(p.state().localFileCount, 2) << c.name;
  }
}

TEST(FileClipboardModel, FilesCopiedAgainMeanwhileDropTheOffer) {
  Panel p;
  p.askForFolder(9);
  p.model->applyFileClipboard(p.targetReady(9, std::make_shared<FakeExchangeObject>()));
  p.clipboard.filesUnchanged = false;
  p.model->confirmLocalFileClipboard();
  EXPECT_TRUE(p.engine->pastes.empty());
  EXPECT_EQ(p.state().message, "클립보드가 바뀌었습니다. 새 목록으로 다시 시도하세요.");
  EXPECT_EQ(p.state().localFileCount, 0);
  // The host's folder was already reserved under id 9, so dropping the offer must also withdraw
  // that id at the engine.
  EXPECT_EQ(p.engine->cancelledTargets, std::vector<std::uint64_t>{9});
}

// Three ways a request's answer can come too late or go wrong: for a question since replaced, as
// an error, and after the exchange already reported failure.
TEST(FileClipboardModel, AnAnswerNobodyWaitsForIsCancelledAtTheEngine) {
  Panel p;
  p.clipboard.copyFiles({"/home/a/one"});
  p.model->requestLocalFileClipboard();
  p.clipboard.copyFiles({"/home/a/two"});
  p.model->requestLocalFileClipboard();  // the user asked again: the first question is stale
  ASSERT_EQ(p.engine->targetRequests.size(), 2u);
  // The first question is answered after the second was asked. Id 41 belongs to nobody by now, so
  // it goes back to the engine as cancelled instead of being taken for the second question's id.
  p.engine->targetRequests[0](41);
  p.flush();
  EXPECT_EQ(p.engine->cancelledTargets, std::vector<std::uint64_t>{41});
  // The current question is the one refused here, so this error does reach the user and the files
  // are dropped.
  p.engine->targetRequests[1](std::unexpected(PSCDataError::denied));
  p.flush();
  EXPECT_EQ(p.state().message, "원격 붙여넣기 위치를 요청하지 못했습니다.");
  EXPECT_EQ(p.state().localFileCount, 0);

  // A question that already ended when its id arrived drops the offer.
  p.clipboard.copyFiles({"/home/a/three"});
  p.model->requestLocalFileClipboard();
  // The failure snapshot arrives before the model has learned the request's id. When 43 comes in
  // afterwards it must not revive a wait that is already over.
  p.model->applyFileClipboard(p.exchange(Phase::failed));
  p.engine->targetRequests.back()(43);
  p.flush();
  EXPECT_EQ(p.state().localFileCount, 0);
}

// The request is refused before the engine hears of it: the notice names the accepted range of 1
// to 32 files, and no target request is recorded.
TEST(FileClipboardModel, NothingButOneToThirtyTwoLocalFilesIsOffered) {
  Panel p;
  p.model->requestLocalFileClipboard();  // nothing (or a file promise, or 33 files) was copied
  EXPECT_EQ(p.state().message, "파일 관리자에서 복사한 파일 URL 1~32개가 필요합니다. 파일 promise·다른 형식은 자동 변환하지 않습니다.");
  EXPECT_EQ(p.state().localFileCount, 0);
  EXPECT_TRUE(p.engine->targetRequests.empty());
}

// Between opening the folder chooser and picking a folder the world can move on. The download
// therefore carries what the chooser showed, and the model compares it with the present.
TEST(FileClipboardModel, TheOfferIsReceivedOnlyForTheGenerationAndOfferTheChooserShowed) {
  struct Case {
    const char* name;
    std::function<void(Panel&, std::shared_ptr<FakeExchangeObject>&)> meanwhile;
    bool started;
  };
  const Case cases[] = {
      {"nothing changed", [](Panel&, auto&) {}, true},
      {"another connection", [](Panel& p, auto&) { ++p.generation; }, false},
      {"the offer was used or withdrawn", [](Panel&, auto& offer) { offer->live = false; }, false},
      {"the file client is busy", [](Panel& p, auto&) {
         KeloFileTransferState files;
         files.sessionID = kSession;
         files.busy = true;
         p.model->applyFileState(files);
       }, false},
  };
  for (const auto& c : cases) {
    Panel p;
    auto offer = std::make_shared<FakeExchangeObject>();
    p.model->applyFileClipboard(p.offered(offer));
    ASSERT_TRUE(p.state().availableOffer()) << c.name;
    // Copied before the change below, as a chooser would hold them while it is open. Reading them
    // afterwards would compare the present with itself, and the changed generation would go
    // unnoticed.
    const auto shown = *p.state().availableOffer();
    const auto generation = p.state().generation;
    c.meanwhile(p, offer);
    p.model->downloadFileClipboard(shown, "/home/a/Downloads", generation);
    ASSERT_EQ(p.engine->downloads.size(), c.started ? 1u : 0u) << c.name;
    if (!c.started) {
      EXPECT_EQ(p.state().message, "연결·목록이 바뀌어 파일 받기를 시작하지 않았습니다.") << c.name;
      // Nothing was started, so there is no download to inspect below.
      continue;
    }
    EXPECT_EQ(p.engine->downloads[0].folder, "/home/a/Downloads");
    p.engine->downloads[0].completion(true);
    p.flush();
    EXPECT_EQ(p.state().message, "파일 받기를 접수했습니다. 파일 창에서 저장 결과를 확인하세요.");
  }
}

// Saved files can change on disk before the user copies them, so they are checked again first.
// Only a check that passes, for the selection still current, may write to the clipboard.
TEST(FileClipboardModel, DownloadedFilesReachTheClipboardOnlyOnceCheckedAgain) {
  struct Case {
    const char* name;
    std::optional<PSCDataError> check;
    bool replacedMeanwhile;
    const char* message;
    bool written;
  };
  const Case cases[] = {
      {"unchanged", std::nullopt, false,
       "저장한 파일 URL을 이 기기 클립보드에 복사했습니다. 파일 관리자에서 붙여넣을 수 있습니다.", true},
      {"an item changed", PSCDataError::stale, false, "저장 항목이 바뀌었거나 권한을 확인할 수 없습니다.", false},
      {"another download meanwhile", std::nullopt, true, "", false},
  };
  for (const auto& c : cases) {
    Panel p;
    auto downloaded = std::make_shared<testing::FakeDownloadedFiles>();
    downloaded->files = {"/home/a/Downloads/Photos", "/home/a/Downloads/a.txt"};
    downloaded->failure = c.check;
    // Kept outside the call because the third case reuses this state with only the selection
    // replaced.
    KeloFileTransferState files;
    files.sessionID = kSession;
    files.downloadedSelection = downloaded;
    p.model->applyFileState(files);
    ASSERT_TRUE(p.state().downloadedAvailable()) << c.name;

    p.model->copyDownloadedFilesToClipboard();
    EXPECT_TRUE(p.state().localBusy) << c.name;
    EXPECT_FALSE(p.state().canCopyDownloaded()) << c.name;
    p.model->copyDownloadedFilesToClipboard();  // a second click while the first is checked
    if (c.replacedMeanwhile) {
      // A new selection arrives while the old one is being checked. The old check passes, yet its
      // files must not be written, since they are no longer what the panel offers.
      files.downloadedSelection = std::make_shared<testing::FakeDownloadedFiles>();
      p.model->applyFileState(files);
    }
    // The check finishes on its own time, so the test pumps until the busy flag clears rather than
    // flushing a fixed number of rounds.
    ASSERT_TRUE(testing::pumpUntil([&] { return !p.state().localBusy; })) << c.name;
    // Two clicks, one check: the second was ignored because the first was still under way.
    EXPECT_EQ(downloaded->checks.load(), 1) << c.name;
    EXPECT_EQ(p.state().message, QString::fromUtf8(c.message)) << c.name;
    EXPECT_EQ(p.clipboard.writtenFiles.size(), c.written ? 1u : 0u) << c.name;
    if (c.written) {
      EXPECT_EQ(p.clipboard.writtenFiles[0], downloaded->files);
    }
  }
}

// The panel's buttons: asking for a folder and pasting, receiving the offer, copying what was
// downloaded, and stopping the transfer.
TEST(FileClipboardModel, ThePanelsButtonsFollowTheGrantsTheTransferAndThisUser) {
  // The first five flags are the conditions, the last three the expected buttons. With the user
  // away only receiving remains, because pasting and copying involve this device's clipboard.
  struct Case {
    const char* name;
    bool files, clipboard, busy, reconnect, local;
    bool paste, receive, copy;
  };
  const Case cases[] = {
      {"everything allows it", true, true, false, false, true, true, true, true},
      {"no file grant", false, true, false, false, true, false, false, false},
      {"no clipboard grant", true, false, false, false, true, false, false, false},
      {"a transfer runs", true, true, true, false, true, false, false, false},
      {"the file client must reconnect", true, true, false, true, true, false, false, false},
      {"the user is away", true, true, false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    Panel p;
    p.fileAllowed = c.files;
    p.clipboardAllowed = c.clipboard;
    p.local = c.local;
    // The fields changed after the constructor's refresh, so the model has to read them again.
    p.model->refresh();
    KeloFileTransferState files;
    files.sessionID = kSession;
    files.busy = c.busy;
    files.reconnectRequired = c.reconnect;
    p.model->applyFileState(files);
    // No files, offer or download exist in this test, so these answers cover the permissions and
    // the transfer's state alone, not whether there is something to act on.
    EXPECT_EQ(p.state().canPaste(), c.paste) << c.name;
    EXPECT_EQ(p.state().canReceive(), c.receive) << c.name;
    EXPECT_EQ(p.state().canCopyDownloaded(), c.copy) << c.name;
  }
  // Stopping: not once a single file commits, still while a batch does.
  FileClipboardModel::State committing;
  // The state is a plain value that answers for itself, so no model is needed here.
  committing.files.committing = true;
  EXPECT_FALSE(committing.canStopTransfer());
  committing.files.batchActive = true;
  EXPECT_TRUE(committing.canStopTransfer());
}

// Files waiting for a folder belong to one connection and one present user. Losing either drops
// them and withdraws the pending id 9.
TEST(FileClipboardModel, AnotherConnectionOrAUserWhoLeftDropsTheWaitingFiles) {
  struct Case {
    const char* name;
    std::function<void(Panel&)> change;
    bool exchangeKept;
  };
  const Case cases[] = {
      {"another connection", [](Panel& p) { p.context = *UUID::random(); }, false},
      {"the viewer closed", [](Panel& p) { p.context.reset(); p.visible = false; }, false},
      {"the user left", [](Panel& p) { p.local = false; }, true},
  };
  for (const auto& c : cases) {
    Panel p;
    p.askForFolder(9);
    // Gives the panel an exchange that can be kept or lost. It outlives the user's absence, since
    // the connection is the same, but not a changed or missing context.
    p.model->applyFileClipboard(p.exchange(Phase::querying));
    c.change(p);
    p.model->refresh();
    EXPECT_EQ(p.state().localFileCount, 0) << c.name;
    EXPECT_EQ(p.engine->cancelledTargets, std::vector<std::uint64_t>{9}) << c.name;
    EXPECT_EQ(p.state().exchange.has_value(), c.exchangeKept) << c.name;
  }
}

}  // namespace
}  // namespace velmora
