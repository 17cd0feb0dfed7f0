#include "KeloAppleUI/WinCard.hpp"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

WinCard::WinCard(bool security, QWidget* parent) : QWidget(parent), security_(security) {
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(kHorizontalPadding, kVerticalPadding, kHorizontalPadding, kVerticalPadding);
  content_->setSpacing(0);
  content_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The shadow is drawn around the card, outside its own rectangle, so it takes no layout space.
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(0, 0, 0, qRound(0.35 * 255)));
  shadow->setBlurRadius(10);
  shadow->setOffset(0, 4);
  setGraphicsEffect(shadow);
}

void WinCard::addRow(QWidget* widget, int top) {
  if (top > 0) content_->addSpacing(top);
  // A row that can grow takes the card's width, as the value rows do; the others keep their size.
  const bool grows = widget->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag;
  content_->addWidget(widget, 0, grows ? Qt::Alignment() : Qt::AlignLeft);
}

void WinCard::addRow(QLayout* layout, int top) {
  if (top > 0) content_->addSpacing(top);
  content_->addLayout(layout);
}

void WinCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, security_ ? Win::pcardTop : Win::cardTop);
  gradient.setColorAt(1, security_ ? Win::pcardBot : Win::cardBot);
  Win::paintRoundedBox(painter, rect(), kCornerRadius, gradient, security_ ? Win::pcardBorder : Win::border);
}

}  // namespace velmora
