#pragma once

#include <QWidget>

class QHBoxLayout;
class QMenuBar;
class QVBoxLayout;

namespace velmora {

// The 40-high band across the top of a window's content: the brand, a status, the page buttons.
// It holds no window controls and moves nothing: the desktop's frame above it does that.
class WinTitleBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 40;
  static constexpr int kContentIndent = 20;

  explicit WinTitleBar(QWidget* parent = nullptr);

  // Starts kContentIndent in, spacing 0; the caller adds its widgets and stretches.
  QHBoxLayout* contentLayout() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QHBoxLayout* content_;
};

// A top-level window in the desktop's own frame: the band above the body, on the app background.
class WinWindow : public QWidget {
  Q_OBJECT

 public:
  explicit WinWindow(QWidget* parent = nullptr);

  WinTitleBar* titleBar() const { return titleBar_; }
  // Places `body` under the band, replacing (and deleting) any body set before.
  void setBody(QWidget* body);
  QWidget* body() const { return body_; }
  // Puts `bar` above the band, where a desktop window's menus are.
  void setMenuBar(QMenuBar* bar);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* layout_;
  WinTitleBar* titleBar_;
  QWidget* body_ = nullptr;
};

}  // namespace velmora
