#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "KeloAppleModels/MacDesktopActions.hpp"

class QMenu;
class QSystemTrayIcon;

namespace velmora {

class ViewerSessionModel;

// The tray icon and its menu. The menu is rebuilt from the current state each time it opens, so
// its status, code and enabling are never stale.
class KeloDesktopTray final : public QObject {
  Q_OBJECT
 public:
  using Perform = std::function<void(MacDesktopActions::Action)>;

  KeloDesktopTray(ViewerSessionModel& model, MacDesktopActions& actions, Perform perform, QObject* parent = nullptr);
  ~KeloDesktopTray() override;

  // Fills `menu` with the rows for the current state; chosen rows call `perform`.
  static void fill(QMenu& menu, const ViewerSessionModel* model, const MacDesktopActions& actions, bool includesQuit,
                   const Perform& perform);

  QMenu& menu() { return *menu_; }
  // The icon is in a tray host now.
  bool hosted() const;
  void rebuild();

 private:
  QPointer<ViewerSessionModel> model_;
  QPointer<MacDesktopActions> actions_;
  Perform perform_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace velmora
