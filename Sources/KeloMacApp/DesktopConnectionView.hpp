#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <string>

#include "KeloAppleModels/MacDesktopActions.hpp"
#include "KeloAppleUI/WinWindow.hpp"
#include "KeloMacApp/DesktopConnectionRules.hpp"

class QLabel;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;

namespace velmora {

class DesktopConnectPage;
class DesktopManualOptions;
class DesktopSettingsPage;
class DesktopViewState;
class KeloHostPasswords;
class SavedDevicesView;
class ViewerSessionModel;
class WinRailItem;
namespace desktop {
class Dot;
class SymbolView;
class TextButton;
}  // namespace desktop

// The main window ("kelo-main"): title bar with the settings button, the rail of pages, the
// scrolling page area with its status lines, and the footer with the registration dot and the
// version. It opens no other window itself; the window coordinator follows the model for those.
class DesktopConnectionView final : public WinWindow {
  Q_OBJECT

 public:
  // Takes a request to connect to another device; the window's part ends there.
  using ConnectHandler = std::function<void(const DesktopConnectRequest&)>;

  DesktopConnectionView(ViewerSessionModel& model, MacDesktopActions& actions, KeloHostPasswords& passwords,
                        QWidget* parent = nullptr);
  ~DesktopConnectionView() override;

  void setConnectHandler(ConnectHandler handler) { connectHandler_ = std::move(handler); }

  // The connect action of the page, the Return key and the manual options: checks the route,
  // drops a saved-password action still running, checks the video options, then hands the
  // request on; a refusal shows in the window's message line.
  // A saved device's row asks for the password saved for the peer to be used.
  void promptConnection(bool savedDevice = false);

  // "v <version>" and the build stamp when there is one.
  static QString versionText();

  DesktopViewState& state() { return *state_; }
  DesktopConnectPage* connectPage() const { return connectPage_; }
  DesktopSettingsPage* settingsPage() const { return settingsPage_; }
  DesktopManualOptions* manualOptions() const { return manual_; }
  QScrollArea* pageArea() const { return scroll_; }
  SavedDevicesView* recentsPage() const { return recentsPage_; }
  SavedDevicesView* favoritesPage() const { return favoritesPage_; }

 protected:
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* makeRail();
  QWidget* makeFooter();
  QWidget* makePageArea();
  void makeTitleBar();
  void refresh();
  void closeManualOptions();
  void scheduleDiagnosticsScroll();
  // A saved device's row: the connect page's action on its code.
  void connectToSaved(const std::string& code);

  QPointer<ViewerSessionModel> model_;
  QPointer<MacDesktopActions> actions_;
  KeloHostPasswords& passwords_;
  DesktopViewState* state_;
  ConnectHandler connectHandler_;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  // What the registration said last: a new suspension or stop closes the manual options.
  bool suspendedSeen_ = false;
  quint64 stopRevisionSeen_ = 0;

  desktop::TextButton* settingsButton_ = nullptr;
  std::vector<WinRailItem*> railItems_;
  desktop::Dot* footerDot_ = nullptr;
  QLabel* footerStatus_ = nullptr;

  QScrollArea* scroll_ = nullptr;
  QWidget* header_ = nullptr;
  desktop::SymbolView* headerSymbol_ = nullptr;
  QLabel* headerTitle_ = nullptr;
  QLabel* headerSubtitle_ = nullptr;
  QLabel* lifecycle_ = nullptr;
  DesktopConnectPage* connectPage_ = nullptr;
  SavedDevicesView* recentsPage_ = nullptr;
  SavedDevicesView* favoritesPage_ = nullptr;
  QWidget* nearbyPage_ = nullptr;
  DesktopSettingsPage* settingsPage_ = nullptr;
  QWidget* identityWait_ = nullptr;
  QLabel* identityWaitText_ = nullptr;
  desktop::TextButton* identityCancel_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* reconnect_ = nullptr;
  DesktopManualOptions* manual_ = nullptr;
};

}  // namespace velmora
