/*
 * Builds the main window's menu bar and routes the quit command through the caller's callback. The
 * model and the actions are held by reference and read again at each opening of the tools menu, so
 * both must outlive this object. The object is a child of the window and goes away with it.
 */
#include "KeloMacApp/MainWindowMenus.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "KeloAppleUI/WinWindow.hpp"
#include "KeloMacApp/KeloDesktopTray.hpp"

namespace velmora {

MainWindowMenus::MainWindowMenus(WinWindow& window, const ViewerSessionModel& model, const MacDesktopActions& actions,
                                 Perform perform)
    : QObject(&window), model_(model), actions_(actions), perform_(std::move(perform)), bar_(new QMenuBar(&window)) {
  bar_->setObjectName(QStringLiteral("main-menu-bar"));
  auto* application = bar_->addMenu(QStringLiteral("Velmora"));
  application->setObjectName(QStringLiteral("main-menu-application"));
  quit_ = application->addAction(QStringLiteral("Velmora 종료"));
  quit_->setObjectName(QStringLiteral("main-menu-quit"));
  quit_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  quit_->setShortcutContext(Qt::ApplicationShortcut);
  connect(quit_, &QAction::triggered, this, [this] { perform_(MacDesktopActions::Action::quit); });
  // The window is not shown yet, so an application-wide shortcut needs the action on it as well.
  window.addAction(quit_);

  tools_ = bar_->addMenu(QStringLiteral("Velmora 도구"));
  tools_->setObjectName(QStringLiteral("main-menu-tools"));
  connect(tools_, &QMenu::aboutToShow, this, &MainWindowMenus::rebuildTools);
  // Filled once up front as well, so the menu already has rows before its first aboutToShow.
  rebuildTools();

  // Measured after both menus are added, because the hint depends on the bar's entries. A bar 22
  // high turns a 600 minimum height into 622.
  const int grow = bar_->sizeHint().height();
  window.setMenuBar(bar_);
  window.setMinimumSize(window.minimumWidth(), window.minimumHeight() + grow);
  window.resize(window.width(), window.height() + grow);
}

void MainWindowMenus::rebuildTools() { KeloDesktopTray::fill(*tools_, &model_, actions_, false, perform_); }

}  // namespace velmora
