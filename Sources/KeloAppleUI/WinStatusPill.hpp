#pragma once

#include <QString>
#include <QWidget>

namespace velmora {

// An 80 by 29 pill with a short state word: green while online, grey otherwise.
class WinStatusPill : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 80;
  static constexpr int kHeight = 29;
  static constexpr qreal kCornerRadius = 9;

  WinStatusPill(const QString& text, bool online, QWidget* parent = nullptr);

  void setState(const QString& text, bool online);
  QString text() const { return text_; }
  bool online() const { return online_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  bool online_;
};

}  // namespace velmora
