#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloMacCore/Engine/Facade/KeloHostFileActivity.hpp"

namespace velmora {

// The panel's content: direction, the file's name as this computer names it, a bar and the byte
// counts of the last activity.
class HostTransferHUDView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr QSize size{420, 150};

  explicit HostTransferHUDView(QWidget* parent = nullptr);

  void setActivity(std::optional<PSCHostFileActivity> activity);
  const std::optional<PSCHostFileActivity>& activity() const { return activity_; }

  // 0 with no activity; done over total at most 1; with nothing to move, 1 once finished.
  static double fraction(const std::optional<PSCHostFileActivity>& activity);
  static QString title(const std::optional<PSCHostFileActivity>& activity);
  // "<done> / <total> · <percent>%", empty with no activity.
  static QString detail(const std::optional<PSCHostFileActivity>& activity, double fraction);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<PSCHostFileActivity> activity_;
};

// Tells the local user that a viewer moves files in or out of the shared folder: a small floating
// panel in the bottom-right corner that never takes the focus or a click, shown by every host file
// activity and hidden 2.5 s after a transfer completed or broke off. One per application, owned by
// the application object. Main thread only.
class HostTransferHUD final : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds hideDelay{2500};
  static constexpr int margin = 20;
  static constexpr int avoidHeight = 260;
  static constexpr int largeWidth = 900;
  static constexpr int largeHeight = 400;

  // `timers` none: Qt timers.
  explicit HostTransferHUD(ViewerModelTimers* timers = nullptr, QObject* parent = nullptr);
  ~HostTransferHUD() override;

  // Observes the host file activity notification; once only, however often it is called.
  void start();
  void show(const PSCHostFileActivity& activity);
  // Where the panel goes: the bottom-right corner of `visible`, above any small window standing
  // in the corner, never above the visible area's top.
  static QPoint placement(const QRect& visible, QSize panel, const std::vector<QRect>& smallWindows);
  // The application's visible windows that a panel in the corner would cover, not too large to matter.
  std::vector<QRect> smallWindows() const;
  // Writes the shown panel's picture; false before the first activity, while hidden or on failure.
  bool snapshot(const QString& path) const;

  QWidget* panel() const { return panel_; }
  // The last activity shown, kept after the panel hid.
  std::optional<PSCHostFileActivity> activity() const;
  bool shown() const;

 private:
  void place();

  std::unique_ptr<ViewerModelTimers> ownTimers_;
  ViewerModelTimers* timers_;
  QPointer<QWidget> panel_;
  HostTransferHUDView* view_ = nullptr;
  std::optional<std::uint64_t> observer_;
  ViewerModelTimers::Token hideWork_ = 0;
};

}  // namespace velmora
