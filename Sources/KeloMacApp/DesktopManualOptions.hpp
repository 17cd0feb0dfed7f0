#pragma once

#include <QDialog>

#include <functional>

class QComboBox;
class QPushButton;

namespace velmora {

class DesktopViewState;
class ViewerSessionModel;

// The sheet of the next connection's route, codec and frame rate. The choices are the main
// window's view state: kept after cancelling and used by every later connection from the window.
class DesktopManualOptions final : public QDialog {
  Q_OBJECT

 public:
  DesktopManualOptions(ViewerSessionModel& model, DesktopViewState& state, std::function<void()> promptConnection,
                       QWidget* parent);

  void refresh();

  QComboBox* routePicker() const { return route_; }
  QComboBox* codecPicker() const { return codec_; }
  QComboBox* fpsPicker() const { return fps_; }
  QPushButton* startButton() const { return start_; }

 private:
  ViewerSessionModel& model_;
  DesktopViewState& state_;
  QComboBox* route_;
  QComboBox* codec_;
  QComboBox* fps_;
  QPushButton* start_;
};

}  // namespace velmora
