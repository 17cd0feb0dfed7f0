#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace velmora {

// Keeps a small top-level window (a popup, a sheet) exactly as tall as its content needs at its
// width, each time the content changes. Qt grows a window only to its layout's minimum, which does
// not count the lines wrapped labels break into, so a line that appears later would be cut off.
// `placed` runs after each fit, for a popup that keeps itself anchored. Main thread only.
class WindowContentFit final : public QObject {
 public:
  explicit WindowContentFit(QWidget& window, std::function<void()> placed = {});

  // Fits at once; a hidden window is left alone.
  void fit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  std::function<void()> placed_;
  bool pending_ = false;
};

}  // namespace velmora
