#pragma once

#include <functional>

#include "KeloAppleUI/WinPlainButton.hpp"

namespace velmora {

// One choice of a small set: a ring (with a dot when selected) and a title. The caller decides
// what is selected; clicking only runs the action.
class WinRadio : public WinPlainButton {
  Q_OBJECT

 public:
  static constexpr int kPadding = 4;
  static constexpr int kMarker = 14;
  static constexpr int kDot = 8;
  static constexpr int kSpacing = 8;

  WinRadio(const QString& title, bool selected, std::function<void()> action, QWidget* parent = nullptr);

  bool selected() const { return selected_; }
  void setSelected(bool selected);
  // The centre of the marker, for tests and for lining up neighbours.
  QPointF markerCenter() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool selected_;
};

}  // namespace velmora
