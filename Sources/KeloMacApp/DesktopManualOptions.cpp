/*
 * Builds the sheet that picks route, codec and frame rate for a connection and starts it. The
 * pickers hold no settings of their own: a user's choice is written straight to the shared view
 * state, and refresh() copies that state back into the boxes and recomputes whether Start is
 * allowed. Cancel, Start and closing the dialog meet in clearing the state's manual flag, and
 * Start then runs the callback given to the constructor. Since choices are stored as they are
 * made, cancelling does not undo them.
 */
#include "KeloMacApp/DesktopManualOptions.hpp"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopConnectionRules.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"

namespace velmora {

using desktop::makeLabel;

namespace {

// Each entry pairs the visible text with the value stored as item data, and the rest of the dialog
// works on the data alone: "45 FPS" is shown while the integer 45 reaches the state.
QComboBox* picker(const QString& name, const std::vector<std::pair<QString, QVariant>>& entries, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  for (const auto& [text, value] : entries) box->addItem(text, value);
  return box;
}

// Selects the item whose data equals the value. With a state of 45 the frame rate box goes to
// index 1; a value that is not in the list gives -1, which leaves the box with no selection
// instead of a wrong one.
void showValue(QComboBox* box, const QVariant& value) {
  const int index = box->findData(value);
  if (box->currentIndex() != index) box->setCurrentIndex(index);
}

}  // namespace

// The callback may be empty, in which case Start just clears the manual flag. The model and state
// are held by reference, so both must outlive the dialog.
DesktopManualOptions::DesktopManualOptions(ViewerSessionModel& model, DesktopViewState& state,
                                           std::function<void()> promptConnection, QWidget* parent)
    : QDialog(parent), model_(model), state_(state) {
  setObjectName(QStringLiteral("kelo-manual-options"));
  setWindowTitle(QStringLiteral("수동 연결"));
  setWindowModality(Qt::WindowModal);
  setPalette(Win::darkPalette());
  setFixedWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(20);
  layout->addWidget(makeLabel(QStringLiteral("수동 연결"), desktop::kTitle2, QFont::Bold, Win::ink));
  layout->addWidget(makeLabel(QStringLiteral("현재 연결에만 적용되는 옵션입니다."), desktop::kBody, QFont::Normal,
                              KeloPalette::muted, true));

  auto pickerRow = [&](const QString& label, QComboBox* box) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* text = makeLabel(label, desktop::kBody, QFont::Normal, Win::ink);
    text->setMinimumWidth(64);
    row->addWidget(text);
    row->addWidget(box, 1);
    layout->addLayout(row);
  };
  route_ = picker(QStringLiteral("kelo-manual-route"),
                  {{"AUTO", "AUTO"}, {"D", "D"}, {"DP", "DP"}, {"R", "R"}}, this);
  pickerRow(QStringLiteral("연결 경로"), route_);
  layout->addWidget(makeLabel(QStringLiteral("AUTO는 계속 승인을 지원하는 상대와 승인 후 단절을 복구합니다. 최초 승인 전 경로 "
                                             "탐색은 아직 지원하지 않습니다."),
                              desktop::kCaption, QFont::Normal, Win::ink, true));
  codec_ = picker(QStringLiteral("kelo-manual-codec"), {{"H264", "H264"}, {"HEVC", "HEVC"}}, this);
  pickerRow(QStringLiteral("코덱"), codec_);
  fps_ = picker(QStringLiteral("kelo-manual-fps"), {{"30 FPS", 30}, {"45 FPS", 45}, {"60 FPS", 60}}, this);
  pickerRow(QStringLiteral("프레임"), fps_);
  layout->addWidget(makeLabel(QStringLiteral("디코더: FFmpeg"),
                              desktop::kCaption, QFont::Normal, Win::ink, true));

  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(QStringLiteral("취소"), this);
  cancel->setObjectName(QStringLiteral("kelo-manual-cancel"));
  // Push buttons in a QDialog are auto-default unless told otherwise, so without this Return could
  // press Cancel or Start.
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, [this] { state_.setManual(false); });
  buttons->addWidget(cancel);
  buttons->addStretch();
  start_ = new QPushButton(QStringLiteral("연결 시작"), this);
  start_->setObjectName(QStringLiteral("kelo-manual-start"));
  start_->setAutoDefault(false);
  QPalette prominent = start_->palette();
  prominent.setColor(QPalette::Button, Win::primary);
  prominent.setColor(QPalette::ButtonText, Qt::white);
  start_->setPalette(prominent);
  // The callback is moved into the slot and lives as long as the connection does. The manual flag
  // is cleared first, so the connection request already sees the sheet as dismissed.
  connect(start_, &QPushButton::clicked, this, [this, promptConnection = std::move(promptConnection)] {
    state_.setManual(false);
    if (promptConnection) promptConnection();
  });
  buttons->addWidget(start_);
  layout->addLayout(buttons);

  // activated fires for the user's choice but not for setCurrentIndex(), so the updates made by
  // refresh() do not write back into the state.
  connect(route_, &QComboBox::activated, this, [this] { state_.setRoute(route_->currentData().toString()); });
  connect(codec_, &QComboBox::activated, this, [this] { state_.setCodec(codec_->currentData().toString()); });
  connect(fps_, &QComboBox::activated, this, [this] { state_.setFps(fps_->currentData().toInt()); });
  // Escape or closing the sheet is a cancel.
  connect(this, &QDialog::finished, this, [this] { state_.setManual(false); });
  // Must come after the pickers and Start exist, because refresh() dereferences them and the
  // header gives those pointers no initial value.
  refresh();
}

void DesktopManualOptions::refresh() {
  showValue(route_, state_.route());
  showValue(codec_, state_.codec());
  showValue(fps_, state_.fps());
  // Start depends on the target typed in the window as well as on registration, viewer and
  // incoming state, so refresh() has to run again when one of these changes while the sheet is
  // open.
  start_->setEnabled(
      DesktopConnectionRules::startEnabled(state_.target(), {.gatewayReady = model_.registration().state().gatewayReady,
                                                             .viewerVisible = model_.viewer().state().visible,
                                                             .incomingBusy = model_.incoming().busy(),
                                                             .aliasLoading = model_.viewer().state().aliasLoading}));
}

}  // namespace velmora
