/*
 * Chooses what a close request on the main window leads to and builds the note for the case where
 * it stays open. The choice is a pure function of two flags, and one of them is read from the
 * model's viewer and incoming state. The tray flag is tested first, so a running connection does
 * not stop the window from hiding.
 */
#include "KeloMacApp/MainWindowClosing.hpp"

#include <QMessageBox>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {

MainWindowClosing::Outcome MainWindowClosing::decide(bool trayHosted, bool connectionRunning) {
  if (trayHosted) return Outcome::hide;
  return connectionRunning ? Outcome::keepOpen : Outcome::quit;
}

bool MainWindowClosing::connectionRunning(const ViewerSessionModel& model) {
  return model.viewer().state().visible || model.incoming().busy();
}

const char* MainWindowClosing::noteTitle() { return "연결이 진행 중입니다"; }

const char* MainWindowClosing::noteText() {
  return "연결이 끝나야 Velmora를 닫을 수 있습니다. 원격 화면은 원격 화면 창의 \"연결 종료\"로, 이 컴퓨터의 "
         "화면 공유는 원격 연결 상자의 \"종료\"로, 승인 대기 중인 요청은 승인 창의 \"거부\"로 끝냅니다.";
}

QWidget* MainWindowClosing::showHowToEnd(QWidget& window) {
  auto* note = new QMessageBox(QMessageBox::Information, QStringLiteral("Velmora"), QString::fromUtf8(noteTitle()),
                               QMessageBox::Ok, &window);
  note->setObjectName(QStringLiteral("main-window-close-note"));
  note->setInformativeText(QString::fromUtf8(noteText()));
  // open() returns at once and the box deletes itself when closed, so the returned pointer is
  // valid only until the user dismisses it.
  note->setAttribute(Qt::WA_DeleteOnClose);
  note->setWindowModality(Qt::WindowModal);
  note->open();
  return note;
}

}  // namespace velmora
