// What the viewer window shows for each state of the model and the launch record, its title, the
// connection steps and the failure texts.
#include <gtest/gtest.h>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloMacApp/ViewerWindowPages.hpp"

namespace velmora {
namespace {

using Page = ViewerWindowPages::Page;
using Phase = OutgoingViewerModel::Phase;
using Facts = ViewerWindowPages::Facts;

// Each row sets just the facts that matter and leaves the rest at their defaults, so the first row
// pins failure as the page for empty facts. Rows that differ in one fact show which one decides:
// streaming with a frame gives session when the viewer is visible, failure when it is not.
TEST(ViewerWindowPages, PageTable) {
  struct Case {
    const char* what;
    Facts facts;
    Page page;
  } cases[] = {
      {"nothing running", {}, Page::failure},
      {"approval awaited", {.viewerVisible = true, .phase = Phase::negotiating}, Page::password},
      {"password attempt never asks for one",
       {.viewerVisible = true, .phase = Phase::negotiating, .usesPassword = true},
       Page::connecting},
      {"connecting", {.viewerVisible = true, .phase = Phase::connecting}, Page::connecting},
      {"streaming without a frame yet", {.viewerVisible = true, .phase = Phase::streaming}, Page::connecting},
      {"live", {.viewerVisible = true, .phase = Phase::streaming, .hasFrame = true}, Page::session},
      {"live attempt whose phase dropped stays on the session",
       {.viewerVisible = true, .phase = Phase::negotiating, .hasStreamed = true},
       Page::session},
      {"a frame while not streaming is not live", {.viewerVisible = true, .phase = Phase::connecting, .hasFrame = true},
       Page::connecting},
      {"password reconnect bridges the stopped attempt", {.reconnecting = true}, Page::connecting},
      {"alias lookup", {.aliasLoading = true}, Page::connecting},
      {"streamed but gone", {.hasStreamed = true}, Page::failure},
      {"frame held by an invisible viewer", {.phase = Phase::streaming, .hasFrame = true}, Page::failure},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's text names the one that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(ViewerWindowPages::page(c.facts), c.page) << c.what;
}

// The model's target wins over the request's, which fills in while the model has none. Nine digits
// are grouped in threes, so 987654321 becomes 987 654 321, while a name such as office-pc is left
// alone. With both empty the prefix stays, trailing spaces included.
TEST(ViewerWindowPages, Titles) {
  struct Case {
    QString modelTarget, requestTarget;
    // Route and rate are appended when this is true; otherwise the row's D leaves no trace in the
    // title. The rate is rounded to one decimal, so 29.66 reads 29.7, and 0 reads 0.0 rather than
    // being dropped.
    bool live;
    QString route;
    double fps;
    QString title;
  } cases[] = {
      {"123456789", "", false, "D", 0, "Velmora  123 456 789"},
      {"123456789", "", true, "DP", 29.66, "Velmora  123 456 789 - DP - 29.7 fps"},
      {"123456789", "", true, "R", 0, "Velmora  123 456 789 - R - 0.0 fps"},
      {"", "office-pc", false, "D", 0, "Velmora  office-pc"},
      {"", "987654321", false, "D", 0, "Velmora  987 654 321"},
      {"123456789", "office-pc", false, "D", 0, "Velmora  123 456 789"},
      {"", "", false, "D", 0, "Velmora  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ViewerWindowPages::title(c.modelTarget, c.requestTarget, c.live, c.route, c.fps), c.title)
        << c.title.toStdString();
  }
}

// The numbers follow an attempt from left to right: 0 is a step not reached, 1 the step under way,
// 2 a step done. Negotiating gives 2, 1, 0, 0, and streaming leaves the last step at 1 until a
// frame arrives and makes all four 2.
TEST(ViewerWindowPages, ConnectionSteps) {
  using Steps = std::array<int, 4>;
  struct Case {
    const char* what;
    Facts facts;
    Steps states;
  } cases[] = {
      {"reconnect pending", {.reconnecting = true}, {1, 0, 0, 0}},
      {"idle", {}, {0, 0, 0, 0}},
      {"alias", {.aliasLoading = true}, {1, 0, 0, 0}},
      {"negotiating", {.viewerVisible = true, .phase = Phase::negotiating}, {2, 1, 0, 0}},
      {"connecting", {.viewerVisible = true, .phase = Phase::connecting}, {2, 2, 1, 0}},
      {"streaming", {.viewerVisible = true, .phase = Phase::streaming}, {2, 2, 2, 1}},
      {"first frame", {.viewerVisible = true, .phase = Phase::streaming, .hasFrame = true}, {2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    const auto steps = ViewerWindowPages::steps(c.facts, "DP");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(steps[i].state, c.states[i]) << c.what << " step " << i;
  }
  EXPECT_EQ(ViewerWindowPages::steps({.aliasLoading = true}, "D")[0].title, "별칭 확인");
  const auto plain = ViewerWindowPages::steps({}, "DP");
  EXPECT_EQ(plain[0].title, "연결 요청");
  EXPECT_EQ(plain[1].title, "상대 승인");
  EXPECT_EQ(plain[2].title, "DP 경로 연결 · 종단간 암호화");
  EXPECT_EQ(plain[3].title, "첫 화면 수신");
  // A password attempt waits on authentication instead of the other side's approval, so the second
  // step is retitled while its place in the list stays the same.
  EXPECT_EQ(ViewerWindowPages::steps({.usesPassword = true}, "R")[1].title, "비밀번호 인증");
}

// The first argument says whether the attempt had streamed and picks the title; the second is the
// reason and, when not empty, becomes the message word for word. The power symbol belongs to a
// streamed session that ended without a reason; the other three combinations get exclamationmark.
TEST(ViewerWindowPages, FailureTexts) {
  using Failure = ViewerWindowPages::Failure;
  EXPECT_EQ(ViewerWindowPages::failure(true, ""),
            (Failure{"power", "연결이 종료되었습니다", "원격 PC와의 연결이 끝났습니다. 다시 연결하거나 창을 닫으세요."}));
  EXPECT_EQ(ViewerWindowPages::failure(false, ""),
            (Failure{"exclamationmark", "연결하지 못했습니다", "연결이 종료되었습니다."}));
  EXPECT_EQ(ViewerWindowPages::failure(true, "상대가 연결을 끊었습니다."),
            (Failure{"exclamationmark", "연결이 종료되었습니다", "상대가 연결을 끊었습니다."}));
  EXPECT_EQ(ViewerWindowPages::failure(false, "거절됨"), (Failure{"exclamationmark", "연결하지 못했습니다", "거절됨"}));
}

// With "다시 연결" off for want of a registration, the ended page says why instead of offering it.
TEST(ViewerWindowPages, AnEndedPageWithoutARegistrationSaysWhyItCannotReconnect) {
  using Failure = ViewerWindowPages::Failure;
  using Reconnect = ViewerWindowPages::Reconnect;
  // The reconnect state changes the message of a streamed session with no reason, while its symbol
  // and title stay put. The text for possible is the one the two-argument call returns in the test
  // above.
  const struct {
    Reconnect reconnect;
    const char* message;
  } cases[] = {
      {Reconnect::possible, "원격 PC와의 연결이 끝났습니다. 다시 연결하거나 창을 닫으세요."},
      {Reconnect::awaitingServer, "원격 PC와의 연결이 끝났습니다. 서버 연결이 복구되면 다시 연결할 수 있습니다."},
      {Reconnect::registrationEnded,
       "원격 PC와의 연결이 끝났습니다. 서버 등록이 종료되어 다시 연결할 수 없습니다. 설정에서 서버에 다시 "
       "등록하세요."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ViewerWindowPages::failure(true, "", c.reconnect),
              (Failure{"power", "연결이 종료되었습니다", QString::fromUtf8(c.message)}))
        << c.message;
    // A reason of its own, or an attempt that never streamed, is told as it was.
    EXPECT_EQ(ViewerWindowPages::failure(true, "상대가 연결을 끊었습니다.", c.reconnect).message, "상대가 연결을 끊었습니다.");
    EXPECT_EQ(ViewerWindowPages::failure(false, "", c.reconnect).message, "연결이 종료되었습니다.");
  }
}

}  // namespace
}  // namespace velmora
