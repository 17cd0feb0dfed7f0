#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace velmora {

class AliasManagementView;
class DesktopViewState;
class GatewayWakeView;
class KeloHostPasswords;
class MacPeerInputField;
class ViewerSessionModel;
class WinButton;
class WinRadio;
class WinSideButton;
class WinStatusPill;
class WinValueField;
namespace desktop {
class Dot;
class TextButton;
}  // namespace desktop

// The first page of the main window: this computer's access code, alias and one-time password on
// the left, the form that reaches another device on the right, with its "more" panel (manual
// connection, wake) and the alias sheet. Main thread only.
class DesktopConnectPage final : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> promptConnection;
    std::function<void()> cancelAliasLookup;  // none: the lookup cannot be cancelled from here
  };

  DesktopConnectPage(ViewerSessionModel& model, DesktopViewState& state, KeloHostPasswords& passwords,
                     Actions actions, QWidget* parent = nullptr);
  ~DesktopConnectPage() override;

  // Reads the model, the view state and the passwords again.
  void refresh();

  // This computer's alias as the page shows it: what the registration confirmed, else the alias
  // the history last confirmed for this gateway.
  std::optional<QString> ownAlias() const;

  QFrame* morePanel() const { return morePanel_; }
  QDialog* aliasSheet() const { return aliasSheet_; }
  AliasManagementView* aliasForm() const { return aliasForm_; }
  GatewayWakeView* wakeForm() const { return wake_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* makeHostCard();
  QWidget* makePeerCard();
  void makeMorePanel();
  void makeAliasSheet();
  void placeMorePanel();
  void anchorMorePanel();

  ViewerSessionModel& model_;
  DesktopViewState& state_;
  KeloHostPasswords& passwords_;
  Actions actions_;

  WinStatusPill* pill_ = nullptr;
  WinValueField* accessCode_ = nullptr;
  WinSideButton* copyCode_ = nullptr;
  WinValueField* alias_ = nullptr;
  WinSideButton* copyAlias_ = nullptr;
  WinSideButton* registerAlias_ = nullptr;
  QLabel* aliasRegistered_ = nullptr;
  QLabel* oneTimeLabel_ = nullptr;
  WinValueField* oneTime_ = nullptr;

  WinRadio* codeRadio_ = nullptr;
  WinRadio* aliasRadio_ = nullptr;
  MacPeerInputField* target_ = nullptr;
  desktop::Dot* readinessDot_ = nullptr;
  QLabel* readinessTitle_ = nullptr;
  QLabel* readinessDetail_ = nullptr;
  QProgressBar* aliasProgress_ = nullptr;
  desktop::TextButton* aliasCancel_ = nullptr;
  WinButton* start_ = nullptr;
  WinButton* more_ = nullptr;

  QFrame* morePanel_ = nullptr;
  GatewayWakeView* wake_ = nullptr;
  AliasManagementView* aliasForm_ = nullptr;
  QDialog* aliasSheet_ = nullptr;
  QLabel* aliasSheetTitle_ = nullptr;
};

}  // namespace velmora
