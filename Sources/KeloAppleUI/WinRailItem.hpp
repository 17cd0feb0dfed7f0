#pragma once

#include <functional>

#include "KeloAppleUI/WinPlainButton.hpp"

namespace velmora {

// One 86 by 70 entry of the navigation rail: a symbol over a short title; the active entry is
// highlighted and marked with a bar at its leading edge.
class WinRailItem : public WinPlainButton {
  Q_OBJECT

 public:
  static constexpr int kWidth = 86;
  static constexpr int kHeight = 70;
  static constexpr qreal kCornerRadius = 16;
  static constexpr QRectF kIndicator{8, 14, 4, 42};

  WinRailItem(const QString& title, const QString& symbol, bool active, std::function<void()> action,
              QWidget* parent = nullptr);

  QString symbol() const { return symbol_; }
  bool active() const { return active_; }
  void setActive(bool active);
  // 24 while active, 21 otherwise.
  qreal symbolSize() const { return active_ ? 24 : 21; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  bool active_;
};

}  // namespace velmora
