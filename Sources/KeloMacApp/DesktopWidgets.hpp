#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

#include "KeloAppleUI/WinPlainButton.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

// Small pieces the main window's pages share.
namespace desktop {

// Text sizes of the platform styles the pages name.
inline constexpr qreal kCaption = WinText::caption;
inline constexpr qreal kCallout = WinText::callout;
inline constexpr qreal kBody = WinText::body;
inline constexpr qreal kTitle2 = WinText::title2;
inline constexpr qreal kLargeTitle = WinText::largeTitle;
// The platform's orange and red on a dark background.
inline constexpr QColor kOrange{255, 159, 10};
inline constexpr QColor kRed{255, 69, 58};

// A label in the kit's font; `wrap` lets long notes break instead of widening the page.
QLabel* makeLabel(const QString& text, qreal size, QFont::Weight weight, const QColor& color, bool wrap = false,
                  QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);

// A named symbol drawn in a fixed box.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(const QString& symbol, qreal size, QFont::Weight weight, const QColor& color, QSize box,
             QWidget* parent = nullptr);
  void setSymbol(const QString& symbol);
  void setColor(const QColor& color);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  qreal size_;
  QFont::Weight weight_;
  QColor color_;
};

// A filled circle.
class Dot : public QWidget {
  Q_OBJECT
 public:
  Dot(int diameter, const QColor& color, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// A rounded box in the field colour with a track-coloured outline, holding a layout.
class FieldBox : public QWidget {
  Q_OBJECT
 public:
  FieldBox(qreal radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal radius_;
};

// A surface-coloured band with a divider line along one edge: the bars and the rail.
class Band : public QWidget {
  Q_OBJECT
 public:
  Band(Qt::Edge divider, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::Edge divider_;
};

// A borderless button: an optional symbol and a title in one colour, faded when disabled.
class TextButton : public WinPlainButton {
  Q_OBJECT
 public:
  TextButton(const QString& title, const QString& symbol, qreal size, QFont::Weight weight, const QColor& color,
             std::function<void()> action, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  QColor color() const { return color_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  qreal size_;
  QFont::Weight weight_;
  QColor color_;
};

}  // namespace desktop
}  // namespace velmora
