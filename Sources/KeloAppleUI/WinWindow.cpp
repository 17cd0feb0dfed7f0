/*
 * Stacks a painted title band over one replaceable body in a window without margins. The layout
 * holds the band at index 0 and, at index 1, either the body or a stretch that keeps the band at
 * the top.
 */
#include "KeloAppleUI/WinWindow.hpp"

#include <QHBoxLayout>
#include <QMenuBar>
#include <QPainter>
#include <QVBoxLayout>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

WinTitleBar::WinTitleBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  content_ = new QHBoxLayout(this);
  // The bottom margin of 1 keeps the content off the divider line painted there.
  content_->setContentsMargins(kContentIndent, 0, 0, 1);
  content_->setSpacing(0);
}

void WinTitleBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Win::surface);
  painter.fillRect(QRect(0, height() - 1, width(), 1), Win::divider);
}

WinWindow::WinWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setPalette(Win::darkPalette());
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  titleBar_ = new WinTitleBar(this);
  layout_->addWidget(titleBar_);
  layout_->addStretch();
}

// The layout takes over the body's parent, so the window owns it from here on. A null body brings
// the stretch back.
void WinWindow::setBody(QWidget* body) {
  if (body_) {
    layout_->removeWidget(body_);
    delete body_;
  } else if (auto* stretch = layout_->takeAt(1)) {
    delete stretch;
  }
  body_ = body;
  if (body_) layout_->addWidget(body_, 1);
  else layout_->addStretch();
}

void WinWindow::setMenuBar(QMenuBar* bar) { layout_->setMenuBar(bar); }

void WinWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Win::appBg);
}

}  // namespace velmora
