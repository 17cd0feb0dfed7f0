#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class ViewerSessionModel;

// The application's single-instance windows, by identifier: asking for one shows it, creating it
// when it does not exist and bringing it forward when it does. It also opens the windows the model
// asks for (a request to approve, a running incoming session, the viewer) whether or not the main
// window is open, so nothing waits unseen behind a closed window. Main thread only.
class KeloWindowCoordinator final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* mainWindowID = "kelo-main";
  static constexpr const char* viewerWindowID = "remote-viewer";
  static constexpr const char* approvalWindowID = "incoming-approval";
  static constexpr const char* sessionWindowID = "incoming-session";

  using Factory = std::function<QWidget*()>;

  explicit KeloWindowCoordinator(QObject* parent = nullptr);
  ~KeloWindowCoordinator() override;

  void registerWindow(const QString& identifier, Factory factory);
  // Shows the window (made by its factory the first time) and raises it; null for an unknown id.
  QWidget* open(const QString& identifier);
  // The window when it exists (shown or hidden).
  QWidget* existing(const QString& identifier) const;
  bool isShown(const QString& identifier) const;

  // Reacts to the model's state from now on.
  void follow(ViewerSessionModel& model);

 signals:
  void windowOpened(const QString& identifier);

 private:
  void incomingChanged();

  QHash<QString, Factory> factories_;
  QHash<QString, QPointer<QWidget>> windows_;
  QPointer<ViewerSessionModel> model_;
  std::optional<UUID> shownPrompt_;
  bool sessionShown_ = false;
  bool viewerShown_ = false;
};

}  // namespace velmora
