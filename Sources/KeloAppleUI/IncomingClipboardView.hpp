#pragma once

#include <QGroupBox>
#include <QPointer>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora {

class IncomingClipboardModel;

// This computer as a host: the box on the settings page with which the local user sends this
// computer's clipboard to the approved viewer or applies what the viewer sent, each only on a
// button press, with the model's status line. Main thread only.
class IncomingClipboardView final : public QGroupBox {
  Q_OBJECT

 public:
  explicit IncomingClipboardView(IncomingClipboardModel& model, QWidget* parent = nullptr);

  QPushButton* sendButton() const { return send_; }
  QPushButton* applyButton() const { return apply_; }
  // The small progress indicator beside the buttons.
  bool busyShown() const;
  // The buttons also follow what the model's owner check reads; the page calls this when the
  // application model changed.
  void refresh();

 private:

  QPointer<IncomingClipboardModel> model_;
  QLabel* message_;
  QPushButton* send_;
  QPushButton* apply_;
  QProgressBar* busy_;
};

}  // namespace velmora
