#pragma once

#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>

#include "KeloAppleModels/MacPermissionModels.hpp"
#include "KeloAppleUI/WinWindow.hpp"
#include "KeloMacApp/MacIncomingWindows.hpp"
#include "KeloMacCore/Engine/Facade/KeloIncoming.hpp"

class QCheckBox;
class QLabel;
class QAbstractButton;
class QScrollArea;

namespace velmora {

class ViewerSessionModel;

// The detailed form for answering the pending request: every right starts off and no folder is
// chosen; the user opts in to keyboard and mouse input (only where the display takes injected
// input), to the text and PNG clipboard and to one shared folder, read-only unless writing is
// ticked as well. It opened from the approval window while the request's period runs, so it shows
// the same countdown and stays above every other window; when the request ends the form and its
// folder chooser close. Closing the form sends nothing: an unanswered request is left to its
// timeout. The form scrolls when the screen is too short for it.
class MacIncomingApprovalView final : public WinWindow {
  Q_OBJECT
 public:
  static constexpr const char* kWindowID = "incoming-consent";
  static constexpr int kWidth = 430;

  // Asks the user for a folder without blocking; `done` gets the local path, or none when cancelled.
  using FolderPicker = std::function<void(QWidget* parent, std::function<void(std::optional<QString>)> done)>;

  struct Options {
    MacPermissionModel::Check inputProbe;  // none: XTEST on this session's display
    FolderPicker chooseFolder;             // none: the desktop's folder dialog, a child window of the form
    IncomingWindowClock clock;
  };

  explicit MacIncomingApprovalView(ViewerSessionModel& model, Options options = {}, QWidget* parent = nullptr);
  ~MacIncomingApprovalView() override;

  bool allowInput() const { return allowInput_; }
  bool allowFileWrite() const { return allowWrite_; }
  bool allowClipboard() const { return allowClipboard_; }
  std::optional<QString> selectedFolder() const { return folder_; }
  bool folderPanelOpen() const { return panel_ != 0; }
  // The seconds the countdown shows for the model's request at the clock's present time.
  int remaining() const;
  // Advances the countdown to the clock's present time (the ticker calls it every second).
  void tick();
  MacInputPermissionModel& inputProbe() { return *probe_; }

  void approve();
  void reject();
  void chooseFolder();
  void clearFolder();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void modelChanged();
  void reset();
  void closeChildWindows();
  void build();
  void refresh();

  QPointer<ViewerSessionModel> model_;
  Options options_;
  MacInputPermissionModel* probe_;
  std::optional<KeloIncomingPrompt> shown_;
  bool built_ = false;
  bool allowInput_ = false;
  bool allowWrite_ = false;
  bool allowClipboard_ = false;
  std::optional<QString> folder_;
  std::uint64_t panel_ = 0;  // the open folder panel's number; 0 while none is open
  std::uint64_t panels_ = 0;

  QLabel* status_ = nullptr;
  QLabel* countdown_ = nullptr;
  QCheckBox* input_ = nullptr;
  QLabel* permission_ = nullptr;
  QAbstractButton* choose_ = nullptr;
  QLabel* folderName_ = nullptr;
  QAbstractButton* clear_ = nullptr;
  QCheckBox* write_ = nullptr;
  QCheckBox* clipboard_ = nullptr;
  QScrollArea* scroll_ = nullptr;
};

}  // namespace velmora
