#pragma once

#include <QPointer>
#include <QSize>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloAppleUI/LiveVideoSurfaceKind.hpp"
#include "KeloMacApp/ViewerWindowPages.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QStackedLayout;

namespace velmora {

class MacConnectLaunch;
class MacPeerDraftController;
class RemoteSessionView;
class WinButton;
class WinLockBadge;
namespace desktop {
class SymbolView;
}

// The viewer window: the password, connecting and failure pages on the dotted backdrop until the
// attempt shows live video, then the remote session view. Reads the model and the launch record,
// and turns the user's choices into calls on them. Main thread only.
class MacViewerWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kMinimumSize{860, 600};
  static constexpr QSize kDefaultSize{1100, 720};

  // `timers` drives the session view's toolbar and notice; none: Qt timers.
  MacViewerWindow(ViewerSessionModel& model, MacConnectLaunch& launch,
                  std::unique_ptr<ViewerModelTimers> timers = nullptr, QWidget* parent = nullptr);
  ~MacViewerWindow() override;

  ViewerWindowPages::Page page() const { return page_; }
  RemoteSessionView* sessionView() const { return session_; }
  // Applies the model's and the launch record's state now rather than on the next turn.
  void refresh();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct StepRow {
    QWidget* marker = nullptr;
    QLabel* title = nullptr;
  };

  QWidget* buildPasswordPage();
  QWidget* buildConnectingPage();
  QWidget* buildFailurePage();
  QWidget* buildFooter();
  void scheduleRefresh();
  void observeChanges();
  void submit();
  void cancelAttempt();
  void setReveal(bool reveal);
  void erasePassword();
  bool hasStreamed() const;

  QPointer<ViewerSessionModel> model_;
  MacConnectLaunch& launch_;
  std::unique_ptr<ViewerModelTimers> timers_;
  bool refreshPending_ = false;

  ViewerWindowPages::Page page_ = ViewerWindowPages::Page::failure;
  std::optional<quint64> streamedAttempt_;
  bool endedAfterStream_ = false;
  QString seenTarget_;
  bool seenLive_ = false;
  bool seenVisible_ = false;

  QStackedLayout* stack_ = nullptr;
  QWidget* pagesHost_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  RemoteSessionView* session_ = nullptr;
  LiveVideoSurfaceKind surface_;  // chosen once, when the window opens

  QWidget* passwordPage_ = nullptr;
  QLineEdit* password_ = nullptr;
  MacPeerDraftController* passwordDraft_ = nullptr;
  desktop::SymbolView* revealSymbol_ = nullptr;
  bool reveal_ = false;
  WinButton* connectButton_ = nullptr;
  QCheckBox* autoLogin_ = nullptr;  // save the typed password once the session shows its first picture

  QWidget* connectingPage_ = nullptr;
  QLabel* connectingStatus_ = nullptr;
  std::array<StepRow, 4> steps_{};

  QWidget* failurePage_ = nullptr;
  WinLockBadge* failureBadge_ = nullptr;
  QLabel* failureTitle_ = nullptr;
  QLabel* failureMessage_ = nullptr;
  WinButton* reconnectButton_ = nullptr;

  QLabel* footerSecurity_ = nullptr;
  QLabel* footerSecuritySeparator_ = nullptr;
  QLabel* footerCode_ = nullptr;
};

}  // namespace velmora
