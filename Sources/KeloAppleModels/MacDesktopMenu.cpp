/*
 * Builds a menu's content in two steps: a snapshot of the model and the actions, then rows made
 * from that snapshot alone. Rows name an action instead of holding a callback, so whoever shows
 * the menu passes the chosen one on to be performed.
 */
#include "KeloAppleModels/MacDesktopMenu.hpp"

#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {

MacDesktopMenuState MacDesktopMenuState::make(const ViewerSessionModel* model, const MacDesktopActions& actions) {
  MacDesktopMenuState state;
  state.status = actions.status();
  // Depends on the gateway and not on the status, so the code can stand beside a status such as
  // viewer while the registration holds.
  if (model && model->registration().state().gatewayReady) state.localCode = model->registration().state().accessCode;
  state.canShowViewer = actions.canShowViewer();
  state.canStopAll = actions.canStopAll();
  return state;
}

std::vector<MacDesktopMenuRow> macDesktopMenuRows(const MacDesktopMenuState& state, bool includesQuit) {
  using Kind = MacDesktopMenuRow::Kind;
  using Action = MacDesktopActions::Action;
  // Text rows are disabled and carry no action, so they only inform.
  auto text = [](QString label) { return MacDesktopMenuRow{Kind::text, std::move(label), {}, false, {}, {}, false}; };
  auto separator = [] { return MacDesktopMenuRow{Kind::separator, {}, {}, false, {}, {}, false}; };
  auto button = [](QString label, Action action, bool enabled = true, QString shortcut = {}) {
    return MacDesktopMenuRow{Kind::button, std::move(label), std::move(shortcut), enabled, action, {}, false};
  };

  // The length varies with the state: eight rows at least, one more with a local code and two more
  // with the quit row, so callers should not address rows by a fixed index.
  std::vector<MacDesktopMenuRow> rows;
  rows.push_back(text(QStringLiteral("Velmora · ") + MacDesktopActions::label(state.status)));
  if (state.localCode) rows.push_back(text(QStringLiteral("내 접속번호 · ") + *state.localCode));
  rows.push_back(separator());
  rows.push_back(button(QStringLiteral("Velmora 열기"), Action::showConnection));
  // A tray menu takes no shortcuts: the settings row names the page as the main window does.
  rows.push_back(button(QStringLiteral("설정"), Action::showSettings));
  rows.push_back(button(QStringLiteral("로그 보기"), Action::showDiagnostics));
  rows.push_back(button(QStringLiteral("원격 화면 보기"), Action::showViewer, state.canShowViewer));
  rows.push_back(separator());
  auto stop = button(QStringLiteral("원격 연결 모두 종료"), Action::stopAll, state.canStopAll);
  stop.toolTip = QStringLiteral("현재 원격 연결과 서버 등록을 종료합니다. 서버 등록은 설정에서 직접 다시 시작해야 합니다.");
  stop.destructive = true;
  rows.push_back(stop);
  if (includesQuit) {
    rows.push_back(separator());
    rows.push_back(button(QStringLiteral("Velmora 종료"), Action::quit, true, QStringLiteral("Ctrl+Q")));
  }
  return rows;
}

}  // namespace velmora
