#pragma once

#include <QAbstractButton>
#include <QPointer>

#include <functional>
#include <optional>

#include "KeloAppleModels/MacPermissionModels.hpp"
#include "KeloAppleUI/WinWindow.hpp"
#include "KeloMacApp/MacIncomingWindows.hpp"
#include "KeloMacCore/Engine/Facade/KeloIncoming.hpp"

class QLabel;

namespace velmora {

class ViewerSessionModel;
class WinButton;

// One right the local user grants or withholds: a symbol over a title, a tick box in the corner.
class WinPermissionTile final : public QAbstractButton {
  Q_OBJECT
 public:
  WinPermissionTile(const QString& symbol, const QString& title, QWidget* parent = nullptr);
  void setOn(bool on);
  bool on() const { return on_; }
  QSize sizeHint() const override { return {90, 64}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  bool on_ = false;
};

// The window that asks the local user to approve or refuse the pending incoming request: who asks,
// over which route, the verification code to compare, the seconds left, and the rights to grant.
// One window serves every request in turn; it closes itself when nothing is pending. One click on
// approve grants the screen, and remote control while that tile is on and this display takes
// injected input. The clipboard is shown off and cannot be chosen here; no folder is offered.
// A web browser's request is labelled as such and grants no right but the screen; when its
// picture is not sealed end to end the window says so.
class WinIncomingApprovalView final : public WinWindow {
  Q_OBJECT
 public:
  static constexpr int kWidth = 362;
  static constexpr int kPeriod = 30;

  struct Options {
    IncomingWindowClock clock;
    MacPermissionModel::Check inputProbe;  // none: XTEST on this session's display
    std::function<void()> openDetails;     // the detailed form (folder, input); none: no link
  };

  explicit WinIncomingApprovalView(ViewerSessionModel& model, Options options = {}, QWidget* parent = nullptr);
  ~WinIncomingApprovalView() override;

  // The seconds the countdown shows for the model's request at the clock's present time.
  int remaining() const;
  // Advances the countdown to the clock's present time (the ticker calls it every second).
  void tick();
  bool allowInput() const { return allowInput_; }
  bool allowClipboard() const { return false; }
  // The request the window shows; none while nothing is pending.
  std::optional<KeloIncomingPrompt> shownPrompt() const { return shown_; }
  MacInputPermissionModel& inputProbe() { return *probe_; }

  void approve();
  void reject();
  void toggleInput();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void modelChanged();
  void build();
  void refresh();

  QPointer<ViewerSessionModel> model_;
  IncomingWindowClock clock_;
  std::function<void()> openDetails_;
  MacInputPermissionModel* probe_;
  std::optional<KeloIncomingPrompt> shown_;
  bool built_ = false;
  bool allowInput_ = false;
  bool inputTouched_ = false;  // the user chose since the request came; a late probe answer keeps the choice
  bool enableWhenPossible_ = false;

  QLabel* route_ = nullptr;
  QLabel* countdown_ = nullptr;
  QWidget* codeBlock_ = nullptr;
  QLabel* code_ = nullptr;
  QLabel* viewer_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* browser_ = nullptr;   // a browser's request: it only watches
  QLabel* unsealed_ = nullptr;  // its picture is not end-to-end encrypted
  WinPermissionTile* inputTile_ = nullptr;
  WinPermissionTile* clipboardTile_ = nullptr;
};

}  // namespace velmora
