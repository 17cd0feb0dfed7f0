// The host's clipboard box's model over a real clipboard session (its grant, service and clock as
// the host resource makes them) and a stand-in for this computer's clipboard.
#include <gtest/gtest.h>

#include <QPointer>

#include <chrono>
#include <memory>
#include <string>

#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "Support/HostClipboardSession.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCheckConnection = "현재 승인된 클립보드 연결과 로컬 활성 상태를 확인하세요.";

KeloIncomingPrompt promptFor(std::uint32_t session) {
  KeloIncomingPrompt p;
  p.id = *UUID::random();
  p.sessionID = session;
  p.viewerCode = 123456789;
  p.hostCode = 555666777;
  return p;
}

PSCClipboardContent text(const std::string& value) { return PSCClipboardContent::text(value); }

// The approval of `prompt` with clipboard sharing, as the application model makes it, and the
// session the host resource then hands over.
struct Box {
  Box() {
    testing::modelTestApplication();
    model = std::make_unique<IncomingClipboardModel>([this] { return local; }, clipboard.access());
  }
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Sessions may end after the box is gone: the hop holds the model weakly, as the application's does.
  KeloIncomingClipboardSelection selection(const KeloIncomingPrompt& owner) {
    QPointer<IncomingClipboardModel> weak(model.get());
    return KeloIncomingClipboardSelection(owner, [weak, owner](std::shared_ptr<KeloIncomingClipboardSession> session) {
      postToMain([weak, owner, session] {
        if (auto* box = weak.data()) box->update(KeloIncomingClipboard(session), owner);
      });
    });
  }
  void attach() {
    model->prepare(prompt, [this] { return ownerCurrent; });
    host = std::make_unique<testing::HostClipboardSession>(selection(prompt));
    flush();
    ASSERT_TRUE(model->canAct());
  }
  const IncomingClipboardModel::State& state() const { return model->state(); }
  // The viewer's content arrives; true once the box heard of it (the session tells it after
  // holding the content, from the service's thread).
  bool receive(const std::string& value) {
    return host->receive(text(value)) && testing::pumpUntil([&] { return state().hasReceived; });
  }

  KeloIncomingPrompt prompt = promptFor(61);
  bool ownerCurrent = true;
  bool local = true;
  testing::FakeClipboard clipboard;
  std::unique_ptr<IncomingClipboardModel> model;
  std::unique_ptr<testing::HostClipboardSession> host;
};

TEST(IncomingClipboardModel, ReceivedContentAppliesUpToExactlyThirtySeconds) {
  struct Case {
    std::chrono::nanoseconds age;
    bool applied;
  };
  const Case cases[] = {{30s, true}, {30s + 1ns, false}};
  for (const auto& c : cases) {
    Box b;
    b.attach();
    ASSERT_TRUE(b.receive("from the viewer"));
    EXPECT_TRUE(b.state().hasReceived);
    EXPECT_EQ(b.state().message, "상대 내용 수신 · 적용 버튼을 눌러야 이 컴퓨터에 복사됩니다.");
    EXPECT_TRUE(b.model->canApply());
    b.host->advance(c.age);
    b.model->applyReceived();
    EXPECT_EQ(b.clipboard.written.size(), c.applied ? 1u : 0u) << c.age.count();
    EXPECT_EQ(b.state().message, c.applied ? "이 컴퓨터 클립보드에 복사했습니다. 앱에서의 붙여넣기는 별도입니다."
                                           : "현재 적용할 수신 내용이 없거나 만료됐습니다.")
        << c.age.count();
    EXPECT_FALSE(b.model->canApply()) << "used up, or gone";
  }
}

TEST(IncomingClipboardModel, AFailedApplyUsesTheContentUpAndIsNotRepeated) {
  Box b;
  b.attach();
  ASSERT_TRUE(b.receive("from the viewer"));
  b.clipboard.writeRefusal = PSCDataError::io;
  b.model->applyReceived();
  EXPECT_EQ(b.state().message, "클립보드 적용을 확인하지 못했습니다. 자동으로 다시 적용하지 않습니다.");
  EXPECT_FALSE(b.state().hasReceived);
  b.clipboard.writeRefusal.reset();
  b.model->applyReceived();
  EXPECT_EQ(b.state().message, "현재 적용할 수신 내용이 없거나 만료됐습니다.");
  EXPECT_TRUE(b.clipboard.written.empty());
}

TEST(IncomingClipboardModel, ThisComputersClipboardIsSentOnceAndTheOutcomeShown) {
  Box b;
  b.attach();
  b.model->sendFromClipboard();
  EXPECT_TRUE(b.state().capturing);
  EXPECT_FALSE(b.model->canSend());
  ASSERT_TRUE(b.clipboard.finishRead(text("from the host")));
  EXPECT_TRUE(b.state().sending);
  ASSERT_TRUE(b.host->waitForSends(1));
  EXPECT_EQ(b.host->sent()[0], *PSCClipboardWire::encode(text("from the host")));

  // A message from the viewer meanwhile is held, and the status line stays the send's.
  const auto during = b.state().message;
  ASSERT_TRUE(b.receive("crossing"));
  EXPECT_EQ(b.state().message, during);

  b.host->answerSend(true);
  ASSERT_TRUE(testing::pumpUntil([&] { return !b.state().sending; }));
  EXPECT_EQ(b.state().message, "전송 완료 · 상대 OS 적용이나 붙여넣기 성공은 별도입니다.");
}

TEST(IncomingClipboardModel, RefusedReadsAndSendsSayWhy) {
  Box b;
  b.attach();
  // A copied file, or several items: nothing is sent.
  b.model->sendFromClipboard();
  ASSERT_TRUE(b.clipboard.finishRead(std::unexpected(PSCDataError::invalidPath)));
  EXPECT_EQ(b.state().message,
            "클립보드 형식·용량을 확인하세요. 텍스트 100KiB · PNG 5MiB. TIFF는 72MiB·8192px·16MP 이내에서 PNG "
            "5MiB로 변환합니다. 파일·여러 항목은 파일 전송을 이용하세요.");
  EXPECT_TRUE(b.host->sent().empty());

  // Text the channel cannot carry is refused by the session itself.
  b.model->sendFromClipboard();
  ASSERT_TRUE(b.clipboard.finishRead(text(std::string(102401, 'a'))));
  EXPECT_FALSE(b.state().sending);
  EXPECT_EQ(b.state().message, "이전 전송이 끝나거나 권한을 확인한 뒤 다시 시도하세요.");

  // A read abandoned by a new approval still winds down: the next send waits for it.
  b.model->sendFromClipboard();
  const auto next = promptFor(62);
  b.model->prepare(next, [] { return true; });
  EXPECT_EQ(b.state().message, "승인한 연결의 인증·READY를 기다립니다.");
  EXPECT_FALSE(b.host->available()) << "clearing for the new approval ended the old sharing";
  testing::HostClipboardSession second(b.selection(next));
  b.flush();
  ASSERT_TRUE(b.model->canAct());
  b.model->sendFromClipboard();
  EXPECT_EQ(b.state().message, "이전 클립보드 변환이 끝난 뒤 다시 시도하세요.");
  ASSERT_TRUE(b.clipboard.finishRead(text("late")));
  EXPECT_TRUE(second.sent().empty());
}

TEST(IncomingClipboardModel, ASessionOfAnotherRequestOrOneThatEndedDetachesTheBox) {
  struct Case {
    const char* name;
    bool otherRequest;
  };
  for (const auto& c : {Case{"the session ended", false}, Case{"another request's session", true}}) {
    Box b;
    b.attach();
    b.model->sendFromClipboard();
    ASSERT_TRUE(b.clipboard.finishRead(text("from the host")));
    ASSERT_TRUE(b.host->waitForSends(1));
    if (c.otherRequest) {
      b.model->update(KeloIncomingClipboard(b.host->session()), promptFor(63));  // not ours: nothing
      EXPECT_TRUE(b.state().enabled) << c.name;
      testing::HostClipboardSession other(b.selection(promptFor(63)));
      b.model->update(KeloIncomingClipboard(other.session()), b.prompt);
    } else {
      b.host->end();
      b.flush();
    }
    EXPECT_FALSE(b.state().enabled) << c.name;
    EXPECT_FALSE(b.state().sending) << c.name;
    EXPECT_EQ(b.state().message, "이번 연결의 클립보드 공유가 중지됐습니다.") << c.name;
    // The send's late outcome changes nothing.
    b.host->answerSend(true);
    b.flush();
    EXPECT_EQ(b.state().message, "이번 연결의 클립보드 공유가 중지됐습니다.") << c.name;
  }
}

TEST(IncomingClipboardModel, TheLastOutcomeStaysWithItsRequestAndNotTheNext) {
  Box b;
  b.attach();
  b.model->sendFromClipboard();
  ASSERT_TRUE(b.clipboard.finishRead(text("from the host")));
  ASSERT_TRUE(b.host->waitForSends(1));
  b.host->answerSend(true);
  b.flush();
  b.host->end();
  b.flush();
  b.model->clearUnlessOwner(std::nullopt);  // the request ended
  const auto ended = b.state().message;
  EXPECT_FALSE(ended.isEmpty()) << "the ended request's outcome is still told";
  b.model->clearUnlessOwner(promptFor(64));  // a later request, approved without the clipboard
  EXPECT_TRUE(b.state().message.isEmpty()) << b.state().message.toStdString();
}

TEST(IncomingClipboardModel, TheButtonsWaitForThisUserAndACurrentApproval) {
  struct Case {
    const char* name;
    bool local;
    bool ownerCurrent;
    bool send;
  };
  const Case cases[] = {
      {"here, current", true, true, true},
      {"away", false, true, false},
      {"the approval was replaced", true, false, false},
  };
  for (const auto& c : cases) {
    Box b;
    b.attach();
    ASSERT_TRUE(b.receive("from the viewer"));
    b.local = c.local;
    b.ownerCurrent = c.ownerCurrent;
    b.model->refresh();
    EXPECT_EQ(b.model->canSend(), c.send) << c.name;
    EXPECT_EQ(b.model->canApply(), c.send) << c.name;
    b.model->applyReceived();
    EXPECT_EQ(b.clipboard.written.size(), c.ownerCurrent ? 1u : 0u) << c.name;
    if (!c.ownerCurrent) {
      EXPECT_EQ(b.state().message, QString::fromUtf8(kCheckConnection)) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora
