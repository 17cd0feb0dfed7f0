#pragma once

#include <QObject>

#include <functional>

#include "KeloAppleModels/MacDesktopActions.hpp"

class QAction;
class QMenu;
class QMenuBar;

namespace velmora {

class ViewerSessionModel;
class WinWindow;

// The main window's menu bar: "Velmora" with the quit command, whose Ctrl+Q works in every window
// of the application, and "Velmora 도구" with the tray menu's rows but its quit row, rebuilt each
// time it opens so that its status, code and enabling are never stale.
class MainWindowMenus final : public QObject {
  Q_OBJECT
 public:
  using Perform = std::function<void(MacDesktopActions::Action)>;

  // Puts the bar into `window`, which owns it, and grows the window by the bar's height so the
  // content keeps its size.
  MainWindowMenus(WinWindow& window, const ViewerSessionModel& model, const MacDesktopActions& actions, Perform perform);

  QMenuBar* menuBar() const { return bar_; }
  QMenu* tools() const { return tools_; }
  QAction* quit() const { return quit_; }

 private:
  void rebuildTools();

  const ViewerSessionModel& model_;
  const MacDesktopActions& actions_;
  Perform perform_;
  QMenuBar* bar_;
  QMenu* tools_;
  QAction* quit_;
};

}  // namespace velmora
