#pragma once

#include <QObject>

#include <chrono>

#include <memory>
#include <optional>
#include <string>

#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloMacCore/Engine/Facade/KeloRoutes.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerOptions.hpp"

namespace velmora {

class ViewerSessionModel;

// The outgoing connection the viewer window shows: the last request, and the password reconnect
// that follows a submit. The reconnect belongs to this record, so cancelling, closing the window or
// starting anew withdraws it; the stopped attempt never comes back to life with a password meant for
// another target. Main thread only.
class MacConnectLaunch final : public QObject {
  Q_OBJECT

 public:
  struct Request {
    std::string target;            // a 9-digit code or an alias
    std::optional<bool> asAlias;   // none: the model decides from the text
    std::optional<KeloViewerOptions> options;
    SessionRoutePolicy policy = SessionRoutePolicy::automatic;

    bool operator==(const Request&) const = default;
  };

  // The stopped attempt has to go quiet before the same peer is asked again.
  static constexpr std::chrono::milliseconds reconnectDelay{400};
  // How long the connecting page stays after the reconnect was issued, bridging the model's start.
  static constexpr std::chrono::milliseconds reconnectingHold{1000};

  // Without timers, Qt timers.
  explicit MacConnectLaunch(std::unique_ptr<ViewerModelTimers> timers = nullptr, QObject* parent = nullptr);
  ~MacConnectLaunch() override;

  // The process's record, shared by the main window and the viewer window.
  static MacConnectLaunch& shared();

  const std::optional<Request>& request() const { return request_; }
  bool reconnecting() const { return reconnecting_; }
  bool reconnectPending() const { return pendingReconnect_ != 0; }

  // Remembers the request and connects without a password, so the host's user is asked.
  void start(const Request& request, ViewerSessionModel& model);
  // A saved device's row: remembers the request and connects with the password saved for that
  // peer, or like start() when none can be read.
  void startWithSavedPassword(const Request& request, ViewerSessionModel& model);
  // Stops the attempt waiting for approval and, after reconnectDelay, connects the remembered
  // request again with `password`; `remember` saves it for the peer once the session shows its
  // first picture. Nothing without a request.
  void submit(const std::string& password, bool remember, ViewerSessionModel& model);
  // Withdraws a pending password reconnect (cancel buttons, the window closing).
  void cancel();

 signals:
  void requestChanged();
  void reconnectingChanged();

 private:
  void setReconnecting(bool value);
  void cancelTimers();
  void remember(const Request& request);

  std::unique_ptr<ViewerModelTimers> timers_;
  std::optional<Request> request_;
  bool reconnecting_ = false;
  ViewerModelTimers::Token pendingReconnect_ = 0;
  ViewerModelTimers::Token pendingReset_ = 0;
};

}  // namespace velmora
