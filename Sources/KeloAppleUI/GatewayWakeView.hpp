#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace velmora {

class GatewayWakeModel;
class ViewerSessionModel;

// The small form that asks the gateway to wake the device whose access code the connect page
// holds: "WOL" opens a confirmation in place, the request runs in the wake model with a way to
// stop waiting, and the model's result line stays below. A change of the target, the registration
// or the user's presence, or the form leaving the screen, withdraws the confirmation and stops a
// running request. Main thread only.
class GatewayWakeView final : public QWidget {
  Q_OBJECT

 public:
  GatewayWakeView(ViewerSessionModel& viewer, QWidget* parent = nullptr);
  ~GatewayWakeView() override;

  // The connect page's target, as typed.
  void setTarget(const QString& target);
  const QString& target() const { return target_; }
  bool confirming() const;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  struct Watched {
    bool gatewayReady = false;
    QString accessCode;
    quint64 explicitStopRevision = 0;
    bool localInputActive = true;
    bool lifecycleSuspended = false;
  };

  void refresh();
  Watched watched() const;
  void reset();
  void confirm();
  void closeConfirmation();

  QPointer<ViewerSessionModel> viewer_;
  GatewayWakeModel& manager_;
  QString target_;
  bool confirm_ = false;
  QString confirmedTarget_;
  Watched last_;

  QPushButton* request_ = nullptr;
  QWidget* confirmation_ = nullptr;
  QLabel* confirmationTitle_ = nullptr;
  QWidget* busyRow_ = nullptr;
  QLabel* result_ = nullptr;
  QLabel* requirement_ = nullptr;
};

}  // namespace velmora
