#pragma once

#include <QAbstractButton>

#include <functional>

class QPainter;

namespace velmora {

// A button with no look of its own: the subclass paints all of it. It follows the pointer whether
// or not it is enabled, and runs `action` when clicked.
class WinPlainButton : public QAbstractButton {
  Q_OBJECT

 public:
  bool hovered() const { return hover_; }

 protected:
  WinPlainButton(const QString& title, std::function<void()> action, QWidget* parent);

  // Plain buttons show that they are disabled only by fading.
  void fadeIfDisabled(QPainter& painter) const;
  bool event(QEvent* event) override;

 private:
  bool hover_ = false;
};

}  // namespace velmora
