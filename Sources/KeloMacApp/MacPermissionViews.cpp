#include "KeloMacApp/MacPermissionViews.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/QtMainQueue.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/X11Permissions.hpp"

namespace velmora {

MacPermissionView::MacPermissionView(Texts texts, Probe probe, QWidget* parent)
    : QWidget(parent),
      texts_(std::move(texts)),
      probe_(std::move(probe)),
      queue_(std::make_unique<DispatchQueue>("ai.zentiq.velmora.permission-probe")) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  dot_ = new desktop::Dot(10, Win::muted, this);
  layout->addWidget(dot_);
  auto* texts_column = new QVBoxLayout;
  texts_column->setSpacing(2);
  texts_column->addWidget(desktop::makeLabel(texts_.title, desktop::kBody, QFont::DemiBold, Win::ink));
  state_ = desktop::makeLabel(QString(), desktop::kCaption, QFont::Normal, KeloPalette::muted, true);
  texts_column->addWidget(state_);
  layout->addLayout(texts_column, 1);
  again_ = new QPushButton(texts_.action, this);
  again_->setAutoDefault(false);
  connect(again_, &QPushButton::clicked, this, &MacPermissionView::check);
  layout->addWidget(again_);
  check();
}

MacPermissionView::~MacPermissionView() = default;

void MacPermissionView::check() {
  const std::uint64_t request = ++request_;
  show(std::nullopt);
  QPointer<MacPermissionView> self(this);
  queue_->async([self, request, probe = probe_] {
    const bool granted = probe();
    QtMainQueue::shared().post([self, request, granted] {
      // A newer probe, or a row gone meanwhile, drops this answer.
      if (!self || self->request_ != request) return;
      self->show(granted);
      emit self->checked();
    });
  });
}

void MacPermissionView::show(std::optional<bool> granted) {
  granted_ = granted;
  again_->setEnabled(granted.has_value());
  if (!granted) {
    dot_->setColor(Win::muted);
    state_->setText(QStringLiteral("확인 중"));
  } else {
    dot_->setColor(*granted ? Win::success : Win::amber);
    state_->setText(*granted ? texts_.granted : texts_.missing);
  }
}

MacScreenPermissionView::MacScreenPermissionView(Probe probe, QWidget* parent)
    : MacPermissionView({QStringLiteral("화면 기록"), QStringLiteral("허용됨 · 이 디스플레이의 화면을 보낼 수 있습니다."),
                         QStringLiteral("허용되지 않음 · 디스플레이를 열 수 없거나 화면을 읽을 수 없습니다."),
                         QStringLiteral("다시 확인")},
                        probe ? std::move(probe) : Probe([] { return X11Permissions::screenCaptureAccess(); }),
                        parent) {
  setObjectName(QStringLiteral("permission-screen"));
}

MacInputPermissionView::MacInputPermissionView(Probe probe, QWidget* parent)
    : MacPermissionView({QStringLiteral("손쉬운 사용 (키보드·마우스 제어)"),
                         QStringLiteral("허용됨 · 상대의 키보드와 마우스 입력을 이 디스플레이에 전달할 수 있습니다."),
                         QStringLiteral("허용되지 않음 · 디스플레이가 입력 주입(XTEST)을 받지 않습니다."),
                         QStringLiteral("다시 확인")},
                        probe ? std::move(probe) : Probe([] { return X11Permissions::accessibilityTrusted(); }),
                        parent) {
  setObjectName(QStringLiteral("permission-input"));
}

}  // namespace velmora
