/*
 * Shows a tray icon painted in code and fills its menu from the application's state. When the menu
 * is about to open, rebuild passes the model, the actions and the Perform callback to fill, which
 * empties the menu and turns the rows of macDesktopMenuRows into separators, disabled text and
 * clickable items. A clicked item hands its action to the callback; nothing here carries the
 * action out.
 */
#include "KeloMacApp/KeloDesktopTray.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "KeloAppleModels/MacDesktopMenu.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {

namespace {

// An arrow leaving a rounded square, drawn so that no image file has to be shipped.
QIcon trayIcon() {
  QPixmap pixmap(64, 64);
  // A new pixmap starts with undefined contents, so the corners outside the rounded square need
  // this.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2F, 0x6F, 0xED));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(4, 4, 56, 56), 12, 12);
  QPen pen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.drawLine(QPointF(20, 44), QPointF(44, 20));
  painter.drawPolyline(QPolygonF({QPointF(26, 20), QPointF(44, 20), QPointF(44, 38)}));
  return QIcon(pixmap);
}

}  // namespace

KeloDesktopTray::KeloDesktopTray(ViewerSessionModel& model, MacDesktopActions& actions, Perform perform, QObject* parent)
    : QObject(parent), model_(&model), actions_(&actions), perform_(std::move(perform)), menu_(std::make_unique<QMenu>()) {
  connect(menu_.get(), &QMenu::aboutToShow, this, &KeloDesktopTray::rebuild);
  // Gives the menu its rows before it is first opened.
  rebuild();
  // Shown even while no tray host runs: the icon docks when a panel with a tray appears later.
  icon_ = std::make_unique<QSystemTrayIcon>(trayIcon());
  icon_->setToolTip(QStringLiteral("Velmora"));
  // The icon does not take ownership of the menu. icon_ is declared after menu_, so it is
  // destroyed first.
  icon_->setContextMenu(menu_.get());
  // The icon offers nothing but its menu: a left click opens it as the right button does.
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
  });
  icon_->show();
}

// isVisible() only tells that the icon was asked to show, so the presence of a tray is checked
// too.
bool KeloDesktopTray::hosted() const { return icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

KeloDesktopTray::~KeloDesktopTray() = default;

void KeloDesktopTray::rebuild() {
  // The pointer turns null once the actions are destroyed; the menu then keeps its last rows.
  if (!actions_) return;
  fill(*menu_, model_.data(), *actions_, true, perform_);
}

void KeloDesktopTray::fill(QMenu& menu, const ViewerSessionModel* model, const MacDesktopActions& actions,
                           bool includesQuit, const Perform& perform) {
  // Clearing deletes the actions the menu owns along with their connections, so repeated fills do
  // not pile up handlers.
  menu.clear();
  for (const auto& row : macDesktopMenuRows(MacDesktopMenuState::make(model, actions), includesQuit)) {
    switch (row.kind) {
      case MacDesktopMenuRow::Kind::separator:
        menu.addSeparator();
        break;
      case MacDesktopMenuRow::Kind::text: {
        auto* label = menu.addAction(row.text);
        label->setEnabled(false);
        break;
      }
      case MacDesktopMenuRow::Kind::button: {
        auto* item = menu.addAction(row.text);
        item->setEnabled(row.enabled);
        if (!row.shortcut.isEmpty()) item->setShortcut(QKeySequence(row.shortcut));
        if (!row.toolTip.isEmpty()) item->setToolTip(row.toolTip);
        // A button row must carry an action. It is copied into the handler with the callback,
        // since the row is gone when the click comes.
        const auto action = *row.action;
        QObject::connect(item, &QAction::triggered, &menu, [perform, action] { perform(action); });
        break;
      }
    }
  }
  menu.setToolTipsVisible(true);
}

}  // namespace velmora
