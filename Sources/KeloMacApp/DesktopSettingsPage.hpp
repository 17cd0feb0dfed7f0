#pragma once

#include <QWidget>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {

class DesktopViewState;
class IncomingClipboardView;
class KeloDiagnosticsView;
class KeloHostPasswords;
class MacInputPermissionView;
class MacScreenPermissionView;
class ViewerSessionModel;

// The settings page: requests into this computer, the diagnostics section, the gateway to register
// with, the fixed host password, the permission rows and fixed notes. The typed host and port live
// only in the window's view state; the fixed password goes only to the host password store, whose
// keychain answer the page shows when it comes.
class DesktopSettingsPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* portNotice = "올바른 TCP 포트를 입력하세요.";
  static constexpr const char* shortPasswordNotice = "고정 비밀번호는 8자 이상이어야 합니다.";
  static constexpr const char* keychainNotice =
      "고정 비밀번호를 키링에 저장하지 못했습니다. 이번 실행 동안만 사용합니다.";
  // Shown while the keychain has not answered a change of the fixed password.
  static constexpr const char* storingNotice = "고정 비밀번호를 키링에 저장하는 중입니다.";
  static constexpr const char* removingNotice = "고정 비밀번호를 키링에서 삭제하는 중입니다.";

  DesktopSettingsPage(ViewerSessionModel& model, DesktopViewState& state, KeloHostPasswords& passwords,
                      QWidget* parent = nullptr);

  void refresh();

  // The section that holds the diagnostics view; the page scrolls it to the top on request.
  QGroupBox* diagnosticsSection() const { return diagnostics_; }
  KeloDiagnosticsView* diagnosticsView() const { return diagnosticsView_; }
  IncomingClipboardView* incomingClipboard() const { return clipboard_; }
  MacScreenPermissionView* screenPermission() const { return screen_; }
  MacInputPermissionView* inputPermission() const { return input_; }

 private:
  void registerGateway();
  void saveFixedPassword();
  void changeFixedPassword(const QString& password);
  void fixedPasswordStored(bool stored);

  ViewerSessionModel& model_;
  DesktopViewState& state_;
  KeloHostPasswords& passwords_;

  QLabel* incomingStatus_;
  QLabel* incomingMessage_;
  QWidget* incomingStops_;
  IncomingClipboardView* clipboard_;
  QGroupBox* diagnostics_;
  KeloDiagnosticsView* diagnosticsView_;
  QLineEdit* host_;
  QLineEdit* port_;
  QPushButton* register_;
  QPushButton* disconnect_;
  QLabel* fixedState_;
  QLabel* fixedPending_;
  QLineEdit* fixedDraft_;
  QPushButton* saveFixed_;
  QPushButton* clearFixed_;
  QLabel* fixedErrorLabel_;
  QString fixedError_;  // the last save error of the fixed password, shown under its field
  MacScreenPermissionView* screen_;
  MacInputPermissionView* input_;
};

}  // namespace velmora
