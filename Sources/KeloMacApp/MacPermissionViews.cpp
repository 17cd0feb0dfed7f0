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
  // X11 grants nothing to take back: a readable screen is sent only to a request admitted here. A
  // password admits without a prompt, and the approval window opens with remote control on
  // wherever input can be injected: the note says both.
  layout->addWidget(caption(QStringLiteral("화면을 읽을 수 있어도 그것만으로 화면이 전송되지는 않습니다. 접속 요청을 "
                                           "이 컴퓨터에서 직접 승인하거나 상대가 이 컴퓨터의 비밀번호를 입력해야 합니다. "
                                           "승인 창의 ‘원격 제어’는 입력 주입이 가능하면 켜진 채로 열리며, 끄고 승인하면 "
                                           "화면 보기만 허용합니다."),
                            "permission-screen-note", this));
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
  layout->addWidget(caption(QStringLiteral("입력은 접속 요청마다 승인 창의 ‘원격 제어’로 정하며, 비밀번호 접속은 입력 주입이 "
                                           "가능하면 키보드·마우스도 받습니다. 입력 주입이 끊기거나 오류가 나면 그 접속의 입력은 "
                                           "끝나고 자동으로 다시 허용하지 않습니다."),
                            "permission-input-note", this));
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
