#include "KeloMacApp/MacPermissionViews.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleUI/FormButtons.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"

namespace velmora {

namespace {

using desktop::makeLabel;

QVBoxLayout* column(QWidget* row) {
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  return layout;
}

QLabel* caption(const QString& text, const char* name, QWidget* parent) {
  auto* label = makeLabel(text, desktop::kCaption, QFont::Normal, KeloPalette::muted, true, parent);
  if (name) label->setObjectName(QString::fromLatin1(name));
  return label;
}

// X11 has nothing to ask for: the one button looks again, and a refusal says what to change. It is
// never disabled, as a granted display can still lose its extension or go away.
void addCheckButton(QVBoxLayout& layout, QWidget* row, MacPermissionModel& model, const char* name) {
  auto* buttons = new QHBoxLayout;
  auto* check = formButton(QStringLiteral("다시 확인"), name, row);
  QObject::connect(check, &QPushButton::clicked, &model, &MacPermissionModel::requestFromUser);
  buttons->addWidget(check);
  buttons->addStretch();
  layout.addLayout(buttons);
}

}  // namespace

MacScreenPermissionView::MacScreenPermissionView(MacPermissionModel::Check check, QWidget* parent)
    : QWidget(parent), permission_(new MacScreenPermissionModel(std::move(check), this)) {
  setObjectName(QStringLiteral("permission-screen"));
  auto* layout = column(this);
  title_ = makeLabel(QString(), desktop::kBody, QFont::Normal, Win::ink, false, this);
  title_->setObjectName(QStringLiteral("permission-screen-title"));
  layout->addWidget(title_);
  message_ = caption(QString(), "permission-screen-message", this);
  layout->addWidget(message_);
  addCheckButton(*layout, this, *permission_, "permission-screen-check");
  layout->addWidget(caption(QStringLiteral("권한 허용만으로 화면이 전송되지는 않습니다. 별도의 접속 요청을 직접 승인해야 합니다. "
                                           "기본은 화면 보기만 허용하며 입력은 별도로 선택합니다."),
                            nullptr, this));
  connect(permission_, &MacPermissionModel::changed, this, &MacScreenPermissionView::refresh);
  refresh();
}

void MacScreenPermissionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  permission_->refresh();
}

void MacScreenPermissionView::refresh() {
  title_->setText(permission_->title());
  WinText::show(message_, permission_->message());
}

MacInputPermissionView::MacInputPermissionView(MacPermissionModel::Check check, QWidget* parent)
    : QWidget(parent), permission_(new MacInputPermissionModel(std::move(check), this)) {
  setObjectName(QStringLiteral("permission-input"));
  auto* layout = column(this);
  message_ = caption(QString(), "permission-input-message", this);
  layout->addWidget(message_);
  addCheckButton(*layout, this, *permission_, "permission-input-check");
  layout->addWidget(caption(
      QStringLiteral("입력은 매 접속 요청에서 따로 허용해야 합니다. 권한 회수나 오류 후 자동으로 다시 허용하지 않습니다."),
      nullptr, this));
  connect(permission_, &MacPermissionModel::changed, this, &MacInputPermissionView::refresh);
  // A display changed while the user was elsewhere shows as soon as they come back.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) permission_->refresh();
  });
  refresh();
}

void MacInputPermissionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  permission_->refresh();
}

void MacInputPermissionView::refresh() {
  WinText::show(message_, permission_->message());
}

}  // namespace velmora
