/*
 * Derives the viewer window's page, title, progress steps and failure text from plain values.
 * facts() takes a snapshot of the model and the launch record, and page() and steps() work from
 * that snapshot alone. Nothing is stored here, so the caller has to remember whether the attempt
 * was ever live and pass it in.
 */
#include "KeloMacApp/ViewerWindowPages.hpp"

#include "KeloAppleModels/GatewayRegistrationModel.hpp"
#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

using Phase = OutgoingViewerModel::Phase;

ViewerWindowPages::Facts ViewerWindowPages::facts(const ViewerSessionModel& model, const MacConnectLaunch& launch,
                                                  bool hasStreamed) {
  return {.viewerVisible = model.viewer().state().visible,
          .phase = model.viewer().state().phase,
          .usesPassword = model.viewer().state().usesPassword,
          .hasFrame = model.viewer().state().hasFrame,
          .hasStreamed = hasStreamed,
          .reconnecting = launch.reconnecting(),
          .aliasLoading = model.viewer().state().aliasLoading};
}

ViewerWindowPages::Page ViewerWindowPages::page(const Facts& f) {
  // The order of these tests is the rule. Streaming without a frame still counts as connecting;
  // the first frame opens the session page. After that hasStreamed keeps it open through a phase
  // change for as long as the viewer is visible.
  if (f.viewerVisible && (f.live() || f.hasStreamed)) return Page::session;
  // Negotiating without a password in use is the moment to ask for one. Once usesPassword is set,
  // the same phase falls through to the connecting page.
  if (f.viewerVisible && f.phase == Phase::negotiating && !f.usesPassword) return Page::password;
  if (f.viewerVisible || f.reconnecting || f.aliasLoading) return Page::connecting;
  return Page::failure;
}

QString ViewerWindowPages::title(const QString& modelTarget, const QString& requestTarget, bool live,
                                 const QString& route, double fps) {
  const QString target = modelTarget.isEmpty() ? requestTarget : modelTarget;
  QString text = QStringLiteral("Velmora  ") + Win::spacedCode(target);
  // Both values go into one arg() call, so a percent sign in the route is not taken for a
  // placeholder. A rate of 29.66 reads 29.7.
  if (live) text += QStringLiteral(" - %1 - %2 fps").arg(route, QString::number(fps, 'f', 1));
  return text;
}

std::array<ViewerWindowPages::Step, 4> ViewerWindowPages::steps(const Facts& f, const QString& route) {
  // Done wins over running. Negotiating gives 2, 1, 0, 0 and streaming before the first frame
  // gives 2, 2, 2, 1. Idle while reconnecting gives 1, 0, 0, 0.
  auto state = [](bool done, bool running) { return done ? 2 : running ? 1 : 0; };
  const bool idle = f.phase == Phase::idle;
  const bool negotiating = f.phase == Phase::negotiating;
  const bool connecting = f.phase == Phase::connecting;
  const bool streaming = f.phase == Phase::streaming;
  return {{
      {0, f.aliasLoading ? QStringLiteral("별칭 확인") : QStringLiteral("연결 요청"),
       state(!f.aliasLoading && !idle, f.aliasLoading || (idle && f.reconnecting))},
      {1, f.usesPassword ? QStringLiteral("비밀번호 인증") : QStringLiteral("상대 승인"),
       state(connecting || streaming, negotiating)},
      {2, route + QStringLiteral(" 경로 연결 · 종단간 암호화"), state(streaming, connecting)},
      {3, QStringLiteral("첫 화면 수신"), state(f.hasFrame, streaming)},
  }};
}

ViewerWindowPages::Reconnect ViewerWindowPages::reconnect(const ViewerSessionModel& model) {
  const auto& registration = model.registration();
  if (registration.state().gatewayReady) return Reconnect::possible;
  if (registration.registrationUnderway()) return Reconnect::awaitingServer;
  return Reconnect::registrationEnded;
}

ViewerWindowPages::Failure ViewerWindowPages::failure(bool endedAfterStream, const QString& error, Reconnect reconnect) {
  Failure result;
  // An error replaces the message and the power symbol, but the title still depends on whether the
  // session had been live. The reconnect value matters only for a session that ended without an
  // error.
  result.symbol = endedAfterStream && error.isEmpty() ? QStringLiteral("power") : QStringLiteral("exclamationmark");
  result.title = endedAfterStream ? QStringLiteral("연결이 종료되었습니다") : QStringLiteral("연결하지 못했습니다");
  if (!error.isEmpty()) {
    result.message = error;
  } else if (endedAfterStream) {
    // "다시 연결" is offered only with a registration: without one the page says why it is off.
    const QString ended = QStringLiteral("원격 PC와의 연결이 끝났습니다. ");
    switch (reconnect) {
      case Reconnect::possible:
        result.message = ended + QStringLiteral("다시 연결하거나 창을 닫으세요.");
        break;
      case Reconnect::awaitingServer:
        result.message = ended + QStringLiteral("서버 연결이 복구되면 다시 연결할 수 있습니다.");
        break;
      case Reconnect::registrationEnded:
        result.message =
            ended + QStringLiteral("서버 등록이 종료되어 다시 연결할 수 없습니다. 설정에서 서버에 다시 등록하세요.");
        break;
    }
  } else {
    result.message = QStringLiteral("연결이 종료되었습니다.");
  }
  return result;
}

}  // namespace velmora
